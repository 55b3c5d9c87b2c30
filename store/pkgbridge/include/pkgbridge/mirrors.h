#pragma once

// Mirror speed tests and the reduction of a repository to its fastest mirror. All three are
// wrapped with `log`; their records go to `logger`, with the credentials of every address
// masked.

#include "nerox/dnf/repo_config.h"
#include "nerox/mirror_test.h"

#include <optional>
#include <string>
#include <vector>

namespace pkgbridge {

// The numbers and texts of this layer's mirror tests.
const nerox::mirrors::ProbeSettings& probe_settings();
const nerox::mirrors::ChoiceSettings& choice_settings();

inline constexpr double TEST_URL_SPEED_TIMEOUT = 5;
inline constexpr double FIND_FASTEST_MIRROR_TIMEOUT = 3;

// Seconds until "repodata/repomd.xml", else "repodata/primary.xml.gz", resolved against url,
// answers a HEAD request with 200 (redirects followed, each request bounded by timeout); none
// when neither does. The overloads differ only in what the call record shows.
std::optional<double> test_url_speed(const std::string& url);
std::optional<double> test_url_speed(const std::string& url, double timeout);

// The fastest answering address of urls, each tested with test_url_speed(url, timeout) on up
// to 10 threads; the first address when none answers, the only one untested, none for no
// address.
std::optional<std::string> find_fastest_mirror(const std::vector<std::string>& urls);
std::optional<std::string> find_fastest_mirror(const std::vector<std::string>& urls, double timeout);

// A repository with two or more base addresses keeps only the fastest (its mirror list and
// metalink cleared); one with a single address is left as it is after printing
// "len baseurl <= 1"; one without base addresses is left alone silently.
void optimize_repo_urls(nerox::dnf::RepoConfig& repo);

} // namespace pkgbridge
