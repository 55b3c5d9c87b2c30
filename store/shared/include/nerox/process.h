#pragma once

// Starting other programs: always with an argument vector, never through a shell.

#include <string>
#include <string_view>
#include <vector>

namespace nerox {

struct Captured {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
};

// Runs argv[0] (searched on PATH) and waits for it; its standard output is captured, its standard
// error goes to ours. Fails when the program cannot be started.
Captured run_capture(const std::vector<std::string>& argv);

// Starts argv[0] (searched on PATH) without waiting for it. Fails when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// The text without white space at both ends.
std::string strip(std::string_view text);

} // namespace nerox
