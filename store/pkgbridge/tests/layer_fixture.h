#pragma once

// What the package layer's base, query and list tests share: they run inside one test bed each
// (with --http), change the root's repository files between cases, and read what the layer
// printed and logged.

#include "dnf_fixture.h"

#include "constants/constants.h"
#include "nerox/dnf/base.h"
#include "nerox/paths.h"
#include "pkgbridge/base.h"
#include "pkgbridge/log.h"
#include "pkgbridge/pkgbridge.h"
#include "pkgbridge/query.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace layer_fixture {

namespace fs = std::filesystem;

inline std::string root_path(const std::string& target) {
    return nerox::paths::system(target);
}

inline void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

inline std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the layer. The cache folder is made first: the test root has no "/usr/bin/setfacl".
inline void load_layer() {
    const char* user = std::getenv("USER");
    fs::path shared = root_path("/var/tmp/nerox-dnf");
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_directories(shared / (std::string(user ? user : "None") + "-cache"));
    pkgbridge::load();
}

// The root's repository files: "/etc/yum.repos.d/" holds exactly these afterwards.
inline void repo_files(const std::map<std::string, std::string>& files) {
    fs::path dir = root_path("/etc/yum.repos.d");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, text] : files)
        write(dir / name, text);
}

inline std::string section(const std::string& id, const std::string& url, const std::string& extra = "") {
    return "[" + id + "]\nname=" + id + "\nbaseurl=" + url + "\nenabled=1\ngpgcheck=0\n" + extra;
}

inline std::string served(const std::string& name, const std::vector<dnf_fixture::Pkg>& packages) {
    dnf_fixture::write_repo(dnf_fixture::repos_dir() / name, packages);
    return dnf_fixture::http_url() + "/repos/" + name + "/";
}

inline std::string dead_url() {
    return dnf_fixture::http_url() + "/repos/no-such-repository/";
}

// The installed packages of the root's RPM database: exactly these.
inline void installed(const std::vector<dnf_fixture::Pkg>& packages) {
    fs::remove_all(root_path("/var/lib/rpm"));
    dnf_fixture::install(nerox::paths::root(), packages);
}

// What one call printed on standard output and appended to the layer's log (time stamps out).
struct Output {
    std::string out;
    std::string log;
    std::string failure; // the text of what the call raised, empty when it returned
};

inline std::string dnf_log() {
    return root_path("/var/tmp/nerox-dnf/nerox-store-dnf.log");
}

template <class F> Output capture(F&& call) {
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    const auto offset = fs::file_size(dnf_log());
    Output o;
    ::testing::internal::CaptureStdout();
    try {
        call();
    } catch (const std::exception& e) {
        o.failure = e.what();
    }
    o.out = ::testing::internal::GetCapturedStdout();
    o.log = std::regex_replace(read(dnf_log()).substr(offset), stamp, "");
    return o;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline bool has_line(const std::string& text, const std::string& line) {
    auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

inline std::vector<std::string> names(const nerox::dnf::Query& q) {
    std::vector<std::string> out;
    for (const auto& p : q.run())
        out.push_back(p.name() + "-" + p.version() + "." + p.arch());
    std::sort(out.begin(), out.end());
    return out;
}

// The web server's requests below /repos/<prefix>, in the order it logged them.
inline std::vector<nlohmann::json> requests(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    std::ifstream in(fs::path(std::getenv("TESTBED_DIR")) / "http.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (j["path"].get<std::string>().starts_with("/repos/" + prefix))
            out.push_back(j);
    }
    return out;
}

// The most requests of the list that the server was handling at one moment.
inline int most_at_once(const std::vector<nlohmann::json>& list) {
    int most = 0;
    for (const auto& a : list) {
        int n = 0;
        double t = a["start"].get<double>();
        for (const auto& b : list)
            n += b["start"].get<double>() <= t && t < b["end"].get<double>();
        most = std::max(most, n);
    }
    return most;
}

} // namespace layer_fixture
