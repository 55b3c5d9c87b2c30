/*
 * Runs the store's activation. It reads the start flag, initialises data, waits for the catalogue
 * cache and reads four cache files into JSON and shared app maps. It then builds the window
 * content, flags a pending self-update and opens either the normal or the updates group, and
 * finally asks the installer service about deferred updates. set_arguments must run before
 * activation, because start_mode reads the stored arguments. Any exception escaping activation is
 * written with credentials masked, shown as a notification after the loading screen stops, and
 * ends the store through nerox::Exit with status 255.
 */
#include "activation.h"

#include "catalogue/catalogue_download.h"
#include "catalogue/catalogue_record.h"
#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/files.h"
#include "nerox/gref.h"
#include "nerox/repr.h"
#include "notification.h"
#include "processes.h"
#include "startup.h"
#include "window_content.h"

#include <chrono>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace nerox_store {

namespace {

// Filled by set_arguments with the whole argv, program name included. If it stays empty,
// start_mode chooses the normal start.
std::vector<std::string> arguments;

constexpr int HELP_STATUS = 0;
constexpr int UNKNOWN_FLAG_STATUS = 255;
constexpr int FAILED_STATUS = 255;
constexpr const char* DEFERRED_UPDATES = "deferred_updates";
// A pending update to any of these packages marks the store as needing to update itself.
const char* const SELF_UPDATE_PACKAGES[] = {"nerox-local-install", "nerox-store"};

enum class StartMode { normal, updates };

// Only the first argument after the program name counts.
StartMode start_mode() {
    // For example, "store --updates x" starts on updates and ignores "x". "store --help" prints
    // the help and exits with 0. "store --foo" prints an unknown-flag notice and the help, then
    // exits with 255. Both exits stop the loading screen first.
    if (arguments.size() < 2)
        return StartMode::normal;
    const std::string& flag = arguments[1];
    if (flag == "--updates")
        return StartMode::updates;
    if (flag != "--help")
        std::cout << "неизвестный флаг" << std::endl;
    print_help();
    stop_loading_screen();
    throw nerox::Exit{flag == "--help" ? HELP_STATUS : UNKNOWN_FLAG_STATUS};
}

// Any successful stat counts, so a directory with the name also counts as present; read_cache_file
// checks the type later.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The icon pass of the catalogue download writes no cache file when an icon fails on a first
// start, so the groups file may never come: the wait is bounded.
void wait_for_groups_file() {
    // Polls once per second until the deadline, GROUPS_FILE_WAIT, a duration reported in seconds.
    // It then gives up with an error of kind TimeoutError, which ends the activation.
    const std::string path = cache_path("groups.json");
    const auto deadline = std::chrono::steady_clock::now() + GROUPS_FILE_WAIT;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw nerox::Error("TimeoutError", path + " did not appear within " +
                                                   std::to_string(GROUPS_FILE_WAIT.count()) + " seconds");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

Json read_cache_file(const char* name) {
    const std::string path = cache_path(name);
    struct stat st {};
    // Anything but a regular file is refused. Parse errors from the JSON library propagate
    // unchanged.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw nerox::Error("Exception", path + " isn't a file!");
    return Json::parse(nerox::read_file(path));
}

SharedApps apps_of(const Json& map) {
    return std::make_shared<const CatalogueMap>(records_of(map));
}

// Every failure of this step is its own: one line, and the activation ends normally.
void check_deferred_updates(const common::WindowApi& api, NeroxStore* win) {
    // With no installer proxy the check is skipped, and has_pending_update is left as it was. A
    // missing credential or a failing call is caught below and logged with credentials masked, so
    // the window stays open.
    try {
        GDBusProxy* proxy = win->fields.nerox_dnf.get();
        if (!proxy)
            return;
        const auto& credential = constants::public_key_bytes_base64;
        if (!credential)
            throw nerox::Error("TypeError", "the client credential is missing");
        nerox::VariantRef reply =
            constants::call_sync(proxy, "check_deferred", g_variant_new("(s)", credential->c_str()));
        bool pending = false;
        // A null reply or one of another type counts as nothing pending. Only the exact text
        // "deferred_updates" starts the pending-update handling.
        if (reply && g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) {
            const char* text = nullptr;
            g_variant_get(reply.get(), "(&s)", &text);
            pending = std::string(text) == DEFERRED_UPDATES;
        }
        win->fields.has_pending_update = pending;
        if (pending) {
            std::cout << "Сервис имеет отложенные обновления" << std::endl;
            api.process_pending_update(win);
        } else {
            std::cout << "Сервис не имеет отложенные обновления" << std::endl;
        }
    } catch (const std::exception& failure) {
        std::cout << "Ошибка проверки отложенных обновлений: " << nerox::mask_credentials(failure.what())
                  << std::endl;
    }
}

void activate(GtkApplication* application) {
    // The start time is passed to the window content, so its timing covers window creation and
    // data loading.
    const double start = wall_clock();
    const common::WindowApi& api = main_window();
    NeroxStore* win = api.make_nerox_store(application);
    // The mode is read after the window exists but before any data is loaded, so --help or a bad
    // flag exits without loading anything.
    const StartMode mode = start_mode();
    init_ALL_data();
    wait_for_groups_file();
    const Json groups = read_cache_file("groups.json");
    const Json subgroups = read_cache_file("subgroups.json");
    const SharedApps apps = apps_of(read_cache_file("apps.json"));
    const SharedApps p_apps = apps_of(read_cache_file("apps_partner.json"));

    WindowContent content(api, start);
    // init_group returns the window that the rest of activation uses, and mark_self_update must
    // see that window before a group is shown.
    win = content.init_group(groups, subgroups, apps, win, p_apps);
    mark_self_update(win);
    if (mode == StartMode::normal)
        content.callback_group(win);
    else
        content.callback__updates_group(win);
    // Runs last, after the content is shown, and never throws.
    check_deferred_updates(api, win);
}

// A failed activation leaves no window and no loading screen behind: the failure is written and
// shown, and the store ends.
[[noreturn]] void end_after_failure(const std::exception& failure) {
    // A second failure while sending the notification is only logged, so the exit status is 255
    // either way.
    std::cerr << nerox::mask_credentials(nerox::describe_failure(failure)) << std::endl;
    stop_loading_screen();
    try {
        send_failure_notification(constants::tr("Error"), failure);
    } catch (const std::exception& second) {
        std::cerr << nerox::mask_credentials(nerox::describe_failure(second)) << std::endl;
    }
    throw nerox::Exit{FAILED_STATUS};
}

} // namespace

void mark_self_update(NeroxStore* win) {
    // Stops at the first match and never clears the flag, so it can only turn self-update on.
    for (const auto& package : *pkgbridge::updates_list) {
        const std::string name = package.name();
        for (const char* own : SELF_UPDATE_PACKAGES) {
            if (name == own) {
                win->fields.do_i_need_self_update = true;
                return;
            }
        }
    }
}

void set_arguments(int argc, char** argv) {
    arguments.assign(argv, argv + argc);
}

void print_help() {
    std::cout << "доступные флаги:\n"
                 "--updates - запуск на странице обновлений\n"
                 "--help - вывести это сообщение"
              << std::endl;
}

// The second argument is not used. Every std::exception from activation goes to end_after_failure,
// which ends the store.
void on_activate(GtkApplication* application, const std::string&) {
    try {
        activate(application);
    } catch (const std::exception& failure) {
        end_after_failure(failure);
    }
}

} // namespace nerox_store
