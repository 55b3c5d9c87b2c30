/*
 * Journal opens its file for appending and writes one JSON line per call, flushing each so a
 * reader sees it at once; write puts a microsecond "time" from journal_time before the caller's
 * fields.
 */
#include "journal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace testbed {

Journal::Journal(const std::string& file) : file_name_(file), file_(std::fopen(file.c_str(), "a")) {
    if (!file_)
        throw std::runtime_error("cannot open the journal " + file + ": " + std::strerror(errno));
}

Journal::~Journal() {
    std::fclose(file_);
}

bool Journal::write(const nlohmann::ordered_json& fields) {
    std::string rest = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Splices the time in front: {"a":1} becomes {"time":12.000001,"a":1}, while an empty "{}"
    // gives just the time.
    std::string line = "{\"time\":" + journal_time() + (rest.size() > 2 ? "," + rest.substr(1) : "}") + "\n";
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        std::cerr << "cannot write the journal " << file_name_ << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    return true;
}

std::string journal_time() {
    using namespace std::chrono;
    long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    return text;
}

} // namespace testbed
