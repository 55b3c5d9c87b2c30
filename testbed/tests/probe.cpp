// testbed-probe get URL: fetches URL with libcurl, trusting the system's certificates plus the
// file named by SSL_CERT_FILE; prints the status and the body, exits 0 on status 200, else 1.
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <string>

static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "get") {
        std::fprintf(stderr, "usage: testbed-probe get URL\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"))
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        std::printf("error: %s\n", curl_easy_strerror(rc));
        return 1;
    }
    std::printf("status: %ld\n%s\n", status, body.c_str());
    return status == 200 ? 0 : 1;
}
