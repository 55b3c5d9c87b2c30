/*
 * Tests the installer service on the system test bus. Each fixture test starts it with a journal,
 * and optionally a script and a credential file, waits until one connection owns both of its
 * names, then talks to it with raw calls and compares replies, signals and journal lines. TearDown
 * stops it and waits for the names to be free for the next test. The tests cover journaling of
 * every call and value type, answers for unknown objects and interfaces, scripted replies, errors,
 * delays, silence and signals, masking of credentials, refusals to start, and a separate private
 * bus for the policy and for ending with the bus.
 */
#include "bus_testbed.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace testbed_tests {
namespace {

constexpr const char* INSTALLER = "org.nerox.local.Installer";
constexpr const char* INSTALLER_PATH = "/org/nerox/local/Installer";
constexpr const char* STARTER = "org.nerox.installer.Starter";
constexpr const char* STARTER_PATH = "/org/nerox/installer/Starter";

class InstallerTest : public testing::Test {
protected:
    // The ASSERTs here only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. Both
    // names must belong to the same connection, whose unique name is kept for calls addressed to
    // it directly.
    void start(const std::string& script = "", const std::optional<std::string>& credential = std::nullopt) {
        std::vector<std::string> argv{program("installer", "testbed-installer"), "--journal", journal_file()};
        if (!script.empty()) {
            write_file(dir.file("script.json"), script);
            argv.insert(argv.end(), {"--script", dir.file("script.json")});
        }
        if (credential) {
            // The credential file gets a trailing newline.
            write_file(dir.file("credential.txt"), *credential + "\n");
            argv.insert(argv.end(), {"--credential", dir.file("credential.txt")});
        }
        installer = std::make_unique<Child>(argv, dir.file("installer"));
        ASSERT_TRUE(wait_for_owner(system_bus(), STARTER, true, installer.get())) << installer->err();
        ASSERT_EQ(name_owner(system_bus(), INSTALLER), name_owner(system_bus(), STARTER));
        unique_name = name_owner(system_bus(), INSTALLER);
    }

    // The service must end with status 0 on SIGTERM and print nothing on stdout. The credential
    // test calls this itself and then resets installer, so the fixture's own call returns early.
    void TearDown() override {
        if (!installer)
            return;
        EXPECT_EQ(installer->stop(), 0) << installer->err();
        EXPECT_EQ(installer->out(), "");
        // The next test's stand-in needs the names free.
        EXPECT_TRUE(wait_for_owner(system_bus(), INSTALLER, false));
        EXPECT_TRUE(wait_for_owner(system_bus(), STARTER, false));
    }

    std::string journal_file() const { return dir.file("installer.jsonl"); }
    // An empty journal gives a null JSON value, so comparisons fail instead of indexing an empty
    // vector.
    ordered_json last_journal_line() {
        auto lines = read_journal(journal_file());
        return lines.empty() ? ordered_json() : lines.back();
    }

    TempDir dir;
    std::unique_ptr<Child> installer;
    std::string unique_name;
};

TEST_F(InstallerTest, AnswersEveryCallWithOrWithoutInterfaceAndJournalsItFirst) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* destination; // null: the stand-in's unique name
        const char* path;
        const char* interface;
        const char* member;
        const char* args;
        const char* reply;
        const char* signature;
        const char* journal_args;
    };
    // reply is the printed body, signature is "" for calls without arguments, and journal_args is
    // the JSON the journal must hold for them.
    const Case cases[] = {
        {INSTALLER, INSTALLER_PATH, INSTALLER, "status_auth", nullptr, "('authorized',)", "", "[]"},
        {INSTALLER, INSTALLER_PATH, nullptr, "status_auth", nullptr, "('authorized',)", "", "[]"},
        {INSTALLER, INSTALLER_PATH, INSTALLER, "check_deferred", nullptr, "('no_deferred_updates',)", "",
         "[]"},
        {INSTALLER, INSTALLER_PATH, nullptr, "granteAuth", "('user',)", "('rules granted',)", "s",
         R"(["user"])"},
        {STARTER, STARTER_PATH, STARTER, "start", nullptr, "('ok',)", "", "[]"},
        {STARTER, STARTER_PATH, nullptr, "stop", nullptr, "('ok',)", "", "[]"},
        {nullptr, STARTER_PATH, STARTER, "start", nullptr, "('ok',)", "", "[]"},
        // A signature nobody declared, and every kind of value the journal converts.
        {INSTALLER, INSTALLER_PATH, INSTALLER, "status_auth",
         "(int32 -7, 'x', {'k': <true>, 'n': <<uint16 9>>}, [byte 1, 255], objectpath '/a/b', signature "
         "'as', "
         "(int64 -1, 2.5), {uint32 3: 'three'})",
         "('authorized',)", "isa{sv}ayog(xd)a{us}",
         R"([-7,"x",{"k":true,"n":9},[1,255],"/a/b","as",[-1,2.5],{"3":"three"}])"},
        {INSTALLER, INSTALLER_PATH, nullptr, "anything_else", "(uint64 18446744073709551615, ['a', 'b'])",
         "('ok',)", "tas", R"([18446744073709551615,["a","b"]])"},
    };
    for (const Case& c : cases) {
        std::string destination = c.destination ? c.destination : unique_name;
        SCOPED_TRACE(destination + " " + c.member + (c.interface ? " with interface" : " without interface"));
        Answer answer = call(system_bus(), destination.c_str(), c.path, c.interface, c.member, c.args);
        EXPECT_EQ(answer.error, "") << answer.error_message;
        EXPECT_EQ(answer.body, c.reply);
        // The sender recorded is this process's own unique name on the bus.
        ordered_json expected{{"sender", g_dbus_connection_get_unique_name(system_bus())},
                              {"destination", destination},
                              {"path", c.path},
                              {"interface", c.interface ? ordered_json(c.interface) : ordered_json()},
                              {"method", c.member},
                              {"signature", c.signature},
                              {"args", ordered_json::parse(c.journal_args)}};
        EXPECT_EQ(last_journal_line(), expected);
    }
    // One journal line per call, no more.
    EXPECT_EQ(read_journal(journal_file()).size(), std::size(cases));
}

TEST_F(InstallerTest, OtherObjectsAndTheBusInterfacesGetClearAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* path;
        const char* interface;
        const char* member;
        const char* reply;
        const char* error;
    };
    // Unknown paths get UnknownObject and the Properties interface UnknownInterface, while Peer
    // Ping is answered with an empty body.
    const Case cases[] = {
        {"/", nullptr, "status_auth", "", "org.freedesktop.DBus.Error.UnknownObject"},
        {"/org/nerox/local", INSTALLER, "status_auth", "", "org.freedesktop.DBus.Error.UnknownObject"},
        {INSTALLER_PATH, "org.freedesktop.DBus.Peer", "Ping", "()", ""},
        {INSTALLER_PATH, "org.freedesktop.DBus.Properties", "GetAll", "",
         "org.freedesktop.DBus.Error.UnknownInterface"},
        {INSTALLER_PATH, INSTALLER, "status_auth", "('authorized',)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.member);
        Answer answer = call(system_bus(), INSTALLER, c.path, c.interface, c.member);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(answer.body, c.reply);
        // Even refused calls are journaled with their path.
        EXPECT_EQ(last_journal_line().value("path", ""), c.path);
    }
}

TEST_F(InstallerTest, ScriptedRepliesErrorsDelaysSilenceAndSignals) {
    SignalRecorder signals(system_bus());
    // install has an empty entry and so keeps the default reply. Started has no "on" and is sent
    // once, 0.2 s after start-up; Progress follows each install call after 0.1 s, and Finished
    // follows at once on the Starter path and interface.
    const std::string script = R"js({
        "methods": {
            "status_auth": {"reply": "('denied', uint32 3)"},
            "check_deferred": {"error": "org.nerox.Error.Busy", "message": "try later"},
            "slow": {"delay": 0.5, "reply": "()"},
            "silent": {"no_reply": true},
            "install": {}
        },
        "signals": [
            {"member": "Started", "args": "('hello',)", "after": 0.2},
            {"member": "Progress", "args": "(uint32 50,)", "on": "install", "after": 0.1},
            {"member": "Finished", "args": "(true,)", "on": "install",
             "path": "/org/nerox/installer/Starter", "interface": "org.nerox.installer.Starter"}
        ]})js";
    ASSERT_NO_FATAL_FAILURE(start(script));

    EXPECT_EQ(call(system_bus(), INSTALLER, INSTALLER_PATH, INSTALLER, "status_auth").body,
              "('denied', uint32 3)");
    Answer error = call(system_bus(), STARTER, STARTER_PATH, nullptr, "check_deferred");
    EXPECT_EQ(error.error, "org.nerox.Error.Busy");
    EXPECT_EQ(error.error_message, "try later");

    // A delayed reply does not hold up the others.
    std::optional<Answer> slow;
    // The slow call is sent asynchronously, so the "other" call is made while its 0.5 s delay
    // runs.
    double sent = now();
    GDBusMessage* message = method_call(INSTALLER, INSTALLER_PATH, INSTALLER, "slow");
    g_dbus_connection_send_message_with_reply(
        system_bus(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GDBusMessage* reply =
                g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(bus), result, &error);
            *static_cast<std::optional<Answer>*>(data) = to_answer(reply, error);
        },
        &slow);
    g_object_unref(message);
    EXPECT_EQ(call(system_bus(), INSTALLER, INSTALLER_PATH, INSTALLER, "other").body, "('ok',)");
    // "other" must be answered within 0.4 s, before the delayed reply, which must take at least
    // 0.45 s.
    EXPECT_LT(now() - sent, 0.4);
    ASSERT_TRUE(spin_until([&] { return slow.has_value(); }, 5));
    EXPECT_GE(now() - sent, 0.45);
    EXPECT_EQ(slow->body, "()");

    // A 300 ms timeout against a method that never answers must end as a timeout, yet the call is
    // still journaled.
    Answer silent = call(system_bus(), INSTALLER, INSTALLER_PATH, INSTALLER, "silent", nullptr, 300);
    EXPECT_TRUE(silent.timed_out) << silent.body << silent.error;
    EXPECT_EQ(last_journal_line().value("method", ""), "silent");

    // The start signal, then two of each signal of "install", the immediate one right away.
    ASSERT_TRUE(signals.wait_for("Started", 1));
    EXPECT_EQ(call(system_bus(), INSTALLER, INSTALLER_PATH, INSTALLER, "install").body, "('ok',)");
    // Measures the second call's Progress delay: it must come at least 0.09 s after that call.
    double second_install = now();
    EXPECT_EQ(call(system_bus(), INSTALLER, INSTALLER_PATH, nullptr, "install").body, "('ok',)");
    ASSERT_TRUE(signals.wait_for("Finished", 2));
    ASSERT_TRUE(signals.wait_for("Progress", 2));
    EXPECT_GE(signals.named("Progress")[1].time - second_install, 0.09);
    // Two install calls must not repeat the start-up signal.
    EXPECT_EQ(signals.named("Started").size(), 1u);

    // Signals default to the sender's Installer path and interface; Finished shows the script's
    // path and interface replacing them.
    auto started = signals.named("Started")[0];
    EXPECT_EQ(started.sender, unique_name);
    EXPECT_EQ(started.path, INSTALLER_PATH);
    EXPECT_EQ(started.interface, INSTALLER);
    EXPECT_EQ(started.args, "('hello',)");
    EXPECT_EQ(signals.named("Progress")[0].args, "(uint32 50,)");
    auto finished = signals.named("Finished")[0];
    EXPECT_EQ(finished.path, STARTER_PATH);
    EXPECT_EQ(finished.interface, STARTER);
    EXPECT_EQ(finished.args, "(true,)");
}

TEST_F(InstallerTest, TheCredentialNeverReachesTheJournal) {
    // 452 bytes encode to 604 base64 characters: 452 = 3 × 150 + 2, so the last group of 4 ends in
    // one '='.
    std::string bytes(452, '\x5a');
    auto base64 = [](const std::string& data) {
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
        std::string result = text;
        g_free(text);
        return result;
    };
    const std::string credential = base64(bytes);
    const std::string other = base64(std::string(452, '\x33'));
    ASSERT_EQ(credential.size(), 604u);
    ASSERT_EQ(credential.back(), '=');
    // at_limit is 500 characters and below_limit 499, both ending in '='; no_padding has the
    // credential's length but no '='.
    const std::string at_limit = std::string(499, 'A') + "=";
    const std::string below_limit = std::string(498, 'A') + "=";
    const std::string no_padding = std::string(604, 'A');

    struct Case {
        std::optional<std::string> accepted;
        std::string args;
        ordered_json journal_args;
    };
    auto text = [](const std::string& s) { return "'" + s + "'"; };
    const std::string args = "(" + text(credential) + ", " + text(other) + ", " + text(at_limit) + ", " +
                             text(below_limit) + ", " + text(no_padding) + ", {'token': <" +
                             text(credential) + ">}, [" + text(credential) + "])";
    // With a credential, only its exact text counts as accepted; the other padded strings of 500
    // or more characters are rejected, shorter or unpadded ones pass unchanged, and masking
    // reaches into variants, dicts and arrays. Without one, every such string is unchecked.
    const Case cases[] = {
        {credential,
         args,
         {"<credential: accepted>",
          "<credential: rejected>",
          "<credential: rejected>",
          below_limit,
          no_padding,
          {{"token", "<credential: accepted>"}},
          {"<credential: accepted>"}}},
        {std::nullopt,
         args,
         {"<credential: unchecked>",
          "<credential: unchecked>",
          "<credential: unchecked>",
          below_limit,
          no_padding,
          {{"token", "<credential: unchecked>"}},
          {"<credential: unchecked>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accepted ? "with a credential" : "without a credential");
        ASSERT_NO_FATAL_FAILURE(start("", c.accepted));
        EXPECT_EQ(call(system_bus(), INSTALLER, INSTALLER_PATH, INSTALLER, "granteAuth", c.args.c_str()).body,
                  "('rules granted',)");
        EXPECT_EQ(last_journal_line()["args"], c.journal_args);
        std::string journal = read_file(journal_file());
        // Neither secret may appear anywhere in the raw journal file, not only in args.
        EXPECT_EQ(journal.find(credential.substr(0, 40)), std::string::npos);
        EXPECT_EQ(journal.find(other.substr(0, 40)), std::string::npos);
        // Stops the service and frees both names so the next case can start it again.
        TearDown();
        installer.reset();
    }
}

TEST_F(InstallerTest, RefusesToRunWithoutItsNamesOrWithABadCommandLine) {
    // The running instance keeps the names, so the first case must fail to own them and exit with
    // status 1; the usage and script errors exit with 2.
    ASSERT_NO_FATAL_FAILURE(start());
    write_file(dir.file("bad-reply.json"), R"js({"methods": {"status_auth": {"reply": "'not a tuple'"}}})js");
    write_file(dir.file("bad-key.json"), R"({"signals": [{"member": "Done", "when": 1}]})");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--journal", dir.file("second.jsonl")},
         1,
         "cannot own the name org.nerox.local.Installer: another connection owns it"},
        {{}, 2, "--journal FILE is required"},
        {{"--journal", dir.file("x.jsonl"), "extra"}, 2, "unexpected argument extra"},
        {{"--journal", dir.file("x.jsonl"), "--script", dir.file("bad-reply.json")},
         2,
         "methods.status_auth.reply"},
        {{"--journal", dir.file("x.jsonl"), "--script", dir.file("bad-key.json")},
         2,
         "signals[0]: unknown member \"when\""},
        {{"--journal", dir.file("x.jsonl"), "--credential", dir.file("missing.txt")},
         2,
         "cannot read the credential"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv{program("installer", "testbed-installer")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Every case writes to the same refused.out and refused.err, each truncated when its child
        // starts.
        Child child(argv, dir.file("refused"));
        EXPECT_EQ(child.wait_exit(5), c.status);
        EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "");
    }
}

// A bus of its own, with the same configuration: the stand-in ends when that bus goes away,
// and the policy lets nobody own any other name.
TEST(InstallerBus, PolicyDeniesOtherNamesAndTheStandInEndsWithItsBus) {
    TempDir dir;
    std::string socket = dir.file("bus");
    // The same system configuration on a fresh socket, so stopping this daemon does not affect the
    // shared test buses.
    Child daemon({"/usr/bin/dbus-daemon", "--config-file=" + source_file("testbed/dbus/system.conf"),
                  "--nofork", "--print-address=1", "--address=unix:path=" + socket},
                 dir.file("dbus"));
    ASSERT_TRUE(
        spin_until([&] { return daemon.out().find('\n') != std::string::npos || daemon.exited(); }, 5));
    std::string address = daemon.out().substr(0, daemon.out().find('\n'));
    GError* error = nullptr;
    // The message-bus flag makes the connection register with the daemon, so it gets a unique name
    // and may call RequestName.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    // The daemon is stopped during the test, which must not end this process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    Answer denied = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", "('org.nerox.Other', uint32 4)");
    EXPECT_EQ(denied.error, "org.freedesktop.DBus.Error.AccessDenied");

    // The extra entry replaces the inherited system bus address, sending the service to this
    // private bus.
    Child installer({program("installer", "testbed-installer"), "--journal", dir.file("installer.jsonl")},
                    dir.file("installer"), {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    ASSERT_TRUE(wait_for_owner(bus, STARTER, true, &installer)) << installer.err();
    EXPECT_EQ(call(bus, INSTALLER, INSTALLER_PATH, nullptr, "status_auth").body, "('authorized',)");
    // Once the daemon has stopped with status 0, the service must exit with 0 on its own within 5
    // s.
    EXPECT_EQ(daemon.stop(), 0) << daemon.err();
    EXPECT_EQ(installer.wait_exit(5), 0) << installer.err();
    g_object_unref(bus);
}

} // namespace
} // namespace testbed_tests
