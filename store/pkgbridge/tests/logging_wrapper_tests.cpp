// The call-logging wrappers and the layer's notifications, inside a test bed: the log files lie
// in its root, the notifications reach its notification stand-in (or, with --no-notifications,
// nobody).
#include "nerox/errors.h"
#include "nerox/paths.h"
#include "pkgbridge/log.h"
#include "pkgbridge/notify.h"
#include "testbed_client.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::regex STAMP(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");

std::string dnf_log() {
    return nerox::paths::system("/var/tmp/nerox-dnf/nerox-store-dnf.log");
}
std::string store_log() {
    return nerox::paths::system("/var/tmp/nerox-dnf/nerox-store.log");
}

// What is appended to a file from now on, with the time stamps of its records taken out.
class Tail {
public:
    explicit Tail(std::string file) : file_(std::move(file)), offset_(fs::file_size(file_)) {}
    std::string text() const {
        return std::regex_replace(testbed::read_file(file_).substr(offset_), STAMP, "<t> ");
    }

private:
    std::string file_;
    std::size_t offset_;
};

// The notifications that the stand-in received from now on.
class Notifications {
public:
    Notifications() : offset_(all().size()) {}
    std::vector<json> received() const {
        auto lines = all();
        return {lines.begin() + static_cast<long>(offset_), lines.end()};
    }

private:
    static std::vector<json> all() {
        std::vector<json> out;
        for (auto& line : testbed::journal(fs::path(std::getenv("TESTBED_DIR")) / "notifications.jsonl"))
            if (!line.contains("signal"))
                out.push_back(line);
        return out;
    }
    std::size_t offset_;
};

std::string call_record(const std::string& name, const std::string& args, const std::string& kwargs) {
    return "<t> INFO Вызвана функция " + name + "\nargs:" + args + "\nkwargs:" + kwargs + "\n\n";
}

const std::string TEXT_60 = "Sixty characters of a system error text, in English for all";
const std::string TEXT_50 = "Fifty characters of a system error text, in Engli!";

TEST(CallRecords, ArgumentsAsWritten) {
    struct Case {
        std::function<void()> call;
        std::string record;
    };
    std::vector<std::string> names = {"ed", "vim"};
    const Case cases[] = {
        {[] { pkgbridge::log("unload_dnf", [] {}); }, call_record("unload_dnf", "()", "{}")},
        {[] {
             pkgbridge::log(
                 "get_sections", [] { return 0; }, std::string("/etc/yum.repos.d/a.repo"));
         },
         call_record("get_sections", "('/etc/yum.repos.d/a.repo',)", "{}")},
        {[&] {
             pkgbridge::log(
                 "create_query", [] {}, std::string("updates"), 3, 2.5, true, nullptr, names);
         },
         call_record("create_query", "('updates', 3, 2.5, True, None, ['ed', 'vim'])", "{}")},
        {[] {
             pkgbridge::log(
                 "create_query", [] {}, std::string("installed"), nerox::kw("key", std::nullopt),
                 nerox::kw("latest", false));
         },
         call_record("create_query", "('installed',)", "{'key': None, 'latest': False}")},
    };
    for (const auto& c : cases) {
        Tail dnf(dnf_log()), store(store_log());
        c.call();
        EXPECT_EQ(dnf.text(), c.record);
        EXPECT_EQ(store.text(), "");
    }
    Tail dnf(dnf_log()), store(store_log());
    EXPECT_EQ(pkgbridge::log_store("init_ALL_data", [] { return 7; }), 7);
    EXPECT_EQ(store.text(), call_record("init_ALL_data", "()", "{}"));
    EXPECT_EQ(dnf.text(), "");
}

TEST(CallRecords, AddressesAreMaskedWhileTheOperationGetsThemWhole) {
    const std::string url = "https://demo:demo-pass@127.0.0.1:8443/repos/partner/";
    auto record = nlohmann::ordered_json{{"NAME", "App"}, {"USERNAME", "demo"}, {"PASSWORD", "demo-pass"}};
    Tail dnf(dnf_log());
    std::string seen;
    auto result = pkgbridge::log(
        "test_url_speed", [&] { return seen = url; }, url, nerox::kw("record", record));
    EXPECT_EQ(seen, url);
    EXPECT_EQ(result, url);
    EXPECT_EQ(dnf.text(), call_record("test_url_speed", "('https://***@127.0.0.1:8443/repos/partner/',)",
                                      "{'record': {'NAME': 'App', 'USERNAME': '***', 'PASSWORD': '***'}}"));
    EXPECT_EQ(dnf.text().find("demo-pass"), std::string::npos);
}

struct Failure {
    std::function<void()> raise;
    std::string kind, text;
    std::optional<std::string> strerror;
};

struct Outcome {
    std::string log, out;
    std::vector<json> notifications;
    std::optional<std::string> strerror_after;
    bool same_object = false;
};

// Calls a wrapped operation that raises; returns what the wrapper wrote, printed and showed.
template <class Wrapper>
Outcome fail_through(Wrapper wrapper, const std::string& file, const Failure& failure) {
    Tail tail(file);
    Notifications shown;
    std::exception_ptr raised;
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        wrapper("find_fastest_mirror", [&] {
            try {
                failure.raise();
            } catch (...) {
                raised = std::current_exception();
                throw;
            }
        });
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), failure.kind);
        EXPECT_EQ(e.text(), failure.text);
        try {
            std::rethrow_exception(raised);
        } catch (const nerox::Error& original) {
            o.same_object = &original == &e;
        }
        if (auto* os = dynamic_cast<const nerox::OsError*>(&e))
            o.strerror_after = os->strerror();
    }
    o.out = testing::internal::GetCapturedStdout();
    o.log = tail.text();
    o.notifications = shown.received();
    return o;
}

void log_call(const char* name, const std::function<void()>& op) {
    pkgbridge::log(name, op);
}
void log_store_call(const char* name, const std::function<void()>& op) {
    pkgbridge::log_store(name, op);
}

Failure os_failure(const std::string& strerror) {
    return {
        [=] { throw nerox::OsError(5, std::optional(strerror), "[Errno 5] " + strerror + ": '/dev/sr0'"); },
        "OSError", "[Errno 5] " + strerror + ": '/dev/sr0'", strerror};
}

TEST(FailurePath, RecordsDebugLineAndTheMessageOfEachWrapper) {
    const std::string long_text = "A failure without any system error text, longer than fifty characters.";
    struct Case {
        const char* wrapper;
        Failure failure;
        std::string body;
        std::optional<std::string> strerror_after;
    };
    const Case cases[] = {
        {"log", os_failure(TEXT_60), TEXT_60.substr(0, 50), TEXT_60.substr(0, 50)},
        {"log", os_failure(TEXT_50), TEXT_50, TEXT_50},
        {"log_store", os_failure(TEXT_60), TEXT_60, TEXT_60},
        {"log",
         {[&] { throw nerox::Error("ValueError", long_text); }, "ValueError", long_text, {}},
         long_text.substr(0, 50),
         {}},
        {"log_store",
         {[&] { throw nerox::Error("ValueError", long_text); }, "ValueError", long_text, {}},
         long_text,
         {}},
        // Characters, not bytes, are counted.
        {"log", os_failure(std::string(60, 'x') + "я"), std::string(50, 'x'), std::string(50, 'x')},
        {"log", os_failure("Ошибка ввода-вывода на устройстве, которое не отвечает"),
         "Ошибка ввода-вывода на устройстве, которое не отве",
         "Ошибка ввода-вывода на устройстве, которое не отве"},
    };
    for (const auto& c : cases) {
        const bool dnf = std::string(c.wrapper) == "log";
        auto o = dnf ? fail_through(log_call, dnf_log(), c.failure)
                     : fail_through(log_store_call, store_log(), c.failure);
        SCOPED_TRACE(std::string(c.wrapper) + ": " + c.failure.text);
        EXPECT_TRUE(o.same_object);
        EXPECT_EQ(o.strerror_after, c.strerror_after);
        EXPECT_EQ(o.out, "DEBUG: " + c.failure.text + "\n");

        std::smatch m;
        const std::regex layout(
            "<t> INFO Вызвана функция find_fastest_mirror\nargs:\\(\\)\nkwargs:\\{\\}\n\n"
            "<t> ERROR Сработало исключение в функции find_fastest_mirror. Исключение: ([^\n]*)\n"
            "Traceback \\(most recent call last\\):\n  File \"([^\"]+)\", line (\\d+), in "
            "find_fastest_mirror\n"
            "([^\n]*)\n"
            "<t> ERROR Exception occurred in file: ([^\n]+), line: (\\d+)\n"
            "<t> ERROR Exception details: ([^\n]*)\n");
        ASSERT_TRUE(std::regex_match(o.log, m, layout)) << o.log;
        EXPECT_EQ(m[1], c.failure.text);
        EXPECT_EQ(m[4], c.failure.kind + ": " + c.failure.text);
        EXPECT_EQ(m[5], m[2]);
        EXPECT_EQ(m[6], m[3]);
        EXPECT_TRUE(m[5].str().ends_with("call_log-private.h")) << m[5];
        EXPECT_EQ(m[7], c.failure.kind + ": " + c.failure.text);

        ASSERT_EQ(o.notifications.size(), 1u);
        const auto& n = o.notifications[0];
        EXPECT_EQ(n["summary"], "Ошибка");
        EXPECT_EQ(n["body"], c.body);
        EXPECT_EQ(n["app_name"], "Магазин Nerox");
        EXPECT_EQ(n["replaces_id"], 0);
        EXPECT_EQ(n["icon"], nerox::paths::system("/usr/share/icons/hicolor/64x64/apps/nerox-store.png"));
        EXPECT_EQ(n["actions"], json::array());
        EXPECT_EQ(n["hints"], json::object());
        EXPECT_EQ(n["timeout"], 5000);
    }
}

TEST(FailurePath, OnePlaceForEveryFailureOfOneWrapper) {
    auto first = fail_through(log_call, dnf_log(), os_failure(TEXT_50));
    auto second = fail_through(log_call, dnf_log(),
                               {[] { throw nerox::Error("KeyError", "'x'"); }, "KeyError", "'x'", {}});
    const std::regex place("Exception occurred in file: [^\n]+");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(first.log, a, place));
    ASSERT_TRUE(std::regex_search(second.log, b, place));
    EXPECT_EQ(a.str(), b.str());
}

TEST(FailurePath, AddressesInsideFailureTextsAreMasked) {
    const std::string text = "cannot reach https://demo:demo-pass@mirror.example/repo/ (USERNAME=demo)";
    auto o =
        fail_through(log_store_call, store_log(),
                     {[&] { throw nerox::Error("ConnectionError", text); }, "ConnectionError", text, {}});
    const std::string masked = "cannot reach https://***@mirror.example/repo/ (USERNAME=***)";
    EXPECT_EQ(o.out, "DEBUG: " + masked + "\n");
    EXPECT_EQ(o.log.find("demo"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Исключение: " + masked), std::string::npos);
    ASSERT_EQ(o.notifications.size(), 1u);
    EXPECT_EQ(o.notifications[0]["body"], masked);

    // Cut after masking: fifty characters of the masked text, never a half-masked address.
    auto cut =
        fail_through(log_call, dnf_log(),
                     {[] { throw nerox::Error("ConnectionError", "at https://someone:secret-password@h/"); },
                      "ConnectionError",
                      "at https://someone:secret-password@h/",
                      {}});
    ASSERT_EQ(cut.notifications.size(), 1u);
    EXPECT_EQ(cut.notifications[0]["body"], "at https://***@h/");
}

// An argument whose text form fails: the failure is reported like the operation's own.
struct Unprintable {};
std::string repr(const Unprintable&) {
    throw nerox::Error("RuntimeError", "no text form");
}

TEST(FailurePath, AFailingCallRecordIsReportedAndTheOperationIsNotCalled) {
    Tail dnf(dnf_log());
    Notifications shown;
    bool called = false;
    testing::internal::CaptureStdout();
    EXPECT_THROW(pkgbridge::log(
                     "get_artibute", [&] { called = true; }, Unprintable{}),
                 nerox::Error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG: no text form\n");
    EXPECT_FALSE(called);
    const std::string text = dnf.text();
    EXPECT_EQ(text.find("INFO"), std::string::npos);
    EXPECT_NE(text.find("ERROR Exception details: RuntimeError: no text form"), std::string::npos) << text;
    EXPECT_EQ(shown.received().size(), 1u);
}

TEST(FailurePath, ARequestedExitPassesWithoutRecords) {
    Tail dnf(dnf_log());
    Notifications shown;
    try {
        pkgbridge::log("recreate_dnf_base_query", [] { throw nerox::Exit{3}; });
        ADD_FAILURE() << "the exit did not pass";
    } catch (const nerox::Exit& e) {
        EXPECT_EQ(e.status, 3);
    }
    EXPECT_EQ(dnf.text(), call_record("recreate_dnf_base_query", "()", "{}"));
    EXPECT_TRUE(shown.received().empty());
}

// Counts the Notify calls and their senders on the session bus, through a monitoring connection of its own.
class NotifyCounter {
public:
    NotifyCounter() {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_assert_no_error(error);
        g_dbus_connection_add_filter(connection_, filter, this, nullptr);
        const gchar* rules[] = {
            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        g_assert_no_error(error);
        g_variant_unref(reply);
    }
    ~NotifyCounter() { g_object_unref(connection_); }
    // Waits (up to five seconds) until at least `n` calls were seen, and gives the count.
    int wait_for(int n) const {
        for (int i = 0; i < 500 && count_.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return count_.load();
    }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
            auto* self = static_cast<NotifyCounter*>(data);
            std::lock_guard lock(self->mutex_);
            self->senders_.insert(g_dbus_message_get_sender(message));
            ++self->count_;
        }
        // A monitor must never answer: GDBus would reply to the copied call, and the bus then
        // drops the monitoring connection.
        g_object_unref(message);
        return nullptr;
    }
    GDBusConnection* connection_ = nullptr;
    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    std::set<std::string> senders_;

public:
    std::size_t senders() const {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }
};

TEST(SendNotification, TextsGoUnchangedAndEveryCallIsANewNotification) {
    Notifications shown;
    NotifyCounter calls;
    pkgbridge::send_notification("<b>Title</b>", "a < b > c");
    pkgbridge::send_notification("<b>Title</b>", "a < b > c");
    pkgbridge::send_notification("", "");
    auto n = shown.received();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0]["summary"], "<b>Title</b>");
    EXPECT_EQ(n[0]["body"], "a < b > c");
    EXPECT_NE(n[0]["id"], n[1]["id"]);
    EXPECT_EQ(n[2]["summary"], "");
    EXPECT_EQ(n[2]["body"], "");
    // One session-bus connection serves the whole process.
    EXPECT_EQ(calls.wait_for(3), 3);
    EXPECT_EQ(calls.senders(), 1u);
}

TEST(NoNotificationService, BothSendingsAreAttemptedAndTheSecondFailureReachesTheCaller) {
    NotifyCounter notify_calls;
    Tail dnf(dnf_log());
    testing::internal::CaptureStdout();
    try {
        pkgbridge::log("create_updates_list",
                       [] { throw nerox::OsError(5, std::optional(TEXT_60), "[Errno 5] " + TEXT_60); });
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const nerox::OsError&) {
        ADD_FAILURE() << "the operation's failure reached the caller in place of the sending's";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "DBusException");
        EXPECT_NE(e.text().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << e.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG: [Errno 5] " + TEXT_60 + "\n");
    const std::string text = dnf.text();
    EXPECT_NE(text.find("INFO Вызвана функция create_updates_list"), std::string::npos);
    EXPECT_NE(text.find("ERROR Сработало исключение в функции create_updates_list."), std::string::npos);
    EXPECT_NE(text.find("ERROR Exception occurred in file: "), std::string::npos);
    EXPECT_NE(text.find("ERROR Exception details: OSError: [Errno 5] "), std::string::npos);
    EXPECT_EQ(notify_calls.wait_for(2), 2);

    EXPECT_THROW(pkgbridge::send_notification("t", "m"), nerox::Error);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As the package layer's load does: the store's catalogue, then the log files.
    setlocale(LC_ALL, "");
    bindtextdomain("nerox_store", nerox::paths::system(nerox::paths::LOCALE_DIR).c_str());
    bind_textdomain_codeset("nerox_store", "UTF-8");
    textdomain("nerox_store");
    pkgbridge::setup_log_files();
    return RUN_ALL_TESTS();
}
