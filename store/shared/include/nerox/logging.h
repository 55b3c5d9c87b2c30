#pragma once

// Process-wide named loggers with file sinks. A record is
// "2025-03-01 09:05:07,042 INFO message\n", written whole and flushed at once; records of several
// threads never mix.

#include <memory>
#include <string>
#include <string_view>

namespace nerox::logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

class Logger {
public:
    explicit Logger(std::string name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const;
    void set_level(Level level);
    // Opens path for appending (created when missing, never through a symbolic link) and keeps it
    // open for the life of the process. Every call attaches one more sink.
    void add_file_sink(const std::string& path);

    void log(Level level, std::string_view message);
    void debug(std::string_view message) { log(Level::DEBUG, message); }
    void info(std::string_view message) { log(Level::INFO, message); }
    void warning(std::string_view message) { log(Level::WARNING, message); }
    void error(std::string_view message) { log(Level::ERROR, message); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide logger of this name: the same object on every call.
Logger& get_logger(std::string_view name);

// Makes a file sink on log_file, sets the logger's threshold and attaches the sink.
Logger& setup_logger(std::string_view name, const std::string& log_file, Level level = Level::DEBUG);

// The record text for a message at a level, at the current local time.
std::string format_record(Level level, std::string_view message);

} // namespace nerox::logging
