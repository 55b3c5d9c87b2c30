/*
 * Holds the four process-wide option sets; load resets each to its defaults and sets its command
 * name.
 */
#include "cmdpresets/cmdpresets.h"

#include <mutex>

namespace cmdpresets {

QueryOptions opts_changelogs;
InstallOptions opts_install;
RemoveOptions opts_remove;
UpdateOptions opts_update;

void load() {
    // call_once makes later loads do nothing, so fields written since the first load survive.
    static std::once_flag once;
    std::call_once(once, [] {
        opts_changelogs = QueryOptions{};
        opts_changelogs.command = "repoquery";
        opts_install = InstallOptions{};
        opts_install.command = "install";
        opts_remove = RemoveOptions{};
        opts_remove.command = "remove";
        opts_update = UpdateOptions{};
        opts_update.command = "update";
    });
}

} // namespace cmdpresets
