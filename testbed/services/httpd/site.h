#pragma once

#include "journal.h"
#include "script.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <httplib.h>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace testbed::httpd {

struct SiteConfig {
    std::optional<std::filesystem::path> catalogue;
    std::optional<std::filesystem::path> serve_root;
    std::optional<std::filesystem::path> repos_root;
    Script script;
};

// What the server answers and journals, the same on every listener it is attached to.
class Site {
public:
    Site(SiteConfig config, Journal& journal);

    // Serves GET and HEAD on every path of the server, which journals as the listener `name`
    // ("https" or "http").
    void attach(httplib::Server& server, const std::string& name);

    // The base addresses of the two listeners, known once they are bound. Call before they listen.
    void set_urls(const std::string& https_url, const std::string& http_url);

    // Ends every scripted delay now, so that a stopping server is not held up by one.
    void stop();

    // Waits, at most `limit`, until no request is being handled.
    void wait_idle(std::chrono::milliseconds limit) const;

private:
    struct Listener {
        std::string name;
        std::string url;
    };

    void answer(const Listener& listener, const httplib::Request& req, httplib::Response& res);
    bool answer_scripted(const ScriptEntry& entry, const Listener& listener, const httplib::Request& req,
                         httplib::Response& res);
    void answer_file(const std::string& path, const std::optional<std::string>& content_type,
                     httplib::Response& res) const;
    std::string with_urls(std::string text) const;
    void wait(double seconds);
    void begin_request();
    void journal_request(const Listener& listener, const httplib::Request& req, const httplib::Response& res);

    SiteConfig config_;
    Journal& journal_;
    std::list<Listener> listeners_;
    std::string https_url_;
    std::string http_url_;
    std::atomic<long> in_flight_{0};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

} // namespace testbed::httpd
