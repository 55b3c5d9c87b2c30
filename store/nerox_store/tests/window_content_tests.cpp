// The main window's content builders and first display on real windows of the installed
// main-window module, loaded as the store loads it, under the test bed's virtual display. The
// self-update mark reads a real update list: packages installed into the root's RPM database and
// newer ones in a served repository.
#include "activation.h"
#include "layer_fixture.h"
#include "startup.h"
#include "window_content.h"

#include "constants/constants.h"
#include "nerox/errors.h"
#include "pkgbridge/lists.h"

#include <adwaita.h>
#include <regex>

using namespace layer_fixture;

namespace {

// Loads the package layer and the main-window module once per process, through the initialiser of
// a function-local static, so every test, whichever runs first, finds the module loaded before any
// window is made.
const common::WindowApi& api() {
    static const common::WindowApi& a = [&]() -> const common::WindowApi& {
        load_layer();
        nerox_store::load_main_window_module();
        return nerox_store::main_window();
    }();
    return a;
}

// One non-unique Adwaita application shared by all tests; it is registered once, and the
// registration's result is checked where it happens, because the windows are made for this
// application.
GtkApplication* application() {
    static GtkApplication* app = [] {
        api();
        auto* a = GTK_APPLICATION(adw_application_new("org.nerox.store.content", G_APPLICATION_NON_UNIQUE));
        GError* error = nullptr;
        EXPECT_TRUE(g_application_register(G_APPLICATION(a), nullptr, &error));
        return a;
    }();
    return app;
}

// Runs the default main context for `ms` milliseconds, sleeping 2 ms whenever nothing is pending,
// so that idle callbacks and timeouts already queued get to run.
void spin(int ms) {
    const gint64 end = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < end)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
}

std::string label(GtkLabel* l) {
    return gtk_label_get_label(l);
}

// An empty catalogue for builders that take an application map but have nothing to show.
std::shared_ptr<const pkgbridge::CatalogueMap> no_apps() {
    return std::make_shared<const pkgbridge::CatalogueMap>();
}

// Each test gets a fresh window, and the process-wide `selected_listbox` and `child_image` are
// cleared before and after it, because highlighting writes `child_image` and one test's row must
// not be seen by the next.
class Content : public ::testing::Test {
protected:
    void SetUp() override {
        win_ = api().make_nerox_store(application());
        constants::selected_listbox.reset();
        constants::child_image.reset();
    }
    void TearDown() override {
        constants::selected_listbox.reset();
        constants::child_image.reset();
        // The window is destroyed first and the loop then spun briefly, so that work queued by the
        // destruction runs before the next test.
        gtk_window_destroy(GTK_WINDOW(win_));
        spin(10);
    }
    // By default the activation starts now; a test that checks the time report passes an earlier
    // start.
    nerox_store::WindowContent content(double start = nerox_store::wall_clock()) {
        return nerox_store::WindowContent(api(), start);
    }
    // Pagination only counts `items_list`, so plain buttons are enough as tiles.
    void add_tiles(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            win_->fields.items_list.push_back(nerox::Ref<GtkWidget>::share(gtk_button_new()));
    }
    // Counts the direct children of the all-applications grid, which is what the current page puts
    // on screen.
    int grid_children() const {
        int n = 0;
        for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(win_->all_apps_flowbox)); c;
             c = gtk_widget_get_next_sibling(c))
            ++n;
        return n;
    }
    NeroxStore* win_ = nullptr;
};

// The badge shows 1 as "1" and 99 as "99", while 100 and 250 both reach the 100 limit and show
// "99+"; for 0, `show_update_count` returns before it writes `REAL_COUNTER`, so 250 stays.
TEST_F(Content, TheUpdateBadgeCountsUpTo99AndKeepsTheLastCountWhenThereAreNone) {
    struct Case {
        std::size_t n;
        const char* text; // null: hidden
        int real_counter;
    };
    const Case cases[] = {
        {1, "1", 1}, {99, "99", 99}, {100, "99+", 100}, {250, "99+", 250}, {0, nullptr, 250}};
    // The badge starts visible, so the visible cases show that a non-zero count leaves the
    // visibility as it found it.
    gtk_widget_set_visible(GTK_WIDGET(win_->counter), TRUE);
    for (const Case& c : cases) {
        nerox_store::show_update_count(win_, c.n);
        EXPECT_EQ(win_->fields.REAL_COUNTER, c.real_counter) << c.n;
        EXPECT_EQ(constants::COUNTER_FLAG, c.text != nullptr) << c.n;
        if (c.text) {
            EXPECT_EQ(label(win_->counter), c.text);
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win_->counter))) << "left as it was";
        } else {
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win_->counter)));
        }
    }
    // The build counts the package layer's list as it is.
    pkgbridge::updates_list = std::make_shared<pkgbridge::PackageList>();
    // The flag is set beforehand so the check shows that an empty update list clears it.
    constants::COUNTER_FLAG = true;
    content()._init_update_counter(win_);
    EXPECT_FALSE(constants::COUNTER_FLAG);
}

TEST_F(Content, ThePageCounterRoundsUpAndShowsThePageFromOne) {
    const std::string page = constants::tr("Page"), of = constants::tr("of");
    // The labels are compared with translated words, so without the installed catalogue every
    // later comparison would fail for the wrong reason.
    ASSERT_EQ(page, "Страница") << "the installed message catalogue";
    struct Case {
        std::size_t tiles;
        int per_page, current, pages, shown;
    };
    // For example, 4 tiles at 3 per page give ceil(4/3) = 2 pages, and page index 1 shows the
    // remaining single tile; 0 tiles give 0 pages and the label "Page 1 of 0".
    const Case cases[] = {
        {0, 3, 0, 0, 0}, {3, 3, 0, 1, 3}, {4, 3, 0, 2, 3}, {4, 3, 1, 2, 1}, {7, 24, 0, 1, 7}};
    for (const Case& c : cases) {
        win_->fields.items_list.clear();
        add_tiles(c.tiles);
        win_->fields.ITEMS_PER_PAGE = c.per_page;
        win_->fields.current_page = c.current;
        content()._update_pagination(win_);
        EXPECT_EQ(win_->fields.total_pages, c.pages) << c.tiles;
        EXPECT_EQ(label(win_->page_counter),
                  page + " " + std::to_string(c.current + 1) + " " + of + " " + std::to_string(c.pages));
        EXPECT_EQ(grid_children(), c.shown) << "the grid shows the current page";
    }
}

TEST_F(Content, TheBuildWiresTheNavigationRowsAndReturnsTheWindow) {
    auto apps = no_apps();
    // The shared signal ids are cleared so that finding them set afterwards proves that this build
    // connected them.
    constants::installed_signal.reset();
    constants::update_signal.reset();
    pkgbridge::updates_list = std::make_shared<pkgbridge::PackageList>();
    NeroxStore* built =
        content().init_group(nerox_store::Json::object(), nerox_store::Json::object(), apps, win_, no_apps());
    EXPECT_EQ(built, win_);
    EXPECT_TRUE(win_->fields.all_app_page_children);
    // No tiles are added by this build, so the page count is 0.
    EXPECT_EQ(win_->fields.total_pages, 0);
    ASSERT_TRUE(constants::installed_signal && constants::update_signal);
    EXPECT_TRUE(g_signal_handler_is_connected(win_->installed_apps_button, *constants::installed_signal));
    EXPECT_TRUE(g_signal_handler_is_connected(win_->updates_app_button, *constants::update_signal));

    // Each row's activation shows its page; a click on a row reaches the same handlers once.
    struct Case {
        GtkListBoxRow* row;
        const char* page;
    };
    for (const Case& c :
         {Case{win_->installed_apps_button, "installed_page"}, Case{win_->updates_app_button, "updates_page"},
          Case{win_->all_apps_button, "all_apps_page"}}) {
        // Another page is made visible first, so each activation has to change the stack to pass.
        gtk_stack_set_visible_child_name(
            win_->main_stack, c.page == std::string("all_apps_page") ? "updates_page" : "all_apps_page");
        g_signal_emit_by_name(c.row, "activate");
        EXPECT_STREQ(gtk_stack_get_visible_child_name(win_->main_stack), c.page);
        EXPECT_EQ(win_->fields.visible_child_name, c.page);
    }
    // The counter is connected after the builder's handlers, and the list box's "row-activated"
    // must lead to exactly one emission of the row's own "activate".
    int activations = 0;
    g_signal_connect_swapped(win_->installed_apps_button, "activate", G_CALLBACK(+[](int* n) { ++*n; }),
                             &activations);
    g_signal_emit_by_name(win_->mainlistbox, "row-activated", win_->installed_apps_button);
    EXPECT_EQ(activations, 1);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(win_->main_stack), "installed_page");
}

TEST_F(Content, TheNormalFirstDisplayShowsAllApplicationsHighlightsItsRowAndReportsTheTime) {
    gtk_stack_set_visible_child_name(win_->main_stack, "updates_page");
    ::testing::internal::CaptureStdout();
    // Starting 1.5 s in the past means the report has to show at least 1500 ms.
    content(nerox_store::wall_clock() - 1.5).callback_group(win_);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_STREQ(gtk_stack_get_visible_child_name(win_->main_stack), "all_apps_page");
    EXPECT_EQ(win_->fields.visible_child_name, "all_apps_page");
    EXPECT_EQ(gtk_list_box_get_selected_row(win_->mainlistbox), win_->all_apps_button);
    GtkWidget* icon = gtk_widget_get_first_child(gtk_list_box_row_get_child(win_->all_apps_button));
    EXPECT_EQ(constants::child_image.get(), icon);
    EXPECT_STREQ(gtk_widget_get_name(icon), "white_icon");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win_)));
    // The report is the whole captured output: a rule of 14 "#", the milliseconds with exactly
    // three decimals, and another rule.
    const std::regex report(R"(##############\nTime taken: (\d+\.\d{3})ms\n##############\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, report)) << out;
    EXPECT_GE(std::stod(m[1]), 1500.0) << "measured from the activation's start";
}

TEST_F(Content, TheUpdatesFirstDisplayKeepsThePageItFoundAsThePageToReturnTo) {
    gtk_stack_set_visible_child_name(win_->main_stack, "installed_page");
    ::testing::internal::CaptureStdout();
    content().callback__updates_group(win_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // `show_with_row` reads the stack before it selects the row, so the page found at the start,
    // "installed_page", is the one kept to return to, even though the stack ends on
    // "updates_page".
    EXPECT_EQ(win_->fields.visible_child_name, "installed_page");
    EXPECT_EQ(gtk_list_box_get_selected_row(win_->mainlistbox), win_->updates_app_button);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(win_->main_stack), "updates_page");
    GtkWidget* icon = gtk_widget_get_first_child(gtk_list_box_row_get_child(win_->updates_app_button));
    EXPECT_EQ(constants::child_image.get(), icon);
    EXPECT_STREQ(gtk_widget_get_name(icon), "white_icon");
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(#{14}\nTime taken: \d+\.\d{3}ms\n#{14}\n)"))) << out;
    // The window's timers keep it until they have run.
    spin(200);
}

TEST_F(Content, TheFirstDisplayFailsWithoutASelectedList) {
    // A window whose row selection does not reach the shared list: nothing is highlighted.
    g_signal_handlers_disconnect_matched(win_->mainlistbox, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         win_);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(content().callback_group(win_), nerox::Error);
    // The exception leaves the callback before `stop_loading_screen`, `present` and the report, so
    // neither output nor a visible window appears.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no report for a display that failed";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win_)));
}

TEST_F(Content, OnlyTheStoresOwnPackagesInTheUpdateListMarkASelfUpdate) {
    // The module is loaded before the fake root is filled with packages.
    api();
    // Besides the exact name, the list holds names that only look alike: longer names, a different
    // case, and an unrelated package.
    const std::vector<std::string> names = {"nerox-store-extra", "nerox-storefront", "Nerox-Store",
                                            "nerox-store", "nerox-local-install"};
    std::vector<dnf_fixture::Pkg> old, newer;
    for (const auto& n : names) {
        old.push_back({.name = n, .version = "1.0"});
        newer.push_back({.name = n, .version = "2.0"});
    }
    installed(old);
    struct Case {
        std::vector<std::string> updated;
        bool marked;
    };
    // As expected here, only updates of "nerox-store" or "nerox-local-install" mark the window;
    // the look-alike names and an empty list do not.
    const Case cases[] = {{{"nerox-store-extra", "nerox-storefront", "Nerox-Store"}, false},
                          {{"nerox-store-extra", "nerox-store"}, true},
                          {{"nerox-local-install"}, true},
                          {{}, false}};
    int i = 0;
    for (const Case& c : cases) {
        std::vector<dnf_fixture::Pkg> offered;
        for (const auto& p : newer)
            if (std::find(c.updated.begin(), c.updated.end(), p.name) != c.updated.end())
                offered.push_back(p);
        // Each case gets its own repository name and file, so no case reads the packages offered
        // by an earlier one.
        const std::string repo = "self-" + std::to_string(i++);
        repo_files({{repo + ".repo", section(repo, served(repo, offered))}});
        // Rebuilds the base and the update list under capture; an empty failure with the list's
        // size equal to the offered packages shows that the repository was read.
        auto o = capture([] {
            pkgbridge::recreate_dnf_base_query();
            pkgbridge::create_updates_list();
        });
        ASSERT_EQ(o.failure, "") << o.out;
        ASSERT_EQ(pkgbridge::updates_list->size(), c.updated.size());
        // The mark is a field of the window, so each case checks a newly made one.
        NeroxStore* win = api().make_nerox_store(application());
        nerox_store::mark_self_update(win);
        EXPECT_EQ(win->fields.do_i_need_self_update, c.marked) << repo;
        gtk_window_destroy(GTK_WINDOW(win));
    }
}

} // namespace
