/*
 * Defines the process-wide shared state and the one-time load that fills it. The load binds the
 * translation domain and loads the installer-window library with dlopen. It then connects to the
 * system bus, has the starter service start the installer unit when systemctl does not report it
 * active, builds the installer proxy and asks it for "status_auth". Finally it resets the widget
 * and counter state and reads the client credential. load() runs this sequence under a mutex and a
 * loaded flag, so an exception leaves the flag false and the next call reruns every step.
 * make_proxy and call_sync are the blocking D-Bus helpers the sequence uses, and each turns a
 * missing reply or owner into a thrown error.
 */
#include "constants/constants.h"

#include "nerox/errors.h"
#include "nerox/paths.h"
#include "nerox/process.h"

#include <dlfcn.h>
#include <libintl.h>
#include <locale.h>
#include <mutex>

namespace constants {

std::string PARENT_PATH;
std::shared_ptr<nerox::dnf::Base> base_dnf;
std::optional<gulong> installed_signal;
std::optional<gulong> update_signal;
nerox::Ref<GtkWidget> selected_listbox;
nerox::Ref<GtkWidget> child_image;
nerox::Ref<GDBusConnection> bus;
nerox::Ref<GDBusProxy> the_dbus_starter;
nerox::Ref<GDBusProxy> nerox_dnf;
nerox::VariantRef granted_access;
nerox::Ref<GtkWidget> saved_app_page;
nerox::Ref<GtkWidget> saved_app_button;
std::vector<nerox::Ref<GtkWidget>> saved_app_pages;
std::vector<nerox::Ref<GtkWidget>> saved_app_buttons;
nerox::Ref<GtkWidget> saved_progress_box;
std::vector<nerox::Ref<GtkWidget>> saved_progress_boxes;
bool PROCESS_IS_RUNNING = false;
nerox::Ref<GtkWidget> ADW_WIN;
int MAX = 0;
int MIN = 0;
bool MIN_FLAG = false;
bool COUNTER_FLAG = false;
int REAL_COUNTER = 0;
// Holds no value when the credential could not be built; read_certificate_bytes has printed the
// reason by then.
std::optional<std::string> public_key_bytes_base64;
namespace {

// Assigned early in the load sequence, so after a failure in a later step it already holds
// resolved entry points even though loaded stays false.
InstallerWindowPackage package;
bool loaded = false;

// Loads the installer-window package from its installed path and resolves its entry points.
InstallerWindowPackage load_installer_windows() {
    const std::string path = nerox::paths::system(nerox::paths::QUILLET_LIBRARY);
    // RTLD_NOW resolves the library's symbols during dlopen, so a missing dependency fails here
    // rather than at a later call. The handle is kept open, which keeps the returned function
    // pointers usable for the rest of the process.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        throw nerox::Error("ImportError", dlerror());
    // Throws at the first symbol that is absent; p is then dropped, so package is only ever
    // overwritten by a complete set.
    auto resolve = [&](const char* symbol) {
        void* f = dlsym(lib, symbol);
        if (!f)
            throw nerox::Error("ImportError",
                               std::string("cannot import name '") + symbol + "' from 'quillet'");
        return f;
    };
    InstallerWindowPackage p;
    p.NeroxInstaller = reinterpret_cast<quillet_window_new_fn>(resolve("quillet_installer_new"));
    p.NeroxInstallerExtra = reinterpret_cast<quillet_window_new_fn>(resolve("quillet_installer_extra_new"));
    p.get_child = reinterpret_cast<quillet_window_get_child_fn>(resolve("quillet_window_get_child"));
    p.set_kwargs = reinterpret_cast<quillet_set_kwargs_fn>(resolve("quillet_set_kwargs"));
    p.on_accept_button_clicked =
        reinterpret_cast<quillet_accept_clicked_fn>(resolve("quillet_extra_on_accept_button_clicked"));
    p.get_return_value =
        reinterpret_cast<quillet_get_return_value_fn>(resolve("quillet_extra_get_return_value"));
    return p;
}

// The installer unit runs when the first line of `systemctl is-active` reads "active". Whatever
// else happens (another state, no output, no program) counts as a unit that does not run.
bool installer_unit_is_active() {
    try {
        // Example: output "inactive\n" gives "inactive", so false; empty output makes find return
        // npos, substr yields "", so false.
        auto result = nerox::run_capture({"systemctl", "is-active", INSTALLER_UNIT});
        std::string first = result.out.substr(0, result.out.find('\n'));
        return nerox::strip(first) == "active";
    } catch (const std::exception&) {
        return false;
    }
}

void run_load_sequence() {
    // Bound first, so every tr call made during or after the rest of the sequence looks up this
    // program's catalogue.
    bindtextdomain("nerox_store", nerox::paths::system(nerox::paths::LOCALE_DIR).c_str());
    bind_textdomain_codeset("nerox_store", "UTF-8");
    textdomain("nerox_store");

    // Before any bus contact: without the installer-window package the program cannot start.
    package = load_installer_windows();

    base_dnf.reset();
    installed_signal.reset();
    update_signal.reset();
    selected_listbox.reset();
    child_image.reset();

    nerox::OutError error;
    // On failure the Ref is null and error holds the GError that throw_gerror raises.
    bus = nerox::Ref<GDBusConnection>::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!bus)
        nerox::throw_gerror(error.release());

    // make_proxy throws when no one owns the starter name, so the load stops before "start" could
    // be called.
    the_dbus_starter = make_proxy(bus.get(), STARTER_NAME, STARTER_PATH);
    // "start" uses the starter proxy's time-out of -1, the GDBus default, since make_proxy was
    // given no time-out here.
    if (!installer_unit_is_active())
        call_sync(the_dbus_starter.get(), "start");

    // The 600 s time-out applies to every call through this proxy, starting with status_auth
    // below.
    nerox_dnf = make_proxy(bus.get(), INSTALLER_NAME, INSTALLER_PATH, INSTALLER_TIMEOUT_MS);
    granted_access = call_sync(nerox_dnf.get(), "status_auth");

    saved_app_page.reset();
    saved_app_button.reset();
    saved_app_pages.clear();
    saved_app_buttons.clear();
    saved_progress_boxes.clear();
    saved_progress_box.reset();
    PROCESS_IS_RUNNING = false;
    PARENT_PATH = std::string(nerox::paths::PARENT_PATH);

    // GDBus delivers a connection's signals on the main context that was the thread-default one
    // when the subscription was made; subscriptions made from the main thread therefore arrive on
    // the main loop with nothing to set up here.

    MAX = 300;
    MIN = 20;
    MIN_FLAG = false;
    COUNTER_FLAG = false;
    REAL_COUNTER = 0;

    // Exceptions are caught inside read_certificate_bytes, so this step cannot abort the load.
    public_key_bytes_base64 = read_certificate_bytes();

    // Texts of the installer windows, kept in this program's catalogue.
    for (const char* text :
         {"Updating packages", "A list of all the packages to be updated, indicating the versions",
          "Installing packages", "A list of all the packages to be installed, indicating the versions",
          "Removing packages", "A list of all the packages to be removed, indicating the versions", "Name",
          "Version", "New version", "Operation not granted", "Rpms for remove", "Rpms for update"})
        (void)gettext(text);
}

} // namespace

void load() {
    // A function-local static, initialised once even when several threads call load at the same
    // time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (loaded)
        return;
    run_load_sequence();
    // Reached only when the whole sequence returned; an exception skips it and propagates to the
    // caller.
    loaded = true;
}

// Takes no lock; before a successful load every pointer in the package is null.
const InstallerWindowPackage& installer_windows() {
    return package;
}

// gettext returns the input pointer when no translation exists; either way the text is copied into
// the result.
std::string tr(const char* text) {
    return gettext(text);
}

nerox::Ref<GDBusProxy> make_proxy(GDBusConnection* connection, const char* name, const char* path,
                                  int timeout_ms) {
    nerox::OutError error;
    // DO_NOT_AUTO_START stops the bus from activating an unowned name, hence the owner check
    // below. The interface name is the same as the bus name.
    auto proxy = nerox::Ref<GDBusProxy>::take(
        g_dbus_proxy_new_sync(connection,
                              static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                           G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
                              nullptr, name, path, name, nullptr, error.out()));
    if (!proxy)
        nerox::throw_gerror(error.release());
    // owner is freed when the if statement ends; a null owner means the service is not running.
    if (g_autofree char* owner = g_dbus_proxy_get_name_owner(proxy.get()); !owner)
        throw nerox::Error("DBusException",
                           std::string("org.freedesktop.DBus.Error.ServiceUnknown: The name ") + name +
                               " was not provided by any .service files");
    g_dbus_proxy_set_default_timeout(proxy.get(), timeout_ms);
    return proxy;
}

nerox::VariantRef call_sync(GDBusProxy* proxy, const char* method, GVariant* args) {
    nerox::OutError error;
    // The per-call -1 uses the proxy's default time-out set by make_proxy. With args null the
    // method is called with no arguments.
    GVariant* reply =
        g_dbus_proxy_call_sync(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (!reply)
        nerox::throw_gerror(error.release());
    return nerox::VariantRef(reply);
}

} // namespace constants
