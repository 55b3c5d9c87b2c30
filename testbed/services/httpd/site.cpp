/*
 * Answers GET and HEAD requests on httplib servers, first from the script and otherwise from files
 * on disk, and writes one journal line per request. attach installs three callbacks on each
 * server: a pre-routing hook that stamps the start time and in-flight count into a thread-local
 * record, a catch-all GET handler that calls answer, and a logger that reads the record back and
 * journals it. answer asks the script for an entry. answer_scripted applies delay, auth, redirect
 * and status or body in that order, and may decline, in which case answer_file serves the
 * catalogue or a file under the served or repository roots. JSON files get their address
 * placeholders replaced with the URLs given to set_urls, and stop wakes any scripted delay through
 * a condition variable.
 */
#include "site.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <thread>

namespace testbed::httpd {

namespace {

namespace fs = std::filesystem;

// Compared as exact text against the path without its query, so the same path without the trailing
// "/" gets 404.
constexpr std::string_view CATALOGUE_PATH = "/product/repositoriy2/API/export_v2/";
constexpr std::string_view FILES_PREFIX = "/files/";
constexpr std::string_view REPOS_PREFIX = "/repos/";

// Wall-clock seconds with microsecond resolution, so journal times are on the same epoch as
// system_clock readings taken by clients.
double now_seconds() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(us) / 1e6;
}

// What pre-routing learnt about the request this thread is handling. httplib handles a request on
// one thread from its parsing to its log call, so the journal line can pick it up there.
struct Pending {
    // Set by begin_request and cleared by journal_request; tells whether the record belongs to the
    // request now being logged.
    bool open = false;
    double start = 0;
    // The counter value right after this request incremented it, so it includes this request.
    long in_flight = 0;
};
thread_local Pending pending;

// Only the last extension counts, and the match is case-sensitive. So "primary.xml.gz" is gzip,
// while ".JSON" or an unlisted extension gets application/octet-stream.
std::string content_type_for(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".json", "application/json"}, {".svg", "image/svg+xml"},   {".png", "image/png"},
        {".xml", "text/xml"},          {".gz", "application/gzip"}, {".rpm", "application/x-rpm"},
    };
    const std::string ext = file.extension().string();
    for (const auto& [suffix, type] : types)
        if (ext == suffix)
            return std::string(type);
    return "application/octet-stream";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. Example: "@TESTBED_URL@/x" becomes the https address followed by "/x", and
    // the search continues after the address.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Returns nothing when the file cannot be opened or reading hits a stream error; an empty file
// gives an empty string.
std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return data;
}

// The regular file `rest` names under `root` (a canonical folder), or nothing when `rest` climbs
// with "..", or resolves, through links, to anything outside `root` or to anything but a file.
std::optional<fs::path> resolve_under(const fs::path& root, std::string_view rest) {
    // An empty rest is refused, which makes "/files/" itself a 404. Any zero byte is refused as
    // well.
    if (rest.empty() || rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Splits on "/" and refuses any segment that is exactly "..", even when the result would stay
    // inside. For example, "sub/dir/../page.xml" is refused. With `<=`, a trailing slash yields
    // one final empty segment, which passes.
    for (size_t begin = 0; begin <= rest.size();) {
        size_t end = rest.find('/', begin);
        if (end == std::string_view::npos)
            end = rest.size();
        if (rest.substr(begin, end - begin) == "..")
            return std::nullopt;
        begin = end + 1;
    }
    // Joined as text: fs::path's operator/ would let a rest that starts with "/" replace the root.
    std::error_code ec;
    // canonical follows every link and fails when the path does not exist, so a missing file ends
    // here with ec set.
    fs::path file = fs::canonical(root.native() + "/" + std::string(rest), ec);
    // Comparing against root plus "/" keeps a sibling folder whose name merely starts with the
    // root's name from passing. is_regular_file refuses folders. Root must already be canonical,
    // or no file would pass the comparison.
    if (ec || !file.native().starts_with(root.native() + "/") || !fs::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock takes whole four-character groups, so a length that is not a multiple of 4
    // is refused up front.
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    // Every four characters yield at most three bytes; 8 characters get a 6-byte buffer.
    std::string out(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the zero bytes that stand for the padding.
    size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Example: a 4-byte "user:password" encodes to 8 characters ending in "==". The decoder
    // returns 6, and 6 − 2 leaves the 4 real bytes.
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// The request's basic credentials; the user name ends at the first ":", the password may hold more.
std::optional<Credentials> basic_credentials(const httplib::Request& req) {
    // The scheme is compared case-insensitively. A header no longer than "basic " has no
    // credentials to read and is refused.
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "basic ";
    if (header.size() <= scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return std::nullopt;
    std::string_view encoded = std::string_view(header).substr(scheme.size());
    // Extra spaces after the scheme are skipped before decoding.
    while (encoded.starts_with(' '))
        encoded.remove_prefix(1);
    auto decoded = base64_decode(encoded);
    if (!decoded)
        return std::nullopt;
    // Splits at the first colon: "u:p:q" gives user "u" and password "p:q". Decoded text with no
    // colon is refused.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

} // namespace

Site::Site(SiteConfig config, Journal& journal) : config_(std::move(config)), journal_(journal) {}

// listeners_ is a std::list, so the Listener reference captured by these handlers stays valid when
// later calls append more listeners.
void Site::attach(httplib::Server& server, const std::string& name) {
    const Listener& listener = listeners_.emplace_back(Listener{name, {}});
    // Runs for every request httplib parsed. Returning Unhandled lets routing continue to the GET
    // handler.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        begin_request();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // httplib answers HEAD through the GET handlers and leaves the body out.
    server.Get(R"([\s\S]*)", [this, &listener](const httplib::Request& req, httplib::Response& res) {
        answer(listener, req, res);
    });
    // The logger runs after the answer is sent, for every request including 404s and 401s.
    server.set_logger([this, &listener](const httplib::Request& req, const httplib::Response& res) {
        journal_request(listener, req, res);
    });
}

// A listener named "https" gets the first URL, and any other name gets the second. The stored
// copies feed with_urls.
void Site::set_urls(const std::string& https_url, const std::string& http_url) {
    https_url_ = https_url;
    http_url_ = http_url;
    for (auto& listener : listeners_)
        listener.url = listener.name == "https" ? https_url : http_url;
}

// The flag is set under the mutex before notifying, so a wait cannot miss it. Any wait that starts
// afterwards returns at once.
void Site::stop() {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    stop_cv_.notify_all();
}

// Polls every 5 ms and returns at the deadline even if requests are still being handled.
void Site::wait_idle(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Returns after `seconds` or as soon as stop() has run, whichever comes first. The predicate also
// covers spurious wakeups and a stop that came before the wait.
void Site::wait(double seconds) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void Site::begin_request() {
    // The first of two overlapping requests records 1 and the second records 2.
    pending = Pending{true, now_seconds(), ++in_flight_};
}

void Site::journal_request(const Listener& listener, const httplib::Request& req,
                           const httplib::Response& res) {
    double end = now_seconds();
    // A request httplib refused before routing (a malformed one) never passed begin_request.
    Pending done = pending.open ? pending : Pending{false, end, in_flight_ + 1};
    if (pending.open)
        --in_flight_;
    // Cleared so a later request on this thread that skips begin_request is not taken for this
    // one.
    pending = Pending{};
    // Only the user name reaches the journal; the password is never written.
    auto credentials = basic_credentials(req);
    nlohmann::ordered_json line;
    line["listener"] = listener.name;
    line["method"] = req.method;
    // target keeps the query, unlike req.path, so "/x?a" and "/x" give distinguishable lines.
    line["path"] = req.target;
    line["status"] = res.status;
    line["start"] = done.start;
    line["end"] = end;
    line["in_flight"] = done.in_flight;
    line["user"] = credentials ? nlohmann::ordered_json(credentials->user) : nlohmann::ordered_json(nullptr);
    journal_.write(line);
}

void Site::answer(const Listener& listener, const httplib::Request& req, httplib::Response& res) {
    // Matching uses req.path, so a query string never affects which entry applies.
    const ScriptEntry* entry = config_.script.match(req.path, listener.name);
    if (entry && answer_scripted(*entry, listener, req, res))
        return;
    // An entry's content_type still applies when the entry declines, overriding the file's own
    // type.
    answer_file(req.path, entry ? entry->content_type : std::nullopt, res);
}

bool Site::answer_scripted(const ScriptEntry& entry, const Listener& listener, const httplib::Request& req,
                           httplib::Response& res) {
    // The delay comes before the auth check, so refused requests wait too; stop() cuts the wait
    // short.
    if (entry.delay)
        wait(*entry.delay);
    // A missing or malformed header gives nothing, which never equals a set auth. User and
    // password are both compared exactly.
    if (entry.auth && basic_credentials(req) != entry.auth) {
        res.status = 401;
        res.set_header("WWW-Authenticate", R"(Basic realm="testbed")");
        return true;
    }
    if (entry.redirect) {
        res.status = 302;
        res.set_header("Location",
                       entry.redirect->starts_with('/') ? listener.url + *entry.redirect : *entry.redirect);
        return true;
    }
    // An entry with only delay, auth, listener or content_type declines here. The file is then
    // served after the wait and the credential check, which is how a prefix entry can guard a
    // folder.
    if (!entry.status && !entry.body)
        return false;
    // A body without a status answers 200; a status without a body answers with no content.
    res.status = entry.status.value_or(200);
    if (entry.body)
        res.set_content(*entry.body, entry.content_type.value_or("text/plain"));
    return true;
}

void Site::answer_file(const std::string& path, const std::optional<std::string>& content_type,
                       httplib::Response& res) const {
    std::optional<fs::path> file;
    // A root that is not configured leaves file empty, and the request ends as 404.
    if (path == CATALOGUE_PATH)
        file = config_.catalogue;
    else if (path.starts_with(FILES_PREFIX) && config_.serve_root)
        file = resolve_under(*config_.serve_root, std::string_view(path).substr(FILES_PREFIX.size()));
    else if (path.starts_with(REPOS_PREFIX) && config_.repos_root)
        file = resolve_under(*config_.repos_root, std::string_view(path).substr(REPOS_PREFIX.size()));
    // A path outside the three forms, a refused resolve or a failed read all give 404 with no
    // body.
    std::optional<std::string> data = file ? read_file(*file) : std::nullopt;
    if (!data) {
        res.status = 404;
        return;
    }
    // The catalogue is JSON whatever its file is named. The file's own type decides placeholder
    // replacement, even when the script overrides the Content-Type header.
    const std::string type = path == CATALOGUE_PATH ? "application/json" : content_type_for(*file);
    if (type == "application/json")
        data = with_urls(std::move(*data));
    res.status = 200;
    res.set_content(*data, content_type.value_or(type));
}

std::string Site::with_urls(std::string text) const {
    replace_all(text, "@TESTBED_URL@", https_url_);
    replace_all(text, "@TESTBED_HTTP_URL@", http_url_);
    return text;
}

} // namespace testbed::httpd
