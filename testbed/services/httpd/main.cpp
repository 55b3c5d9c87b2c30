// testbed-httpd: the test bed's web server. It stands in for the catalogue server, the icon host
// and the package repositories on two listeners of 127.0.0.1 (HTTPS and plain HTTP), answers as a
// script says, and journals every request. Options: see usage() below.

#include "journal.h"
#include "script.h"
#include "site.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace testbed::httpd;

// Enough workers that every scripted delay a test runs at once waits on its own thread.
constexpr size_t WORKER_THREADS = 64;
constexpr auto START_LIMIT = std::chrono::seconds(10);
// Once asked to stop, the answers under way get this long to go out.
constexpr auto STOP_LIMIT = std::chrono::seconds(2);

struct Options {
    std::string cert, key, catalogue, serve, repos, ready_file, journal, script;
};

void usage() {
    std::fputs("usage: testbed-httpd --cert FILE --key FILE [--catalogue FILE] [--serve DIR] [--repos DIR]\n"
               "                     [--script FILE] [--journal FILE] [--ready-file FILE]\n",
               stderr);
}

Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, std::string*> known = {
        {"--cert", &o.cert},       {"--key", &o.key},       {"--catalogue", &o.catalogue},
        {"--serve", &o.serve},     {"--repos", &o.repos},   {"--ready-file", &o.ready_file},
        {"--journal", &o.journal}, {"--script", &o.script},
    };
    for (int i = 1; i < argc; i += 2) {
        auto it = known.find(argv[i]);
        if (it == known.end())
            throw std::invalid_argument(std::string("unknown option ") + argv[i]);
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        *it->second = argv[i + 1];
    }
    if (o.cert.empty() || o.key.empty())
        throw std::invalid_argument("--cert and --key are required");
    return o;
}

void require_readable(const std::string& what, const std::string& file) {
    if (!std::ifstream(file, std::ios::binary))
        throw std::runtime_error(what + " " + file + " cannot be read");
}

fs::path folder(const std::string& what, const std::string& dir) {
    std::error_code ec;
    fs::path path = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(path, ec))
        throw std::runtime_error(what + " " + dir + " is not a folder");
    return path;
}

SiteConfig site_config(const Options& o) {
    SiteConfig config;
    if (!o.catalogue.empty()) {
        require_readable("catalogue", o.catalogue);
        config.catalogue = fs::absolute(o.catalogue);
    }
    if (!o.serve.empty())
        config.serve_root = folder("--serve", o.serve);
    if (!o.repos.empty())
        config.repos_root = folder("--repos", o.repos);
    if (!o.script.empty())
        config.script = Script::load(o.script);
    return config;
}

void write_ready_file(const std::string& file, int https_port, int http_port) {
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "{\"https_port\": " << https_port << ", \"http_port\": " << http_port << "}\n";
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + file);
}

// Runs both listeners' accept loops on their own threads.
class Listening {
public:
    Listening(httplib::Server& https, httplib::Server& http, Site& site, Journal& journal)
        : https_(https), http_(http), site_(site), journal_(journal) {
        std::thread([this] { https_.listen_after_bind(); }).detach();
        std::thread([this] { http_.listen_after_bind(); }).detach();
    }

    bool wait_running() const {
        auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
        while (!(https_.is_running() && http_.is_running())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Stops taking connections, lets the answers under way go out and be journaled, and ends the
    // process. The workers are not joined: one waiting on an idle keep-alive connection would hold
    // the exit up for seconds.
    [[noreturn]] void finish(int status) {
        site_.stop();
        https_.stop();
        http_.stop();
        site_.wait_idle(STOP_LIMIT);
        journal_.hold();
        std::_Exit(status);
    }

private:
    httplib::Server& https_;
    httplib::Server& http_;
    Site& site_;
    Journal& journal_;
};

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Clients that hang up mid-answer must not kill the server; the stop signals are taken by
    // sigwait below, so every thread started from here on has them blocked.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Journal journal;
    if (!options.journal.empty())
        journal.open(options.journal);
    Site site(site_config(options), journal);

    require_readable("certificate", options.cert);
    require_readable("key", options.key);
    httplib::SSLServer https(options.cert.c_str(), options.key.c_str());
    if (!https.is_valid())
        throw std::runtime_error("cannot use certificate " + options.cert + " with key " + options.key);
    httplib::Server http;
    for (httplib::Server* server : {static_cast<httplib::Server*>(&https), &http}) {
        server->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
        // httplib sends the head and the body of an answer in two writes: without this, the second
        // waits for the client's delayed acknowledgement.
        server->set_tcp_nodelay(true);
        // Clients keep their connections as they would with a production web server; httplib's
        // own default closes one after five requests.
        server->set_keep_alive_max_count(1000);
    }
    site.attach(https, "https");
    site.attach(http, "http");

    const int https_port = https.bind_to_any_port("127.0.0.1");
    const int http_port = http.bind_to_any_port("127.0.0.1");
    if (https_port < 0 || http_port < 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    site.set_urls("https://127.0.0.1:" + std::to_string(https_port),
                  "http://127.0.0.1:" + std::to_string(http_port));

    Listening listening(https, http, site, journal);
    try {
        if (!listening.wait_running())
            throw std::runtime_error("the listeners did not start");
        if (!options.ready_file.empty())
            write_ready_file(options.ready_file, https_port, http_port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "testbed-httpd: %s\n", e.what());
        listening.finish(1);
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    listening.finish(0);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "testbed-httpd: %s\n", e.what());
        usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "testbed-httpd: %s\n", e.what());
    }
    return 1;
}
