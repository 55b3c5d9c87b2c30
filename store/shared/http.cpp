#include "nerox/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <glib.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace nerox::http {

namespace {

// curl_global_init is not thread-safe: run it once, before the first handle of any thread.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw Error("RuntimeError", "the HTTP library cannot be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// One request's handle and its error text; libcurl keeps the text's address, so it never moves.
struct Request {
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Easy handle;
    char error[CURL_ERROR_SIZE] = {};
};

template <class T> void set(CURL* handle, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        const curl_easyoption* known = curl_easy_option_by_id(option);
        throw Error("RuntimeError", std::string("the HTTP library refused the option ") +
                                        (known ? known->name : std::to_string(option)) + ": " +
                                        curl_easy_strerror(code));
    }
}

bool has_http_scheme(const std::string& url) {
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return starts_with_nocase("http://") || starts_with_nocase("https://");
}

// The settings every request shares. Without a scheme libcurl would guess one (and send a name
// such as "repodata" to the resolver), so such an address is refused before any traffic.
void prepare(Request& r, const std::string& url, const Options& options) {
    init_once();
    if (url.find("://") == std::string::npos)
        throw RequestError("MissingSchema", "Invalid URL '" + url + "': No scheme supplied");
    if (!has_http_scheme(url))
        throw RequestError("InvalidSchema", "No connection adapters were found for '" + url + "'");
    r.handle.reset(curl_easy_init());
    if (!r.handle)
        throw Error("RuntimeError", "the HTTP library cannot make a request");
    CURL* h = r.handle.get();
    set(h, CURLOPT_ERRORBUFFER, r.error);
    set(h, CURLOPT_URL, url.c_str());
    // Time-outs by signal would reach other threads; libcurl's threaded resolver needs none.
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set(h, CURLOPT_MAXREDIRS, options.max_redirects);
    // The system's certificate folder stays in use; the file adds the certificates it holds.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        set(h, CURLOPT_CAINFO, bundle);
}

const char* kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "Timeout";
    case CURLE_TOO_MANY_REDIRECTS:
        return "TooManyRedirects";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "InvalidURL";
    default:
        return "ConnectionError";
    }
}

void perform(Request& r) {
    CURLcode code = curl_easy_perform(r.handle.get());
    if (code == CURLE_OK)
        return;
    std::string text = r.error[0] ? r.error : curl_easy_strerror(code);
    throw RequestError(kind_of(code), text);
}

Response response_of(Request& r) {
    Response out;
    curl_easy_getinfo(r.handle.get(), CURLINFO_RESPONSE_CODE, &out.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(r.handle.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        out.final_url = effective;
    return out;
}

} // namespace

Response head(const std::string& url, const Options& options) {
    Request r;
    prepare(r, url, options);
    set(r.handle.get(), CURLOPT_NOBODY, 1L);
    perform(r);
    return response_of(r);
}

namespace {

// The standard reason phrase of a status, for answers that carry none.
std::string standard_reason(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status)
            return phrase;
    return {};
}

// One GET under way: its handle and what has arrived. The handle's callbacks point at this
// object, so it never moves.
struct Transfer {
    Transfer(const std::string& url, const Options& options, std::size_t index)
        : index(index), follows_redirects(options.follow_redirects) {
        prepare(request, url, options);
        CURL* h = request.handle.get();
        set(h, CURLOPT_HTTPGET, 1L);
        set(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(h, CURLOPT_HEADERDATA, this);
        set(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(h, CURLOPT_WRITEDATA, this);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return request.handle.get(); }

    // Every answer of the request passes here, the redirects that are followed among them: the
    // final one is the last whose header block ends without sending the client on.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            t.answer.status = 0;
            t.answer.reason.clear();
            t.answer.body.clear();
            t.location = false;
            t.headers_done = false;
            std::size_t code_start = line.find(' ');
            if (code_start != std::string_view::npos) {
                std::string_view rest = line.substr(code_start + 1);
                std::size_t code_end = rest.find_first_of(" \r\n");
                t.answer.status = std::strtol(std::string(rest.substr(0, code_end)).c_str(), nullptr, 10);
                if (code_end != std::string_view::npos && rest[code_end] == ' ') {
                    std::string_view reason = rest.substr(code_end + 1);
                    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
                        reason.remove_suffix(1);
                    t.answer.reason = reason;
                }
            }
        } else if (line.size() >= 9 && g_ascii_strncasecmp(line.data(), "location:", 9) == 0) {
            t.location = true;
        } else if (line == "\r\n" || line == "\n") {
            const long status = t.answer.status;
            const bool interim = status >= 100 && status < 200;
            const bool followed = t.follows_redirects && t.location && status >= 300 && status < 400;
            t.headers_done = !interim && !followed;
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        static_cast<Transfer*>(self)->answer.body.append(data, size * count);
        return size * count;
    }

    // The failure of a request that ended with `code`: before the final headers a RequestError,
    // after them a BodyError.
    [[noreturn]] void fail(CURLcode code) const {
        std::string text = request.error[0] ? request.error : curl_easy_strerror(code);
        if (!headers_done)
            throw RequestError(kind_of(code), text);
        throw BodyError(code == CURLE_OPERATION_TIMEDOUT ? "ReadTimeout" : "ChunkedEncodingError", text);
    }

    Answer take_answer() {
        if (answer.reason.empty())
            answer.reason = standard_reason(answer.status);
        char* effective = nullptr;
        if (curl_easy_getinfo(handle(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            answer.final_url = effective;
        return std::move(answer);
    }

    Request request;
    std::size_t index;
    bool follows_redirects;
    Answer answer;
    bool location = false;
    bool headers_done = false;
};

// A multi handle with the transfers added to it; every way out detaches and frees them all.
class TransferSet {
public:
    TransferSet() : multi_(curl_multi_init()) {
        if (!multi_)
            throw Error("RuntimeError", "the HTTP library cannot make a request set");
    }
    ~TransferSet() {
        for (auto& t : active_)
            curl_multi_remove_handle(multi_, t->handle());
        active_.clear();
        curl_multi_cleanup(multi_);
    }
    TransferSet(const TransferSet&) = delete;
    TransferSet& operator=(const TransferSet&) = delete;

    std::size_t size() const { return active_.size(); }

    void add(std::unique_ptr<Transfer> t) {
        if (CURLMcode mc = curl_multi_add_handle(multi_, t->handle()); mc != CURLM_OK)
            throw Error("RuntimeError", curl_multi_strerror(mc));
        active_.push_back(std::move(t));
    }

    // Lets the transfers progress, waiting at most `wait` for activity.
    void run(std::chrono::milliseconds wait) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
            throw Error("RuntimeError", curl_multi_strerror(mc));
        if (running > 0)
            if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
                mc != CURLM_OK)
                throw Error("RuntimeError", curl_multi_strerror(mc));
    }

    // The next transfer that has ended, detached from the set, with its result; none when no
    // transfer has ended since the last look.
    std::unique_ptr<Transfer> next_done(CURLcode& result) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            result = msg->data.result;
            CURL* done = msg->easy_handle;
            for (auto it = active_.begin(); it != active_.end(); ++it) {
                if ((*it)->handle() != done)
                    continue;
                std::unique_ptr<Transfer> t = std::move(*it);
                active_.erase(it);
                curl_multi_remove_handle(multi_, done);
                return t;
            }
        }
        return nullptr;
    }

private:
    CURLM* multi_;
    std::vector<std::unique_ptr<Transfer>> active_;
};

} // namespace

Answer get(const std::string& url, const GetOptions& options) {
    // No bound on the whole request: the body may take long so long as data keeps coming.
    Transfer t(url, Options{std::chrono::milliseconds(0), true, options.max_redirects}, 0);
    CURL* h = t.handle();
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Less than one byte a second over the whole read time-out means nothing came for that long.
    const long read_seconds =
        std::max<long>(1, static_cast<long>((options.read_timeout.count() + 999) / 1000));
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, read_seconds);
    if (CURLcode code = curl_easy_perform(h); code != CURLE_OK)
        t.fail(code);
    return t.take_answer();
}

void get_each(const std::vector<std::string>& urls, std::size_t limit, const Options& options,
              const std::function<void(std::size_t index, Answer answer)>& on_answer) {
    init_once();
    if (limit == 0)
        limit = 1;
    TransferSet transfers;
    std::size_t next = 0;
    auto start_more = [&] {
        while (transfers.size() < limit && next < urls.size()) {
            transfers.add(std::make_unique<Transfer>(urls[next], options, next));
            ++next;
        }
    };
    start_more();
    while (transfers.size() > 0) {
        transfers.run(std::chrono::milliseconds(1000));
        CURLcode result = CURLE_OK;
        while (std::unique_ptr<Transfer> done = transfers.next_done(result)) {
            if (result != CURLE_OK)
                done->fail(result);
            on_answer(done->index, done->take_answer());
        }
        start_more();
    }
}

} // namespace nerox::http
