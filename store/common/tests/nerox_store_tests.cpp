// The main window under the test bed's virtual display, made from the installed template.
#include "common/common.h"
#include "nerox/errors.h"
#include "nerox/paths.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// One application for all tests, made and registered on first use; NON_UNIQUE keeps registration
// from looking for another running instance.
GtkApplication* application() {
    static GtkApplication* app = [] {
        auto* a = GTK_APPLICATION(adw_application_new("org.nerox.store.tests", G_APPLICATION_NON_UNIQUE));
        GError* error = nullptr;
        EXPECT_TRUE(g_application_register(G_APPLICATION(a), nullptr, &error));
        return a;
    }();
    return app;
}

// Dispatches every ready main-context event without blocking, so destroyed windows are finalised
// before the next step.
void drain() {
    while (g_main_context_iteration(nullptr, FALSE))
        ;
}

// Takes the second child of the row's content box: the label that follows the icon the selection
// test finds first.
std::string label_of_row(GtkListBoxRow* row) {
    GtkWidget* box = gtk_list_box_row_get_child(row);
    GtkWidget* label = gtk_widget_get_next_sibling(gtk_widget_get_first_child(box));
    return gtk_label_get_label(GTK_LABEL(label));
}

TEST(NeroxStore, TheWindowWithItsMembersAndFirstValues) {
    NeroxStore* win = common::make_nerox_store(application());
    ASSERT_NE(win, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(win), "NeroxStore");
    EXPECT_TRUE(ADW_IS_APPLICATION_WINDOW(win));
    EXPECT_EQ(gtk_window_get_application(GTK_WINDOW(win)), application());
    EXPECT_NE(g_list_find(gtk_application_get_windows(application()), win), nullptr);
    // make_nerox_store attaches the window to the application but does not present it.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win))) << "hidden until presented";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win)), "Магазин Nerox");

    ASSERT_TRUE(GTK_IS_STACK(win->main_stack));
    EXPECT_TRUE(GTK_IS_WIDGET(gtk_stack_get_child_by_name(win->main_stack, "all_apps_page")));
    EXPECT_TRUE(GTK_IS_WIDGET(gtk_stack_get_child_by_name(win->main_stack, common::UPDATES_PAGE)));
    ASSERT_TRUE(GTK_IS_LIST_BOX(win->mainlistbox));
    // The navigation rows are expected in this order, at indices 0, 1 and 2.
    EXPECT_EQ(gtk_list_box_get_row_at_index(win->mainlistbox, 0), win->all_apps_button);
    EXPECT_EQ(gtk_list_box_get_row_at_index(win->mainlistbox, 1), win->installed_apps_button);
    EXPECT_EQ(gtk_list_box_get_row_at_index(win->mainlistbox, 2), win->updates_app_button);
    EXPECT_EQ(label_of_row(win->all_apps_button), "Все приложения");
    EXPECT_EQ(label_of_row(win->installed_apps_button), "Установленные");
    EXPECT_EQ(label_of_row(win->updates_app_button), "Обновления");
    EXPECT_TRUE(GTK_IS_WIDGET(gtk_stack_get_child_by_name(win->main_stack, common::INSTALLED_PAGE)));
    ASSERT_TRUE(GTK_IS_LABEL(win->counter) && GTK_IS_LABEL(win->page_counter));
    EXPECT_TRUE(GTK_IS_BOX(win->groups_buttonbox));

    const auto& f = win->fields;
    EXPECT_EQ(f.visible_child_name, "all_apps_page");
    EXPECT_FALSE(f.all_app_page_children);
    EXPECT_TRUE(f.do_i_need_show_updater);
    EXPECT_FALSE(f.do_i_need_self_update);
    EXPECT_FALSE(f.has_pending_update);
    EXPECT_EQ(f.REAL_COUNTER, 0);
    EXPECT_TRUE(f.items_list.empty());
    // A positive page size; update_grid shows no tiles when it is zero or less.
    EXPECT_GT(f.ITEMS_PER_PAGE, 0);
    EXPECT_EQ(f.current_page, 0);
    // The installer-service proxy of the shared state.
    ASSERT_TRUE(f.nerox_dnf);
    // nerox_store_init copies the shared state's proxy, so both point to one object.
    EXPECT_EQ(f.nerox_dnf, constants::nerox_dnf);
    EXPECT_EQ(common::nerox_dnf.get(), constants::nerox_dnf.get()) << "common presents the same state";
    gtk_window_destroy(GTK_WINDOW(win));
    drain();
}

TEST(NeroxStore, SelectingARowPointsTheSharedListAtTheNavigationList) {
    NeroxStore* win = common::make_nerox_store(application());
    // Cleared first so the check proves that this selection set it, not an earlier test.
    common::selected_listbox.reset();
    // Selecting a row runs the template's row-selected callback, which points the shared list at
    // the navigation list.
    gtk_list_box_select_row(win->mainlistbox, win->updates_app_button);
    EXPECT_EQ(constants::selected_listbox.get(), GTK_WIDGET(win->mainlistbox));
    // What the first display takes as the shared icon: the first child of the row's content.
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(constants::selected_listbox.get()));
    EXPECT_TRUE(GTK_IS_IMAGE(gtk_widget_get_first_child(gtk_list_box_row_get_child(row))));
    // Cleared again so the shared list does not hold this window's list after the window is
    // destroyed.
    common::selected_listbox.reset();
    gtk_window_destroy(GTK_WINDOW(win));
    drain();
}

TEST(NeroxStore, ShowStepsOperateOnTheWindow) {
    NeroxStore* win = common::make_nerox_store(application());
    gtk_stack_set_visible_child_name(win->main_stack, "all_apps_page");
    common::present(win);
    common::maximize(win);
    // delayed_layout_update only queues a resize, and run_updater and process_pending_update do
    // nothing; the checks below show the window stays shown on its page.
    common::delayed_layout_update(win, true);
    common::fullscreen(win);
    common::run_updater(win);
    common::process_pending_update(win);
    drain();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win)));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(win->main_stack), "all_apps_page");
    // The weak reference turns null once the window is finalised, which shows nothing else keeps
    // it alive.
    GWeakRef weak;
    g_weak_ref_init(&weak, win);
    gtk_window_destroy(GTK_WINDOW(win));
    drain();
    EXPECT_EQ(g_weak_ref_get(&weak), nullptr) << "the window is finalised once destroyed";
    g_weak_ref_clear(&weak);
}

// Expects to run where the installed template is missing; make_nerox_store tries to read the
// template on each call until a read succeeds, so the read fails here and throws OsError.
TEST(MissingTemplate, TheFactoryFailsWithTheFileNamed) {
    try {
        common::make_nerox_store(application());
        FAIL() << "a window without its template";
    } catch (const nerox::OsError& e) {
        EXPECT_NE(std::string(e.what()).find("ui/cambalache/nerox_store.ui"), std::string::npos) << e.what();
    }
}

} // namespace
