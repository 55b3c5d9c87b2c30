#pragma once

// Mirror speed tests: timing one mirror address by HEAD requests of its metadata files, and
// choosing the fastest of several addresses tested in parallel. The numbers and the texts of
// the records are settings, so that each package layer keeps its own.
//
// Record templates name the values they carry in braces: {count} (number of addresses), {url},
// {time} (seconds with three decimals), {error} (a request failure's text). Every record is
// written with the credentials of the addresses in it masked.

#include "nerox/dnf/repo_config.h"
#include "nerox/logging.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerox::mirrors {

// The template with each {name} replaced by its value; other braces stay.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

// A number of seconds with three decimals.
std::string seconds_text(double seconds);

struct ProbeSettings {
    // Tried in this order, each resolved against the address after RFC 3986.
    std::vector<std::string> paths;
    bool follow_redirects = true;
    // DEBUG record of a request failure ({url} is the probe's address, {error} the failure).
    std::string request_failed;
};

// Seconds until the first probe that answers 200, counting that probe's request alone; none
// when no probe does. A request failure is recorded at DEBUG and the next probe is tried; any
// other failure leaves the call.
std::optional<double> time_first_answer(const std::string& url, double timeout, const ProbeSettings& settings,
                                        logging::Logger& logger);

struct ChoiceTexts {
    std::string testing;         // INFO, {count}
    std::string answered;        // INFO, {url} {time}
    std::string unavailable;     // WARNING, {url}
    std::string all_unavailable; // WARNING
    std::string fastest;         // INFO, {url} {time}
};

struct ChoiceSettings {
    unsigned max_threads = 10;
    ChoiceTexts texts;
};

// The seconds an address took to answer, none when it did not.
using SpeedTest = std::function<std::optional<double>(const std::string& url)>;

// The fastest answering address of `urls`. None for an empty list; a single address comes back
// untested. The others are tested at once on min(max_threads, n) threads, the results taken in
// the order the tests finish and sorted stably by time, so the earlier finisher wins a tie. When
// none answers, the first address. A test that fails ends the choice with its failure, once
// every test has ended.
std::optional<std::string> find_fastest(const std::vector<std::string>& urls, const SpeedTest& test,
                                        const ChoiceSettings& settings, logging::Logger& logger);

// Makes the repository use `url` alone: its base addresses become that one, its mirror list and
// metalink are cleared. False, and the repository unchanged, when url is none or empty.
bool narrow_to(dnf::RepoConfig& repo, const std::optional<std::string>& url);

} // namespace nerox::mirrors
