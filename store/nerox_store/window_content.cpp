#include "window_content.h"

#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/guard.h"
#include "processes.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>

namespace nerox_store {

namespace {

constexpr const char* HIGHLIGHT_NAME = "white_icon";
constexpr guint MAXIMIZE_DELAY_MS = 500;
constexpr guint FULLSCREEN_DELAY_MS = 100;
constexpr std::size_t BADGE_LIMIT = 100;

using RowHandler = std::function<void(GtkListBoxRow*)>;

// Connects a navigation row's "activate"; the handler, with what it holds, lives as long as the
// connection.
gulong connect_row(GtkListBoxRow* row, RowHandler handler) {
    auto callback = +[](GtkListBoxRow* activated, gpointer data) {
        nerox::guard([&] { (*static_cast<RowHandler*>(data))(activated); });
    };
    auto release = +[](gpointer data, GClosure*) { delete static_cast<RowHandler*>(data); };
    return g_signal_connect_data(row, "activate", G_CALLBACK(callback), new RowHandler(std::move(handler)),
                                 release, GConnectFlags(0));
}

// The icon of the selected navigation row: the first child of the selected row's content.
void highlight_selected_row() {
    GtkWidget* list = constants::selected_listbox.get();
    if (!GTK_IS_LIST_BOX(list))
        throw nerox::Error("AttributeError", "'NoneType' object has no attribute 'get_selected_row'");
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
    if (!row)
        throw nerox::Error("AttributeError", "'NoneType' object has no attribute 'get_child'");
    GtkWidget* content = gtk_list_box_row_get_child(row);
    GtkWidget* icon = content ? gtk_widget_get_first_child(content) : nullptr;
    if (!icon)
        throw nerox::Error("AttributeError", "'NoneType' object has no attribute 'set_name'");
    constants::child_image = nerox::Ref<GtkWidget>::share(icon);
    gtk_widget_set_name(icon, HIGHLIGHT_NAME);
}

// One-shot callbacks on the main loop that hold the window until they have run.
template <class Body> void schedule(guint delay_ms, NeroxStore* win, Body body) {
    struct Call {
        Body body;
        NeroxStore* win;
    };
    auto* call = new Call{std::move(body), static_cast<NeroxStore*>(g_object_ref(win))};
    auto run = +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        nerox::guard([&] { c->body(c->win); });
        return G_SOURCE_REMOVE;
    };
    auto release = +[](gpointer data) {
        auto* c = static_cast<Call*>(data);
        g_object_unref(c->win);
        delete c;
    };
    if (delay_ms == 0)
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run, call, release);
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, call, release);
}

void print_time_report(double start) {
    std::cout << time_report(start, wall_clock()) << std::flush;
}

} // namespace

double wall_clock() {
    return double(g_get_real_time()) / G_USEC_PER_SEC;
}

std::string time_report(double start, double end) {
    char value[64];
    std::snprintf(value, sizeof value, "%.3f", (end - start) * 1000.0);
    return std::string("##############\nTime taken: ") + value + "ms\n##############\n";
}

NeroxStore* WindowContent::init_group(const Json& groups, const Json& subgroups, const SharedApps& apps,
                                      NeroxStore* win, const SharedApps& p_apps) {
    _init_main_buttons(win, apps);
    _init_update_counter(win);
    // The group rows and the application tiles need their widget classes, which this build does
    // not have: the sidebar's group box and the tile grid stay empty.
    (void)groups, (void)subgroups, (void)p_apps;
    win->fields.all_app_page_children = true;
    _update_pagination(win);
    return win;
}

// The rows belong to the window, so their handlers hold it without a reference. The updates row
// keeps the update list of this moment, not the package layer's later ones.
void WindowContent::_init_main_buttons(NeroxStore* win, const SharedApps& apps) {
    const common::WindowApi* api = &api_;
    connect_row(win->all_apps_button, [api, win, apps = common::AppsMap(apps)](GtkListBoxRow* row) {
        api->on_all_apps_button_clicked(win, row, apps);
    });
    constants::installed_signal = connect_row(win->installed_apps_button, [api, win](GtkListBoxRow* row) {
        api->on_installed_apps_button_clicked(win, row);
    });
    constants::update_signal =
        connect_row(win->updates_app_button,
                    [api, win, updates = common::UpdatesList(pkgbridge::updates_list)](GtkListBoxRow* row) {
                        api->on_updates_app_button_clicked(win, row, updates);
                    });
}

void WindowContent::_init_update_counter(NeroxStore* win) {
    show_update_count(win, pkgbridge::updates_list ? pkgbridge::updates_list->size() : 0);
}

void show_update_count(NeroxStore* win, std::size_t n) {
    if (n == 0) {
        gtk_widget_set_visible(GTK_WIDGET(win->counter), FALSE);
        constants::COUNTER_FLAG = false;
        return;
    }
    win->fields.REAL_COUNTER = int(n);
    const std::string text = n < BADGE_LIMIT ? std::to_string(n) : "99+";
    gtk_label_set_label(win->counter, text.c_str());
    constants::COUNTER_FLAG = true;
}

void WindowContent::_update_pagination(NeroxStore* win) {
    auto& f = win->fields;
    if (f.ITEMS_PER_PAGE <= 0)
        throw nerox::Error("ZeroDivisionError", "division by zero");
    f.total_pages = int(std::ceil(double(f.items_list.size()) / double(f.ITEMS_PER_PAGE)));
    const std::string text = constants::tr("Page") + " " + std::to_string(f.current_page + 1) + " " +
                             constants::tr("of") + " " + std::to_string(f.total_pages);
    gtk_label_set_label(win->page_counter, text.c_str());
    api_.update_grid(win);
}

namespace {

// What both first displays do: the page shown becomes the page to return to, the row is selected
// and its icon highlighted, the loading screen gives way to the window.
void show_with_row(NeroxStore* window, GtkListBoxRow* row) {
    const char* shown = gtk_stack_get_visible_child_name(window->main_stack);
    window->fields.visible_child_name = shown ? shown : "";
    gtk_list_box_select_row(window->mainlistbox, row);
    highlight_selected_row();
    stop_loading_screen();
    common::present(window);
}

} // namespace

void WindowContent::callback_group(NeroxStore* result) {
    NeroxStore* window = result;
    gtk_stack_set_visible_child_name(window->main_stack, common::ALL_APPS_PAGE);
    show_with_row(window, window->all_apps_button);
    const common::WindowApi* api = &api_;
    schedule(MAXIMIZE_DELAY_MS, window, [api](NeroxStore* w) { delayed_maximize_and_layout(*api, w); });
    print_time_report(start_);
}

void WindowContent::callback__updates_group(NeroxStore* result) {
    NeroxStore* window = result;
    show_with_row(window, window->updates_app_button);
    schedule(FULLSCREEN_DELAY_MS, window, [](NeroxStore* w) { common::fullscreen(w); });
    api_.delayed_layout_update(window, true);
    print_time_report(start_);
}

gboolean delayed_maximize_and_layout(const common::WindowApi& api, NeroxStore* window) {
    common::maximize(window);
    if (window->fields.do_i_need_show_updater && window->fields.do_i_need_self_update) {
        const common::WindowApi* a = &api;
        schedule(0, window, [a](NeroxStore* w) { a->run_updater(w); });
    }
    return G_SOURCE_REMOVE;
}

} // namespace nerox_store
