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
    // The new content goes into a file of its own beside the old one (mkostemp makes it 0600) and
    // then takes the old one's place in one step: a reader sees the old content or the new one,
    // never a part, and a failure leaves the old content as it was.
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        throw_os_error(errno, path);
    try {
        if (::fchmod(fd.get(), OWNER_ONLY) != 0)
            throw_os_error(errno, path);
        write_all(fd.get(), text, path);
        if (fd.close_checked() != 0)
            throw_os_error(errno, path);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw_os_error(errno, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void write_cache_file(const std::string& path, const nlohmann::ordered_json& value) {
    write_private_file(path, cache_file_text(value));
}

} // namespace nerox
