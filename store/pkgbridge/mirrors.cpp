/*
 * Adapts the shared mirror-test routines to this layer. timed and choose pass them the fixed probe
 * and choice settings and this layer's logger, and the public overloads wrap those calls in `log`
 * with their arguments. find_fastest_mirror tests each address through the logged test_url_speed,
 * so every probe leaves its own call record. optimize_repo_urls in turn goes through
 * find_fastest_mirror.
 */
#include "pkgbridge/mirrors.h"

#include "nerox/repr.h"
#include "pkgbridge/log.h"

#include <cmath>
#include <iostream>

namespace pkgbridge {

namespace {

// How an argument of a call record shows a repository object.
struct RepoArgument {
    const void* address;
};
// Records the repository only by its address, not by its settings.
std::string repr(const RepoArgument& repo) {
    return nerox::repr_object("Repo", repo.address);
}

// A time-out as the caller wrote it: whole seconds without a fraction.
struct Seconds {
    double value;
};
std::string repr(const Seconds& s) {
    // A time-out of 3.0 shows as 3 and 2.5 shows as 2.5. Infinities, NaN and magnitudes of 1e15 or
    // more keep the floating form, which also keeps the cast to long long in range.
    if (std::isfinite(s.value) && s.value == std::trunc(s.value) && std::fabs(s.value) < 1e15)
        return nerox::repr(static_cast<long long>(s.value));
    return nerox::repr(s.value);
}

std::optional<double> timed(const std::string& url, double timeout) {
    return nerox::mirrors::time_first_answer(url, timeout, probe_settings(), logger());
}

std::optional<std::string> choose(const std::vector<std::string>& urls, double timeout) {
    return nerox::mirrors::find_fastest(
        urls, [timeout](const std::string& url) { return test_url_speed(url, timeout); }, choice_settings(),
        logger());
}

void info(const std::string& text) {
    // Credentials in the text are masked before the line reaches the log.
    logger().info(nerox::mask_credentials(text));
}

} // namespace

const nerox::mirrors::ProbeSettings& probe_settings() {
    static const nerox::mirrors::ProbeSettings settings{
        {"repodata/repomd.xml", "repodata/primary.xml.gz"}, true, "Ошибка тестирования URL {url}: {error}"};
    return settings;
}

const nerox::mirrors::ChoiceSettings& choice_settings() {
    static const nerox::mirrors::ChoiceSettings settings{
        10,
        {"Тестирование скорости {count} mirrors...", "URL {url} - время ответа: {time} сек",
         "URL {url} - недоступен", "Все mirrors недоступны, использую первый URL",
         "Самый быстрый mirror: {url} (время: {time} сек)"}};
    return settings;
}

std::optional<double> test_url_speed(const std::string& url) {
    return log(
        "test_url_speed", [&] { return timed(url, TEST_URL_SPEED_TIMEOUT); }, url);
}

std::optional<double> test_url_speed(const std::string& url, double timeout) {
    return log(
        "test_url_speed", [&] { return timed(url, timeout); }, url, Seconds{timeout});
}

std::optional<std::string> find_fastest_mirror(const std::vector<std::string>& urls) {
    return log(
        "find_fastest_mirror", [&] { return choose(urls, FIND_FASTEST_MIRROR_TIMEOUT); }, urls);
}

std::optional<std::string> find_fastest_mirror(const std::vector<std::string>& urls, double timeout) {
    return log(
        "find_fastest_mirror", [&] { return choose(urls, timeout); }, urls, Seconds{timeout});
}

void optimize_repo_urls(nerox::dnf::RepoConfig& repo) {
    log(
        "optimize_repo_urls",
        [&] {
            if (repo.baseurl.empty())
                return;
            if (repo.baseurl.size() == 1) {
                std::cout << "len baseurl <= 1" << std::endl;
                return;
            }
            // Copied first because narrow_to changes repo.baseurl, while the list given to the
            // mirror test must stay whole.
            const std::vector<std::string> original_urls = repo.baseurl;
            info("Оптимизация URLs для репозитория " + repo.id);
            info("Исходные URLs: " + nerox::detail::repr_any(original_urls));
            // Uses the three-second default time-out for each probe.
            const auto fastest_url = find_fastest_mirror(original_urls);
            // The optimized address is logged only when narrow_to reports that it changed the
            // repository.
            if (nerox::mirrors::narrow_to(repo, fastest_url))
                info("Оптимизированный URL для " + repo.id + ": " + *fastest_url);
        },
        RepoArgument{&repo});
}

} // namespace pkgbridge
