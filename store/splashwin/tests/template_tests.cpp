// The template helper and the loading screen's window class, in this process under the test bed's
// virtual display, with critical warnings fatal. Templates are read from the test bed's root.

#include "nerox/errors.h"
#include "nerox/template.h"
#include "splash_win.h"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A plain custom type that a template names.
G_DECLARE_FINAL_TYPE(ProbeInner, probe_inner, PROBE, INNER, GtkBox)
struct _ProbeInner {
    GtkBox parent_instance;
};
// Defined without the template macro, so it needs no template file; the probe_box template uses it
// as a child class.
G_DEFINE_FINAL_TYPE(ProbeInner, probe_inner, GTK_TYPE_BOX)
static void probe_inner_class_init(ProbeInnerClass*) {}
static void probe_inner_init(ProbeInner*) {}

namespace {
// Count constructions and destructions of ProbeFields over all instances, to show the C++ member
// is built and destroyed with each ProbeBox.
int fields_made = 0, fields_destroyed = 0;
struct ProbeFields {
    ProbeFields() { ++fields_made; }
    ~ProbeFields() { ++fields_destroyed; }
    std::vector<std::string> clicks;
    // Set in instance init, to show the template children are already bound by then.
    bool label_bound_in_init = false;
};
} // namespace

G_DECLARE_FINAL_TYPE(ProbeBox, probe_box, PROBE, BOX, GtkBox)
struct _ProbeBox {
    GtkBox parent_instance;
    GtkButton* probe_button;
    GtkWidget* probe_label;
    ProbeFields fields;
};
// Type name probe_box, which is the class name the template file uses.
NEROX_DEFINE_TEMPLATE_TYPE(ProbeBox, probe_box, GTK_TYPE_BOX, "probe_box")
static void probe_box_class_init(ProbeBoxClass*) {}
static void probe_box_init(ProbeBox* self) {
    self->fields.label_bound_in_init = self->probe_label != nullptr;
}

// Named as the handler in the template and connected swapped, so the instance comes first and the
// button second.
static void on_probe_button_clicked(ProbeBox* self, GtkButton* button) {
    self->fields.clicks.push_back(gtk_widget_get_name(GTK_WIDGET(button)));
}

G_DECLARE_FINAL_TYPE(ProbeMissing, probe_missing, PROBE, MISSING, GtkBox)
struct _ProbeMissing {
    GtkBox parent_instance;
};
// Its template file never exists; it serves the registration failure test.
NEROX_DEFINE_TEMPLATE_TYPE(ProbeMissing, probe_missing, GTK_TYPE_BOX, "probe_missing")
static void probe_missing_class_init(ProbeMissingClass*) {}
static void probe_missing_init(ProbeMissing*) {}

namespace {

constexpr const char* PARENT_PATH = "/opt/nerox_store/";

// main stops the run when the variable is unset, so getenv gives a string here.
std::string root() {
    return std::getenv("NEROX_STORE_ROOT");
}

// Runs the default main context for the given time without blocking: each pass dispatches one
// ready event, or sleeps 5 milliseconds when none is ready.
void spin_for(int milliseconds) {
    const gint64 end = g_get_monotonic_time() + milliseconds * 1000;
    while (g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(5000), true);
}

TEST(Template, PathIsTheParentFolderFollowedDirectlyByTheTemplateFolder) {
    // The parent path is joined as given, so its trailing slash produces a double slash before
    // ui/cambalache.
    EXPECT_EQ(nerox::ui::template_path(PARENT_PATH, "rpm_changelogs_box.ui"),
              root() + "/opt/nerox_store//ui/cambalache/rpm_changelogs_box.ui");
}

TEST(Template, ChildrenCallbacksAndFieldsAreBoundByNameForEachInstance) {
    const fs::path file = root() + "/opt/nerox_store/ui/cambalache/probe_box.ui";
    std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <template class="probe_box" parent="GtkBox">
    <child>
      <object class="GtkButton" id="probe_button">
        <property name="name">pressed</property>
        <signal name="clicked" handler="on_probe_button_clicked" swapped="yes"/>
      </object>
    </child>
    <child>
      <object class="ProbeInner" id="probe_label"/>
    </child>
  </template>
</interface>
)";
    // Binds the two children to fields by their ids and the handler by its name, and makes
    // ProbeInner's type exist so that the template can name it.
    nerox::ui::register_template_class(
        probe_box_get_type(), PARENT_PATH,
        {"probe_box.ui",
         {NEROX_TEMPLATE_CHILD(ProbeBox, probe_button), NEROX_TEMPLATE_CHILD(ProbeBox, probe_label)},
         {NEROX_TEMPLATE_CALLBACK(on_probe_button_clicked)},
         {probe_inner_get_type}});
    // ref_sink takes over the floating reference, so the unref at the end disposes the widget.
    auto* first = PROBE_BOX(g_object_ref_sink(g_object_new(probe_box_get_type(), nullptr)));
    // The file was read at registration; later instances do not need it.
    fs::remove(file);
    auto* second = PROBE_BOX(g_object_ref_sink(g_object_new(probe_box_get_type(), nullptr)));

    EXPECT_STREQ(G_OBJECT_TYPE_NAME(first), "probe_box");
    for (ProbeBox* box : {first, second}) {
        ASSERT_TRUE(GTK_IS_BUTTON(box->probe_button));
        EXPECT_TRUE(PROBE_IS_INNER(box->probe_label));
        EXPECT_TRUE(box->fields.label_bound_in_init);
        EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(box->probe_button)), GTK_WIDGET(box));
    }
    // Each instance builds its own children from the template.
    EXPECT_NE(first->probe_button, second->probe_button);
    EXPECT_EQ(fields_made, 2);

    // Only the clicked instance records a name, the one the template gave the button.
    g_signal_emit_by_name(second->probe_button, "clicked");
    EXPECT_TRUE(first->fields.clicks.empty());
    EXPECT_EQ(second->fields.clicks, std::vector<std::string>{"pressed"});

    g_object_unref(first);
    g_object_unref(second);
    // Dropping the last references runs the destructor of each instance's C++ member.
    EXPECT_EQ(fields_destroyed, 2);
}

TEST(Template, AMissingTemplateFailsAtRegistrationWithTheSystemsError) {
    try {
        nerox::ui::register_template_class(probe_missing_get_type(), PARENT_PATH, {"missing.ui"});
        ADD_FAILURE() << "registering a missing template must fail";
    } catch (const nerox::OsError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.strerror(), std::optional<std::string>(std::strerror(ENOENT)));
        EXPECT_NE(std::string(e.what()).find(root() + "/opt/nerox_store//ui/cambalache/missing.ui"),
                  std::string::npos)
            << e.what();
    }
}

TEST(SplashWin, TheInstalledTemplateGivesTheProgressBarAndTheTimerEndsWithTheWindow) {
    splashwin::register_types(PARENT_PATH);
    // No application is given; the window still gets its template child and its timer.
    SplashWin* window = splashwin::make_splash_win(nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(window), "splashwin");
    ASSERT_TRUE(GTK_IS_PROGRESS_BAR(window->wait_pulser));
    gtk_window_present(GTK_WINDOW(window));
    spin_for(200);

    gpointer alive = window;
    // The weak pointer becomes null when the window is finalized, which shows whether the timer
    // gave up its reference.
    g_object_add_weak_pointer(G_OBJECT(window), &alive);
    gtk_window_destroy(GTK_WINDOW(window));
    // The pulse timer, which held the window, must neither pulse a destroyed window nor keep it.
    spin_for(300);
    EXPECT_EQ(alive, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The tests need the virtual display and the store root, so without either variable the run
    // stops before any test.
    if (!std::getenv("DISPLAY") || !std::getenv("NEROX_STORE_ROOT")) {
        std::fprintf(stderr, "run inside testbed/run --xvfb\n");
        return 1;
    }
    gtk_init();
    adw_init();
    // Critical messages and errors abort the process, so a GTK misuse fails the run instead of
    // being only logged.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    return RUN_ALL_TESTS();
}
