#pragma once

// For tests that run a program whole inside a test bed and read what it left there.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testbed {

struct Run {
    int status = -1; // exit status, -1 when the runner did not exit normally
    std::string out, err;
    std::filesystem::path dir; // the kept test bed: journals, root, home
};

// Runs argv inside a new test bed kept in a fresh temporary folder named after `name`, with the
// runner options given, and waits for it. The test removes run.dir when it no longer needs it.
Run run(const std::string& name, const std::vector<std::string>& options,
        const std::vector<std::string>& argv);

// The same with `bash -c script` as the command.
Run run_script(const std::string& name, const std::vector<std::string>& options, const std::string& script);

// The lines of a JSON-lines journal; an absent file has none.
std::vector<nlohmann::json> journal(const std::filesystem::path& file);

std::string read_file(const std::filesystem::path& file);

// A fresh, absent path in the temporary folder, unique to this process and name.
std::filesystem::path fresh_path(const std::string& name);

// Dispatches the default main context until `done` holds, for at most `seconds`.
bool spin_until(const std::function<bool()>& done, int seconds = 10);

// Folders of the sources and the build.
inline const std::string source_dir = NEROX_SOURCE_DIR;
inline const std::string build_dir = NEROX_BUILD_DIR;
inline const std::string fixtures_dir = source_dir + "/testbed/fixtures";

} // namespace testbed
