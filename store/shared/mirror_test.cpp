/*
 * Picks the quickest of several mirror addresses and pins a repository definition to it.
 * find_fastest gives the address list and a SpeedTest to a TestPool, whose worker threads run the
 * test on each address and queue Finished results. find_fastest takes exactly one result per
 * address, logs each one with credentials masked, stable-sorts the answered ones by time and
 * returns the fastest. When no address answers, it returns the first address. time_first_answer is
 * a test that times HEAD requests over the probe paths, and fill builds every log line from its
 * template texts.
 */
#include "nerox/mirror_test.h"

#include "nerox/http.h"
#include "nerox/repr.h"
#include "nerox/url.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace nerox::mirrors {

// Replaces each "{name}" whose name appears in values with its value, scanning left to right. For
// example, "{url} took {time}s" with url=a and time=0.500 gives "a took 0.500s". When a name is
// listed twice, the first pair wins.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    while (!text.empty()) {
        std::size_t open = text.find('{');
        if (open == std::string_view::npos)
            break;
        out += text.substr(0, open);
        text.remove_prefix(open);
        bool replaced = false;
        for (const auto& [name, value] : values) {
            // A match needs room for both braces, the name directly after "{" and a "}" directly
            // after the name, so "{urlx}" does not match "url".
            if (text.size() >= name.size() + 2 && text.substr(1, name.size()) == name &&
                text[name.size() + 1] == '}') {
                out += value;
                text.remove_prefix(name.size() + 2);
                replaced = true;
                break;
            }
        }
        // Only the brace is consumed, so a placeholder right after it still matches: "{{url}" with
        // url=a gives "{a".
        if (!replaced) {
            out += '{';
            text.remove_prefix(1);
        }
    }
    out += text;
    return out;
}

// Three decimals, rounded by printf: 0.12345 gives "0.123".
std::string seconds_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

// Tries settings.paths in order and returns the elapsed seconds of the first HEAD that answers
// 200. A different status or an http::RequestError moves on to the next path, and other exceptions
// propagate. With no path answering, or no paths at all, the result is nullopt.
std::optional<double> time_first_answer(const std::string& url, double timeout, const ProbeSettings& settings,
                                        logging::Logger& logger) {
    http::Options options;
    // Seconds become whole milliseconds with the fraction cut off: 2.5 gives 2500 ms and 0.0004
    // gives 0 ms.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    options.follow_redirects = settings.follow_redirects;
    for (const auto& path : settings.paths) {
        // Each probe path is resolved as a reference against the mirror address, not appended to
        // it.
        const std::string test_url = url::resolve_reference(url, path);
        // A monotonic clock: a wall-clock step during the request cannot give a negative time.
        const auto start_time = std::chrono::steady_clock::now();
        try {
            if (http::head(test_url, options).status == 200) {
                const auto end_time = std::chrono::steady_clock::now();
                return std::chrono::duration<double>(end_time - start_time).count();
            }
        } catch (const http::RequestError& e) {
            // The request address can carry user information, so the debug line goes through
            // mask_credentials like every other line this file logs.
            logger.debug(
                mask_credentials(fill(settings.request_failed, {{"url", test_url}, {"error", e.what()}})));
        }
    }
    return std::nullopt;
}

namespace {

// One test's result. index points into the pool's urls, seconds is empty when the test found no
// answer, and failure holds whatever the test threw.
struct Finished {
    std::size_t index;
    std::optional<double> seconds;
    std::exception_ptr failure;
};

// Runs test(urls[i]) for every address on `threads` threads, handing the addresses out in list
// order, and hands each result to the calling thread as soon as it is there.
class TestPool {
public:
    // The threads start at once, and the pool only refers to urls and test, so both must outlive
    // it. If starting a thread fails, the threads already running are stopped and joined before
    // the exception leaves.
    TestPool(const std::vector<std::string>& urls, const SpeedTest& test, unsigned threads)
        : urls_(urls), test_(test) {
        try {
            for (unsigned i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (...) {
            // No thread may be left running on a pool that is not there.
            {
                std::lock_guard lock(mutex_);
                // Marking every index as taken makes each started worker return at its next check,
                // so join() below can finish.
                next_index_ = urls_.size();
            }
            join();
            throw;
        }
    }
    // work() returns only once next_index_ reaches the end, so joining waits until every remaining
    // address has been tested.
    ~TestPool() { join(); }

    // Blocks until a result is queued and hands results out in finishing order, not list order. A
    // call after all results have been taken waits with no end.
    Finished next() {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [this] { return !done_.empty(); });
        Finished f = std::move(done_.front());
        done_.pop_front();
        return f;
    }

    void join() {
        for (auto& w : workers_)
            if (w.joinable())
                w.join();
    }

private:
    // Claims the next index under the lock but runs the test outside it, so tests on different
    // threads overlap. A thrown exception is stored in the result instead of escaping the thread.
    void work() {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                if (next_index_ == urls_.size())
                    return;
                index = next_index_++;
            }
            Finished f{index, std::nullopt, nullptr};
            try {
                f.seconds = test_(urls_[index]);
            } catch (...) {
                f.failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(f));
            done_cv_.notify_one();
        }
    }

    // The pool holds references to the caller's list and test, not copies.
    const std::vector<std::string>& urls_;
    const SpeedTest& test_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::deque<Finished> done_;
    std::size_t next_index_ = 0;
    std::vector<std::thread> workers_;
};

void log_masked(logging::Logger& logger, logging::Level level, const std::string& text) {
    logger.log(level, mask_credentials(text));
}

} // namespace

std::optional<std::string> find_fastest(const std::vector<std::string>& urls, const SpeedTest& test,
                                        const ChoiceSettings& settings, logging::Logger& logger) {
    if (urls.empty())
        return std::nullopt;
    if (urls.size() == 1)
        return urls.front();
    const ChoiceTexts& texts = settings.texts;
    log_masked(logger, logging::Level::INFO, fill(texts.testing, {{"count", std::to_string(urls.size())}}));

    std::vector<std::pair<std::string, double>> results;
    {
        // max_threads is raised to at least 1 and capped at the number of addresses: 8 threads for
        // 3 addresses gives 3, and 0 threads gives 1.
        TestPool pool(urls, test, std::min<std::size_t>(std::max(settings.max_threads, 1u), urls.size()));
        // Exactly one next() per address, so every result is taken and none is waited for twice.
        for (std::size_t taken = 0; taken < urls.size(); ++taken) {
            Finished f = pool.next();
            // The first failure reported ends the choice, and results still to come are not read.
            if (f.failure) {
                // The pool's destructor waits for the tests still running.
                std::rethrow_exception(f.failure);
            }
            const std::string& url = urls[f.index];
            if (f.seconds) {
                results.emplace_back(url, *f.seconds);
                log_masked(logger, logging::Level::INFO,
                           fill(texts.answered, {{"url", url}, {"time", seconds_text(*f.seconds)}}));
            } else {
                log_masked(logger, logging::Level::WARNING, fill(texts.unavailable, {{"url", url}}));
            }
        }
    }
    // When no mirror answered, the first address is still returned, so the caller always gets an
    // address for a non-empty list.
    if (results.empty()) {
        log_masked(logger, logging::Level::WARNING, texts.all_unavailable);
        return urls.front();
    }
    // A stable sort keeps list order among equal times, so a tie goes to the address listed first.
    std::stable_sort(results.begin(), results.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto& [fastest_url, fastest_time] = results.front();
    log_masked(logger, logging::Level::INFO,
               fill(texts.fastest, {{"url", fastest_url}, {"time", seconds_text(fastest_time)}}));
    return fastest_url;
}

// Returns false and leaves repo unchanged for an absent or empty url. Otherwise baseurl becomes
// that single address and mirrorlist and metalink are cleared, so only this mirror remains as a
// source.
bool narrow_to(dnf::RepoConfig& repo, const std::optional<std::string>& url) {
    if (!url || url->empty())
        return false;
    repo.baseurl = {*url};
    repo.mirrorlist.clear();
    repo.metalink.clear();
    return true;
}

} // namespace nerox::mirrors
