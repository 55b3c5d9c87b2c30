// The INI reading rules as one table, and the reference resolution of addresses.
#include "nerox/ini.h"
#include "nerox/url.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <variant>

namespace fs = std::filesystem;

namespace {

// What a look-up gives: a value, no value, or a failure of this kind.
struct Absent {};
// A failure expectation is matched by the kind string that nerox::Error::kind() reports, never by
// the message text.
struct Fails {
    std::string kind;
};
using Expect = std::variant<std::string, Absent, Fails>;

// One get of a key in a section after a successful read, with the value, the absence or the
// failure kind it must give.
struct Lookup {
    std::string section, key;
    Expect expect;
};

// One row of the rules table: the text is read with the given strictness, then either the read's
// failure kind is compared, or the section list and the look-ups are checked against the reader.
struct Case {
    std::string name;
    std::string text;
    bool strict = true;
    std::optional<std::string> read_fails; // kind of the failure of the read itself
    std::vector<std::string> sections;     // checked when the read succeeds
    std::vector<Lookup> lookups;
};

// Renders an expectation as text, both for failure messages and for same(); a value is quoted, so
// a value 'absent' stays distinct from Absent, which prints as absent.
std::string show(const Expect& e) {
    if (auto* s = std::get_if<std::string>(&e))
        return "'" + *s + "'";
    if (std::holds_alternative<Absent>(e))
        return "absent";
    return "fails " + std::get<Fails>(e).kind;
}

// Turns the reader's three outcomes into one Expect: an engaged optional gives the value, an empty
// one gives Absent, and a nerox::Error gives its kind; any other exception escapes and fails the
// test.
Expect look_up(const nerox::ini::Reader& reader, const Lookup& l) {
    try {
        auto v = reader.get(l.section, l.key);
        return v ? Expect(*v) : Expect(Absent{});
    } catch (const nerox::Error& e) {
        return Fails{e.kind()};
    }
}

// Compares through show(), so two failures are equal exactly when their kinds match, and a value
// equals only the identical string.
bool same(const Expect& a, const Expect& b) {
    return show(a) == show(b);
}

TEST(IniRules, Table) {
    // The case names state the rules; SCOPED_TRACE below attaches the name to every failed
    // expectation of that case.
    const Case cases[] = {
        {"sections in the order of their first header, names exact",
         "[b]\n[a]\n[B]\n[ spaced ]\n[x]y]\n[main] after\n",
         true,
         {},
         {"b", "a", "B", " spaced ", "x]y", "main"},
         {{"b", "k", Absent{}}, {"c", "k", Fails{"KeyError"}}}},
        {"keys in any case, values trimmed",
         "[main]\nExclude =  pkg-*  other  \nNAME=Value\n",
         true,
         {},
         {"main"},
         {{"main", "exclude", "pkg-*  other"},
          {"main", "EXCLUDE", "pkg-*  other"},
          {"main", "name", "Value"},
          {"main", "missing", Absent{}}}},
        {"only \"=\" delimits, the first one splits",
         "[s]\na:b = c:d\nkey=v=w\nempty =\n",
         true,
         {},
         {"s"},
         {{"s", "a:b", "c:d"}, {"s", "key", "v=w"}, {"s", "empty", ""}, {"s", "a", Absent{}}}},
        {"a colon is no delimiter", "[s]\na: b\n", true, "ParsingError", {}, {}},
        {"a line without a key", "[s]\n= value\n", true, "ParsingError", {}, {}},
        {"comments and blank lines anywhere, markers after a value belong to it",
         "\n# before\n; before\n[s]\n# inside\nk = v # kept ; kept\n   ; indented comment\n\nnext = 2\n",
         true,
         {},
         {"s"},
         {{"s", "k", "v # kept ; kept"}, {"s", "next", "2"}}},
        {"deeper lines continue a value, inner blank lines stay, comments do not",
         "[s]\nk = first\n  second\n\n    third\n  # note\n  fourth\n\n\nnext = 1\n  a = 1\n  b = 2\n[t]\n  "
         "c = 3\n",
         true,
         {},
         {"s", "t"},
         {{"s", "k", "first\nsecond\n\nthird\nfourth"}, {"s", "next", "1\na = 1\nb = 2"}, {"t", "c", "3"}}},
        {"keys at one indentation are separate keys",
         "[s]\n  a = 1\n  b = 2\n",
         true,
         {},
         {"s"},
         {{"s", "a", "1"}, {"s", "b", "2"}}},
        {"strict: a section twice", "[s]\na=1\n[s]\nb=2\n", true, "DuplicateSectionError", {}, {}},
        {"strict: a key twice, in another case", "[s]\nkey=1\nKEY=2\n", true, "DuplicateOptionError", {}, {}},
        {"strict: the same key in two sections",
         "[s]\nk=1\n[t]\nk=2\n",
         true,
         {},
         {"s", "t"},
         {{"s", "k", "1"}, {"t", "k", "2"}}},
        {"not strict: the second header continues, a repeated key replaces",
         "[s]\na=1\nb=2\n[t]\n[s]\na=3\nA=4\n",
         false,
         {},
         {"s", "t"},
         {{"s", "a", "4"}, {"s", "b", "2"}}},
        {"\"%\" references",
         "[s]\nname = x\nref = %(NAME)s-y\nchain = %(ref)s!\npct = 100%%\ntwo = abc%%\nlone = 50%\n"
         "other = %d\nmissing = %(nothing)s\nopen = %(name\nempty = %()s\nloop = %(loop)s\n",
         true,
         {},
         {"s"},
         {{"s", "ref", "x-y"},
          {"s", "chain", "x-y!"},
          {"s", "pct", "100%"},
          {"s", "two", "abc%"},
          {"s", "lone", Fails{"InterpolationSyntaxError"}},
          {"s", "other", Fails{"InterpolationSyntaxError"}},
          {"s", "missing", Fails{"InterpolationMissingOptionError"}},
          {"s", "open", Fails{"InterpolationSyntaxError"}},
          {"s", "empty", Fails{"InterpolationSyntaxError"}},
          {"s", "loop", Fails{"InterpolationDepthError"}},
          {"s", "name", "x"}}},
        {"references stay within their section",
         "[s]\nv = 1\n[t]\nr = %(v)s\n",
         true,
         {},
         {"s", "t"},
         {{"t", "r", Fails{"InterpolationMissingOptionError"}}}},
        {"a key line before any section",
         "# fine\n\nk = v\n[s]\n",
         true,
         "MissingSectionHeaderError",
         {},
         {}},
        {"any other line fails once the whole text is read",
         "[s]\njunk\nk = v\n",
         true,
         "ParsingError",
         {},
         {}},
        {"a duplicate fails at once, before a bad line earlier is reported",
         "[s]\njunk\n[s]\n",
         true,
         "DuplicateSectionError",
         {},
         {}},
        {"an empty text has no section", "", true, {}, {}, {{"main", "exclude", Fails{"KeyError"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader for each case, so sections from one case never carry into the next;
        // strict decides whether repeated sections and keys fail or merge.
        nerox::ini::Reader reader(c.strict);
        try {
            reader.read_string(c.text);
            // The streamed message dereferences read_fails, but it is evaluated only when the
            // expectation fails, that is when read_fails holds a kind.
            EXPECT_FALSE(c.read_fails) << "the read should fail with " << *c.read_fails;
        } catch (const nerox::Error& e) {
            // ASSERT returns from the whole test body, so a read that fails unexpectedly also
            // stops the remaining cases.
            ASSERT_TRUE(c.read_fails) << "unexpected " << e.kind() << ": " << e.what();
            EXPECT_EQ(e.kind(), *c.read_fails) << e.what();
            // A failed read leaves nothing to check, so the sections and look-ups of this case are
            // skipped.
            continue;
        }
        // Sections come back in the order of their first header and exactly as written, spacing
        // and case included.
        EXPECT_EQ(reader.sections(), c.sections);
        // look_up runs a second time only to build the message, which is evaluated only when the
        // comparison fails.
        for (const auto& l : c.lookups)
            EXPECT_TRUE(same(look_up(reader, l), l.expect))
                << "[" << l.section << "] " << l.key << ": " << show(look_up(reader, l)) << ", want "
                << show(l.expect);
    }
}

// Compares whole failure texts, which carry the source name given to read_string and, for parse
// errors, each bad line with its number.
TEST(IniRules, FailureTextsNameWhatIsWrong) {
    // Gives the read's failure message, or an empty string when the text reads without error.
    auto failure = [](const std::string& text) -> std::string {
        nerox::ini::Reader reader;
        try {
            reader.read_string(text, "/etc/x.repo");
        } catch (const nerox::Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(failure("k = v\n"), "File contains no section headers.\nfile: '/etc/x.repo', line: 1\n'k = v'");
    EXPECT_EQ(
        failure("[s]\nbad one\nok = 1\nbad two\n"),
        "Source contains parsing errors: '/etc/x.repo'\n\t[line  2]: 'bad one'\n\t[line  4]: 'bad two'");
    EXPECT_EQ(failure("[s]\nA=1\na=2\n"),
              "While reading from '/etc/x.repo' [line  3]: option 'a' in section 's' already exists");
    nerox::ini::Reader reader;
    reader.read_string("[main]\n");
    // A get from a section that was never read fails with KeyError, whose text is only the quoted
    // section name.
    try {
        reader.get("other", "k");
        ADD_FAILURE() << "no failure";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "KeyError");
        EXPECT_STREQ(e.what(), "'other'");
    }
}

TEST(IniRules, Files) {
    // The process id in the folder name keeps test processes that run at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("nerox-ini-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Writes the bytes unchanged in binary mode and gives the path as text, the form read_file
    // takes.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    // Line ends of every kind.
    nerox::ini::Reader crlf;
    // CRLF, a lone CR and LF each end a line: the indented line after the first CRLF continues k,
    // and the lone CR starts the line of m.
    EXPECT_TRUE(crlf.read_file(write("crlf.ini", "[s]\r\nk = a\r\n  b\rm = c\n")));
    EXPECT_EQ(crlf.get("s", "k"), "a\nb");
    EXPECT_EQ(crlf.get("s", "m"), "c");
    // Missing files and folders are skipped.
    nerox::ini::Reader skipped;
    // read_file returns false for a missing file and for a folder instead of throwing, and adds no
    // section.
    EXPECT_FALSE(skipped.read_file((dir / "absent.ini").string()));
    EXPECT_FALSE(skipped.read_file(dir.string()));
    EXPECT_TRUE(skipped.sections().empty());
    // A text that is not UTF-8 fails.
    nerox::ini::Reader bad;
    try {
        // A lone high byte before the newline is not a valid UTF-8 sequence, so the read must
        // throw.
        bad.read_file(write("latin1.ini", "[s]\nk = caf\xe9\n"));
        ADD_FAILURE() << "no failure";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "UnicodeDecodeError");
    }
    // read_text, unlike read_file, throws OsError for a missing file.
    EXPECT_THROW(nerox::ini::read_text((dir / "absent.ini").string()), nerox::OsError);
    fs::remove_all(dir);
}

TEST(UrlResolution, Rfc3986AndMirrorAddresses) {
    // Each row holds a base, a reference and the expected target address.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // RFC 3986, 5.4.1 and 5.4.2.
        {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "/g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
        {"http://a/b/c/d;p?q", "g:h", "g:h"},
        // Mirror addresses with the probe paths.
        {"http://h/repo/", "repodata/repomd.xml", "http://h/repo/repodata/repomd.xml"},
        {"http://h/repo", "repodata/repomd.xml", "http://h/repodata/repomd.xml"},
        {"http://h", "repodata/repomd.xml", "http://h/repodata/repomd.xml"},
        {"https://u:p%40ss@h:8443/a%20b/", "repodata/primary.xml.gz",
         "https://u:p%40ss@h:8443/a%20b/repodata/primary.xml.gz"},
        {"http://h/r/?token=1", "repodata/repomd.xml", "http://h/r/repodata/repomd.xml"},
        {"", "repodata/repomd.xml", "repodata/repomd.xml"},
    };
    // The message names both inputs, so the row that failed can be found.
    for (const auto& [base, ref, want] : cases)
        EXPECT_EQ(nerox::url::resolve_reference(base, ref), want) << base << " + " << ref;
}

} // namespace
