#include "pkgbridge/log.h"

#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/paths.h"
#include "pkgbridge/notify.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pkgbridge {

namespace {

constexpr const char* PKGBRIDGE_LOGGER = "pkgbridge_logger";
constexpr const char* STORE_LOGGER = "store_logger";
constexpr const char* STORE_LOG = "nerox-store.log";
constexpr const char* DNF_LOG = "nerox-store-dnf.log";
constexpr std::size_t LOG_MESSAGE_LIMIT = 50;

// Sets the mode on the entry just made, through a descriptor of it: the folder around it is
// writable by everyone, so the name could point elsewhere by the time a chmod by name ran.
void set_mode(int fd, mode_t mode, const std::string& path) {
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        nerox::throw_os_error(e, path);
    }
    ::close(fd);
}

// An existing entry of the folder's name is left as it is, whatever its kind; one that another
// process makes at the same moment counts as existing.
void make_shared_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST)
            return;
        nerox::throw_os_error(errno, path);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        nerox::throw_os_error(errno, path);
    set_mode(fd, 01777, path);
}

// O_EXCL never follows a symbolic link: a link planted under the file's name counts as an
// existing entry and its target is not created.
void make_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        nerox::throw_os_error(errno, path);
    }
    set_mode(fd, 0666, path);
}

std::string translated_error() {
    return constants::tr("Error");
}

} // namespace

nerox::logging::Logger& logger() {
    return nerox::logging::get_logger(PKGBRIDGE_LOGGER);
}

nerox::logging::Logger& logger_edu() {
    return nerox::logging::get_logger(STORE_LOGGER);
}

void setup_log_files() {
    const std::string folder = nerox::paths::system(nerox::paths::DNF_SHARED_DIR);
    make_shared_folder(folder.substr(0, folder.size() - 1));
    make_log_file(folder + STORE_LOG);
    make_log_file(folder + DNF_LOG);
    setup_logger(PKGBRIDGE_LOGGER, folder + DNF_LOG);
    setup_logger(STORE_LOGGER, folder + STORE_LOG);
}

const nerox::CallLogPolicy& log_policy() {
    static const nerox::CallLogPolicy policy{&logger(), LOG_MESSAGE_LIMIT, send_notification,
                                             translated_error};
    return policy;
}

const nerox::CallLogPolicy& log_store_policy() {
    static const nerox::CallLogPolicy policy{&logger_edu(), 0, send_notification, translated_error};
    return policy;
}

} // namespace pkgbridge
