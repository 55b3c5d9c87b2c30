#pragma once

// Reading back what a test wrote to the package layer's log: the records after a mark, each with
// its level and its whole message (call records span several lines).

#include "nerox/paths.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace pkgbridge_test {

struct Record {
    std::string level, message;
    bool operator==(const Record&) const = default;
};

inline std::string dnf_log_path() {
    return nerox::paths::system(nerox::paths::DNF_SHARED_DIR) + "nerox-store-dnf.log";
}

// The records written after construction.
class LogTail {
public:
    LogTail() : start_(size()) {}

    std::vector<Record> records() const {
        std::ifstream in(dnf_log_path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR) )");
        std::vector<Record> out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            std::smatch m;
            if (std::regex_search(line, m, head)) {
                out.push_back({m[1], line.substr(m[0].length())});
            } else if (!out.empty()) {
                out.back().message += "\n" + line;
            }
        }
        // Every record ends in a line break; a call record's own closing one leaves an empty line.
        return out;
    }

    // The records without the wrappers' call records.
    std::vector<Record> own_records() const {
        std::vector<Record> out;
        for (auto& r : records())
            if (!r.message.starts_with("Вызвана функция "))
                out.push_back(r);
        return out;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.message.starts_with("Вызвана функция "))
                out.push_back(r.message);
        return out;
    }

private:
    static std::uintmax_t size() {
        std::error_code ec;
        auto n = std::filesystem::file_size(dnf_log_path(), ec);
        return ec ? 0 : n;
    }
    std::uintmax_t start_;
};

// A call record's message as the wrapper writes it.
inline std::string call_record(const std::string& name, const std::string& args,
                               const std::string& kwargs = "{}") {
    return "Вызвана функция " + name + "\nargs:" + args + "\nkwargs:" + kwargs + "\n";
}

// Writes a setfacl stand-in into the root, so that the layer's load can make the cache folder.
inline void install_setfacl_standin() {
    const std::string path = nerox::paths::system(nerox::paths::SETFACL);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The test bed may have linked the machine's own program there: replace the link, never
    // write through it.
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
}

} // namespace pkgbridge_test
