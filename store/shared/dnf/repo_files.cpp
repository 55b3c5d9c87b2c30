/*
 * Reads repository sections from .repo files through libdnf's own parser and option classes, so
 * values are validated and defaulted as the package manager would. read_repo_file parses one file
 * with conf's substitutions and skips "main" and any section whose substituted id holds a
 * disallowed character. It turns every other section into a RepoDefinition through definition_of.
 * list_repo_files gathers the files of several folders in a stable order, and substitute applies
 * the same variable expansion to any text.
 */
#include "repo_files-private.h"

#define LIBDNF_UNSTABLE_API
#include <libdnf/conf/ConfigMain.hpp>
#include <libdnf/conf/ConfigParser.hpp>
#include <libdnf/conf/ConfigRepo.hpp>

#include "nerox/errors.h"
#include "nerox/paths.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace nerox::dnf::detail {

namespace {

// Options that RepoConfig holds in fields of its own, and the excludes, which the base applies.
const std::set<std::string> field_options = {
    "name",    "baseurl",     "mirrorlist", "metalink", "enabled", "gpgcheck", "skip_if_unavailable",
    "exclude", "excludepkgs", "username",   "password",
};

// The position of the first character a repository id may not hold.
std::optional<std::size_t> invalid_id_char(const std::string& id) {
    // Allowed are ASCII letters, digits, "-", "_", "." and ":"; "my repo" yields 2, the position
    // of the space.
    for (std::size_t i = 0; i < id.size(); ++i) {
        unsigned char c = id[i];
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':'))
            return i;
    }
    return std::nullopt;
}

// Splits on every '/' and keeps empty parts: "/etc/a" gives {"", "etc", "a"}.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

RepoDefinition definition_of(const libdnf::ConfigParser& parser, const std::string& section,
                             const std::string& id, const std::string& path, const Conf& conf,
                             const Options& options, const Warn& warn) {
    // A fresh main configuration is made for each section, so one section's values never leak into
    // another.
    libdnf::ConfigMain main;
    // Values a repository does not set itself come from the base's main configuration.
    main.skip_if_unavailable().set(libdnf::Option::Priority::RUNTIME, conf.skip_if_unavailable);
    if (conf.gpgcheck)
        main.gpgcheck().set(libdnf::Option::Priority::RUNTIME, *conf.gpgcheck);
    // The repository options fall back to main's values wherever the file sets none.
    libdnf::ConfigRepo repo(main);

    RepoDefinition out;
    auto& binds = repo.optBinds();
    for (const auto& [key, raw] : parser.getData().at(section)) {
        (void)raw;
        std::string value = parser.getSubstitutedValue(section, key);
        // The literal "None" is read as an empty value.
        if (value == "None")
            value.clear();
        auto found = binds.find(key);
        if (found == binds.end())
            continue; // the package manager ignores options it does not know
        try {
            // Setting the value at REPOCONFIG priority also validates it; a rejected value leaves
            // the option at its default.
            found->second.newString(libdnf::Option::Priority::REPOCONFIG, value);
        } catch (const std::exception& e) {
            warn("Invalid configuration value: " + key + "=" + value + " in " + path + "; " + e.what());
            continue;
        }
        // Keys that are neither own fields nor excludes are kept as raw text, and Repo::load later
        // writes them into the key file it builds the repository from.
        if (!field_options.count(key))
            out.config.options.emplace_back(key, value);
    }
    // Only an expiry the file itself sets is recorded; an inherited default leaves metadata_expire
    // empty.
    if (binds.at("metadata_expire").getPriority() == libdnf::Option::Priority::REPOCONFIG)
        out.metadata_expire = repo.metadata_expire().getValue();

    auto& c = out.config;
    c.id = id;
    // An empty name falls back to the id.
    c.name = repo.name().getValue().empty() ? id : repo.name().getValue();
    c.baseurl = repo.baseurl().getValue();
    c.mirrorlist = repo.mirrorlist().empty() ? "" : repo.mirrorlist().getValue();
    c.metalink = repo.metalink().empty() ? "" : repo.metalink().getValue();
    c.enabled = repo.enabled().getValue();
    // When options.gpgcheck holds false, the check is off whatever the file says; otherwise the
    // file's value, or the inherited one, is kept.
    c.gpgcheck = options.gpgcheck == false ? false : repo.gpgcheck().getValue();
    c.skip_if_unavailable = repo.skip_if_unavailable().getValue();
    c.excludepkgs = repo.excludepkgs().getValue();
    c.username = repo.username().getValue();
    c.password = repo.password().getValue();
    c.source_file = path;
    return out;
}

} // namespace

std::string substitute(const std::string& text, const Conf& conf) {
    std::string out = text;
    libdnf::ConfigParser::substitute(out, conf.substitutions);
    return out;
}

std::vector<RepoDefinition> read_repo_file(const std::string& path, const Conf& conf, const Options& options,
                                           const Warn& warn) {
    libdnf::ConfigParser parser;
    parser.setSubstitutions(conf.substitutions);
    try {
        // Any read or parse error becomes a ConfigError that names the file.
        parser.read(path);
    } catch (const std::exception& e) {
        throw Error("ConfigError", "Parsing file \"" + path + "\" failed: " + e.what());
    }
    std::vector<RepoDefinition> out;
    for (const auto& [section, items] : parser.getData()) {
        (void)items;
        if (section == "main")
            continue;
        std::string id = substitute(section, conf);
        if (auto bad = invalid_id_char(id)) {
            // The warning names the offending byte and its position; the section is dropped and
            // reading goes on.
            warn("Bad id for repo: " + id + ", byte = " + id.substr(*bad, 1) + " " + std::to_string(*bad));
            continue;
        }
        out.push_back(definition_of(parser, section, id, path, conf, options, warn));
    }
    return out;
}

std::vector<std::string> list_repo_files(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::vector<std::string>, std::string>> found;
    for (const auto& folder : folders) {
        std::error_code ec;
        // Folders are read through paths::system's mapping; a folder that cannot be opened is
        // skipped without a warning.
        fs::directory_iterator it(paths::system(folder), ec);
        if (ec)
            continue;
        for (const auto& entry : it) {
            std::string name = entry.path().filename().string();
            // A name must be longer than ".repo", end with it, and not start with a dot.
            if (name.size() <= 5 || !name.ends_with(".repo") || name.front() == '.')
                continue;
            std::string target = (fs::path(folder) / name).string();
            // The sort key comes from the target path without ".repo", while the returned value is
            // the path actually read; for example, "/etc/yum.repos.d/b.repo" sorts by {"", "etc",
            // "yum.repos.d", "b"}.
            found.emplace_back(components(target.substr(0, target.size() - 5)), entry.path().string());
        }
    }
    // Comparing component lists orders the files folder by folder, so "/x/a/c" sorts before
    // "/x/a-b", while plain string order would put it after.
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (auto& [key, path] : found)
        files.push_back(std::move(path));
    return files;
}

} // namespace nerox::dnf::detail
