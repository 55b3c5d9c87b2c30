// The installer-window request handlers on a real application under the test bed's virtual display,
// with the installer-window stand-in, which journals every window it makes and every request it is
// handed. Critical warnings are fatal.
#include "constants/constants.h"
#include "constants/installer_handlers.h"
#include "nerox/errors.h"

#include <adwaita.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using constants::ADW_WIN;
using constants::PROCESS_IS_RUNNING;
using nlohmann::ordered_json;

namespace {

// One application, registered on first use, is shared by all tests. The windows made by the
// handlers check it as their application.
GtkApplication* application() {
    static GtkApplication* app = [] {
        auto* a = GTK_APPLICATION(adw_application_new("org.nerox.installer.tests", G_APPLICATION_NON_UNIQUE));
        EXPECT_TRUE(g_application_register(G_APPLICATION(a), nullptr, nullptr));
        return a;
    }();
    return app;
}

// The stand-in's journal, with the member order of each line kept.
std::vector<ordered_json> journal() {
    std::vector<ordered_json> lines;
    // The journal is re-read from disk on each call, so a size taken before an action can serve as
    // the starting index for journal_calls afterwards.
    std::ifstream in(std::string(std::getenv("TESTBED_DIR")) + "/quillet.jsonl");
    for (std::string line; std::getline(in, line);)
        lines.push_back(ordered_json::parse(line));
    return lines;
}

// Returns only the entries of one call kind from index from onward, so each test row sees just
// what its own actions produced.
std::vector<ordered_json> journal_calls(const std::string& call, size_t from = 0) {
    std::vector<ordered_json> out;
    auto lines = journal();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i]["call"] == call)
            out.push_back(lines[i]);
    return out;
}

// Dispatches pending sources without blocking and sleeps 2 ms only when nothing was ready. A
// condition already true returns true at once. For 5000 ms the deadline is now + 5,000,000 µs, and
// false is returned once it has passed.
bool spin_until(const std::function<bool()>& done, int milliseconds) {
    const gint64 end = g_get_monotonic_time() + gint64(milliseconds) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

// The condition is never met, so this always runs the whole span and returns false. It is used to
// show that nothing more happens within it, such as a second click.
void spin_for(int milliseconds) {
    spin_until([] { return false; }, milliseconds);
}

// Runs the main loop until everything queued so far at the default idle priority has run.
bool run_idle_queue() {
    bool done = false;
    // In GLib a larger number means a lower priority, so this source is dispatched only after the
    // idle sources at the default priority that are already queued. Those include the handlers'
    // deferred work. Returns false if that takes over 5 s.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE + 1,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return gboolean(G_SOURCE_REMOVE);
        },
        &done, nullptr);
    return spin_until([&] { return done; }, 5000);
}

// A shown main window with the button that started a request.
struct Caller {
    // Created during member initialisation, before the constructor body adds the button and
    // presents the window.
    GtkWidget* window = gtk_window_new();
    GtkWidget* button = gtk_button_new_with_label("Install");
    // Counts "clicked" emissions on the button. The extra-window handlers are expected to raise
    // these after a shutdown.
    int clicked = 0;

    Caller() {
        gtk_window_set_child(GTK_WINDOW(window), button);
        g_signal_connect(button, "clicked",
                         G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }), &clicked);
        gtk_window_present(GTK_WINDOW(window));
        // Waits for the button to be mapped, because the handlers' activation of a shown button is
        // what the tests observe.
        EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(button); }, 5000));
    }
    ~Caller() { gtk_window_destroy(GTK_WINDOW(window)); }
};

nerox::VariantRef text(const char* t) {
    return nerox::VariantRef(g_variant_new_string(t));
}
nerox::VariantRef flag(bool b) {
    return nerox::VariantRef(g_variant_new_boolean(b));
}

// Looks a named widget up inside an installer window through the window library's own lookup.
GtkWidget* child(GtkWidget* window, const char* name) {
    return constants::installer_windows().get_child(window, name);
}

TEST(InstallerRequests, EachRequestIsHandedOverAsOneCallOfTheFirstKindThatApplies) {
    Caller caller;
    using R = constants::InstallerRequest;
    struct Row {
        const char* name;
        R request;
        const char* kwargs; // nullptr: nothing is handed over
    };
    // The rows show the precedence. A non-empty install beats update and uninstall. An empty
    // install falls through to uninstall. A non-empty update beats updateall, and updateall sends
    // rpm_path "*". check is used only when no package request applies and its value is true or a
    // non-empty string. repofrompath is passed only as a string, view_mode with whatever type it
    // has, education as false when absent, and repo only for updates (null when unset).
    const Row rows[] = {
        {"install with parent, education and repofrompath",
         R{.parent = caller.window,
           .education = true,
           .install = "gimp",
           .repofrompath = text("/tmp/p.repo"),
           .uninstall = "vlc",
           .viewmode = text("grid")},
         R"({"rpm_path":"gimp","command":"test-install","education":true,"view_mode":"grid",)"
         R"("repofrompath":"/tmp/p.repo"})"},
        {"install with repofrompath unset, education absent, a view mode of another type",
         R{.install = "gimp",
           .repofrompath = flag(false),
           .viewmode = nerox::VariantRef(g_variant_new_int32(2))},
         R"({"rpm_path":"gimp","command":"test-install","education":false,"view_mode":2})"},
        {"install and update",
         R{.install = "gimp", .update = "vlc", .repo = "updates", .viewmode = text("list")},
         R"({"rpm_path":"gimp","command":"test-install","education":false,"view_mode":"list"})"},
        {"empty install with nothing else", R{.install = "", .viewmode = text("grid")}, nullptr},
        {"empty install falls through to uninstall",
         R{.education = false,
           .install = "",
           .uninstall = "vlc",
           .check = text("x"),
           .viewmode = text("grid")},
         R"({"rpm_path":"vlc","command":"test-remove","education":false,"view_mode":"grid"})"},
        {"update with repo",
         R{.education = true, .update = "vlc", .repo = "updates", .viewmode = text("grid")},
         R"({"rpm_path":"vlc","command":"test-update","education":true,"view_mode":"grid","repo":"updates"})"},
        {"update without repo", R{.update = "vlc", .viewmode = text("grid")},
         R"({"rpm_path":"vlc","command":"test-update","education":false,"view_mode":"grid","repo":null})"},
        {"update all with repo", R{.updateall = true, .repo = "base", .viewmode = text("grid")},
         R"({"rpm_path":"*","command":"test-update-all","education":false,"view_mode":"grid","repo":"base"})"},
        {"update all with a non-empty update",
         R{.update = "vlc", .updateall = true, .viewmode = text("grid")},
         R"({"rpm_path":"vlc","command":"test-update","education":false,"view_mode":"grid","repo":null})"},
        {"check without view mode", R{.check = text("deferred")}, R"({"check":"deferred"})"},
        {"check true", R{.install = "", .check = flag(true)}, R"({"check":true})"},
        {"check false", R{.check = flag(false), .viewmode = text("grid")}, nullptr},
        {"check empty", R{.check = text("")}, nullptr},
        {"check none", R{.check = nerox::VariantRef(g_variant_new_maybe(G_VARIANT_TYPE_STRING, nullptr))},
         nullptr},
        {"nothing at all", R{}, nullptr},
        {"package request without view mode", R{.install = "gimp", .check = text("x")}, nullptr},
    };

    // Keeps the window of the previous row so the test can check that each activation makes a new
    // one.
    nerox::Ref<GtkWidget> previous;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t journal_before = journal().size();
        gtk_widget_set_sensitive(caller.button, FALSE);
        // The running flag must be clear on entry. on_activate sets it and on_shutdown clears it,
        // and each row ends with a shutdown.
        ASSERT_FALSE(PROCESS_IS_RUNNING);

        EXPECT_FALSE(constants::on_activate(application(), row.request));
        EXPECT_TRUE(PROCESS_IS_RUNNING);
        ASSERT_TRUE(ADW_WIN);
        GtkWidget* window = ADW_WIN.get();
        EXPECT_NE(ADW_WIN, previous) << "a new activation replaces the window";
        previous = ADW_WIN;
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(window), "NeroxInstaller");
        EXPECT_EQ(gtk_window_get_application(GTK_WINDOW(window)), application());
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)),
                  row.request.parent ? GTK_WINDOW(caller.window) : nullptr);
        EXPECT_TRUE(gtk_window_get_destroy_with_parent(GTK_WINDOW(window)));
        EXPECT_FALSE(gtk_widget_get_visible(child(window, "deps_deny_button")));
        EXPECT_FALSE(gtk_widget_get_visible(child(window, "deps_accept_button")));
        EXPECT_TRUE(gtk_widget_get_visible(child(window, "deps_close_button")));
        EXPECT_TRUE(gtk_widget_get_visible(window));
        // The arguments are not handed over during on_activate itself. They go out from an idle
        // callback, which run_idle_queue below runs.
        EXPECT_TRUE(journal_calls("set_kwargs", journal_before).empty()) << "the request waits for the idle";

        std::vector<bool> visibility;
        gulong id = g_signal_connect(
            window, "notify::visible", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer seen) {
                static_cast<std::vector<bool>*>(seen)->push_back(gtk_widget_get_visible(w));
            }),
            &visibility);
        // Standard output is captured over the idle run because a missing view mode is reported
        // there as a printed KeyError, not as an exception.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(run_idle_queue());
        const std::string out = testing::internal::GetCapturedStdout();
        g_signal_handler_disconnect(window, id);
        // The idle step hides the window and then presents it again, which is seen as exactly two
        // visibility changes.
        EXPECT_EQ(visibility, (std::vector<bool>{false, true})) << "hidden, then presented again";

        // Each activation makes exactly one window, even for rows that hand nothing over.
        EXPECT_EQ(journal_calls("new", journal_before).size(), 1u);
        auto calls = journal_calls("set_kwargs", journal_before);
        if (row.kwargs) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["window"], "NeroxInstaller");
            EXPECT_EQ(calls[0]["kwargs"].dump(), ordered_json::parse(row.kwargs).dump());
        } else {
            // gtest builds this message only when the expectation fails, that is, when calls is
            // non-empty, so calls[0] exists whenever it is read.
            EXPECT_TRUE(calls.empty()) << calls[0].dump();
        }
        // In the table only the last row requests the "gimp" install without a view mode. That is
        // the one case where a KeyError must appear; it also suppresses the check that row
        // carries.
        const bool viewmode_missing = !row.request.viewmode && row.request.install == "gimp";
        EXPECT_EQ(out.find("KeyError: 'viewmode'") != std::string::npos, viewmode_missing) << out;

        // Shutdown clears the flag, makes the caller's button sensitive again, and closes the
        // window (hidden and unrealized). ADW_WIN keeps pointing at that window.
        constants::on_shutdown(application(), caller.button);
        EXPECT_FALSE(PROCESS_IS_RUNNING);
        EXPECT_TRUE(gtk_widget_get_sensitive(caller.button));
        EXPECT_EQ(ADW_WIN.get(), window) << "the closed window stays recorded";
        EXPECT_FALSE(gtk_widget_get_visible(window));
        EXPECT_FALSE(gtk_widget_get_realized(window)) << "closed for good";
    }
}

TEST(ExtraWindow, TheAnswerReachesTheCallersRecordBeforeItsButtonIsActivated) {
    Caller caller;
    struct Seen {
        // Starts with every flag true so the test can see which ones the extra-window shutdown
        // resets.
        constants::TransactionFlags record{true, true, true};
        std::vector<bool> answers; // do_transaction_extra as each click finds it
    } seen;
    auto& record = seen.record;
    // Records do_transaction_extra as each click handler sees it. This shows the answer is written
    // into the record before the caller's button fires.
    g_signal_connect(caller.button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* s = static_cast<Seen*>(data);
                         s->answers.push_back(s->record.do_transaction_extra);
                     }),
                     &seen);

    // Declined.
    ASSERT_FALSE(PROCESS_IS_RUNNING);
    // The second argument is the caller's button, which the extra window answers back to; the
    // first becomes the window's transient parent.
    constants::on_activate_extra(application(), {caller.window, caller.button});
    EXPECT_TRUE(PROCESS_IS_RUNNING);
    ASSERT_TRUE(ADW_WIN);
    GtkWidget* declined = ADW_WIN.get();
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(declined), "NeroxInstallerExtra");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(declined)), GTK_WINDOW(caller.window));
    EXPECT_TRUE(gtk_window_get_destroy_with_parent(GTK_WINDOW(declined)));
    EXPECT_TRUE(gtk_widget_get_visible(declined));

    // Shutting down without accepting sets all three flags to false. It leaves the button
    // insensitive and schedules a click instead of emitting it at once.
    constants::on_shutdown_extra(application(), caller.button, record);
    EXPECT_FALSE(PROCESS_IS_RUNNING);
    EXPECT_FALSE(record.do_transaction_extra);
    EXPECT_FALSE(record.do_transaction);
    EXPECT_FALSE(record.extra_ask);
    EXPECT_FALSE(gtk_widget_get_sensitive(caller.button));
    // A shown button is activated as GTK does it: pressed, then "clicked" a moment later.
    EXPECT_TRUE(spin_until([&] { return caller.clicked == 1; }, 3000));
    spin_for(400);
    EXPECT_EQ(caller.clicked, 1);
    EXPECT_FALSE(gtk_widget_get_sensitive(caller.button));
    EXPECT_EQ(ADW_WIN.get(), declined);
    EXPECT_FALSE(gtk_widget_get_visible(declined));

    // Accepted through the window's accept button, with the caller's button sensitive again.
    gtk_widget_set_sensitive(caller.button, TRUE);
    const size_t journal_before = journal().size();
    // Resets the record before the second round; do_transaction starts false here.
    record = {true, false, true};
    constants::on_activate_extra(application(), {caller.window, caller.button});
    GtkWidget* accepted = ADW_WIN.get();
    ASSERT_NE(accepted, declined);
    // Names are set because the library's journal records widgets by name, which lets the accept
    // entry identify the caller's button and window.
    gtk_widget_set_name(caller.button, "caller-button");
    gtk_widget_set_name(caller.window, "caller-window");
    // Emitting "clicked" on the window's accept button makes the library record one accept call
    // carrying the caller's button and parent.
    g_signal_emit_by_name(child(accepted, "deps_accept_button"), "clicked");
    auto accepts = journal_calls("accept", journal_before);
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0]["window"], "NeroxInstallerExtra");
    EXPECT_EQ(accepts[0]["button"], "caller-button");
    EXPECT_EQ(accepts[0]["parent"], "caller-window");
    // After an accept, only do_transaction_extra ends up true. The window is then closed for good
    // (unrealized), and one more delayed click follows.
    constants::on_shutdown_extra(application(), caller.button, record);
    EXPECT_TRUE(record.do_transaction_extra);
    EXPECT_FALSE(record.do_transaction);
    EXPECT_FALSE(record.extra_ask);
    EXPECT_TRUE(spin_until([&] { return caller.clicked == 2; }, 3000));
    spin_for(400);
    EXPECT_EQ(caller.clicked, 2);
    EXPECT_FALSE(gtk_widget_get_sensitive(caller.button));
    EXPECT_FALSE(gtk_widget_get_realized(accepted));

    // An insensitive caller's button that GTK would not activate still gets its "clicked", at once.
    constants::on_activate_extra(application(), {nullptr, caller.button});
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(ADW_WIN.get())), nullptr);
    constants::on_shutdown_extra(application(), caller.button, record);
    EXPECT_EQ(caller.clicked, 3);
    EXPECT_FALSE(record.do_transaction_extra);
    spin_for(400);
    EXPECT_EQ(caller.clicked, 3);
    // Each click saw the answer of its own round: declined, accepted, then declined.
    EXPECT_EQ(seen.answers, (std::vector<bool>{false, true, false}));
}

TEST(Lifecycle, ShutdownWithoutAWindowAndRequestsThatCannotOpenOne) {
    Caller caller;
    // No window recorded: nothing to close, and nobody accepted.
    ADW_WIN.reset();
    // Sets the state by hand to check shutdown when no window was ever recorded.
    PROCESS_IS_RUNNING = true;
    gtk_widget_set_sensitive(caller.button, FALSE);
    constants::on_shutdown(application(), caller.button);
    EXPECT_FALSE(PROCESS_IS_RUNNING);
    EXPECT_TRUE(gtk_widget_get_sensitive(caller.button));
    EXPECT_FALSE(ADW_WIN);

    constants::TransactionFlags record{true, true, true};
    PROCESS_IS_RUNNING = true;
    constants::on_shutdown_extra(application(), caller.button, record);
    EXPECT_FALSE(PROCESS_IS_RUNNING);
    EXPECT_FALSE(record.do_transaction_extra);
    EXPECT_FALSE(record.do_transaction);
    EXPECT_FALSE(record.extra_ask);
    EXPECT_TRUE(spin_until([&] { return caller.clicked == 1; }, 3000));
    EXPECT_FALSE(gtk_widget_get_sensitive(caller.button));

    // A recorded window that is not shown any more (destroyed) is still closed without complaint.
    constants::on_activate_extra(application(), {caller.window, caller.button});
    GtkWidget* destroyed = ADW_WIN.get();
    // The window is destroyed behind the handlers' back. The test main makes critical warnings
    // fatal, so a shutdown that complained would end the program.
    gtk_window_destroy(GTK_WINDOW(destroyed));
    constants::on_shutdown(application(), caller.button);
    EXPECT_EQ(ADW_WIN.get(), destroyed);

    // Requests refused before any window is made: a parent that is not a window, an extra request
    // without the caller's button. The flag stays set until a shutdown handler runs.
    const size_t journal_before = journal().size();
    constants::InstallerRequest bad_parent{
        .parent = caller.button, .install = "gimp", .viewmode = text("grid")};
    // A parent that is not a window makes on_activate throw after it has set the running flag. The
    // flag stays set until a shutdown handler clears it.
    EXPECT_THROW(constants::on_activate(application(), bad_parent), nerox::Error);
    EXPECT_TRUE(PROCESS_IS_RUNNING);
    PROCESS_IS_RUNNING = false;
    // An extra request without the caller's button also throws after setting the flag, and neither
    // refused request creates a window or replaces ADW_WIN.
    EXPECT_THROW(constants::on_activate_extra(application(), {caller.window, nullptr}), nerox::Error);
    EXPECT_TRUE(PROCESS_IS_RUNNING);
    EXPECT_TRUE(journal_calls("new", journal_before).empty());
    EXPECT_EQ(ADW_WIN.get(), destroyed);
    constants::on_shutdown(application(), caller.button);
    EXPECT_FALSE(PROCESS_IS_RUNNING);
    // After the idle queue drains, there are still no arguments handed over, so the refused
    // request left no deferred work behind.
    ASSERT_TRUE(run_idle_queue());
    EXPECT_TRUE(journal_calls("set_kwargs", journal_before).empty());
}

} // namespace
