// Mirror speed tests and the reduction of repositories, against the test bed's web server with
// the scripted answers of mirrors_http.json. Runs inside one test bed.
#include "log_records.h"
#include "nerox/errors.h"
#include "nerox/mirror_test.h"
#include "pkgbridge/log.h"
#include "pkgbridge/mirrors.h"
#include "testbed_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using pkgbridge_test::call_record;
using pkgbridge_test::LogTail;
using pkgbridge_test::Record;

namespace {

// Base address of the test bed's web server, taken from TESTBED_HTTP_URL; every scripted mirror is
// served below it.
std::string server() {
    return std::getenv("TESTBED_HTTP_URL");
}
// The trailing slash matters: the probe paths are resolved against this base, and without the
// slash they would replace its last segment. For example, mirror("ok") gives "<server>/m/ok/", so
// the first probe is "/m/ok/repodata/repomd.xml".
std::string mirror(const std::string& name) {
    return server() + "/m/" + name + "/";
}

// The requests the web server has journaled, waiting briefly for those still being written. The
// server journals a request when its scripted delay is over, so the requests of the time-out test
// come in seconds after its client gave up; they are left out.
std::vector<nlohmann::json> requests(std::size_t at_least = 0) {
    const fs::path file = fs::path(std::getenv("TESTBED_DIR")) / "http.jsonl";
    // The wait stops as soon as at least at_least entries are journaled, or after five seconds
    // with whatever is there. With the default of 0, the first read is returned at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto lines = testbed::journal(file);
        // Entries for /m/hang/ are journaled only after their scripted delay. Left in, they would
        // turn up in the counts of whichever test runs next.
        std::erase_if(lines, [](const nlohmann::json& r) {
            return r["path"].get<std::string>().starts_with("/m/hang/");
        });
        // The deadline is checked after filtering. If fewer entries than wanted arrive, the short
        // list comes back after about five seconds and the caller's size assertion reports the
        // gap.
        if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The requests that began after a mark, as "METHOD path status". The server journals a request
// once it has answered, which can be after its client has moved on, so an earlier test's request
// may be journaled after the mark: the requests are told apart by their start times.
struct Requests {
    // Wall-clock seconds since the epoch at the moment the object is made. Each journal entry's
    // "start" is compared with it, so a Requests built just before a call sees only the requests
    // that call made.
    double mark = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::vector<nlohmann::json> raw(std::size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            // requests() is called without a minimum, so all waiting is done here, on the count
            // left after the mark filter.
            auto lines = requests();
            // Drops requests that started before the mark. An earlier test's request can be
            // journaled late and would otherwise be counted here.
            std::erase_if(lines, [&](const nlohmann::json& r) { return r["start"].get<double>() < mark; });
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Each entry becomes "METHOD path status", for example "HEAD /m/ok/repodata/repomd.xml 200",
    // in journal order. since(0) returns without waiting and is used to check that no request was
    // made.
    std::vector<std::string> since(std::size_t count) const {
        std::vector<std::string> out;
        for (const auto& r : raw(count))
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                          std::to_string(r["status"].get<int>()));
        return out;
    }
};

// An address on 127.0.0.1 that refuses connections: a bound socket that never listens.
class RefusingPort {
public:
    // The zeroed sockaddr asks for port 0, so the kernel picks a free loopback port, and
    // getsockname reads it back. The socket never listens, so connections to the port are refused.
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing the socket frees the port; the addresses from url() refuse connections only while
    // this object lives.
    ~RefusingPort() { close(fd_); }
    std::string url(const std::string& userinfo, const std::string& path) const {
        return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::size_t count_of(const std::vector<Record>& records, const Record& wanted) {
    return static_cast<std::size_t>(std::count(records.begin(), records.end(), wanted));
}

// Returns records.size() when the record is absent, which callers catch with ASSERT_LT.
std::size_t index_of(const std::vector<Record>& records, const Record& wanted) {
    return static_cast<std::size_t>(std::find(records.begin(), records.end(), wanted) - records.begin());
}

class Mirrors : public ::testing::Test {
protected:
    // The log files are set up once for the suite, before any LogTail reads them.
    static void SetUpTestSuite() { pkgbridge::setup_log_files(); }
};

TEST_F(Mirrors, NoAddressOrOneAddressIsNotTested) {
    Requests http;
    LogTail tail;
    // An empty list gives no choice. A single address is returned as it is, without being probed:
    // no records besides the call records, and no HTTP requests.
    EXPECT_EQ(pkgbridge::find_fastest_mirror({}), std::nullopt);
    EXPECT_EQ(pkgbridge::find_fastest_mirror({mirror("ok")}), mirror("ok"));
    EXPECT_EQ(tail.calls(),
              (std::vector<std::string>{call_record("find_fastest_mirror", "([],)"),
                                        call_record("find_fastest_mirror", "(['" + mirror("ok") + "'],)")}));
    EXPECT_TRUE(tail.own_records().empty());
    EXPECT_TRUE(http.since(0).empty());
}

TEST_F(Mirrors, RefusingAddressesAreUnavailableAndTheFirstIsTaken) {
    RefusingPort port;
    // Address a carries credentials. a_shown is how every log line must show it, with the userinfo
    // masked as "***@".
    const std::string a = port.url("user:pa55@", "/a/"), b = port.url("", "/b/");
    const std::string a_shown = port.url("***@", "/a/");
    LogTail tail;
    EXPECT_EQ(pkgbridge::find_fastest_mirror({a, b}), a);

    const auto records = tail.own_records();
    // Eight records: the INFO header, then for each of the two addresses two DEBUG probe errors
    // and one unavailable WARNING, then the final fallback WARNING (1 + 2×3 + 1 = 8).
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records.front(), (Record{"INFO", "Тестирование скорости 2 mirrors..."}));
    EXPECT_EQ(records.back(), (Record{"WARNING", "Все mirrors недоступны, использую первый URL"}));
    // For address a, both the unavailable warning and the probe errors must use the masked form;
    // address b has nothing to mask.
    for (const auto& [shown, probe_base] : {std::pair{a_shown, a_shown}, std::pair{b, b}}) {
        const auto unavailable = index_of(records, Record{"WARNING", "URL " + shown + " - недоступен"});
        ASSERT_LT(unavailable, records.size()) << shown;
        // Both probes of each address must fail with a DEBUG record that carries a non-empty
        // reason, and both must be logged before that address's unavailable warning.
        for (const char* probe : {"repodata/repomd.xml", "repodata/primary.xml.gz"}) {
            const std::string head = "Ошибка тестирования URL " + probe_base + probe + ": ";
            auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) {
                return r.level == "DEBUG" && r.message.starts_with(head) && r.message.size() > head.size();
            });
            ASSERT_NE(it, records.end()) << head;
            EXPECT_LT(static_cast<std::size_t>(it - records.begin()), unavailable) << head;
        }
    }
    // find_fastest_mirror's call record comes first. The two test_url_speed calls run on separate
    // threads in no fixed order, so only that tail of the list is sorted before comparing.
    auto calls = tail.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], call_record("find_fastest_mirror", "(['" + a_shown + "', '" + b + "'],)"));
    std::sort(calls.begin() + 1, calls.end());
    // The call record shows the default time-out of 3 passed on by find_fastest_mirror.
    EXPECT_EQ(calls[1], call_record("test_url_speed", "('" + a_shown + "', 3)"));
    EXPECT_EQ(calls[2], call_record("test_url_speed", "('" + b + "', 3)"));
    // The password is sent nowhere in the dnf log file.
    EXPECT_EQ(testbed::read_file(pkgbridge_test::dnf_log_path()).find("pa55"), std::string::npos);
}

TEST_F(Mirrors, OnlyTheAnsweringProbeIsTimed) {
    Requests http;
    LogTail tail;
    // The first probe of "404first" answers 404; the fallback probe primary.xml.gz then answers
    // 200. The returned time covers only the probe that answered 200.
    auto seconds = pkgbridge::test_url_speed(mirror("404first"), 3);
    ASSERT_TRUE(seconds);
    // The 404 came after 0.6 seconds; only the request that answered 200 counts.
    EXPECT_LT(*seconds, 0.6);
    EXPECT_EQ(http.since(2), (std::vector<std::string>{"HEAD /m/404first/repodata/repomd.xml 404",
                                                       "HEAD /m/404first/repodata/primary.xml.gz 200"}));
    EXPECT_EQ(tail.calls(),
              std::vector<std::string>{call_record("test_url_speed", "('" + mirror("404first") + "', 3)")});
    EXPECT_TRUE(tail.own_records().empty());
}

TEST_F(Mirrors, RedirectsAreFollowedAndTimed) {
    Requests http;
    // The timed span includes the 302 and the request it leads to, which the test expects to take
    // at least 0.3 seconds. Since the first probe ends in 200, the second probe is never sent.
    auto seconds = pkgbridge::test_url_speed(mirror("redir"));
    ASSERT_TRUE(seconds);
    EXPECT_GE(*seconds, 0.3);
    EXPECT_EQ(http.since(2), (std::vector<std::string>{"HEAD /m/redir/repodata/repomd.xml 302",
                                                       "HEAD /m/ok/repodata/repomd.xml 200"}));
}

TEST_F(Mirrors, ABaseWithoutTrailingSlashLosesItsLastSegment) {
    Requests http;
    LogTail tail;
    // Without the slash, "base" is replaced by the probe path, so both probes hit
    // /m/noslash/repodata/ and get 404, giving no time. 404 answers add no log records, unlike the
    // refused connections above.
    EXPECT_EQ(pkgbridge::test_url_speed(server() + "/m/noslash/base"), std::nullopt);
    EXPECT_EQ(http.since(2), (std::vector<std::string>{"HEAD /m/noslash/repodata/repomd.xml 404",
                                                       "HEAD /m/noslash/repodata/primary.xml.gz 404"}));
    EXPECT_TRUE(tail.own_records().empty());
    EXPECT_EQ(tail.calls(), std::vector<std::string>{
                                call_record("test_url_speed", "('" + server() + "/m/noslash/base',)")});
    Requests again;
    // With the slash, the first probe finds the file below "base/" and answers 200.
    EXPECT_TRUE(pkgbridge::test_url_speed(server() + "/m/noslash/base/"));
    EXPECT_EQ(again.since(1), std::vector<std::string>{"HEAD /m/noslash/base/repodata/repomd.xml 200"});
}

TEST_F(Mirrors, TheTimeOutBoundsEachRequest) {
    LogTail tail;
    const auto start = std::chrono::steady_clock::now();
    // The 0.5 bounds each of the two requests on its own, so the call ends after about a second,
    // well under the 2.5-second limit. Each time-out leaves one record, and the first must say
    // "timed out".
    EXPECT_EQ(pkgbridge::test_url_speed(mirror("hang"), 0.5), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    const auto records = tail.own_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].message.starts_with("Ошибка тестирования URL " + mirror("hang") +
                                               "repodata/repomd.xml: "));
    EXPECT_TRUE(records[1].message.starts_with("Ошибка тестирования URL " + mirror("hang") +
                                               "repodata/primary.xml.gz: "));
    EXPECT_NE(records[0].message.find("timed out"), std::string::npos) << records[0].message;
    EXPECT_EQ(tail.calls(),
              std::vector<std::string>{call_record("test_url_speed", "('" + mirror("hang") + "', 0.5)")});
}

TEST_F(Mirrors, TheFastestAnsweringAddressIsChosen) {
    LogTail tail;
    const std::string auth = server().replace(0, 7, "http://mirror:s3cret@") + "/m/auth/";
    const std::string auth_shown = server().replace(0, 7, "http://***@") + "/m/auth/";
    Requests http;
    // The "auth" mirror answers before "slow", so it wins. Result records come in the order the
    // tests finish: auth first, then slow with a time under one second, then the choice.
    EXPECT_EQ(pkgbridge::find_fastest_mirror({mirror("slow"), auth}), auth);
    const auto records = tail.own_records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], (Record{"INFO", "Тестирование скорости 2 mirrors..."}));
    EXPECT_TRUE(records[1].message.starts_with("URL " + auth_shown + " - время ответа: "))
        << records[1].message;
    EXPECT_TRUE(records[2].message.starts_with("URL " + mirror("slow") + " - время ответа: 0."))
        << records[2].message;
    EXPECT_TRUE(records[3].message.starts_with("Самый быстрый mirror: " + auth_shown + " (время: "))
        << records[3].message;
    EXPECT_TRUE(records[3].message.ends_with(" сек)"));
    // The address's credentials reach the server, never the log.
    auto sent = http.raw(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]["user"] == "mirror" || sent[1]["user"] == "mirror");
    EXPECT_EQ(testbed::read_file(pkgbridge_test::dnf_log_path()).find("s3cret"), std::string::npos);
}

TEST_F(Mirrors, EqualTimesGoToTheResultTakenFirst) {
    // Every answering address is given the same time; the scripted delays fix the order in which
    // the tests finish: ok, then medium, then slow, while the list names them the other way round.
    const auto equal_time = [](const std::string& url) -> std::optional<double> {
        // The real probe still runs, so each test ends when its mirror answers, but the time it
        // reports is always 0.25.
        return pkgbridge::test_url_speed(url, 3) ? std::optional<double>(0.25) : std::nullopt;
    };
    LogTail tail;
    // find_fastest takes the test function, the choice settings and the logger as arguments, so a
    // test here can replace the timing. On a tie the result that came first wins, which is "ok"
    // even though it is last in the list.
    auto chosen = nerox::mirrors::find_fastest({mirror("slow"), mirror("medium"), mirror("ok")}, equal_time,
                                               pkgbridge::choice_settings(), pkgbridge::logger());
    EXPECT_EQ(chosen, mirror("ok"));
    EXPECT_EQ(tail.own_records(),
              (std::vector<Record>{
                  {"INFO", "Тестирование скорости 3 mirrors..."},
                  {"INFO", "URL " + mirror("ok") + " - время ответа: 0.250 сек"},
                  {"INFO", "URL " + mirror("medium") + " - время ответа: 0.250 сек"},
                  {"INFO", "URL " + mirror("slow") + " - время ответа: 0.250 сек"},
                  {"INFO", "Самый быстрый mirror: " + mirror("ok") + " (время: 0.250 сек)"},
              }));
}

TEST_F(Mirrors, TheSameAddressTwiceIsTestedTwice) {
    Requests http;
    LogTail tail;
    // Duplicates are not merged: two requests and two result records. That gives four records
    // (header, two results, choice) and three call records (find_fastest_mirror and two
    // test_url_speed).
    EXPECT_EQ(pkgbridge::find_fastest_mirror({mirror("ok"), mirror("ok")}), mirror("ok"));
    EXPECT_EQ(http.since(2), (std::vector<std::string>{"HEAD /m/ok/repodata/repomd.xml 200",
                                                       "HEAD /m/ok/repodata/repomd.xml 200"}));
    const auto records = tail.own_records();
    ASSERT_EQ(records.size(), 4u);
    for (int i : {1, 2})
        EXPECT_TRUE(records[i].message.starts_with("URL " + mirror("ok") + " - время ответа: "))
            << records[i].message;
    EXPECT_EQ(tail.calls().size(), 3u);
}

TEST_F(Mirrors, AtMostTenTestsRunAtOnce) {
    Requests http;
    LogTail tail;
    // Twelve copies of "pool", each of whose requests takes a second, so the pool of threads can
    // be seen in the start times.
    const std::vector<std::string> urls(12, mirror("pool"));
    EXPECT_EQ(pkgbridge::find_fastest_mirror(urls), mirror("pool"));
    auto sent = http.raw(12);
    ASSERT_EQ(sent.size(), 12u);
    // Each request takes a second: the eleventh can start only once one of the first ten has
    // ended, and ten threads start theirs well within that second.
    std::vector<double> starts;
    for (const auto& r : sent)
        starts.push_back(r["start"].get<double>());
    std::sort(starts.begin(), starts.end());
    // The first ten requests start within 0.9 seconds of each other. The eleventh starts at least
    // 0.98 seconds after the first, once one of the ten has ended.
    EXPECT_LT(starts[9] - starts[0], 0.9);
    EXPECT_GE(starts[10] - starts[0], 0.98);
    std::size_t answered = 0;
    for (const auto& r : tail.own_records())
        answered += r.message.find(" - время ответа: ") != std::string::npos;
    // Every one of the twelve tests still logs its time.
    EXPECT_EQ(answered, 12u);
}

TEST_F(Mirrors, AFailingTestEndsTheChoiceAfterEveryTestHasEnded) {
    // Counts the test calls that have ended, whether they threw or returned.
    std::atomic<int> ended{0};
    // "broken" throws at once while the others sleep 300 ms. find_fastest must wait for both
    // before rethrowing, which ended == 3 checks.
    const auto test = [&](const std::string& url) -> std::optional<double> {
        if (url == "broken") {
            ++ended;
            throw nerox::Error("RuntimeError", "broken test");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++ended;
        return 0.1;
    };
    LogTail tail;
    try {
        nerox::mirrors::find_fastest({"a", "broken", "b"}, test, pkgbridge::choice_settings(),
                                     pkgbridge::logger());
        // Reached only if find_fastest returns instead of throwing.
        ADD_FAILURE() << "no failure";
    } catch (const nerox::Error& e) {
        // what() holds the message alone; the kind "RuntimeError" is kept apart from it.
        EXPECT_STREQ(e.what(), "broken test");
    }
    EXPECT_EQ(ended.load(), 3);
    // The failure ends the choice before any result is logged, so only the header remains.
    EXPECT_EQ(tail.own_records(), (std::vector<Record>{{"INFO", "Тестирование скорости 3 mirrors..."}}));
}

TEST_F(Mirrors, RepositoriesAreReducedToTheirFastestMirror) {
    RefusingPort port;
    nerox::dnf::RepoConfig repo;
    repo.id = "dead";
    repo.baseurl = {port.url("u:pw@", "/1/"), port.url("", "/2/")};
    repo.mirrorlist = "http://127.0.0.1:9/list";
    repo.metalink = "http://127.0.0.1:9/metalink";
    LogTail tail;
    // Both base addresses refuse connections, so the first is kept, and the mirrorlist and
    // metalink are cleared.
    pkgbridge::optimize_repo_urls(repo);
    // The configuration keeps the real credentials; only the log masks them.
    EXPECT_EQ(repo.baseurl, std::vector<std::string>{port.url("u:pw@", "/1/")});
    EXPECT_EQ(repo.mirrorlist, "");
    EXPECT_EQ(repo.metalink, "");
    const auto records = tail.own_records();
    const std::string first = port.url("***@", "/1/"), second = port.url("", "/2/");
    // Only the first two records, the last one and the single fallback warning are pinned. The
    // probe records in between are those checked in
    // RefusingAddressesAreUnavailableAndTheFirstIsTaken.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], (Record{"INFO", "Оптимизация URLs для репозитория dead"}));
    EXPECT_EQ(records[1], (Record{"INFO", "Исходные URLs: ['" + first + "', '" + second + "']"}));
    EXPECT_EQ(records.back(), (Record{"INFO", "Оптимизированный URL для dead: " + first}));
    EXPECT_EQ(count_of(records, Record{"WARNING", "Все mirrors недоступны, использую первый URL"}), 1u);
    const auto calls = tail.calls();
    // Four call records: optimize_repo_urls, find_fastest_mirror and the two test_url_speed calls.
    ASSERT_EQ(calls.size(), 4u);
    // The repository is logged as an object with a memory address that changes from run to run, so
    // only the prefix is compared.
    EXPECT_TRUE(calls[0].starts_with("Вызвана функция optimize_repo_urls\nargs:(<Repo object at 0x"))
        << calls[0];
    EXPECT_EQ(calls[1], call_record("find_fastest_mirror", "(['" + first + "', '" + second + "'],)"));

    nerox::dnf::RepoConfig fast;
    fast.id = "fast";
    fast.baseurl = {mirror("slow"), mirror("ok")};
    pkgbridge::optimize_repo_urls(fast);
    // With mirrors that answer, only the faster base address, "ok", is kept.
    EXPECT_EQ(fast.baseurl, std::vector<std::string>{mirror("ok")});
}

TEST_F(Mirrors, RepositoriesWithOneOrNoBaseAddressStayAsTheyAre) {
    nerox::dnf::RepoConfig single;
    single.id = "single";
    single.baseurl = {mirror("ok")};
    single.mirrorlist = "http://127.0.0.1:9/list";
    nerox::dnf::RepoConfig listed;
    listed.id = "listed";
    listed.mirrorlist = server() + "/m/ok/mirrorlist";
    for (auto* repo : {&single, &listed}) {
        // A copy is taken so the fields can be compared after the call.
        const auto before = *repo;
        Requests http;
        LogTail tail;
        testing::internal::CaptureStdout();
        pkgbridge::optimize_repo_urls(*repo);
        const std::string out = testing::internal::GetCapturedStdout();
        // Only a repository with a single base address prints this line. The one with no base
        // address prints nothing. Neither probes, logs records beyond its call record, or touches
        // its fields.
        EXPECT_EQ(out, repo == &single ? "len baseurl <= 1\n" : "") << repo->id;
        EXPECT_EQ(repo->baseurl, before.baseurl);
        EXPECT_EQ(repo->mirrorlist, before.mirrorlist);
        EXPECT_EQ(repo->metalink, before.metalink);
        EXPECT_TRUE(tail.own_records().empty()) << repo->id;
        EXPECT_EQ(tail.calls().size(), 1u) << repo->id;
        EXPECT_TRUE(http.since(0).empty());
    }
}

} // namespace
