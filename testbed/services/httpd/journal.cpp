/*
 * Until open succeeds, write does nothing. Each line is serialized outside the lock (invalid UTF-8
 * replaced, not thrown), then written and flushed under mutex_, which hold() keeps for shutdown.
 */
#include "journal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testbed::httpd {

Journal::~Journal() {
    if (file_)
        std::fclose(file_);
}

void Journal::open(const std::filesystem::path& file) {
    file_ = std::fopen(file.c_str(), "a");
    if (!file_)
        throw std::runtime_error("journal " + file.string() + ": " + std::strerror(errno));
}

void Journal::write(const nlohmann::ordered_json& line) {
    if (!file_)
        return;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

} // namespace testbed::httpd
