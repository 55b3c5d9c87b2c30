#pragma once

// Blocking HTTP requests (libcurl's easy interface). Only http:// and https:// addresses are
// accepted, also as redirect targets. HTTPS trusts the system's certificates plus, when
// SSL_CERT_FILE is set, the certificates of that file. Safe to call from several threads at once.

#include "nerox/errors.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace nerox::http {

// A failure of the request itself: a bad address, no connection, no answer within the time-out,
// too many redirects, a broken answer. Its kind names the family ("ConnectionError", "Timeout",
// "TooManyRedirects", "InvalidURL", "MissingSchema").
class RequestError : public Error {
public:
    using Error::Error;
};

struct Options {
    // Bounds the whole request, redirects included.
    std::chrono::milliseconds timeout{30000};
    bool follow_redirects = true;
    long max_redirects = 30;
};

struct Response {
    long status = 0;       // of the final answer
    std::string final_url; // after the redirects that were followed
};

// Sends one HEAD request and returns the final answer, whatever its status.
Response head(const std::string& url, const Options& options = {});

// The answer of a GET request: the final status, its reason phrase (the standard phrase of the
// status when the server sent none, as over HTTP/2) and the whole body.
struct Answer {
    long status = 0;
    std::string reason;
    std::string body;
    std::string final_url;
};

// A failure after the final answer's status and headers had arrived: its body could not be read
// in full (the connection broke, or no data came within the time-out).
class BodyError : public Error {
public:
    using Error::Error;
};

// Bounds of get(): the set-up of the connection (the TLS handshake included), and each wait for
// data: a request that receives nothing for read_timeout fails. The whole request has no bound.
struct GetOptions {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds read_timeout{30000};
    long max_redirects = 30;
};

// Sends one GET request, redirects followed, and returns the final answer whatever its status.
// Fails with RequestError until the final answer's status and headers are in, with BodyError
// after that.
Answer get(const std::string& url, const GetOptions& options = {});

// Sends a GET request for each address on the calling thread with libcurl's multi interface,
// started in the order of `urls`, at most `limit` under way at once. When an answer has been read
// whole, on_answer(index, answer) runs on this thread, whatever the status; the next address is
// started only when it has returned, so a transfer holds its place until its answer is handled.
// Each request, redirects included, is bounded by options.timeout. The first failure of a request
// (RequestError, BodyError) or of on_answer ends the call at once with that failure: the
// transfers still under way are dropped and their answers are lost.
void get_each(const std::vector<std::string>& urls, std::size_t limit, const Options& options,
              const std::function<void(std::size_t index, Answer answer)>& on_answer);

} // namespace nerox::http
