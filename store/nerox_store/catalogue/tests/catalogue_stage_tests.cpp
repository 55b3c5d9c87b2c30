// The store's catalogue stage run whole, in the catalogue probe, against the test bed's HTTPS
// server, its package repositories and its notification service. One test bed holds a series of
// starts, each with a home folder and a catalogue of its own; the tests read what each left.

#include "testbed_client.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Credentials of the partner repositories. None of them may ever show in clear.
const std::string A_USER = "p@rt/ner", A_PASSWORD = "s3:cr@t/pw";
// Unlike the A and E pairs, this pair holds none of "@", ":" or "/", so partner B checks
// credentials that need no percent-encoding.
const std::string B_USER = "partner-b-user", B_PASSWORD = "b-pass-W0rd";
const std::string E_USER = "second-user", E_PASSWORD = "p/w@2:x";
const std::string C_PASSWORD = "c-only-pass";

// One start of the store's catalogue stage.
struct Start {
    std::string name;
    std::string catalogue;   // the export as served
    std::string prepare;     // shell lines run in the start's home folder first
    std::string environment; // assignments for the probe's command line
    // When set, the script runs a sleep process under the name LOADING_SCREEN_COMMAND before the
    // probe. Afterwards it records in Outcome::loading_screen whether that process survived the
    // start.
    bool loading_screen = false;
};

// What a start left.
struct Outcome {
    // Stays -1 when the start's status file is empty, that is, when the script never reached this
    // start.
    int status = -1;
    std::string out, err;
    // Wall-clock seconds written by `date +%s.%N` just before and just after the probe. during()
    // uses them to pick this start's journal entries.
    double start = 0, end = 0;
    std::string loading_screen; // "gone" or "alive" after the start, when one ran
    fs::path home;

    fs::path cache(const std::string& name) const { return home / ".nerox_store" / name; }
    // Json::parse throws when the file is not valid JSON, so a test that reads a cache file which
    // was never written fails with an exception.
    Json read(const std::string& name) const { return Json::parse(testbed::read_file(cache(name))); }
};

// Wraps the text in single quotes and turns each quote inside into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s', which bash reads back as the same word.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A trailing newline adds no empty last line, but an empty line in the middle stays as "". For
// example, "a\n\nb\n" gives {"a", "", "b"}, and empty text gives no lines. Several tests search
// for exactly such "" lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Keeps the permission, setuid, setgid and sticky bits. It returns 0 when stat fails, so a missing
// file never compares equal to 0600 or 0644.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An ordinary application of the test catalogue.
Json app(const std::string& name, Json package, Json version, Json group, Json section, Json picture) {
    // The order of members matters: ordered_json keeps insertion order, and the tests compare
    // dump() strings and the key at a given position. REPO_ID "catfix" names the repository passed
    // with --repo.
    return Json{{"NAME", name},
                {"DESCRIPTION", "Описание приложения «" + name + "»"},
                {"PICTURE", std::move(picture)},
                {"PACKAGE", std::move(package)},
                {"VERSION", std::move(version)},
                {"SECTION_NAME", std::move(section)},
                {"SECTION_PARENT_NAME", std::move(group)},
                {"PARTNER_APP", "N"},
                {"RELEASE_PACKAGE", ""},
                {"REPO_ID", "catfix"},
                {"BASEURL", ""},
                {"USERNAME", ""},
                {"PASSWORD", ""}};
}

// A partner application whose packages come from the served repository `repo`.
Json partner(const std::string& name, const std::string& repo_id, const std::string& repo, Json user,
             Json password, Json version = "8.0", Json picture = "@TESTBED_URL@/files/icons/partner.svg") {
    // BASEURL always ends in "/". Each record of a repository id differs only in name, version,
    // picture and credentials, so the tests can tell the repositories apart by the requested path.
    return Json{{"NAME", name},
                {"DESCRIPTION", "Партнёрское приложение"},
                {"PICTURE", std::move(picture)},
                {"PACKAGE", "nerox-partner-chertezhnik"},
                {"VERSION", std::move(version)},
                {"SECTION_NAME", "Черчение"},
                {"SECTION_PARENT_NAME", "Без приложений"},
                {"PARTNER_APP", "Y"},
                {"RELEASE_PACKAGE", "nerox-partner-release"},
                {"REPO_ID", repo_id},
                {"BASEURL", "@TESTBED_HTTP_URL@/repos/" + repo + "/"},
                {"USERNAME", std::move(user)},
                {"PASSWORD", std::move(password)}};
}

// Every section gets SORT 1, and names are kept as given, duplicates included (main_catalogue
// passes "Офис" twice).
Json sections(std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* n : names)
        out.push_back(Json{{"NAME", n}, {"SORT", 1}});
    return out;
}

// Every catalogue has the single subsection "Тексты" under "Офис". The export version 2 is what
// one test expects to find in the saved copy.
Json catalogue(Json sections, Json elements) {
    return Json{{"SECTIONS", std::move(sections)},
                {"SUBSECTIONS", Json::array({Json{{"NAME", "Тексты"}, {"PARENT_NAME", "Офис"}}})},
                {"ELEMENTS", std::move(elements)},
                {"VERSION_EXPORT", 2}};
}

std::string icon(const std::string& path) {
    return "@TESTBED_URL@/files/" + path;
}

// The catalogue of the main start: every rule of the record, the filter, the groups and the
// partner addresses.
Json main_catalogue() {
    Json elements = Json::object();
    Json first = app("Редактор", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("icons/editor.svg"));
    // A member the store does not know, in the middle of the record.
    Json with_extra = Json::object();
    // Rebuilds the record member by member so that ZZ_UNKNOWN lands right after NAME, at index 1,
    // which a test reads back from apps.json.
    for (auto it = first.begin(); it != first.end(); ++it) {
        with_extra[it.key()] = it.value();
        if (it.key() == "NAME")
            with_extra["ZZ_UNKNOWN"] = Json{{"вложено", Json::array({1, "два"})}};
    }
    elements["a1"] = with_extra;
    // Package and version lists separated by ", ", and an icon address with a query part that
    // stays in the local file name.
    elements["a2"] = app("Инструменты", "nerox-sample-editor, nerox-sample-tools", "7.3, 8.0", "Графика",
                         "Рисование", icon("icons/tools.svg?v=2"));
    // The icon address ends in "/", so the expected local picture is the icons folder itself, and
    // no request for "/files/icons/" may be made.
    elements["a3"] = app("Восемнадцать", "nerox-sample-tools", "18.0", "Офис", "Заметки", icon("icons/"));
    // The first package is absent, so the availability check must stop there and never ask for
    // "nerox-only-in-a4".
    elements["a4"] = app("Нет первого", "nerox-absent-four, nerox-only-in-a4", Json::array({"7.3", "8.0"}),
                         "Офис", "Тексты", icon("icons/editor.svg"));
    // Versions "8.0.1", "8" and "8,0" (a5, a6, a7) are expected to lack the release marker. These
    // records are left out, and neither their packages nor their icons are ever asked for.
    elements["a5"] = app("Точка один", "nerox-never-queried-5", Json::array({"8.0.1"}), "Офис", "Тексты",
                         icon("icons/never-5.svg"));
    elements["a6"] = app("Восемь", "nerox-never-queried-6", "8", "Офис", "Тексты", icon("icons/never-6.svg"));
    elements["a7"] =
        app("Восемь с запятой", "nerox-never-queried-7", "8,0", "Офис", "Тексты", icon("icons/x.svg"));
    // Names joined by a bare comma are queried as one text. With an empty group the record is
    // expected to be dropped as unavailable.
    elements["a8"] = app("Запятая без группы", "nerox-sample-editor,nerox-sample-tools", "8.0", "", "Тексты",
                         icon("icons/never-8.svg"));
    elements["a9"] = app("Запятая в группе", "nerox-sample-editor,nerox-sample-viewer", "8.0", "Графика",
                         "Фото", icon("icons/viewer.svg"));
    // A null group, likewise expected to drop the record.
    elements["a10"] =
        app("Нет пакета", "nerox-absent-ten", "8.0", nullptr, "Тексты", icon("icons/never-10.svg"));
    elements["a11"] = app("Строчная y", "nerox-sample-viewer", "8.0", "Графика", "Рисование", nullptr);
    // A lower-case "y", and "Yes" on a12, do not make a partner: both records stay in apps.json
    // and not in apps_partner.json. A null picture and an empty picture are kept as they are.
    elements["a11"]["PARTNER_APP"] = "y";
    elements["a12"] = app("Слово Yes", "nerox-store", "8.0", "Офис", "Тексты", "");
    elements["a12"]["PARTNER_APP"] = "Yes";
    // Its icon is written by the main start's preparation, so the test expects no download and the
    // old bytes kept.
    elements["a13"] =
        app("Старая иконка", "nerox-sample-editor", "8.0", "Офис", "Заметки", icon("icons/existing.svg"));
    elements["a14"] =
        app("Пустая группа", "nerox-absent-14", "8.0", "", "Тексты", icon("icons/never-14.svg"));
    // A record without "SECTION_NAME" in a known group: described, then the run goes on.
    elements["a15"] = app("Без подгруппы", "nerox-sample-tools", "8.0", "Офис", "", "");
    // Erased after building, so the record has no SECTION_NAME member at all rather than an empty
    // one.
    elements["a15"].erase("SECTION_NAME");

    Json p1 = partner("Партнёр А", "pa", "pa", A_USER, A_PASSWORD, "7.3");
    Json p1_extra = Json::object();
    // Inserts ЛИЦЕНЗИЯ right after PICTURE, at index 3. Version 7.3 keeps p1 out of the icon pass,
    // so its record must be saved exactly as exported.
    for (auto it = p1.begin(); it != p1.end(); ++it) {
        p1_extra[it.key()] = it.value();
        if (it.key() == "PICTURE")
            p1_extra["ЛИЦЕНЗИЯ"] = "до 2030 года";
    }
    elements["p1"] = p1_extra;
    elements["p2"] = partner("Партнёр Б", "pb", "pb", B_USER, B_PASSWORD);
    // p3 has an empty user name and p4 a null password, and both point at repository "pc". Each
    // must reach the server without credentials.
    elements["p3"] = partner("Партнёр В", "pc", "pc", "", C_PASSWORD);
    elements["p4"] = partner("Партнёр Г", "pd", "pc", "user-d", nullptr);
    // Two records for repository id "pe": only the later one's repository "pe" may be asked, never
    // "pe-old".
    elements["p5"] = partner("Партнёр Д старый", "pe", "pe-old", B_USER, B_PASSWORD);
    elements["p6"] = partner("Партнёр Д", "pe", "pe", E_USER, E_PASSWORD);
    // "Офис" twice, and "Без приложений" holds only partners. The tests expect the duplicate once
    // in the groups and that section only in subgroups.json, with an empty list.
    return catalogue(sections({"Офис", "Графика", "Без приложений", "Офис"}), elements);
}

// Every icon is under /files/slow/, which the script delays by 0.4 s, so downloads overlap long
// enough for the concurrency limit to show.
Json twenty_slow_icons() {
    Json elements = Json::object();
    for (int i = 1; i <= 20; ++i)
        elements["s" + std::to_string(i)] =
            app("Медленный " + std::to_string(i), "nerox-sample-editor", "8.0", "Офис", "Тексты",
                icon("slow/i" + std::to_string(i) + ".svg"));
    return catalogue(sections({"Офис"}), elements);
}

// The missing icon answers 404 only after a 1 s delay, and it is shared with partner bp1. The slow
// icon of b3 comes after the failing one in the record order.
Json one_missing_icon() {
    Json elements = Json::object();
    elements["b1"] = app("Быстрая", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("icons/editor.svg"));
    elements["b2"] =
        app("Пропавшая", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("late/missing.svg"));
    elements["b3"] = app("Медленная", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("slow/after.svg"));
    elements["bp1"] =
        partner("Партнёр без иконки", "pb", "pb", B_USER, B_PASSWORD, "8.0", icon("late/missing.svg"));
    elements["bp2"] =
        partner("Партнёр с иконкой", "pb", "pb", B_USER, B_PASSWORD, "8.0", icon("icons/partner.svg"));
    return catalogue(sections({"Офис", "Без приложений"}), elements);
}

Json without_partners() {
    Json elements = Json::object();
    elements["o1"] = app("Один", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("icons/editor.svg"));
    return catalogue(sections({"Офис"}), elements);
}

// e0 is there so that a group exists at all; e1 carries the empty package name.
Json empty_package() {
    Json elements = Json::object();
    elements["e0"] =
        app("С группой", "nerox-sample-editor", "8.0", "Офис", "Тексты", icon("icons/editor.svg"));
    // Available through its empty name, and in no group: the icon pass cannot group it.
    elements["e1"] = app("Без имени пакета", "", "8.0", "", "Тексты", icon("icons/editor.svg"));
    return catalogue(sections({"Офис"}), elements);
}

// Adds a partner without RELEASE_PACKAGE to an otherwise valid catalogue, so the first stage
// succeeds before the record is read.
Json partner_without_release_package() {
    Json catalogue_json = without_partners();
    Json record = partner("Партнёр", "pb", "pb", B_USER, B_PASSWORD);
    record.erase("RELEASE_PACKAGE");
    catalogue_json["ELEMENTS"]["np"] = record;
    return catalogue_json;
}

// The process name given with `exec -a`. Starts that set loading_screen expect this process to be
// gone once the probe has run.
const std::string LOADING_SCREEN_COMMAND = "banner/__init__";
// Written into cache files beforehand, so a test can tell a file the stage replaced from one it
// left alone.
const std::string OLD_COPY = "{\"old\": \"copy\"}";

// Runs every start in one test bed. Each start gets its own home folder below the test bed; the
// served catalogue is replaced between the starts.
// The web server's answers of the main test bed: slow and missing icons, partner repositories with
// basic authentication.
Json icon_and_repository_script() {
    // Per path pattern, "delay" holds the answer by that many seconds, "status" forces a status
    // code, and "auth" demands basic authentication with the given user and password.
    return {{"paths",
             {{"/files/slow/*", {{"delay", 0.4}}},
              {"/files/late/missing.svg", {{"delay", 1.0}, {"status", 404}}},
              {"/repos/pa/*", {{"auth", {{"user", A_USER}, {"password", A_PASSWORD}}}}},
              {"/repos/pb/*", {{"auth", {{"user", B_USER}, {"password", B_PASSWORD}}}}},
              {"/repos/pc/*", {{"auth", {{"user", "partner-c-user"}, {"password", C_PASSWORD}}}}},
              {"/repos/pe/*", {{"auth", {{"user", E_USER}, {"password", E_PASSWORD}}}}}}}};
}

// A test bed after its starts, with its journals read.
struct Bed {
    testbed::Run run;
    std::map<std::string, Outcome> outcomes;
    std::vector<nlohmann::json> http, notifications;

    // at() throws for an unknown start name, so a misspelt name fails the test at once.
    const Outcome& start(const std::string& name) const { return outcomes.at(name); }
    std::string log(const std::string& file) const {
        // The logs sit in one folder of the test bed, shared by every start of that bed, not in
        // the start's home.
        return testbed::read_file(run.dir / "root/var/tmp/nerox-dnf" / file);
    }
};

std::unique_ptr<Bed> run_bed(const std::string& bed_name, const std::vector<Start>& starts,
                             const Json& http_script, const std::vector<std::string>& extra_options) {
    auto bed = std::make_unique<Bed>();
    const fs::path fixtures = testbed::fresh_path(bed_name + "-fixtures");
    const fs::path served = fixtures / "served-catalogue.json";
    // Starts as "{}". Each start copies its own catalogue over it before its probe runs, so the
    // served export changes between starts while the server keeps one path.
    write(served, "{}");
    for (const char* name : {"editor", "tools", "viewer", "partner"})
        write(fixtures / "files/icons" / (std::string(name) + ".svg"),
              std::string("<svg id=\"") + name + "\"/>");
    for (int i = 1; i <= 20; ++i)
        write(fixtures / "files/slow" / ("i" + std::to_string(i) + ".svg"),
              "<svg id=\"slow-" + std::to_string(i) + "\"/>");
    write(fixtures / "files/slow/after.svg", "<svg/>");

    write(fixtures / "http-script.json", http_script.dump(2));

    // With set -u, an unset variable stops the script, so a later start's status file stays empty
    // and run_bed reports it.
    std::string sh = "set -u\n";
    sh += "probe=" + shell_quote(CATALOGUE_PROBE) + "\n";
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Start& s = starts[i];
        const std::string catalogue_file = (fixtures / ("catalogue-" + s.name + ".json")).string();
        write(catalogue_file, s.catalogue);
        const std::string out = "\"$TESTBED_DIR/start-" + s.name;
        // Each start gets its own HOME. The preparation runs in a subshell inside it so its `cd`
        // does not leak, and an empty preparation becomes `true`.
        sh += "export HOME=\"$TESTBED_DIR/homes/" + s.name + "\"\nmkdir -p \"$HOME\"\n(cd \"$HOME\" && " +
              (s.prepare.empty() ? std::string("true") : s.prepare) + ")\n";
        sh += "cp " + shell_quote(catalogue_file) + " " + shell_quote(served.string()) + "\n";
        sh += "pid=\n";
        // `exec -a` sets the sleeping process's argv[0], and $! keeps its pid for the check after
        // the probe.
        if (s.loading_screen)
            sh += "(exec -a " + shell_quote(LOADING_SCREEN_COMMAND) + " sleep 120) & pid=$!\n";
        sh += "date +%s.%N > " + out + ".start\"\n";
        // The environment assignments prefix only the probe's command. An empty text leaves just
        // the command.
        sh += s.environment + " \"$probe\" > " + out + ".out\" 2> " + out + ".err\"\n";
        sh += "echo $? > " + out + ".status\"\n";
        sh += "date +%s.%N > " + out + ".end\"\n";
        if (s.loading_screen) {
            // After 0.2 s, reads the state field of /proc/PID/stat. A missing entry or "Z" (a
            // zombie) counts as gone; otherwise the process is reported alive and killed, and
            // `wait` reaps it.
            sh += "sleep 0.2\nstate=$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)\n";
            sh += "if [ -z \"$state\" ] || [ \"$state\" = Z ]; then echo gone; else echo alive; kill $pid; "
                  "fi > " +
                  out + ".loading\"\nwait $pid 2>/dev/null\n";
        }
    }
    const fs::path script_file = fixtures / "starts.sh";
    write(script_file, sh);

    std::vector<std::string> options = {
        "--timeout",     "240",
        "--catalogue",   served.string(),
        "--serve",       (fixtures / "files").string(),
        "--http-script", (fixtures / "http-script.json").string(),
    };
    options.insert(options.end(), extra_options.begin(), extra_options.end());
    bed->run = testbed::run(bed_name, options, {"bash", script_file.string()});

    for (const Start& s : starts) {
        Outcome o;
        const fs::path base = bed->run.dir / ("start-" + s.name);
        const std::string status = testbed::read_file(base.string() + ".status");
        // An empty status means the script ended before this start. The test bed's own status and
        // error output are then appended so describe() shows why.
        o.status = status.empty() ? -1 : std::stoi(status);
        o.out = testbed::read_file(base.string() + ".out");
        o.err = testbed::read_file(base.string() + ".err");
        if (status.empty())
            o.err += "(the start did not run; the test bed ended with " + std::to_string(bed->run.status) +
                     ")\n" + bed->run.err;
        const std::string start = testbed::read_file(base.string() + ".start");
        const std::string end = testbed::read_file(base.string() + ".end");
        o.start = start.empty() ? 0 : std::stod(start);
        o.end = end.empty() ? 0 : std::stod(end);
        std::string loading = testbed::read_file(base.string() + ".loading");
        // Only the first line of the .loading file, "gone" or "alive"; it is empty for starts
        // without a loading screen.
        o.loading_screen = loading.substr(0, loading.find('\n'));
        o.home = bed->run.dir / "homes" / s.name;
        bed->outcomes[s.name] = o;
    }
    // The fixtures go as soon as the run is over. The journals and the start files stay in
    // run.dir, which finish() may keep.
    fs::remove_all(fixtures);
    bed->http = testbed::journal(bed->run.dir / "http.jsonl");
    bed->notifications = testbed::journal(bed->run.dir / "notifications.jsonl");
    return bed;
}

// The journal entries of a start.
std::vector<nlohmann::json> during(const std::vector<nlohmann::json>& journal, const Outcome& o) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : journal) {
        const double t = entry.contains("start") ? entry["start"].get<double>() : entry["time"].get<double>();
        if (t >= o.start && t <= o.end)
            out.push_back(entry);
    }
    return out;
}

// A prefix match on the journaled path, which includes any query part, so
// "/files/icons/tools.svg?v=2" must be given whole.
std::vector<nlohmann::json> requests_under(const std::vector<nlohmann::json>& journal,
                                           const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : journal)
        if (entry["path"].get<std::string>().starts_with(prefix))
            out.push_back(entry);
    return out;
}

// Removes the suite's test bed, unless one of its tests failed: then it stays for a look.
void finish(std::unique_ptr<Bed>& bed) {
    // The bed's folder is removed only when the suite passed, so a failure leaves every start's
    // home, logs and journals for inspection.
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (bed && suite && !suite->Failed())
        fs::remove_all(bed->run.dir);
    bed.reset();
}

std::string describe(const Outcome& o) {
    return "status " + std::to_string(o.status) + "\n--- out\n" + o.out + "\n--- err\n" + o.err;
}

class CatalogueStage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string partner_specs = testbed::source_dir + "/testbed/sample/partner-specs";
        // The main start seeds an old icon and five cache files with mode 0644 holding OLD_COPY.
        // not-json seeds only the export copy, and no-folder makes ".nerox_store" a plain file so
        // the folder cannot be created.
        const std::vector<Start> starts = {
            {"main", main_catalogue().dump(2),
             // An icon kept from an earlier start, and cache files an earlier start left readable.
             "mkdir -p .nerox_store/icons && printf 'OLD ICON' > .nerox_store/icons/existing.svg && "
             "for f in nerox_store.json apps_partner.json groups.json subgroups.json apps.json; do "
             "printf %s " +
                 shell_quote(OLD_COPY) + " > .nerox_store/$f; chmod 644 .nerox_store/$f; done",
             "", false},
            {"no-partners", without_partners().dump(), "", "", false},
            {"slow-icons", twenty_slow_icons().dump(), "", "", false},
            {"icon-404", one_missing_icon().dump(), "", "", false},
            {"empty-package", empty_package().dump(), "", "", false},
            {"not-json", "<html>not json</html>",
             "mkdir -p .nerox_store && printf %s " + shell_quote(OLD_COPY) +
                 " > .nerox_store/nerox_store.json && chmod 644 .nerox_store/nerox_store.json",
             "", true},
            {"no-release-package", partner_without_release_package().dump(), "", "", true},
            {"no-folder", without_partners().dump(), "printf x > .nerox_store", "", false},
        };
        // Every partner repository is served from the same sample spec folder. The ordinary
        // records' repository "catfix" is given with --repo.
        bed_ = run_bed("catalogue-stage", starts, icon_and_repository_script(),
                       {"--repo", "catfix=" + testbed::fixtures_dir + "/specs", "--serve-repo",
                        "pa=" + partner_specs, "--serve-repo", "pb=" + partner_specs, "--serve-repo",
                        "pc=" + partner_specs, "--serve-repo", "pe=" + partner_specs});
    }
    static void TearDownTestSuite() { finish(bed_); }

    static const Outcome& start(const std::string& name) { return bed_->start(name); }
    static std::string log(const std::string& file) { return bed_->log(file); }

    static inline std::unique_ptr<Bed> bed_;
};

// Keys in the order the file holds them, since ordered_json keeps the parsed order.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

TEST_F(CatalogueStage, CacheFilesHoldTheFilteredCatalogueInItsOrder) {
    const Outcome& o = start("main");
    ASSERT_EQ(o.status, 0) << describe(o);
    const Json apps = o.read("apps.json");
    // Out: no release marker (a5, a6, a7); unavailable without a group (a8 "", a10 null, a14 "").
    EXPECT_EQ(keys(apps),
              (std::vector<std::string>{"a1", "a2", "a3", "a4", "a9", "a11", "a12", "a13", "a15"}));
    // Groups follow the section order with the duplicate "Офис" once. "Без приложений" holds only
    // partners, so it has no groups.json entry but does appear in subgroups.json.
    const Json groups = o.read("groups.json");
    EXPECT_EQ(keys(groups), (std::vector<std::string>{"Офис", "Графика"}));
    std::vector<std::string> office, graphics;
    for (const Json& r : groups["Офис"])
        office.push_back(r["NAME"]);
    for (const Json& r : groups["Графика"])
        graphics.push_back(r["NAME"]);
    EXPECT_EQ(office, (std::vector<std::string>{"Редактор", "Восемнадцать", "Нет первого", "Слово Yes",
                                                "Старая иконка", "Без подгруппы"}));
    EXPECT_EQ(graphics, (std::vector<std::string>{"Инструменты", "Запятая в группе", "Строчная y"}));
    EXPECT_EQ(o.read("subgroups.json"), (Json{{"Офис", {"Тексты", "Заметки"}},
                                              {"Графика", {"Рисование", "Фото"}},
                                              {"Без приложений", Json::array()}}));
    // Every record whole, with its unknown member in its place, the same in both files.
    const Json export_copy = o.read("nerox_store.json");
    for (const auto& id : keys(apps)) {
        // Each apps.json record must equal its record in the saved export, unknown members and
        // their places included, except for PICTURE, which the icon pass rewrites.
        Json expected = export_copy["ELEMENTS"][id];
        expected["PICTURE"] = apps[id]["PICTURE"];
        EXPECT_EQ(apps[id].dump(), expected.dump()) << id;
    }
    EXPECT_EQ(keys(apps["a1"])[1], "ZZ_UNKNOWN");
    EXPECT_EQ(groups["Офис"][0].dump(), apps["a1"].dump());
}

TEST_F(CatalogueStage, ARecordWithoutSubgroupIsDescribedAndPassedOver) {
    const Outcome& o = start("main");
    ASSERT_EQ(o.status, 0) << describe(o);
    const auto lines = lines_of(o.out);
    // After a line holding just the record id, the probe prints the record, its group, that
    // group's subgroups, a separator line and an empty line, in Python-style repr.
    auto at = std::find(lines.begin(), lines.end(), "a15");
    ASSERT_TRUE(at != lines.end() && lines.end() - at >= 6) << o.out;
    EXPECT_TRUE(at[1].starts_with("{'NAME': 'Без подгруппы', ")) << at[1];
    EXPECT_EQ(at[2], "Офис");
    EXPECT_EQ(at[3], "['Тексты', 'Заметки']");
    EXPECT_EQ(at[4], "================");
    EXPECT_EQ(at[5], "");
}

TEST_F(CatalogueStage, IconsAreLocalPathsAndOnlyMissingOnesAreFetched) {
    const Outcome& o = start("main");
    ASSERT_EQ(o.status, 0) << describe(o);
    const Json apps = o.read("apps.json");
    const std::string icons = (o.home / ".nerox_store/icons/").string();
    EXPECT_EQ(apps["a1"]["PICTURE"], icons + "editor.svg");
    // A query part stays in the file name; an address ending in "/" names the folder itself.
    EXPECT_EQ(apps["a2"]["PICTURE"], icons + "tools.svg?v=2");
    EXPECT_EQ(testbed::read_file(icons + "tools.svg?v=2"), "<svg id=\"tools\"/>");
    // An address ending in "/" names the icons folder itself, so a3's picture is that folder's
    // path with the trailing slash.
    EXPECT_EQ(apps["a3"]["PICTURE"], icons);
    EXPECT_EQ(apps["a11"]["PICTURE"], nullptr);
    EXPECT_EQ(apps["a12"]["PICTURE"], "");
    EXPECT_EQ(apps["a13"]["PICTURE"], icons + "existing.svg");
    EXPECT_EQ(testbed::read_file(icons + "existing.svg"), "OLD ICON");
    // A record without the release marker keeps its address (the copy of the export shows it).
    const auto requests = during(bed_->http, o);
    // existing.svg was on disk from the preparation and is not fetched. The "never" icons belong
    // to records the filter dropped.
    EXPECT_TRUE(requests_under(requests, "/files/icons/existing.svg").empty());
    EXPECT_TRUE(requests_under(requests, "/files/icons/never").empty());
    for (const auto& r : requests_under(requests, "/files/"))
        EXPECT_NE(r["path"], "/files/icons/") << r.dump();
    // a1 and a4 share one file, both asked for it since it was not there yet.
    EXPECT_EQ(requests_under(requests, "/files/icons/editor.svg").size(), 2u);
    EXPECT_EQ(requests_under(requests, "/files/icons/tools.svg?v=2").size(), 1u);
}

TEST_F(CatalogueStage, AvailabilityIsAskedPerNameUntilTheFirstMissingOne) {
    ASSERT_EQ(start("main").status, 0) << describe(start("main"));
    const std::string dnf_log = log("nerox-store-dnf.log");
    // The first missing package ends a4's queries, so its second name never shows in the log.
    EXPECT_TRUE(contains(dnf_log, "'nerox-absent-four'"));
    EXPECT_FALSE(contains(dnf_log, "'nerox-only-in-a4'"));
    // A comma alone does not separate: one query for the whole text.
    EXPECT_TRUE(contains(dnf_log, "'nerox-sample-editor,nerox-sample-tools'"));
    // Nothing is asked for an application without the release marker.
    EXPECT_FALSE(contains(dnf_log, "nerox-never-queried"));
    // One base build per start that gets that far, each with the partners.
    std::size_t builds = 0;
    for (std::size_t at = 0;
         (at = dnf_log.find("Вызвана функция recreate_dnf_base_query", at)) != std::string::npos; ++at)
        ++builds;
    // The dnf log is shared by all eight starts, and five of them reach the base build.
    EXPECT_EQ(builds, 5u);
    EXPECT_TRUE(contains(log("nerox-store.log"), "Вызвана функция init_ALL_data\nargs:()\nkwargs:{}\n"));
}

TEST_F(CatalogueStage, PartnerFileKeepsEveryPartnerWithCredentialsOwnerOnly) {
    const Outcome& o = start("main");
    ASSERT_EQ(o.status, 0) << describe(o);
    const Json partners = o.read("apps_partner.json");
    EXPECT_EQ(keys(partners), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));
    const Json export_copy = o.read("nerox_store.json");
    // Not offered for the release: no icon pass for it, its address stays.
    EXPECT_EQ(partners["p1"].dump(), export_copy["ELEMENTS"]["p1"].dump());
    EXPECT_EQ(keys(partners["p1"])[3], "ЛИЦЕНЗИЯ");
    // p2 is offered for the release, so its picture is rewritten to the local copy while its
    // credentials stay in the file as given.
    EXPECT_EQ(partners["p2"]["PICTURE"], (o.home / ".nerox_store/icons/partner.svg").string());
    EXPECT_EQ(partners["p2"]["USERNAME"], B_USER);
    EXPECT_EQ(testbed::read_file(o.cache("icons/partner.svg")), "<svg id=\"partner\"/>");
}

TEST_F(CatalogueStage, TextsAreUtf8AndFilesOwnerOnlyAlsoOverAnOldReadableCopy) {
    for (const char* name : {"main", "no-partners"}) {
        const Outcome& o = start(name);
        ASSERT_EQ(o.status, 0) << describe(o);
        for (const char* file :
             {"nerox_store.json", "apps_partner.json", "groups.json", "subgroups.json", "apps.json"}) {
            const std::string text = testbed::read_file(o.cache(file));
            // Applies also to files that held OLD_COPY with mode 0644: each must be replaced and
            // end with mode 0600.
            EXPECT_NE(text, OLD_COPY) << name << " " << file;
            EXPECT_EQ(mode_of(o.cache(file)), 0600u) << name << " " << file;
            EXPECT_FALSE(contains(text, "\\u")) << name << " " << file;
            EXPECT_FALSE(text.ends_with("\n")) << name << " " << file;
            // The no-partners start's partner file holds just "{}", so only it skips the check for
            // Cyrillic text.
            if (std::string(file) != "apps_partner.json" || std::string(name) == "main")
                EXPECT_TRUE(contains(text, "Офис") || contains(text, "Партнёр")) << name << " " << file;
        }
        const std::string apps = testbed::read_file(o.cache("apps.json"));
        EXPECT_TRUE(apps.starts_with("{\n    \"")) << apps.substr(0, 40);
    }
    EXPECT_EQ(testbed::read_file(start("no-partners").cache("apps_partner.json")), "{}");
    EXPECT_TRUE(
        contains(testbed::read_file(start("main").cache("nerox_store.json")), "\"VERSION_EXPORT\": 2"));
}

TEST_F(CatalogueStage, PartnerRepositoriesGetTheirCredentialsAsUserInformation) {
    const Outcome& o = start("main");
    ASSERT_EQ(o.status, 0) << describe(o);
    const auto requests = during(bed_->http, o);
    // Returns the first repomd.xml request under the repository, or null when none was made, which
    // the ASSERT below then reports.
    auto first_metadata = [&](const std::string& repo) -> nlohmann::json {
        for (const auto& r : requests_under(requests, "/repos/" + repo + "/"))
            if (contains(r["path"], "repomd.xml"))
                return r;
        return nullptr;
    };
    struct Expected {
        std::string repo;
        nlohmann::json user;
        int status;
    };
    // "@", ":" and "/" in the credentials reach the server as the same user name and password.
    const Expected cases[] = {
        {"pa", A_USER, 200},
        {"pb", B_USER, 200},
        // An empty user name or a null password: the address stays without credentials.
        {"pc", nullptr, 401},
        // Two records of one repository id: the later record's address only.
        {"pe", E_USER, 200},
    };
    for (const auto& c : cases) {
        const auto r = first_metadata(c.repo);
        ASSERT_FALSE(r.is_null()) << c.repo;
        // The journal's "user" is the user name the server received, or null when the request
        // carried no credentials.
        EXPECT_EQ(r["user"], c.user) << c.repo;
        EXPECT_EQ(r["status"], c.status) << c.repo;
    }
    EXPECT_TRUE(requests_under(requests, "/repos/pe-old/").empty());
    // No "@" in any requested path: credentials travel only as the request's authentication, never
    // in the path the server logs.
    for (const auto& r : requests)
        EXPECT_FALSE(r["path"].get<std::string>().find('@') != std::string::npos) << r.dump();
}

TEST_F(CatalogueStage, CredentialsNeverShowInClear) {
    // The clear credentials plus the percent-encoded forms of the two pairs that hold reserved
    // characters. None may appear anywhere the store writes.
    std::vector<std::string> secrets = {
        A_USER,     A_PASSWORD, B_USER,         B_PASSWORD,         E_USER,
        E_PASSWORD, C_PASSWORD, "p%40rt%2Fner", "s3%3Acr%40t%2Fpw", "p%2Fw%402%3Ax"};
    std::vector<std::pair<std::string, std::string>> places = {
        {"nerox-store.log", log("nerox-store.log")},
        {"nerox-store-dnf.log", log("nerox-store-dnf.log")},
        {"notifications.jsonl", testbed::read_file(bed_->run.dir / "notifications.jsonl")},
    };
    // Every start's standard output and error are searched as well, not only the main start's.
    for (const auto& [name, o] : bed_->outcomes) {
        places.emplace_back(name + " out", o.out);
        places.emplace_back(name + " err", o.err);
    }
    for (const auto& [place, text] : places)
        for (const auto& secret : secrets)
            EXPECT_FALSE(contains(text, secret)) << secret << " in " << place;
}

TEST_F(CatalogueStage, AtMostSixIconDownloadsAtOnce) {
    const Outcome& o = start("slow-icons");
    ASSERT_EQ(o.status, 0) << describe(o);
    // Twenty icons, each delayed 0.4 s, so a limit of six shows as at least four waves.
    const auto slow = requests_under(during(bed_->http, o), "/files/slow/");
    ASSERT_EQ(slow.size(), 20u);
    int most = 0;
    for (const auto& r : slow) {
        EXPECT_EQ(r["status"], 200);
        most = std::max(most, r["in_flight"].get<int>());
        // Counted from the journal's times as well: the requests under way when this one began.
        int overlapping = 0;
        for (const auto& other : slow)
            if (other["start"].get<double>() <= r["start"].get<double>() &&
                other["end"].get<double>() > r["start"].get<double>())
                ++overlapping;
        EXPECT_LE(overlapping, 6) << r.dump();
    }
    // The server's in-flight counter must reach six exactly, which shows the downloads did overlap
    // up to the limit.
    EXPECT_EQ(most, 6);
    // Every record is grouped and has its local path, in the order of the catalogue.
    const Json groups = o.read("groups.json");
    ASSERT_EQ(groups["Офис"].size(), 20u);
    for (int i = 1; i <= 20; ++i) {
        const std::string file = "icons/i" + std::to_string(i) + ".svg";
        EXPECT_EQ(groups["Офис"][i - 1]["PICTURE"], o.cache(file).string());
        EXPECT_EQ(testbed::read_file(o.cache(file)), "<svg id=\"slow-" + std::to_string(i) + "\"/>");
    }
}

TEST_F(CatalogueStage, AFailedIconOnAFirstStartWritesNoCacheFile) {
    const Outcome& o = start("icon-404");
    ASSERT_EQ(o.status, 0) << describe(o);
    // On a first start, with no earlier copies, a failed icon leaves no groups, subgroups or apps
    // file behind.
    for (const char* file : {"groups.json", "subgroups.json", "apps.json"})
        EXPECT_FALSE(fs::exists(o.cache(file))) << file;
    // The icon that came before the failure stays; the failure's own text is empty.
    EXPECT_EQ(testbed::read_file(o.cache("icons/editor.svg")), "<svg id=\"editor\"/>");
    EXPECT_FALSE(fs::exists(o.cache("icons/missing.svg")));
    const auto lines = lines_of(o.out);
    // The 404 failure prints an empty line as its text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), ""), lines.end()) << o.out;
    // The partner pass ends at its own failure; every partner picture was rewritten before.
    const Json partners = o.read("apps_partner.json");
    EXPECT_EQ(partners["bp1"]["PICTURE"], o.cache("icons/missing.svg").string());
    EXPECT_EQ(partners["bp2"]["PICTURE"], o.cache("icons/partner.svg").string());
    EXPECT_EQ(mode_of(o.cache("apps_partner.json")), 0600u);
}

TEST_F(CatalogueStage, AnEmptyPackageCountsAsAvailable) {
    const Outcome& o = start("empty-package");
    ASSERT_EQ(o.status, 0) << describe(o);
    // Kept although in no group, which the icon pass cannot place: it fails, and says which group.
    const auto lines = lines_of(o.out);
    // The failing group is printed as the repr of an empty name, "''".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "''"), lines.end()) << o.out;
    EXPECT_FALSE(fs::exists(o.cache("groups.json")));
    EXPECT_EQ(testbed::read_file(o.cache("apps_partner.json")), "{}");
}

TEST_F(CatalogueStage, ABodyThatIsNotJsonEndsTheStoreAndLeavesTheOldCopy) {
    const Outcome& o = start("not-json");
    // 255 is the status the store ended with, passed through by the probe's nerox::Exit handler.
    EXPECT_EQ(o.status, 255) << describe(o);
    // A body that fails to parse must not overwrite the earlier copy or change its 0644 mode.
    EXPECT_EQ(testbed::read_file(o.cache("nerox_store.json")), OLD_COPY);
    EXPECT_EQ(mode_of(o.cache("nerox_store.json")), 0644u);
    const auto lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_TRUE(contains(lines[0], "parse error")) << lines[0];
    // Exactly two lines: the parse error, then the same text prefixed with "DEBUG: ". The
    // notification body repeats the first line.
    EXPECT_EQ(lines[1], "DEBUG: " + lines[0]);
    const auto shown = during(bed_->notifications, o);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["summary"], "Ошибка");
    EXPECT_EQ(shown[0]["body"], lines[0]);
    EXPECT_EQ(o.loading_screen, "gone");
}

TEST_F(CatalogueStage, APartnerWithoutReleasePackageEndsTheStoreInTheSecondStage) {
    const Outcome& o = start("no-release-package");
    EXPECT_EQ(o.status, 255) << describe(o);
    const auto lines = lines_of(o.out);
    // Six lines in three pairs: the message naming init_ALL_data, the source file and line with
    // the KeyError details, and the key text again, each with its DEBUG echo.
    ASSERT_EQ(lines.size(), 6u) << o.out;
    EXPECT_EQ(lines[0], "Сработало исключение в функции init_ALL_data. Исключение: 'RELEASE_PACKAGE'");
    EXPECT_EQ(lines[1], "DEBUG: 'RELEASE_PACKAGE'");
    EXPECT_TRUE(lines[2].starts_with("Exception occurred in file: ")) << lines[2];
    EXPECT_TRUE(contains(lines[2], "catalogue_download.cpp, line: ")) << lines[2];
    EXPECT_EQ(lines[3], "Exception details: KeyError: 'RELEASE_PACKAGE'");
    EXPECT_EQ(lines[4], "'RELEASE_PACKAGE'");
    EXPECT_EQ(lines[5], "DEBUG: 'RELEASE_PACKAGE'");
    const auto shown = during(bed_->notifications, o);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["summary"], "Ошибка");
    EXPECT_EQ(shown[0]["body"], "'RELEASE_PACKAGE'");
    EXPECT_EQ(o.loading_screen, "gone");
    // The first stage was done: the new copy is there, the partner file is not.
    EXPECT_EQ(mode_of(o.cache("nerox_store.json")), 0600u);
    EXPECT_FALSE(fs::exists(o.cache("apps_partner.json")));
}

TEST_F(CatalogueStage, AFolderThatCannotBeMadeLeavesThroughTheCallLog) {
    const Outcome& o = start("no-folder");
    // Status 1 is the probe's own: the failure left init_ALL_data as an exception and was printed
    // after "LEFT: ".
    EXPECT_EQ(o.status, 1) << describe(o);
    const auto lines = lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    // The system's error text depends on the test bed's language, so it is cut out of the LEFT
    // line between the fixed prefix and the quoted path.
    const std::string path = o.cache("icons").string();
    // "[Errno 20] TEXT: 'PATH'", TEXT in the language of the test bed.
    const std::string prefix = "LEFT: NotADirectoryError: [Errno 20] ", suffix = ": '" + path + "'";
    ASSERT_TRUE(lines.back().starts_with(prefix) && lines.back().ends_with(suffix)) << o.out;
    const std::string system_text =
        lines.back().substr(prefix.size(), lines.back().size() - prefix.size() - suffix.size());
    // The same error text must appear in a DEBUG line with the path, and alone as the notification
    // body.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG: [Errno 20] " + system_text + suffix), lines.end())
        << o.out;
    const auto shown = during(bed_->notifications, o);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["summary"], "Ошибка");
    EXPECT_EQ(shown[0]["body"], system_text);
    EXPECT_TRUE(contains(log("nerox-store.log"),
                         "Сработало исключение в функции init_ALL_data. Исключение: [Errno 20]"));
}

// Starts whose catalogue request fails: an error status and a server that is not there.
class CatalogueUnreachable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // "refused" points the probe at port 1 on the loopback address, and "untrusted" empties
        // SSL_CERT_FILE. All three show a loading screen.
        const std::vector<Start> starts = {
            {"status-404", without_partners().dump(), "", "", true},
            {"refused", without_partners().dump(), "", "NEROX_CATALOGUE_SERVER=127.0.0.1:1", true},
            // Without the test bed's certificate authority the server's certificate is refused.
            {"untrusted", without_partners().dump(), "", "SSL_CERT_FILE=", true},
        };
        // Only the export's path answers 404, and this applies to the status-404 start. The other
        // two never reach this server.
        bed_ = run_bed("catalogue-unreachable", starts,
                       Json{{"paths", {{"/product/repositoriy2/API/export_v2/", {{"status", 404}}}}}}, {});
    }
    static void TearDownTestSuite() { finish(bed_); }

    static inline std::unique_ptr<Bed> bed_;
};

TEST_F(CatalogueUnreachable, NetworkFailuresShowAnInternetErrorAndEndTheStore) {
    struct Expected {
        std::string start;
        std::string first_line_part;
        std::string body;
    };
    // For the 404 the notification shows the reason phrase. For the other two it repeats the first
    // printed line, so their body stays empty here.
    const Expected cases[] = {
        {"status-404", "404 Client Error: Not Found for url: https://127.0.0.1:", "Not Found"},
        {"refused", "127.0.0.1", ""},
        {"untrusted", "certificate", ""},
    };
    for (const auto& c : cases) {
        const Outcome& o = bed_->start(c.start);
        EXPECT_EQ(o.status, 255) << describe(o);
        const auto lines = lines_of(o.out);
        // Two lines, the error and its DEBUG echo, as for the body that is not JSON.
        ASSERT_EQ(lines.size(), 2u) << o.out;
        EXPECT_TRUE(contains(lines[0], c.first_line_part)) << lines[0];
        EXPECT_EQ(lines[1], "DEBUG: " + lines[0]);
        const auto shown = during(bed_->notifications, o);
        ASSERT_EQ(shown.size(), 1u) << c.start;
        EXPECT_EQ(shown[0]["summary"], "Ошибка интернета");
        // The reason phrase of the status, or the connection's own failure text.
        EXPECT_EQ(shown[0]["body"], c.body.empty() ? lines[0] : c.body) << c.start;
        EXPECT_EQ(o.loading_screen, "gone") << c.start;
        // No export copy is written when the request fails, yet the icons folder exists
        // afterwards.
        EXPECT_FALSE(fs::exists(o.cache("nerox_store.json"))) << c.start;
        EXPECT_TRUE(fs::is_directory(o.cache("icons"))) << c.start;
    }
}

} // namespace
