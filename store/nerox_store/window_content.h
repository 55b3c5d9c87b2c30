#pragma once

// The main window's content, built from the cache files inside the activation, and its first
// display. All of it runs on the main loop and passes its failures to the caller.

#include "catalogue/catalogue_record.h"
#include "common/nerox_store.h"

#include <memory>
#include <string>

namespace nerox_store {

using SharedApps = std::shared_ptr<const CatalogueMap>;

// The window builders of one activation: they share its start time and its window.
class WindowContent {
public:
    // `start`: wall-clock seconds taken as the activation's first step.
    WindowContent(const common::WindowApi& api, double start) : api_(api), start_(start) {}

    // Fills the window, in this order: the navigation rows, the update badge, the group rows, the
    // flag `all_app_page_children`, the partner tiles, the ordinary tiles, the page counter.
    // Returns the window.
    NeroxStore* init_group(const Json& groups, const Json& subgroups, const SharedApps& apps, NeroxStore* win,
                           const SharedApps& p_apps);

    // The first display of a normal start: the all-applications page, its row highlighted, the
    // loading screen ended, the window presented and maximised 500 ms later, the time report.
    void callback_group(NeroxStore* result);

    // The first display of a start with "--updates": the updates row highlighted, the loading
    // screen ended, the window presented, full screen 100 ms later, the layout updated, the report.
    void callback__updates_group(NeroxStore* result);

    void _init_main_buttons(NeroxStore* win, const SharedApps& apps);
    void _init_update_counter(NeroxStore* win);
    void _update_pagination(NeroxStore* win);

private:
    const common::WindowApi& api_;
    double start_;
};

// The update badge for n available updates: n, or "99+" from 100 on; hidden when there are none.
// Sets the window's REAL_COUNTER (only for n > 0) and the shared COUNTER_FLAG.
void show_update_count(NeroxStore* win, std::size_t n);

// Timer callback 500 ms after the normal first display: maximises the window and, when it may show
// the updater and the store itself has an update, queues the updater once. Not repeated.
gboolean delayed_maximize_and_layout(const common::WindowApi& api, NeroxStore* window);

// "Time taken: 1500.000ms" between two rules of 14 "#", for the milliseconds since `start`.
std::string time_report(double start, double end);

// Wall-clock seconds, with fractions.
double wall_clock();

} // namespace nerox_store
