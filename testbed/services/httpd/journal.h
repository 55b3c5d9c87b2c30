#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

namespace testbed::httpd {

// The request journal: one JSON object a line, appended and flushed whole under a lock so that
// lines from concurrent requests never interleave.
class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Opens the file for appending; throws std::runtime_error when it cannot.
    void open(const std::filesystem::path& file);
    void write(const nlohmann::ordered_json& line);

    // Keeps every further line out, for an exit that must not cut one in half.
    void hold() { mutex_.lock(); }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

} // namespace testbed::httpd
