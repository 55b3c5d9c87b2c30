/*
 * Builds the process's package-manager base and publishes it in constants::base_dnf before
 * configuring it, so after a failure the shared pointer holds the unfinished base. `build` applies
 * fixed settings, gathers exclude text from dnf.conf and every ".repo" file, reads the repository
 * definitions, adds partner repositories on request, reduces the enabled repositories' URLs,
 * prepares them, then loads their metadata, in parallel when more than one is enabled. Only after
 * that does it fill the sack. Every printed and logged line has its credentials masked.
 */
#include "pkgbridge/base.h"

#include "constants/constants.h"
#include "nerox/dnf/library.h"
#include "nerox/errors.h"
#include "nerox/paths.h"
#include "nerox/process.h"
#include "nerox/repr.h"
#include "pkgbridge/log.h"
#include "pkgbridge/mirrors.h"
#include "pkgbridge/pkgbridge.h"
#include "pkgbridge/readers.h"

#include <cerrno>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace pkgbridge {

namespace {

using nerox::dnf::BaseSettings;
using nerox::dnf::LoadOutcome;
using nerox::dnf::Repo;

// The same fixed settings configure the base and prepare each enabled repository.
const BaseSettings& settings() {
    return BaseSettings::package_layer();
}

// Every line and record of the build may carry repository addresses: their credentials are
// masked wherever they appear.
void say(const std::string& line) {
    std::cout << nerox::mask_credentials(line) << std::endl;
}
void info(const std::string& text) {
    logger().info(nerox::mask_credentials(text));
}
void warning(const std::string& text) {
    logger().warning(nerox::mask_credentials(text));
}

// The library records go to the layer's log below its own records' levels.
void route_library_logs() {
    nerox::dnf::route_library_logs(
        [](nerox::logging::Level, std::string_view domain, std::string_view message) {
            // Library records are logged at debug level as "domain: message".
            logger().debug(nerox::mask_credentials(std::string(domain) + ": " + std::string(message)));
        });
}

// Appends the exclude text of every ".repo" entry of the folder, in the listing's order.
void append_repo_excludes(std::optional<std::string>& vals, const std::string& folder) {
    std::error_code ec;
    // The error-code form lets a missing or unreadable folder raise an OS error naming the folder.
    fs::directory_iterator it(folder, ec);
    if (ec)
        nerox::throw_os_error(ec.value(), folder);
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".repo"))
            continue;
        std::string out = get_atr_from_all_sections(folder + name, "exclude");
        if (!out.empty())
            vals = vals.value_or("") + " " + out;
    }
}

std::optional<std::string> gather_exclude_text() {
    auto vals = get_artibute(nerox::paths::system(nerox::paths::DNF_CONF), "main", "exclude");
    append_repo_excludes(vals, nerox::paths::system(nerox::paths::REPOS_DIR));
    std::string distro = nerox::paths::system(nerox::paths::DISTRO_REPOS_DIR);
    std::error_code ec;
    // The distribution folder is optional; an error while checking it counts as absence.
    if (fs::is_directory(distro, ec))
        append_repo_excludes(vals, distro);
    return vals;
}

// Turns a load's exception into a failed outcome, so one broken repository does not stop the
// others in the parallel load.
LoadOutcome load_repo_safe(Repo& repo) {
    try {
        repo.load();
        return {repo.id, true, std::nullopt};
    } catch (const std::exception& e) {
        return {repo.id, false, std::string(e.what())};
    }
}

void load_in_parallel(const std::vector<Repo*>& repos) {
    const std::size_t total = repos.size();
    std::size_t completed = 0;
    say("Загрузка " + std::to_string(total) + " репозиториев...");
    // At most four loads run at once; each completion bumps the counter, for example "[2/5] ".
    nerox::dnf::load_repos(repos, 4, load_repo_safe, [&](const LoadOutcome& o) {
        ++completed;
        std::string counter = "[" + std::to_string(completed) + "/" + std::to_string(total) + "] ";
        if (o.ok) {
            say("✓ " + counter + o.id + " - успешно");
            info("Успешно загружен репозиторий: " + o.id);
        } else {
            say("✗ " + counter + o.id + " - ошибка: " + o.error.value_or(""));
            warning("Не удалось загрузить репозиторий " + o.id + ": " + o.error.value_or(""));
        }
    });
}

// With zero or one enabled repository, loading is sequential, and a failure is reported before the
// loop continues.
void load_one_by_one(const std::vector<Repo*>& repos) {
    for (Repo* repo : repos) {
        say("Загрузка репозитория: " + repo->id);
        try {
            repo->load();
            say("✓ " + repo->id + " - успешно");
            info("Успешно загружен репозиторий: " + repo->id);
        } catch (const std::exception& e) {
            say("✗ " + repo->id + " - ошибка: " + e.what());
            warning("Ошибка загрузки репозитория " + repo->id + ": " + e.what());
        }
    }
}

void build(bool with_partners, const cmdpresets::TextMap& repofrompath) {
    // `opts` is the shared preset itself, so the excludes and partner paths written here stay in
    // it for later builds.
    auto& opts = cmdpresets::opts_changelogs;
    try {
        route_library_logs();
        auto base = std::make_shared<nerox::dnf::Base>();
        constants::base_dnf = base;
        base->conf.set_fixed(settings());

        auto excludes = split_excludes(gather_exclude_text());
        // An empty exclude list leaves the preset's earlier excludes in place.
        if (!excludes.empty())
            opts.excludepkgs = excludes;
        // A copy moved in: the ordered map can be copied but not copy-assigned.
        if (with_partners)
            opts.repofrompath = cmdpresets::TextMap(repofrompath);

        base->conf.configure_from_options(base_options(opts));
        base->conf.adjust_conf_options();
        base->conf.cachedir = base_cache;

        base->read_all_repos(base_options(opts));
        if (with_partners)
            for (const auto& [label, path] : opts.repofrompath)
                base->repos.add_new_repo(label, base->conf, {path});

        info("Определение самых быстрых URLs для репозиториев...");
        say("я килька");
        for (Repo* repo : base->repos.iter_enabled()) {
            say("до оптимизации");
            say(nerox::detail::repr_any(repo->baseurl));
            optimize_repo_urls(*repo);
            say("после оптимизации");
            say(nerox::detail::repr_any(repo->baseurl));
        }
        // Preparation follows the URL reduction, so the prepared repositories use the reduced
        // addresses.
        for (Repo* repo : base->repos.iter_enabled())
            repo->prepare(settings().repo);

        info("Параллельная загрузка метаданных репозиториев...");
        auto enabled_repos = base->repos.iter_enabled();
        if (enabled_repos.size() > 1)
            load_in_parallel(enabled_repos);
        else
            load_one_by_one(enabled_repos);

        say("Завершение инициализации DNF базы...");
        base->fill_sack(true, true);
        info("DNF база успешно инициализирована с оптимизированными URLs");
        say("✓ DNF база успешно инициализирована");
    } catch (const std::exception& e) {
        say("Ошибка инициализации DNF базы");
        say(std::string("DEBUG: ") + e.what());
        logger().error(nerox::mask_credentials(std::string("Ошибка в recreate_dnf_base_query: ") + e.what()));
        // After reporting, the same exception is passed on to the caller.
        throw;
    }
}

} // namespace

std::vector<std::string> split_excludes(const std::optional<std::string>& vals) {
    std::vector<std::string> out;
    if (!vals)
        return out;
    // Splitting happens at every single blank, so " a  b " becomes "a", "", "b".
    std::string text = nerox::strip(*vals);
    std::size_t start = 0;
    while (true) {
        auto blank = text.find(' ', start);
        out.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return out;
        start = blank + 1;
    }
}

nerox::dnf::Options base_options(const cmdpresets::CommandOptions& preset) {
    // Only these five fields of the preset configure a base.
    nerox::dnf::Options o;
    o.releasever = preset.releasever;
    o.excludepkgs = preset.excludepkgs;
    o.disable_excludes = preset.disable_excludes;
    o.gpgcheck = preset.gpgcheck;
    o.repos_ed = preset.repos_ed;
    return o;
}

void recreate_dnf_base_query() {
    log("recreate_dnf_base_query", [] { build(false, {}); });
}

void recreate_dnf_base_query(bool with_partners, const cmdpresets::TextMap& repofrompath) {
    log(
        "recreate_dnf_base_query", [&] { build(with_partners, repofrompath); },
        nerox::kw("with_partners", with_partners), nerox::kw("repofrompath", repofrompath));
}

void unload_dnf() {
    log("unload_dnf", [] {
        // The state is reset only when a module with "dnf" in its name has been loaded.
        std::vector<std::string> massive = nerox::dnf::loaded_modules("dnf");
        if (!massive.empty())
            nerox::dnf::reset_library_state();
    });
}

} // namespace pkgbridge
