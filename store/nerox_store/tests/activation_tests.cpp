// The store's activation, run whole: the installed store started inside one test bed with the
// sample catalogue and a window manager, one home folder per start. The tests read what each
// start printed, notified, requested and showed: the window's state comes from the display.
//
// The test beds differ in their installer and web-server scripts (tests/CMakeLists.txt), each
// running the tests written for it: the main bed answers check_deferred after 2 seconds, the
// late-cache bed lacks one icon of the catalogue, and the reply beds answer check_deferred as
// the table REPLIES says.

#include "bed_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using bed::lines_of;
using bed::notifications;

const std::string STORE = "/opt/nerox_store/store/__init__";
const std::string TITLE = "Магазин Nerox";
const std::string BANNER_TEXT = "banner/__init__";
const std::string EXPORT_PATH = "/product/repositoriy2/API/export_v2/";
const std::string NO_DEFERRED = "Сервис не имеет отложенные обновления";
const std::string HELP = "доступные флаги:\n"
                         "--updates - запуск на странице обновлений\n"
                         "--help - вывести это сообщение\n";
const std::string MAXIMIZED_VERT = "_NET_WM_STATE_MAXIMIZED_VERT";
const std::string MAXIMIZED_HORZ = "_NET_WM_STATE_MAXIMIZED_HORZ";
const std::string FULLSCREEN = "_NET_WM_STATE_FULLSCREEN";
// The main bed's installer answers check_deferred this long after the call.
constexpr double CHECK_DELAY = 2.0;

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void sleep_until_wall(double time) {
    const double left = time - now();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

double mtime_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return 0;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

std::string last_line(const std::string& text) {
    const auto lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A home folder of its own for one start, with the cache folder's paths.
struct Home {
    fs::path dir;
    explicit Home(const std::string& name) : dir(bed::scratch("home-" + name)) {}
    fs::path cache(const std::string& file) const { return dir / ".nerox_store" / file; }
    // The text of a failure about the cache file, as the store writes it.
    std::string cache_text(const std::string& file) const { return dir.string() + "/.nerox_store/" + file; }
};

std::unique_ptr<bed::Child> start_store(const Home& home, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {bed::installed(STORE)};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed::spawn(argv, {"HOME=" + home.dir.string()});
}

std::string describe(bed::Child& store) {
    return "--- out\n" + store.out() + "--- err\n" + store.err();
}

// One look at the store's window on the display.
struct Sample {
    // When the look was done: the state it saw held by then. Taken after the queries, which take
    // tens of milliseconds, so that a state seen early is never dated late.
    double time = 0;
    bool viewable = false;
    std::vector<std::string> state;

    bool maximized() const { return contains(state, MAXIMIZED_VERT) && contains(state, MAXIMIZED_HORZ); }
    bool partly_maximized() const {
        return contains(state, MAXIMIZED_VERT) || contains(state, MAXIMIZED_HORZ);
    }
    bool fullscreen() const { return contains(state, FULLSCREEN); }
};

Sample look() {
    Sample sample;
    for (const std::string& id : bed::windows_titled(TITLE)) {
        if (!bed::window_viewable(id))
            continue;
        sample.viewable = true;
        sample.state = bed::window_state(id);
        break;
    }
    sample.time = now();
    return sample;
}

// Looks at the window every 50 ms while a start goes on.
class WindowWatch {
public:
    // Looks until `done` holds for a look (true), the store ends or `bound` has passed (false).
    template <class Done> bool until(Done done, bed::Child& store, std::chrono::milliseconds bound) {
        return bed::wait_until(
                   [&] {
                       samples_.push_back(look());
                       return done(samples_.back()) || !store.running();
                   },
                   bound) &&
               done(samples_.back());
    }
    // Looks until the store ends, at most `bound`; whether it ended.
    bool while_running(bed::Child& store, std::chrono::milliseconds bound) {
        until([](const Sample&) { return false; }, store, bound);
        return !store.running();
    }
    // Looks for the whole of `span`.
    void during(std::chrono::milliseconds span) {
        bed::wait_until(
            [&] {
                samples_.push_back(look());
                return false;
            },
            span);
    }
    template <class Which> const Sample* first(Which which) const {
        for (const Sample& s : samples_)
            if (which(s))
                return &s;
        return nullptr;
    }
    template <class Which> bool any(Which which) const { return first(which) != nullptr; }
    // The looks, with their times from `origin`, for a failure's message.
    std::string timeline(double origin) const {
        std::ostringstream text;
        text << std::fixed;
        text.precision(3);
        for (const Sample& s : samples_) {
            text << "\n  " << (s.time - origin) << (s.viewable ? " viewable" : " not viewable");
            for (const std::string& atom : s.state)
                text << " " << atom;
        }
        return text.str();
    }

private:
    std::vector<Sample> samples_;
};

// Ends a store that is still running and waits until its window has left the display, so that
// the next start's window is the only one.
void end_store(std::unique_ptr<bed::Child>& store) {
    store.reset();
    EXPECT_TRUE(bed::wait_until([] { return bed::windows_titled(TITLE).empty(); }, 10s));
}

// The elapsed-time report, then the deferred-update line: its value, or nothing when the report
// is missing or malformed (with the failure recorded).
std::optional<double> expect_report_then(const std::string& out, const std::string& next) {
    static const std::regex time_taken("Time taken: ([0-9]+\\.[0-9]{3})ms");
    const auto lines = lines_of(out);
    std::vector<size_t> reports;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("Time taken: "))
            reports.push_back(i);
    EXPECT_EQ(reports.size(), 1u) << out;
    if (reports.size() != 1)
        return std::nullopt;
    const size_t at = reports[0];
    std::smatch value;
    EXPECT_TRUE(std::regex_match(lines[at], value, time_taken)) << lines[at];
    EXPECT_TRUE(at >= 1 && lines[at - 1] == "##############") << out;
    EXPECT_TRUE(at + 1 < lines.size() && lines[at + 1] == "##############") << out;
    EXPECT_TRUE(at + 2 < lines.size() && lines[at + 2].starts_with(next)) << out;
    if (value.empty())
        return std::nullopt;
    return std::stod(value[1]);
}

// A failure that ends the activation: written to standard error as "Kind: text".
void expect_failure_line(const std::string& err, const std::string& kind, const std::string& text) {
    const auto lines = lines_of(err);
    bool found = false;
    for (const std::string& line : lines) {
        if (!line.ends_with(": " + text))
            continue;
        found = true;
        const std::string written_kind = line.substr(0, line.size() - text.size() - 2);
        if (kind.empty())
            EXPECT_TRUE(!written_kind.empty() && written_kind.find(' ') == std::string::npos) << line;
        else
            EXPECT_EQ(written_kind, kind);
    }
    EXPECT_TRUE(found) << "no line \"Kind: " << text << "\" in\n" << err;
}

size_t catalogue_requests() {
    size_t n = 0;
    for (const json& request : bed::journal("http.jsonl"))
        if (request["path"].get<std::string>().starts_with(EXPORT_PATH))
            ++n;
    return n;
}

// The installer calls of a member made from `since` on.
std::vector<json> installer_calls(const std::string& method, double since) {
    std::vector<json> calls;
    for (const json& call : bed::journal("installer.jsonl"))
        if (call["method"] == method && call["time"].get<double>() >= since)
            calls.push_back(call);
    return calls;
}

// After a failed start: one "Error" notification with the failure's own text.
void expect_error_notification(size_t before, const std::string& text) {
    const auto sent = notifications();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["summary"], "Ошибка");
    EXPECT_EQ(sent.back()["body"], text);
}

// No loading screen of this bed is left, also a little later (a launch cannot bring one back).
void expect_no_loading_screen() {
    auto left = [] {
        std::string pids;
        for (pid_t pid : bed::bed_processes_with(BANNER_TEXT))
            pids += " " + std::to_string(pid);
        return pids;
    };
    EXPECT_TRUE(bed::wait_until([&] { return left().empty(); }, 5s)) << "loading screens:" << left();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(left(), "") << "loading screens";
}

void write_json(const fs::path& file, const Json& value) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << value.dump(4, ' ', false);
}

// Valid groups, subgroups and applications files for one ordinary application of the sample
// catalogue; the groups file last and whole (renamed into place), since its presence ends the wait.
void write_cache_files(const Home& home) {
    std::ifstream in(std::string(NEROX_SOURCE_DIR) + "/testbed/sample/catalogue.json");
    const Json document = Json::parse(in);
    for (const auto& [id, record] : document.at("ELEMENTS").items()) {
        if (record.at("PARTNER_APP") == "Y")
            continue;
        const std::string group = record.at("SECTION_PARENT_NAME");
        write_json(home.cache("subgroups.json"), Json{{group, Json::array({record.at("SECTION_NAME")})}});
        write_json(home.cache("apps.json"), Json{{id, record}});
        write_json(home.cache("groups.json.new"), Json{{group, Json::array({record})}});
        fs::rename(home.cache("groups.json.new"), home.cache("groups.json"));
        return;
    }
    FAIL() << "no ordinary application in the catalogue";
}

class Activation : public testing::Test {
protected:
    void SetUp() override {
        // A store or a loading screen of an earlier test must not be taken for this one's.
        ASSERT_TRUE(bed::wait_until([] { return bed::windows_titled(TITLE).empty(); }, 10s));
        ASSERT_TRUE(bed::wait_until([] { return bed::bed_processes_with(BANNER_TEXT).empty(); }, 10s));
    }
};

// --- The main bed: check_deferred answers "no_deferred_updates" after 2 seconds.

using NormalStart = Activation;

TEST_F(NormalStart, ReportsTheTimeShowsTheWindowAndMaximisesItOnlyAfterTheDeferredCheckAnswered) {
    const Home home("normal");
    const double started = now();
    auto store = start_store(home);
    WindowWatch watch;
    ASSERT_TRUE(watch.until([](const Sample& s) { return s.maximized(); }, *store, 120s)) << describe(*store);
    const double ended_watch = now();

    const auto checks = installer_calls("check_deferred", started);
    ASSERT_EQ(checks.size(), 1u);
    // The client credential, as the stand-in journals it.
    ASSERT_EQ(checks[0]["args"].size(), 1u);
    EXPECT_TRUE(checks[0]["args"][0].get<std::string>().starts_with("<credential: ")) << checks[0].dump();
    const double answered = checks[0]["time"].get<double>() + CHECK_DELAY;

    // The maximise timer is due half a second after the window is presented, which comes before
    // the check; it fires only once the activation has returned with the check's answer.
    const Sample* maximized = watch.first([](const Sample& s) { return s.maximized(); });
    EXPECT_GE(maximized->time, answered) << watch.timeline(answered);
    EXPECT_FALSE(watch.any([&](const Sample& s) { return s.partly_maximized() && s.time < answered; }))
        << watch.timeline(answered);
    EXPECT_FALSE(watch.any([](const Sample& s) { return s.fullscreen(); }));
    const Sample* shown = watch.first([](const Sample& s) { return s.viewable; });
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->time, maximized->time);

    const auto taken = expect_report_then(store->out(), NO_DEFERRED);
    ASSERT_TRUE(taken);
    // Milliseconds of this start's activation: more than nothing, less than the whole start.
    EXPECT_GT(*taken, 0.0);
    EXPECT_LT(*taken, (ended_watch - started) * 1000.0);
    EXPECT_EQ(last_line(store->out()), NO_DEFERRED);
    expect_no_loading_screen();
    EXPECT_TRUE(store->running());
    end_store(store);
}

using UpdatesStart = Activation;

TEST_F(UpdatesStart, GoesFullScreenNeverMaximisedAlsoWithFurtherArguments) {
    const std::vector<std::vector<std::string>> cases = {{"--updates"}, {"--updates", "--help"}};
    for (const auto& args : cases) {
        const std::string name = args.size() == 1 ? "updates" : "updates-help";
        const Home home(name);
        auto store = start_store(home, args);
        WindowWatch watch;
        ASSERT_TRUE(watch.until([](const Sample& s) { return s.fullscreen(); }, *store, 120s))
            << name << "\n"
            << describe(*store);
        // Longer than the normal start's maximise delay.
        watch.during(1500ms);
        EXPECT_FALSE(watch.any([](const Sample& s) { return s.partly_maximized(); })) << name;
        EXPECT_TRUE(look().fullscreen()) << name;
        expect_report_then(store->out(), NO_DEFERRED);
        EXPECT_EQ(store->out().find("доступные флаги:"), std::string::npos) << name;
        expect_no_loading_screen();
        EXPECT_TRUE(store->running()) << name;
        end_store(store);
    }
}

using Flags = Activation;

TEST_F(Flags, HelpAndUnknownFlagsEndBeforeTheCatalogueWithTheFlagList) {
    struct Case {
        std::string arg;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"--help", 0, HELP},
        {"--HELP", 255, "неизвестный флаг\n" + HELP},
        {"--update", 255, "неизвестный флаг\n" + HELP},
        {"-h", 255, "неизвестный флаг\n" + HELP},
        {"", 255, "неизвестный флаг\n" + HELP},
    };
    const Home home("flags");
    for (const Case& c : cases) {
        const size_t requests = catalogue_requests();
        auto store = start_store(home, {c.arg});
        WindowWatch watch;
        ASSERT_TRUE(watch.while_running(*store, 60s)) << "'" << c.arg << "'";
        EXPECT_EQ(store->status(), c.status) << "'" << c.arg << "'\n" << store->err();
        EXPECT_EQ(store->out(), c.out) << "'" << c.arg << "'";
        EXPECT_EQ(catalogue_requests(), requests) << "'" << c.arg << "'";
        EXPECT_FALSE(watch.any([](const Sample& s) { return s.viewable; })) << "'" << c.arg << "'";
        expect_no_loading_screen();
    }
}

using CacheFiles = Activation;

TEST_F(CacheFiles, AFolderNamedLikeTheGroupsFileEndsTheWaitAndTheStore) {
    const Home home("groups-folder");
    fs::create_directories(home.cache("groups.json"));
    const size_t sent = notifications().size();
    auto store = start_store(home);
    WindowWatch watch;
    ASSERT_TRUE(watch.while_running(*store, 120s)) << describe(*store);
    EXPECT_EQ(store->status(), 255) << describe(*store);
    const std::string text = home.cache_text("groups.json") + " isn't a file!";
    expect_failure_line(store->err(), "", text);
    expect_error_notification(sent, text);
    EXPECT_FALSE(watch.any([](const Sample& s) { return s.viewable; }));
    EXPECT_EQ(store->out().find("Time taken: "), std::string::npos);
    expect_no_loading_screen();
}

// --- The late-cache bed: one icon of the catalogue is missing, so a first start's icon pass
// writes no groups, subgroups or applications file; the partner file is still written.

using LateCache = Activation;

// Waits for the store's partner file, the last file of its catalogue load. The icon pass failed,
// as this bed means it to: the groups file is there only when the test put it there before.
double partner_file_written(const Home& home, bed::Child& store, bool groups_before = false) {
    EXPECT_TRUE(bed::wait_until(
        [&] { return fs::exists(home.cache("apps_partner.json")) || !store.running(); }, 120s))
        << describe(store);
    EXPECT_TRUE(fs::exists(home.cache("apps_partner.json"))) << describe(store);
    EXPECT_EQ(fs::exists(home.cache("groups.json")), groups_before);
    return mtime_of(home.cache("apps_partner.json"));
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LateCache, AGroupsFileWrittenLaterIsWaitedForAndRead) {
    const Home home("late-groups");
    auto store = start_store(home);
    const double partner = partner_file_written(home, *store);
    ASSERT_FALSE(HasFailure());
    sleep_until_wall(partner + 2.5);
    write_cache_files(home);
    const double written = now();

    double reported = 0;
    ASSERT_TRUE(bed::wait_until(
        [&] { return (reported = now(), store->out().find("Time taken: ") != std::string::npos); }, 60s))
        << describe(*store);
    EXPECT_GE(reported - partner, 2.5);
    // Looked for once a second: found within about one look of its writing.
    EXPECT_LT(reported - written, 3.0);
    WindowWatch watch;
    EXPECT_TRUE(watch.until([](const Sample& s) { return s.maximized(); }, *store, 60s)) << describe(*store);
    ASSERT_TRUE(bed::wait_until([&] { return store->out().find(NO_DEFERRED) != std::string::npos; }, 30s));
    const auto taken = expect_report_then(store->out(), NO_DEFERRED);
    // The report counts from the start of the activation, which waited for the file.
    EXPECT_GE(taken.value_or(0), 2500.0);
    expect_no_loading_screen();
    end_store(store);
}

TEST_F(LateCache, AGroupsFileOfAnEarlierStartIsReadWithoutWaiting) {
    const Home home("earlier-groups");
    write_cache_files(home);
    const std::string groups = text_of(home.cache("groups.json"));
    auto store = start_store(home);
    const double partner = partner_file_written(home, *store, true);
    ASSERT_FALSE(HasFailure());
    double reported = 0;
    ASSERT_TRUE(bed::wait_until(
        [&] { return (reported = now(), store->out().find("Time taken: ") != std::string::npos); }, 60s))
        << describe(*store);
    // Read at the first look, before any one-second sleep.
    EXPECT_LT(reported - partner, 1.0);
    EXPECT_EQ(text_of(home.cache("groups.json")), groups);
    WindowWatch watch;
    EXPECT_TRUE(watch.until([](const Sample& s) { return s.maximized(); }, *store, 60s)) << describe(*store);
    expect_report_then(store->out(), NO_DEFERRED);
    end_store(store);
}

TEST_F(LateCache, AMissingPartnerFileFailsAfterTheOtherThreeWereRead) {
    const Home home("no-partner-file");
    const size_t sent = notifications().size();
    auto store = start_store(home);
    partner_file_written(home, *store);
    ASSERT_FALSE(HasFailure());
    fs::remove(home.cache("apps_partner.json"));
    write_cache_files(home);

    ASSERT_TRUE(store->wait(60s)) << describe(*store);
    EXPECT_EQ(store->status(), 255) << describe(*store);
    const std::string text = home.cache_text("apps_partner.json") + " isn't a file!";
    expect_failure_line(store->err(), "", text);
    expect_error_notification(sent, text);
    EXPECT_EQ(store->out().find("Time taken: "), std::string::npos);
    expect_no_loading_screen();
}

TEST_F(LateCache, WithoutAGroupsFileTheWaitEndsTheStoreAfterAMinute) {
    const Home home("no-groups-file");
    const size_t sent = notifications().size();
    auto store = start_store(home);
    const double partner = partner_file_written(home, *store);
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(store->wait(120s)) << describe(*store);
    const double ended = now();
    EXPECT_GE(ended - partner, 60.0);
    EXPECT_LT(ended - partner, 75.0);
    EXPECT_EQ(store->status(), 255) << describe(*store);
    const std::string text = home.cache_text("groups.json") + " did not appear within 60 seconds";
    expect_failure_line(store->err(), "TimeoutError", text);
    expect_error_notification(sent, text);
    EXPECT_EQ(store->out().find("Time taken: "), std::string::npos);
    expect_no_loading_screen();
}

// --- The reply beds: one normal start each, against the installer's scripted check_deferred.

struct Reply {
    std::string bed;
    // The line after the report: whole, or its beginning when `prefix_only`.
    std::string line;
    bool prefix_only = false;
};

const Reply REPLIES[] = {
    {"pending", "Сервис имеет отложенные обновления"},
    {"empty", NO_DEFERRED},
    {"error", "Ошибка проверки отложенных обновлений: GDBus.Error:org.nerox.Error.Failed: broken"},
    // The service ends in mid-call: the bus answers at once for it.
    {"gone", "Ошибка проверки отложенных обновлений: GDBus.Error:org.freedesktop.DBus.Error.NoReply: ", true},
};

class DeferredReply : public Activation, public testing::WithParamInterface<Reply> {};

TEST_P(DeferredReply, IsWrittenAfterTheReportAndTheWindowIsStillShownAndMaximised) {
    const Reply& reply = GetParam();
    const Home home("reply-" + reply.bed);
    const double started = now();
    auto store = start_store(home);
    WindowWatch watch;
    ASSERT_TRUE(watch.until([](const Sample& s) { return s.maximized(); }, *store, 120s)) << describe(*store);
    const auto checks = installer_calls("check_deferred", started);
    ASSERT_EQ(checks.size(), 1u);
    // No proxy time-out was waited for.
    EXPECT_LT(watch.first([](const Sample& s) { return s.maximized(); })->time -
                  checks[0]["time"].get<double>(),
              30.0);

    expect_report_then(store->out(), reply.line);
    const std::string last = last_line(store->out());
    if (reply.prefix_only)
        EXPECT_TRUE(last.starts_with(reply.line)) << last;
    else
        EXPECT_EQ(last, reply.line);
    EXPECT_FALSE(watch.any([](const Sample& s) { return s.fullscreen(); }));
    expect_no_loading_screen();
    EXPECT_TRUE(store->running());
    end_store(store);
}

INSTANTIATE_TEST_SUITE_P(Replies, DeferredReply, testing::ValuesIn(REPLIES),
                         [](const testing::TestParamInfo<Reply>& info) { return info.param.bed; });

} // namespace
