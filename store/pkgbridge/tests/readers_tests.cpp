// The four readers on the cases the package layer and the main-window content rely on. Runs
// inside one test bed: failures pass the call-logging wrapper, which notifies.
#include "log_records.h"
#include "nerox/errors.h"
#include "pkgbridge/pkgbridge.h"
#include "pkgbridge/readers.h"
#include "testbed_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using pkgbridge_test::LogTail;

namespace {

class Readers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pkgbridge_test::install_setfacl_standin();
        pkgbridge::load();
    }

    // Writes the text under the test bed's /tmp/readers, replacing any earlier file of that name.
    // Binary mode keeps the text byte for byte. Returns the path.
    std::string file(const std::string& name, const std::string& text) {
        const fs::path dir = nerox::paths::system("/tmp/readers");
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }

    // Returns "Kind: message" for a nerox::Error, or "no failure" when the call returns.
    static std::string failure_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const nerox::Error& e) {
            return e.kind() + ": " + e.what();
        }
        return "no failure";
    }
};

TEST_F(Readers, GetArtibuteOnTheMainConfiguration) {
    using pkgbridge::get_artibute;
    // A missing key gives no value. Keys match without regard to case, and spaces around "=" are
    // trimmed. "%%" reads as "%", while a lone "%" gives an empty value instead of failing.
    EXPECT_EQ(get_artibute(file("no-exclude.conf", "[main]\ngpgcheck=1\n"), "main", "exclude"), std::nullopt);
    EXPECT_EQ(get_artibute(file("exclude.conf", "[main]\nexclude=kernel* firefox\n"), "main", "exclude"),
              "kernel* firefox");
    EXPECT_EQ(get_artibute(file("capital.conf", "[main]\nExclude = kernel*\n"), "main", "exclude"),
              "kernel*");
    EXPECT_EQ(get_artibute(file("empty.conf", "[main]\nexclude=\n"), "main", "exclude"), "");
    EXPECT_EQ(get_artibute(file("lone.conf", "[main]\nexclude=50%\n"), "main", "exclude"), "");
    EXPECT_EQ(get_artibute(file("double.conf", "[main]\nexclude=50%%\n"), "main", "exclude"), "50%");
}

TEST_F(Readers, AMissingSectionOrFileFailsNamingTheSectionThroughTheWrapper) {
    const std::string other = file("other.conf", "[other]\nexclude=x\n");
    const std::string absent = nerox::paths::system("/tmp/readers/absent.conf");
    for (const auto& path : {other, absent}) {
        LogTail tail;
        // A missing section and a missing file fail the same way, with KeyError 'main'. The
        // wrapper logs four records: the call, the exception, one unchecked record, and the ERROR
        // with its details.
        EXPECT_EQ(failure_of([&] { pkgbridge::get_artibute(path, "main", "exclude"); }), "KeyError: 'main'")
            << path;
        auto records = tail.records();
        ASSERT_EQ(records.size(), 4u) << path;
        EXPECT_EQ(records[0].message,
                  pkgbridge_test::call_record("get_artibute", "('" + path + "', 'main', 'exclude')"));
        EXPECT_TRUE(records[1].message.starts_with(
            "Сработало исключение в функции get_artibute. Исключение: 'main'"));
        EXPECT_EQ(records[3], (pkgbridge_test::Record{"ERROR", "Exception details: KeyError: 'main'"}));
    }
    // A text that breaks the rules fails too.
    EXPECT_EQ(failure_of([&] {
                  pkgbridge::get_artibute(file("early.conf", "exclude=x\n[main]\n"), "main", "x");
              }).substr(0, 27),
              "MissingSectionHeaderError: ");
    // The wrapper's notifications go to this journal; the first failure's body is the section
    // name.
    const auto notes = testbed::journal(fs::path(std::getenv("TESTBED_DIR")) / "notifications.jsonl");
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0]["body"], "'main'");
}

TEST_F(Readers, DesktopEntries) {
    using pkgbridge::get_artibute_from_desktop;
    const std::string entry = file("app.desktop", "[Desktop Entry]\n"
                                                  "Name=Sample %Editor\n"
                                                  "Exec=/usr/bin/sample-editor %U\n"
                                                  "Comment=100%% sure, %1 left\n"
                                                  "Icon=%%icon\n"
                                                  "Version=1%%\n"
                                                  "NoDisplay=true\n");
    // A "%" followed by a letter is removed together with that letter. So "%U" goes from Exec,
    // along with the space before it, and "Sample %Editor" becomes "Sample ditor".
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "NoDisplay"), "true");
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "Exec"), "/usr/bin/sample-editor");
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "Name"), "Sample ditor");
    // "%%" and "%1" stay for the reader: the first expands, the second cannot.
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "Comment"), "");
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "Version"), "1%");
    // The first "%" of "%%i" stays, the second goes with its letter: "%con" cannot be expanded.
    EXPECT_EQ(get_artibute_from_desktop(entry, "Desktop Entry", "Icon"), "");

    const std::string visible = file("visible.desktop", "[Desktop Entry]\nName=Viewer\n");
    EXPECT_EQ(get_artibute_from_desktop(visible, "Desktop Entry", "NoDisplay"), std::nullopt);

    const std::string twice = file("twice.desktop", "[Desktop Entry]\nNoDisplay=false\nName=A\n"
                                                    "[Desktop Entry]\nNoDisplay=true\n");
    // A repeated section is merged into one: the later value wins, and keys found only in the
    // first copy remain.
    EXPECT_EQ(get_artibute_from_desktop(twice, "Desktop Entry", "NoDisplay"), "true");
    EXPECT_EQ(get_artibute_from_desktop(twice, "Desktop Entry", "Name"), "A");

    const std::string absent = nerox::paths::system("/tmp/readers/absent.desktop");
    // Unlike get_artibute, a missing desktop file fails with FileNotFoundError, including its
    // errno text and path.
    EXPECT_EQ(failure_of([&] { get_artibute_from_desktop(absent, "Desktop Entry", "NoDisplay"); }),
              "FileNotFoundError: [Errno 2] No such file or directory: '" + absent + "'");
}

TEST_F(Readers, EnabledSectionsOfRepositoryFiles) {
    using pkgbridge::get_atr_from_all_sections;
    // Values of the key are joined with a space from sections whose "enabled" is "1". "true" or a
    // missing "enabled" leaves a section out, and empty values add nothing. A section with
    // "enabled=%" still contributes its value.
    const std::pair<std::string, std::string> cases[] = {
        {"[a]\nenabled=1\nexclude=x y\n[b]\nenabled=0\nexclude=z\n", "x y"},
        {"[a]\nenabled=1\nexclude=one\n[b]\nenabled=1\nexclude=two three\n", "one two three"},
        {"[a]\nenabled=true\nexclude=x\n[b]\nexclude=y\n[c]\nenabled=1\n", ""},
        {"[a]\nenabled=%\nexclude=taken\n[b]\nenabled=1\nexclude=\n[c]\nenabled=1\nexclude=last\n",
         "taken last"},
        {"", ""},
    };
    int n = 0;
    for (const auto& [text, want] : cases)
        EXPECT_EQ(get_atr_from_all_sections(file("r" + std::to_string(n++) + ".repo", text), "exclude"), want)
            << text;
    // A missing repository file gives an empty string rather than failing.
    EXPECT_EQ(get_atr_from_all_sections(nerox::paths::system("/tmp/readers/absent.repo"), "exclude"), "");
    EXPECT_EQ(failure_of([&] {
                  get_atr_from_all_sections(file("bad.repo", "[a]\nenabled=1\nexclude=50%\n"), "exclude");
              }).substr(0, 26),
              "InterpolationSyntaxError: ");
}

TEST_F(Readers, SectionNames) {
    LogTail tail;
    const std::string path = file("sections.repo", "[z]\n[a]\n[m]\n");
    // Sections come back in file order, not sorted. A missing file gives an empty list.
    EXPECT_EQ(pkgbridge::get_sections(path), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(pkgbridge::get_sections(nerox::paths::system("/tmp/readers/absent.repo")).empty());
    // Both calls are logged, and neither adds any other record.
    const auto calls = tail.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], pkgbridge_test::call_record("get_sections", "('" + path + "',)"));
    EXPECT_TRUE(tail.own_records().empty());
}

} // namespace
