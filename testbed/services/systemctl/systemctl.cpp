// Stand-in for systemctl, first on the test bed's PATH. It journals its arguments and answers
// with the unit state the test bed set, with the exit status that state gives `is-active`.

#include "journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int INACTIVE = 3;

// The unit-state file's text, "active\n" when there is none; nullopt when it cannot be read.
std::optional<std::string> unit_state(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return errno == ENOENT ? std::optional<std::string>("active\n") : std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, n);
    bool failed = std::ferror(in);
    std::fclose(in);
    if (failed)
        return std::nullopt;
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("TESTBED_DIR");
    if (!dir || !*dir) {
        std::cerr << "systemctl (test bed): TESTBED_DIR is not set" << std::endl;
        return 1;
    }
    try {
        testbed::Journal journal(std::string(dir) + "/systemctl.jsonl");
        if (!journal.write({{"args", std::vector<std::string>(argv + 1, argv + argc)}}))
            return 1;
    } catch (const std::exception& e) {
        std::cerr << "systemctl (test bed): " << e.what() << std::endl;
        return 1;
    }
    std::string file = std::string(dir) + "/unit-state";
    std::optional<std::string> state = unit_state(file);
    if (!state) {
        std::cerr << "systemctl (test bed): cannot read " << file << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    std::cout << *state << std::flush;
    return state->substr(0, state->find('\n')) == "active" ? 0 : INACTIVE;
}
