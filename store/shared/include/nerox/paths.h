#pragma once

// Every fixed path of the system. Absolute paths are taken under the root folder named by
// NEROX_STORE_ROOT (unset on a real system), so that a whole system can run inside a test bed.

#include <string>
#include <string_view>

namespace nerox::paths {

inline constexpr std::string_view PARENT_PATH = "/opt/nerox_store/";
inline constexpr std::string_view STORE_DIR = "/opt/nerox_store/store/";
inline constexpr std::string_view UI_DIR = "/opt/nerox_store/ui/cambalache/";
inline constexpr std::string_view DNF_SHARED_DIR = "/var/tmp/nerox-dnf/";
inline constexpr std::string_view DNF_CONF = "/etc/dnf/dnf.conf";
inline constexpr std::string_view REPOS_DIR = "/etc/yum.repos.d/";
inline constexpr std::string_view DISTRO_REPOS_DIR = "/etc/distro.repos.d/";
inline constexpr std::string_view LOCALE_DIR = "/usr/share/locale";
inline constexpr std::string_view APPLICATIONS_DIR = "/usr/share/applications/";
inline constexpr std::string_view REPOS_JSON = "/tmp/repos.json";
inline constexpr std::string_view RPMDB_DIR = "/var/lib/rpm";
inline constexpr std::string_view SETFACL = "/usr/bin/setfacl";
inline constexpr std::string_view KEYFRAG_LIBRARY = "/opt/nerox_store/store/libkeyfrag.so";
// The installer-window package, installed apart from the store.
inline constexpr std::string_view QUILLET_LIBRARY = "/usr/lib/quillet/libquillet.so";
// The main-window module, loaded at run time by the programs that show the main window.
inline constexpr std::string_view COMMON_LIBRARY = "/opt/nerox_store/store/libcommon.so";
// The notification program of the Plasma desktop.
inline constexpr std::string_view NOTIFYHELPER = "/opt/nerox_store/store/notifyhelper";
inline constexpr std::string_view BANNER_DESKTOP_ENTRY =
    "/usr/share/applications/org.nerox.store.banner.desktop";
inline constexpr std::string_view STORE_ICON = "/usr/share/icons/hicolor/64x64/apps/nerox-store.png";
// Under the user's home folder.
inline constexpr std::string_view GTK_SETTINGS = "~/.config/gtk-4.0/settings.ini";

// The catalogue server's host when NEROX_CATALOGUE_SERVER does not name another.
inline constexpr std::string_view DEFAULT_CATALOGUE_SERVER = "catalogue.nerox.org";

// The root folder ("" on a real system, never ending in "/").
const std::string& root();

// An absolute system path under the root folder: "/etc/dnf/dnf.conf" -> ROOT "/etc/dnf/dnf.conf".
std::string system(std::string_view absolute);

// The user's home folder (HOME) and "~"-expansion of a path that begins with "~/".
std::string home();
std::string expand_user(std::string_view path);

// Host (and port) of the catalogue server.
std::string catalogue_server();

} // namespace nerox::paths
