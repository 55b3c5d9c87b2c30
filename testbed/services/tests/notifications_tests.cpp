/*
 * Tests the notifications service by running it as a child process on the session bus. Each test
 * calls start(), which launches the program with a journal file in a temporary folder and waits
 * until it owns the well-known name; TearDown stops it and waits for the name to be released.
 * notify() sends Notify and reads the id out of the reply text, and journal_signals() keeps only
 * the signal entries of the JSON-lines journal. The tests check the fixed replies, the order,
 * reasons and timing of NotificationClosed signals, the journal, an action clicked by a start
 * option, and that a second instance gives up.
 */
#include "bus_testbed.h"

#include <gtest/gtest.h>
#include <memory>

namespace testbed_tests {
namespace {

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

class NotificationsTest : public testing::Test {
protected:
    // Extra options go after the journal option. The ASSERT here only ends this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test when the service never takes the name.
    void start(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{program("notifications", "testbed-notifications"), "--journal",
                                      journal_file()};
        argv.insert(argv.end(), options.begin(), options.end());
        service = std::make_unique<Child>(argv, dir.file("notifications"));
        ASSERT_TRUE(wait_for_owner(session_bus(), NOTIFICATIONS, true, service.get())) << service->err();
    }

    void TearDown() override {
        // No service exists when start() was never called, so there is nothing to stop or wait
        // for.
        if (!service)
            return;
        EXPECT_EQ(service->stop(), 0) << service->err();
        EXPECT_TRUE(wait_for_owner(session_bus(), NOTIFICATIONS, false));
    }

    // Sends a notification and returns its id, or 0 when it was not answered.
    guint32 notify(const std::string& args) {
        Answer answer = call(session_bus(), NOTIFICATIONS, PATH, NOTIFICATIONS, "Notify", args.c_str());
        EXPECT_EQ(answer.error, "") << answer.error_message;
        guint32 id = 0;
        // A reply such as "(uint32 2,)" leaves "2,)" after the 8-character prefix, and stoul stops
        // at the comma, giving 2.
        if (answer.body.starts_with("(uint32 "))
            id = std::stoul(answer.body.substr(8));
        return id;
    }

    // The journal mixes Notify entries and signal entries, and only the latter carry a "signal"
    // key.
    std::vector<ordered_json> journal_signals() {
        std::vector<ordered_json> result;
        for (const ordered_json& line : read_journal(journal_file()))
            if (line.contains("signal"))
                result.push_back(line);
        return result;
    }

    // The same path is handed to the service through --journal in start().
    std::string journal_file() const { return dir.file("notifications.jsonl"); }

    TempDir dir;
    std::unique_ptr<Child> service;
};

TEST_F(NotificationsTest, NotifyIsJournalledAndNotificationsExpireOrAreClosed) {
    SignalRecorder signals(session_bus());
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(call(session_bus(), NOTIFICATIONS, PATH, NOTIFICATIONS, "GetCapabilities").body,
              "(['actions', 'body'],)");
    EXPECT_EQ(call(session_bus(), NOTIFICATIONS, PATH, NOTIFICATIONS, "GetServerInformation").body,
              "('testbed-notifications', 'nerox testbed', '1.0', '1.2')");

    // The timestamp is taken before the call, so a 300 ms expiry must land at least 0.28 s later,
    // which leaves a small margin for clock and bus delay.
    double first_sent = now();
    EXPECT_EQ(notify("('Store', uint32 0, 'nerox-store', 'Installed', 'Editor is ready', ['open', 'Open'], "
                     "{'urgency': <byte 1>, 'desktop-entry': <'nerox-store'>}, 300)"),
              1u);
    double second_sent = now();
    EXPECT_EQ(notify("('Store', uint32 0, '', 'Second', '', @as [], @a{sv} {}, -1)"), 2u);
    // Replacing keeps the id and drops the first expiry, and closing it ends it at once.
    EXPECT_EQ(notify("('Store', uint32 2, '', 'Second again', '', @as [], @a{sv} {}, 5000)"), 2u);
    EXPECT_EQ(
        call(session_bus(), NOTIFICATIONS, PATH, NOTIFICATIONS, "CloseNotification", "(uint32 2,)").body,
        "()");
    double third_sent = now();
    // Both timeout 0 here and -1 on the second notification are expected below to expire no sooner
    // than about 0.95 s.
    EXPECT_EQ(notify("('Store', uint32 0, '', 'Third', '', @as [], @a{sv} {}, 0)"), 3u);

    // The expected order is the explicit close of 2 (reason 3), then the 300 ms expiry of 1
    // (reason 1), then the later expiry of 3 (reason 1).
    ASSERT_TRUE(signals.wait_for("NotificationClosed", 3, 3));
    auto closed = signals.named("NotificationClosed");
    EXPECT_EQ(closed[0].args, "(uint32 2, uint32 3)");
    EXPECT_EQ(closed[1].args, "(uint32 1, uint32 1)");
    EXPECT_GE(closed[1].time - first_sent, 0.28);
    EXPECT_LT(closed[1].time - first_sent, 0.9);
    EXPECT_EQ(closed[2].args, "(uint32 3, uint32 1)");
    EXPECT_GE(closed[2].time - third_sent, 0.95);
    // A stray expiry of the replaced notification would have come before the third's.
    EXPECT_GE(closed[2].time - second_sent, 0.95);
    EXPECT_EQ(closed.size(), 3u);
    // The sender is compared with the name's current unique owner, so the signals must come from
    // the service under test.
    EXPECT_EQ(closed[0].sender, name_owner(session_bus(), NOTIFICATIONS));

    // Index 0 is the first Notify and index 2 is the replacing Notify. The urgency byte hint is
    // journalled as a plain number.
    auto lines = read_journal(journal_file());
    ASSERT_GE(lines.size(), 1u);
    ordered_json first{{"id", 1},
                       {"app_name", "Store"},
                       {"replaces_id", 0},
                       {"icon", "nerox-store"},
                       {"summary", "Installed"},
                       {"body", "Editor is ready"},
                       {"actions", {"open", "Open"}},
                       {"hints", {{"urgency", 1}, {"desktop-entry", "nerox-store"}}},
                       {"timeout", 300}};
    EXPECT_EQ(lines[0], first);
    // value() with a default yields 0 or "" for a missing key, so a malformed line fails the
    // comparison instead of throwing.
    EXPECT_EQ(lines[2].value("replaces_id", 0), 2);
    EXPECT_EQ(lines[2].value("summary", ""), "Second again");
    // The journal line of a signal is written just after the signal is sent.
    spin_until([&] { return journal_signals().size() >= 3; }, 2);
    EXPECT_EQ(journal_signals(),
              (std::vector<ordered_json>{{{"signal", "NotificationClosed"}, {"id", 2}, {"reason", 3}},
                                         {{"signal", "NotificationClosed"}, {"id", 1}, {"reason", 1}},
                                         {{"signal", "NotificationClosed"}, {"id", 3}, {"reason", 1}}}));
}

TEST_F(NotificationsTest, AnInvokedActionIsClickedThenClosesTheNotification) {
    SignalRecorder signals(session_bus());
    // With this option the service clicks the "open" action key on notifications that offer it.
    ASSERT_NO_FATAL_FAILURE(start({"--invoke-action", "open"}));
    double sent = now();
    // Actions alternate between key and label, so this notification offers the keys "default" and
    // "open".
    guint32 clicked = notify("('Store', uint32 0, '', 'Installed', '', ['default', 'Show', 'open', 'Open'], "
                             "@a{sv} {}, 5000)");
    // "open" as a label, not a key, is not clicked; nor is a notification without the key.
    guint32 label_only = notify("('Store', uint32 0, '', 'Label', '', ['other', 'open'], @a{sv} {}, 100)");
    guint32 without = notify("('Store', uint32 0, '', 'Plain', '', ['default', 'Show'], @a{sv} {}, 100)");

    // The two 100 ms notifications expire with reason 1 before the clicked one closes with reason
    // 2, which sets the order checked below.
    ASSERT_TRUE(signals.wait_for("NotificationClosed", 3, 3));
    auto invoked = signals.named("ActionInvoked");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].args, "(uint32 " + std::to_string(clicked) + ", 'open')");
    // The click comes at least 0.18 s after sending, not at once.
    EXPECT_GE(invoked[0].time - sent, 0.18);
    ordered_json closed_reasons;
    for (const Signal& s : signals.named("NotificationClosed"))
        closed_reasons.push_back(s.args);
    EXPECT_EQ(closed_reasons, ordered_json({"(uint32 " + std::to_string(label_only) + ", uint32 1)",
                                            "(uint32 " + std::to_string(without) + ", uint32 1)",
                                            "(uint32 " + std::to_string(clicked) + ", uint32 2)"}));
    auto lines = journal_signals();
    // The four signal entries are the two expiries, then ActionInvoked, then the close of the
    // clicked notification.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], (ordered_json{{"signal", "ActionInvoked"}, {"id", clicked}, {"action", "open"}}));
    EXPECT_EQ(lines[3], (ordered_json{{"signal", "NotificationClosed"}, {"id", clicked}, {"reason", 2}}));
}

TEST_F(NotificationsTest, ASecondServiceCannotOwnTheName) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The second instance has its own journal and folder but asks for the same bus name, so it
    // must exit with status 1 and say why.
    Child second({program("notifications", "testbed-notifications"), "--journal", dir.file("second.jsonl")},
                 dir.file("second"));
    EXPECT_EQ(second.wait_exit(5), 1);
    EXPECT_NE(second.err().find("cannot own the name org.freedesktop.Notifications"), std::string::npos)
        << second.err();
}

} // namespace
} // namespace testbed_tests
