/*
 * Runs the built server binary as a child process and checks it over real HTTP and HTTPS with
 * libcurl. Helpers create a throwaway certificate authority with the openssl command, start the
 * server with a ready file to wait on, and fetch URLs singly or together through a multi handle.
 * Each fetch collects the status, lowercased headers and body. The Httpd suite shares one server
 * over a temporary folder of served files, repositories, a catalogue and a script, so journal
 * checks pick their lines by paths and query strings used only once. HttpdProcess starts its own
 * servers to check shutdown on SIGTERM and start-up failures that must exit with status 1.
 */
#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so each child inherits this process's environment, including PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Creates a uniquely named folder under the system temporary folder and removes it, with
// everything inside, on destruction. Errors during removal are ignored.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the string's own buffer becomes the
        // final path.
        std::string pattern = (fs::temp_directory_path() / "testbed-httpd-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An unreadable file gives an empty string rather than an error.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when this
    // returns.
    std::ofstream(file, std::ios::binary) << text;
}

// Starts a program with its output going to `log`; returns its process id.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened on the log in append mode first; the dup2 that follows then points
    // standard error at the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash, so "openssl" is found there.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // rc reports only a failure to start; a program that starts and then fails shows up in its
    // exit status.
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// The exit status of a process, or -1 when it has not ended within `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A signal-ended process reports 128 plus the signal, as shells do; SIGKILL gives 137.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A negative result means pid is not a waitable child; zero means it is still running.
        if (r < 0 || Clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void run_checked(const std::vector<std::string>& args, const fs::path& log) {
    // A timeout (−1) also counts as failure. The shared, appended log means the message shows
    // earlier openssl output as well, and args must have at least two entries.
    if (wait_exit(spawn(args, log), std::chrono::seconds(20)) != 0)
        throw std::runtime_error(args[0] + " " + args[1] + " failed: " + read_text(log));
}

struct Certificates {
    fs::path ca, cert, key;
};

// A throwaway authority and a server certificate for 127.0.0.1 signed by it.
Certificates make_certificates(const fs::path& dir) {
    const fs::path log = dir / "openssl.log";
    // P-256 keys written without a passphrase, so the server can read them unattended.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    auto with_ec = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), ec.begin(), ec.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::string d = dir.string();
    // A self-signed authority valid for one day, with the CA constraint and certificate-signing
    // usage so curl accepts it as an issuer.
    run_checked(with_ec({"openssl", "req", "-x509"},
                        {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "1", "-subj",
                         "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}),
                log);
    run_checked(with_ec({"openssl", "req"},
                        {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}),
                log);
    write_text(dir / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_checked({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                 d + "/ca.key", "-set_serial", "1", "-out", d + "/server.pem", "-days", "1", "-extfile",
                 d + "/server.ext"},
                log);
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

class ServerProcess {
public:
    // The ready file is removed before spawning, so wait_ready cannot read a file left by an
    // earlier run in the same folder.
    ServerProcess(const fs::path& dir, const Certificates& certs, std::vector<std::string> extra)
        : ready_(dir / "ready.json"), log_(dir / "server.log") {
        std::vector<std::string> args = {TESTBED_HTTPD, "--cert",       certs.cert, "--key",
                                         certs.key,     "--ready-file", ready_};
        args.insert(args.end(), extra.begin(), extra.end());
        fs::create_directories(dir);
        fs::remove(ready_);
        pid_ = spawn(args, log_);
    }
    // SIGKILL followed by a blocking waitpid reaps the child, so no server outlives a test.
    // terminate and exit_status set pid_ to −1 once they have reaped it.
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the ready file; false when the server ended or took too long.
    bool wait_ready() {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // A nonzero waitpid result means the child has already ended, so a failed start returns
        // false at once instead of after 10 s.
        while (!fs::exists(ready_)) {
            if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ready = ordered_json::parse(read_text(ready_));
        https_url = "https://127.0.0.1:" + std::to_string(ready["https_port"].get<int>());
        http_url = "http://127.0.0.1:" + std::to_string(ready["http_port"].get<int>());
        return true;
    }

    // Returns −1 when the server is still running at the limit. pid_ is kept in that case, so the
    // destructor still kills it.
    int terminate(std::chrono::milliseconds limit) {
        kill(pid_, SIGTERM);
        int status = wait_exit(pid_, limit);
        if (status >= 0)
            pid_ = -1;
        return status;
    }

    // The exit status once the server ends by itself.
    int exit_status() {
        int status = wait_exit(pid_, std::chrono::seconds(10));
        if (status >= 0)
            pid_ = -1;
        return status;
    }

    std::string log() const { return read_text(log_); }
    const fs::path& ready_file() const { return ready_; }

    ordered_json ready;
    std::string https_url;
    std::string http_url;

private:
    fs::path ready_;
    fs::path log_;
    pid_t pid_ = -1;
};

// Without cainfo, curl uses its default trust store, which does not hold the test authority.
struct Fetch {
    std::string url;
    std::optional<std::string> cainfo;
    bool head = false;
    bool follow = false;
    bool path_as_is = false;
    std::optional<std::pair<std::string, std::string>> credentials;
    long timeout_ms = 8000;
};

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Returning the full size tells curl every byte was taken; any other value aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string line(data, size * n);
    // A new status line starts a new response, such as after a followed redirect. Only the last
    // response's headers remain.
    if (line.starts_with("HTTP/"))
        reply->headers.clear();
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Names are lowercased so tests can look up "content-type" whatever case the server sends.
        // A repeated header keeps its last value.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // "Content-Length: 16\r\n" yields "16". The status line and the blank line have no colon
        // and are skipped.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        reply->headers[name] = value;
    }
    return size * n;
}

CURL* make_handle(const Fetch& f, Reply& reply) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, f.timeout_ms);
    // Stops curl from using signals for timeouts, which matters because a fetch runs on a second
    // thread in the SIGTERM test.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (f.cainfo) {
        // Only the test authority: reading the system's certificate folder too costs 40 ms a handle.
        curl_easy_setopt(h, CURLOPT_CAINFO, f.cainfo->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // NOBODY makes curl send HEAD and expect no body.
    if (f.head)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (f.follow)
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Keeps curl from folding "/../" and "//" before sending, so the server sees those paths as
    // written.
    if (f.path_as_is)
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (f.credentials) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, f.credentials->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, f.credentials->second.c_str());
    }
    return h;
}

Reply fetch(const Fetch& f) {
    Reply reply;
    CURL* h = make_handle(f, reply);
    reply.code = curl_easy_perform(h);
    // Read even after a failure; it stays 0 when no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(h);
    return reply;
}

// Runs the fetches at once through one multi handle.
std::vector<Reply> fetch_all(const std::vector<Fetch>& fetches) {
    // Sized once and never resized, so the Reply addresses handed to the callbacks stay valid.
    std::vector<Reply> replies(fetches.size());
    std::vector<CURL*> handles;
    CURLM* multi = curl_multi_init();
    for (size_t i = 0; i < fetches.size(); ++i) {
        handles.push_back(make_handle(fetches[i], replies[i]));
        curl_multi_add_handle(multi, handles.back());
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int running = 1;
    // Runs until every transfer is done or 10 s pass. Each poll waits up to 100 ms for socket
    // activity.
    while (running > 0 && Clock::now() < deadline) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    // Matches each finished transfer's handle to its index to store its result code.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        for (size_t i = 0; i < handles.size(); ++i)
            if (handles[i] == msg->easy_handle)
                replies[i].code = msg->data.result;
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &replies[i].status);
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
    }
    curl_multi_cleanup(multi);
    return replies;
}

// Every journal line; a line that is not a whole JSON object fails the test.
std::vector<ordered_json> journal_lines(const fs::path& file) {
    std::vector<ordered_json> lines;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, bad text becomes a discarded value. is_object rejects that, so a
        // partial line fails the test and is shown.
        auto parsed = ordered_json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "journal line: " << line;
        lines.push_back(parsed);
    }
    return lines;
}

// The journal lines for `path` once there are `count` of them; the server writes a line only
// after the answer has gone out, so it may trail the client by a moment.
std::vector<ordered_json> wait_journal(const fs::path& file, const std::string& path, size_t count = 1) {
    // After 3 s it returns whatever it found, so the caller's size assertion shows the shortfall.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        std::vector<ordered_json> found;
        for (auto& line : journal_lines(file))
            if (line.value("path", "") == path)
                found.push_back(line);
        if (found.size() >= count || Clock::now() > deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

constexpr const char* CATALOGUE = "/product/repositoriy2/API/export_v2/";
// Holds one placeholder for each listener; used as the content of both the catalogue and app.json.
const std::string URL_TEMPLATE =
    R"({"icons": "@TESTBED_URL@/files/", "repo": "@TESTBED_HTTP_URL@/repos/main/"})";
// The user holds "@" and the password holds ":", "/" and "@". This checks that only the first
// colon separates user from password.
const std::pair<std::string, std::string> GOOD_USER = {"a@b", "p:/@x"};

class Httpd : public testing::Test {
protected:
    // One server serves every Httpd test; journal lines accumulate across the tests in the suite.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        dir_ = new TempDir;
        const fs::path d = dir_->path();
        certs_ = make_certificates(d);
        write_text(d / "catalogue.json", URL_TEMPLATE);
        write_text(d / "serve/app.json", URL_TEMPLATE);
        write_text(d / "serve/icon.svg", "<svg><!-- @TESTBED_URL@ --></svg>");
        // The explicit length of 16 keeps every byte, because the literal holds zero bytes that
        // would otherwise end the string. The HEAD test expects 16.
        write_text(d / "serve/icon.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        write_text(d / "serve/data.bin", "raw");
        write_text(d / "serve/sub/page.xml", "<page/>");
        // Lives under secret/, which the script guards with the auth entry.
        write_text(d / "serve/secret/key.json", R"({"key": "@TESTBED_HTTP_URL@"})");
        fs::create_directories(d / "serve/sub/dir");
        write_text(d / "outside/secret.txt", "outside");
        // A link inside the served folder that points at a folder outside it; nothing must be
        // served through it.
        fs::create_directory_symlink(d / "outside", d / "serve/link-out");
        write_text(d / "repos/main/repodata/repomd.xml", "<repomd/>");
        write_text(d / "repos/main/repodata/primary.xml.gz", "gz");
        write_text(d / "repos/main/tool-1.0-1.noarch.rpm", "rpm");
        ordered_json auth = {{"user", GOOD_USER.first}, {"password", GOOD_USER.second}};
        ordered_json script = {
            {"paths",
             {
                 {"/s/gone", {{"status", 410}, {"body", "gone away"}}},
                 {"/s/unavailable", {{"status", 503}}},
                 {"/s/to-path", {{"redirect", "/files/app.json"}}},
                 {"/s/to-url", {{"redirect", "https://example.invalid/x"}}},
                 {"/s/hello", {{"body", "<b>hello</b>"}, {"content_type", "text/html"}}},
                 {"/s/*", {{"body", "shallow"}}},
                 {"/s/deep/*", {{"body", "deep"}}},
                 {"/s/deep/exact*", {{"body", "exact prefix"}}},
                 {"/s/deep/exact", {{"body", "exact"}}},
                 {"/files/sub/page.xml", {{"status", 418}, {"listener", "http"}}},
                 {"/slow/*", {{"delay", 1.0}, {"body", "slow"}}},
                 {"/files/secret/*", {{"auth", auth}}},
                 // "u:pw" is four bytes: its base64 form ends in padding.
                 {"/s/guarded-redirect",
                  {{"auth", {{"user", "u"}, {"password", "pw"}}}, {"redirect", "/files/data.bin"}}},
             }},
        };
        write_text(d / "script.json", script.dump());
        // The server picks its own ports and reports them in the ready file that wait_ready reads.
        server_ =
            new ServerProcess(d, certs_,
                              {"--catalogue", d / "catalogue.json", "--serve", d / "serve", "--repos",
                               d / "repos", "--script", d / "script.json", "--journal", d / "journal.jsonl"});
        ASSERT_TRUE(server_->wait_ready()) << server_->log();
    }

    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        curl_global_cleanup();
    }

    static std::string url(const std::string& listener, const std::string& path) {
        // Any listener name other than "https" means the http listener.
        return (listener == "https" ? server_->https_url : server_->http_url) + path;
    }
    static Fetch get(const std::string& listener, const std::string& path) {
        // Trusts only the test authority.
        return Fetch{url(listener, path), certs_.ca.string()};
    }
    // Mirrors the server's replacement. Searching from the start each time relies on the URLs
    // holding no placeholder.
    static std::string with_urls(std::string text) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"@TESTBED_URL@", server_->https_url},
                                {"@TESTBED_HTTP_URL@", server_->http_url}})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    }
    static fs::path journal() { return dir_->path() / "journal.jsonl"; }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite. The server is deleted before the
    // folder, so the process is killed before its files go.
    static inline TempDir* dir_ = nullptr;
    static inline Certificates certs_;
    static inline ServerProcess* server_ = nullptr;
};

TEST_F(Httpd, HttpsIsTrustedThroughTheTestAuthorityOnly) {
    Reply trusted = fetch(get("https", "/files/data.bin"));
    EXPECT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, "raw");

    // Without cainfo the test authority is unknown, so verification fails.
    Reply untrusted = fetch(Fetch{url("https", "/files/data.bin")});
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

    Reply plain = fetch(get("http", "/files/data.bin"));
    EXPECT_EQ(plain.code, CURLE_OK);
    EXPECT_EQ(plain.body, "raw");
}

TEST_F(Httpd, FilesAndTheCatalogueComeWithTheirTypesAndJsonGetsTheAddresses) {
    const std::string replaced = with_urls(URL_TEMPLATE);
    // No "@" may survive, since neither URL contains one.
    ASSERT_EQ(replaced.find('@'), std::string::npos);
    ASSERT_NE(replaced.find(server_->http_url + "/repos/main/"), std::string::npos);
    struct Case {
        std::string listener, path, type, body;
    };
    // Query strings do not change the file served. The svg is not JSON, so its placeholder stays.
    // The catalogue comes as application/json on both listeners.
    const Case cases[] = {
        {"https", std::string(CATALOGUE) + "?lang=ru&v=2", "application/json", replaced},
        {"http", CATALOGUE, "application/json", replaced},
        {"https", "/files/app.json?cache=1", "application/json", replaced},
        {"http", "/files/app.json", "application/json", replaced},
        {"https", "/files/icon.svg", "image/svg+xml", "<svg><!-- @TESTBED_URL@ --></svg>"},
        {"https", "/files/icon.png", "image/png", read_text(dir_->path() / "serve/icon.png")},
        {"https", "/files/sub/page.xml", "text/xml", "<page/>"},
        {"https", "/files/data.bin", "application/octet-stream", "raw"},
        {"http", "/repos/main/repodata/repomd.xml", "text/xml", "<repomd/>"},
        {"http", "/repos/main/repodata/primary.xml.gz", "application/gzip", "gz"},
        {"http", "/repos/main/tool-1.0-1.noarch.rpm", "application/x-rpm", "rpm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener + " " + c.path);
        Reply r = fetch(get(c.listener, c.path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], c.type);
        EXPECT_EQ(r.body, c.body);
    }

    // This target is fetched only once in the suite, so exactly one line must exist.
    auto lines = wait_journal(journal(), std::string(CATALOGUE) + "?lang=ru&v=2");
    ASSERT_EQ(lines.size(), 1u);
    const ordered_json& line = lines[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items())
        keys.push_back(key);
    // Key order is checked too; ordered_json keeps the order in which journal_request set the
    // keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"listener", "method", "path", "status", "start", "end",
                                              "in_flight", "user"}));
    EXPECT_EQ(line["listener"], "https");
    EXPECT_EQ(line["method"], "GET");
    EXPECT_EQ(line["status"], 200);
    // 1 because this request ran alone.
    EXPECT_EQ(line["in_flight"], 1);
    EXPECT_TRUE(line["user"].is_null());
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(line["start"].get<double>(), line["end"].get<double>());
    // The 30 s tolerance only checks that times are wall-clock epoch seconds rather than a steady
    // clock.
    EXPECT_NEAR(line["end"].get<double>(), now, 30.0);
}

TEST_F(Httpd, HeadGivesTheLengthWithoutTheBody) {
    struct Case {
        std::string path;
        size_t length;
    };
    // The "?head" query makes this HEAD request's journal line unique. Content-Length must equal
    // what GET would send, addresses included.
    const Case cases[] = {
        {"/files/icon.png?head", 16},
        {"/files/app.json", with_urls(URL_TEMPLATE).size()},
        {CATALOGUE, with_urls(URL_TEMPLATE).size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetch f = get("https", c.path);
        f.head = true;
        Reply r = fetch(f);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
        EXPECT_EQ(r.body, "");
    }
    Fetch missing = get("http", "/files/missing.png");
    missing.head = true;
    EXPECT_EQ(fetch(missing).status, 404);
    auto lines = wait_journal(journal(), "/files/icon.png?head");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["method"], "HEAD");
    EXPECT_EQ(lines[0]["status"], 200);
}

TEST_F(Httpd, NothingOutsideTheServedFoldersNorAFolderIsServed) {
    ASSERT_EQ(fetch(get("https", "/files/link-out/secret.txt")).status, 404);
    // Covers ".." segments, percent-encoded forms, a doubled slash, the outward link, folders, the
    // bare prefix, a missing file, an unrouted path and the catalogue without its slash. Every one
    // must give 404.
    const char* paths[] = {
        "/files/../outside/secret.txt",
        "/files/%2e%2e/outside/secret.txt",
        "/files/sub/../../outside/secret.txt",
        "/files/sub/dir/../page.xml",
        "/files/link-out/secret.txt",
        "/files/..%2foutside%2fsecret.txt",
        "/files//etc/passwd",
        "/repos/../serve/data.bin",
        "/repos/main/../../serve/data.bin",
        "/files/sub/dir",
        "/files/sub/dir/",
        "/files/",
        "/files/missing.json",
        "/repos/main",
        "/elsewhere/data.bin",
        "/product/repositoriy2/API/export_v2",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        Fetch f = get("https", path);
        f.path_as_is = true;
        Reply r = fetch(f);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 404);
        // No body may carry text from the file outside the served folder.
        EXPECT_EQ(r.body.find("outside"), std::string::npos);
    }
}

TEST_F(Httpd, ScriptedAnswersTakeTheLongestMatchingKey) {
    struct Case {
        std::string listener, path;
        long status;
        std::string body;
        std::string location = {};
        std::string type = {};
    };
    const Case cases[] = {
        {"https", "/s/gone", 410, "gone away"},
        {"http", "/s/unavailable?x=1", 503, ""},
        {"https", "/s/to-path", 302, "", url("https", "/files/app.json")},
        {"http", "/s/to-path", 302, "", url("http", "/files/app.json")},
        {"https", "/s/to-url", 302, "", "https://example.invalid/x"},
        {"https", "/s/hello?q=1", 200, "<b>hello</b>", "", "text/html"},
        {"https", "/s/other", 200, "shallow"},
        {"https", "/s/deep/x", 200, "deep"},
        {"https", "/s/deep/exact", 200, "exact"},
        {"https", "/s/deep/exactly", 200, "exact prefix"},
        {"http", "/files/sub/page.xml", 418, ""},
        {"https", "/files/sub/page.xml", 200, "<page/>", "", "text/xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener + " " + c.path);
        Reply r = fetch(get(c.listener, c.path));
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Checked for every case; a missing header reads as "" through the map's operator[].
        EXPECT_EQ(r.headers["location"], c.location);
        if (!c.type.empty()) {
            EXPECT_EQ(r.headers["content-type"], c.type);
        }
    }
    // Following the path redirect lands on the same listener and gets the JSON with both addresses
    // filled in.
    Fetch follow = get("https", "/s/to-path");
    follow.follow = true;
    Reply followed = fetch(follow);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, with_urls(URL_TEMPLATE));
    auto lines = wait_journal(journal(), "/s/unavailable?x=1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["listener"], "http");
    EXPECT_EQ(lines[0]["status"], 503);
}

TEST_F(Httpd, BasicAuthNeedsTheExactUserAndPassword) {
    using Creds = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string path;
        Creds credentials;
        long status;
    };
    // Near misses (shorter, longer, case-changed user, empty) are all refused. A missing file with
    // the right credentials is still 404, because the auth entry declines to file serving. On
    // guarded-redirect, auth is checked before the redirect.
    const Case cases[] = {
        {"/files/secret/key.json", GOOD_USER, 200},
        {"/files/secret/key.json?try=none", std::nullopt, 401},
        {"/files/secret/key.json?try=short", std::pair{"a@b", "p:/@"}, 401},
        {"/files/secret/key.json?try=long", std::pair{"a@b", "p:/@xy"}, 401},
        {"/files/secret/key.json?try=case", std::pair{"A@B", "p:/@x"}, 401},
        {"/files/secret/key.json?try=empty", std::pair{"", ""}, 401},
        {"/files/secret/missing.json", GOOD_USER, 404},
        {"/s/guarded-redirect", std::nullopt, 401},
        {"/s/guarded-redirect?other", GOOD_USER, 401},
        {"/s/guarded-redirect?ok", std::pair{"u", "pw"}, 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetch f = get("https", c.path);
        f.credentials = c.credentials;
        Reply r = fetch(f);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(r.headers["www-authenticate"], R"(Basic realm="testbed")");
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, with_urls(R"({"key": "@TESTBED_HTTP_URL@"})"));
        }
    }
    auto accepted = wait_journal(journal(), "/files/secret/key.json");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["user"], "a@b");
    auto refused = wait_journal(journal(), "/files/secret/key.json?try=none");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0]["user"].is_null());
    EXPECT_EQ(wait_journal(journal(), "/s/guarded-redirect?ok").size(), 1u);
    // No part of the good password may appear anywhere in the journal.
    EXPECT_EQ(read_text(journal()).find("p:/@"), std::string::npos);
}

TEST_F(Httpd, DelayedRequestsRunAtOnceAndJournalWholeLines) {
    constexpr size_t N = 6;
    std::vector<Fetch> fetches;
    for (size_t i = 0; i < N; ++i)
        fetches.push_back(get(i % 2 ? "http" : "https", "/slow/" + std::to_string(i)));
    auto began = Clock::now();
    auto replies = fetch_all(fetches);
    double took = std::chrono::duration<double>(Clock::now() - began).count();
    for (const auto& r : replies) {
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.body, "slow");
    }
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 3.0);

    std::vector<ordered_json> lines;
    for (size_t i = 0; i < N; ++i) {
        auto found = wait_journal(journal(), "/slow/" + std::to_string(i));
        ASSERT_EQ(found.size(), 1u);
        lines.push_back(found[0]);
    }
    long most = 0;
    double last_start = 0, first_end = 1e300;
    for (const auto& line : lines) {
        most = std::max(most, line["in_flight"].get<long>());
        last_start = std::max(last_start, line["start"].get<double>());
        first_end = std::min(first_end, line["end"].get<double>());
        // 0.99 leaves room for rounding of the microsecond clock.
        EXPECT_GE(line["end"].get<double>() - line["start"].get<double>(), 0.99);
    }
    // All six must have been in flight at once.
    EXPECT_EQ(most, static_cast<long>(N));
    // Every start precedes every end, so all six overlapped.
    EXPECT_LT(last_start, first_end);

    const std::string text = read_text(journal());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Each line has exactly the eight keys; interleaved writes would break this or the JSON
    // itself.
    for (const auto& line : journal_lines(journal()))
        EXPECT_EQ(line.size(), 8u) << line.dump();
}

class HttpdProcess : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        certs_ = make_certificates(dir_->path());
    }
    static void TearDownTestSuite() { delete dir_; }

    static inline TempDir* dir_ = nullptr;
    static inline Certificates certs_;
};

TEST_F(HttpdProcess, StopsOnSigtermPromptlyWithAnswersPendingAndConnectionsIdle) {
    const fs::path d = dir_->path() / "sigterm";
    // A 60 s delay that SIGTERM must cut short for the server to stop in time.
    write_text(d / "script.json", R"({"paths": {"/hold": {"delay": 60}}})");
    ServerProcess server(d, certs_, {"--script", d / "script.json", "--journal", d / "journal.jsonl"});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    EXPECT_TRUE(server.ready["https_port"].is_number_integer());
    EXPECT_TRUE(server.ready["http_port"].is_number_integer());
    EXPECT_NE(server.ready["https_port"], server.ready["http_port"]);
    // Checks that no file named like the ready file with ".tmp" appended is left behind.
    EXPECT_FALSE(fs::exists(server.ready_file().string() + ".tmp"));

    // A connection that never sends a request keeps one worker waiting for it.
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.ready["http_port"].get<uint16_t>());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Fetch hold{server.https_url + "/hold", certs_.ca.string()};
    std::thread client([&] { fetch(hold); });
    // Gives the hold request time to reach its delay before SIGTERM is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto began = Clock::now();
    // The server must exit 0 within the 5 s limit and take under 1.5 s in practice, despite the
    // pending delay and the idle connection.
    EXPECT_EQ(server.terminate(std::chrono::seconds(5)), 0) << server.log();
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500));
    client.join();
    close(idle);
    auto lines = wait_journal(d / "journal.jsonl", "/hold");
    ASSERT_EQ(lines.size(), 1u);
    // The cut-short request is still journaled. The idle connection never sent a request, so
    // in_flight stays 1.
    EXPECT_EQ(lines[0]["in_flight"], 1);
}

TEST_F(HttpdProcess, StartUpFailuresExitWithOne) {
    const fs::path d = dir_->path() / "failures";
    write_text(d / "garbage.pem", "not a certificate\n");
    write_text(d / "bad.json", "{\"paths\": ");
    write_text(d / "bad-status.json", R"({"paths": {"/x": {"status": "teapot"}}})");
    write_text(d / "bad-field.json", R"({"paths": {"/x": {"stauts": 404}}})");
    struct Case {
        std::string name;
        Certificates certs;
        std::vector<std::string> args;
    };
    const Certificates good = certs_;
    // Each case must exit with status 1, write a "testbed-httpd: " message and leave no ready
    // file.
    const Case cases[] = {
        {"missing certificate", {good.ca, d / "none.pem", good.key}, {}},
        {"not a certificate", {good.ca, d / "garbage.pem", good.key}, {}},
        {"key of another certificate", {good.ca, good.cert, dir_->path() / "ca.key"}, {}},
        {"missing script", good, {"--script", d / "none.json"}},
        {"script not JSON", good, {"--script", d / "bad.json"}},
        {"script with a bad status", good, {"--script", d / "bad-status.json"}},
        {"script with an unknown field", good, {"--script", d / "bad-field.json"}},
        {"missing served folder", good, {"--serve", d / "none"}},
        {"unknown option", good, {"--port", "80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = d / "run";
        // The run folder is cleared for each case, so a log or ready file from the previous case
        // cannot count.
        fs::remove_all(run);
        ServerProcess server(run, c.certs, c.args);
        // exit_status waits up to 10 s and gives −1 if the server is still running.
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_NE(server.log().find("testbed-httpd: "), std::string::npos);
        EXPECT_FALSE(fs::exists(server.ready_file()));
    }
}

} // namespace
