#pragma once

// The process-wide state every window and module of a store program reads and writes, the
// connection to the installer service and its starter, the client credential and small helpers.

#include "constants/quillet.h"
#include "nerox/gref.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerox::dnf {
class Base;
}

namespace constants {

// Loads the unit: runs the load sequence once per process; later calls do nothing. A failure of
// the sequence reaches the caller, and a later call tries again.
void load();

// The installer-window package, obtained by the load.
const InstallerWindowPackage& installer_windows();

// Translation in the domain "nerox_store" (the C library's look-up); untranslated texts come back.
std::string tr(const char* text);

// The shared state, with its first values until the load sets them.
extern std::string PARENT_PATH;
extern std::shared_ptr<nerox::dnf::Base> base_dnf;
extern std::optional<gulong> installed_signal;
extern std::optional<gulong> update_signal;
extern nerox::Ref<GtkWidget> selected_listbox;
extern nerox::Ref<GtkWidget> child_image;
extern nerox::Ref<GDBusConnection> bus;
extern nerox::Ref<GDBusProxy> the_dbus_starter;
extern nerox::Ref<GDBusProxy> nerox_dnf;
extern nerox::VariantRef granted_access;
extern nerox::Ref<GtkWidget> saved_app_page;
extern nerox::Ref<GtkWidget> saved_app_button;
extern std::vector<nerox::Ref<GtkWidget>> saved_app_pages;
extern std::vector<nerox::Ref<GtkWidget>> saved_app_buttons;
extern nerox::Ref<GtkWidget> saved_progress_box;
extern std::vector<nerox::Ref<GtkWidget>> saved_progress_boxes;
extern bool PROCESS_IS_RUNNING;
extern nerox::Ref<GtkWidget> ADW_WIN;
extern int MAX;
extern int MIN;
extern bool MIN_FLAG;
extern bool COUNTER_FLAG;
extern int REAL_COUNTER;
extern std::optional<std::string> public_key_bytes_base64;

// Names and time-outs of the installer service and its starter.
inline constexpr const char* STARTER_NAME = "org.nerox.installer.Starter";
inline constexpr const char* STARTER_PATH = "/org/nerox/installer/Starter";
inline constexpr const char* INSTALLER_NAME = "org.nerox.local.Installer";
inline constexpr const char* INSTALLER_PATH = "/org/nerox/local/Installer";
inline constexpr const char* INSTALLER_UNIT = "nerox-local-installer-dbus.service";
inline constexpr int INSTALLER_TIMEOUT_MS = 600 * 1000;

// Makes a proxy of a service on the bus; fails when nobody owns the name.
nerox::Ref<GDBusProxy> make_proxy(GDBusConnection* connection, const char* name, const char* path,
                                  int timeout_ms = -1);
// Calls a method without arguments and waits for its reply; a D-Bus failure is raised.
nerox::VariantRef call_sync(GDBusProxy* proxy, const char* method, GVariant* args = nullptr);

// The client credential: Base64 of the stored fragment unmasked, or none after printing the failure.
std::optional<std::string> read_certificate_bytes();

// "1.50 MB": the byte count in the largest unit of GB, MB, KB that is at least 1, two decimals.
std::string convert_bytes(double byte_count);

// The picture file fitted into a square of scale_size pixels, or none after printing the failure.
nerox::Ref<GdkTexture> load_via_pixbuf_texture(const std::string& svg_path, int scale_size);

// The cache file of a screenshot address in ~/.nerox_store/screenshots (the folder is made).
std::string get_screenshot_cache_path(const std::string& url);

} // namespace constants
