#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::httpd {

struct Credentials {
    std::string user;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// One scripted answer. Its fields take effect in the order they are declared here.
struct ScriptEntry {
    std::string key;
    bool prefix = false;
    std::optional<std::string> listener;
    std::optional<double> delay;
    std::optional<Credentials> auth;
    std::optional<std::string> redirect;
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
};

class Script {
public:
    Script() = default;

    // Reads and checks a script file; throws std::runtime_error naming the file and the bad member.
    static Script load(const std::filesystem::path& file);

    // The entry for a request path (without its query) on a listener, or null.
    const ScriptEntry* match(std::string_view path, std::string_view listener) const;

private:
    std::vector<ScriptEntry> entries_;
};

} // namespace testbed::httpd
