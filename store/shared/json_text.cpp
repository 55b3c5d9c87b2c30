#include "nerox/json_text.h"

#include "nerox/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nerox {

namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;

// Closes the descriptor on every way out; a failing close is reported by close_checked only.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int close_checked() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw_os_error(errno, path);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::string cache_file_text(const nlohmann::ordered_json& value) {
    return value.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void write_private_file(const std::string& path, std::string_view text) {
    // No O_TRUNC here: the old content is dropped only once the mode is narrowed.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, OWNER_ONLY));
    if (fd.get() < 0)
        throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error(errno, path);
    if ((st.st_mode & 07777) != OWNER_ONLY && ::fchmod(fd.get(), OWNER_ONLY) != 0)
        throw_os_error(errno, path);
    if (::ftruncate(fd.get(), 0) != 0)
        throw_os_error(errno, path);
    write_all(fd.get(), text, path);
    if (fd.close_checked() != 0)
        throw_os_error(errno, path);
}

void write_cache_file(const std::string& path, const nlohmann::ordered_json& value) {
    write_private_file(path, cache_file_text(value));
}

} // namespace nerox
