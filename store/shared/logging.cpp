#include "nerox/logging.h"

#include "nerox/errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nerox::logging {

namespace {

const char* level_name(Level level) {
    switch (level) {
    case Level::DEBUG:
        return "DEBUG";
    case Level::INFO:
        return "INFO";
    case Level::WARNING:
        return "WARNING";
    case Level::ERROR:
        return "ERROR";
    }
    return "NOTSET";
}

// One write(2) per record: with O_APPEND each record lands whole at the file's end, also when
// processes of other users append to the same file at the same time.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void throw_not_regular(const std::string& path) {
    throw OsError(EINVAL, "[Errno " + std::to_string(EINVAL) + "] " + std::strerror(EINVAL) +
                              ": not a regular file: '" + path + "'");
}

// Opens a log file for appending. The final component is never followed as a symbolic link, and
// only a regular file is accepted: the shared log folder is writable by every user, so anything
// else under a log file's name was planted there. O_NONBLOCK keeps a planted FIFO from blocking
// the open; it is cleared again for the writes.
int open_append(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ENXIO)
        throw_not_regular(path); // a FIFO without a reader, or a device file
    if (fd < 0)
        throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw_os_error(e, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw_not_regular(path);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace

struct Logger::Impl {
    struct Sink {
        int fd;
        std::string path;
        bool failure_reported = false;
    };
    std::string name;
    std::atomic<int> level{static_cast<int>(Level::WARNING)};
    std::mutex mutex;
    std::vector<Sink> sinks;
};

Logger::Logger(std::string name) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
}

Logger::~Logger() {
    for (auto& sink : impl_->sinks)
        ::close(sink.fd);
}

const std::string& Logger::name() const {
    return impl_->name;
}

void Logger::set_level(Level level) {
    impl_->level = static_cast<int>(level);
}

void Logger::add_file_sink(const std::string& path) {
    int fd = open_append(path);
    std::lock_guard lock(impl_->mutex);
    impl_->sinks.push_back({fd, path});
}

void Logger::log(Level level, std::string_view message) {
    if (static_cast<int>(level) < impl_->level.load())
        return;
    const std::string record = format_record(level, message);
    std::lock_guard lock(impl_->mutex);
    if (impl_->sinks.empty()) {
        // A logger that has no file yet still lets its warnings and errors be seen.
        if (level >= Level::WARNING)
            std::cerr << message << std::endl;
        return;
    }
    for (auto& sink : impl_->sinks) {
        if (write_all(sink.fd, record) || sink.failure_reported)
            continue;
        // A record that cannot be written is lost, not raised: logging must never be the reason
        // that an operation fails. The first loss of each file is told once.
        sink.failure_reported = true;
        std::cerr << "--- Logging error ---\ncannot write to " << sink.path << ": " << std::strerror(errno)
                  << std::endl;
    }
}

Logger& get_logger(std::string_view name) {
    // Never destroyed: threads may still log while the process's static objects are destroyed.
    static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto it = loggers->find(name);
    if (it == loggers->end())
        it = loggers->emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

Logger& setup_logger(std::string_view name, const std::string& log_file, Level level) {
    Logger& logger = get_logger(name);
    logger.add_file_sink(log_file);
    logger.set_level(level);
    return logger;
}

std::string format_record(Level level, std::string_view message) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[24];
    std::snprintf(millis, sizeof millis, ",%03ld", now.tv_nsec / 1000000);
    std::string record;
    record.reserve(n + 16 + message.size());
    record.append(stamp, n).append(millis).append(" ").append(level_name(level)).append(" ");
    record.append(message).append("\n");
    return record;
}

} // namespace nerox::logging
