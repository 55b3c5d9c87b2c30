// The record forms, the masker and the loggers, without a test bed.
#include "nerox/errors.h"
#include "nerox/logging.h"
#include "nerox/repr.h"
#include "testbed_client.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nerox::kw;
using nerox::repr;

namespace {

struct Plain {};

TEST(Repr, ValuesInTheRecordForm) {
    const std::pair<std::string, std::string> cases[] = {
        {repr("text"), "'text'"},
        {repr(std::string("it's")), "\"it's\""},
        {repr(std::string("it's \"q\"")), "'it\\'s \"q\"'"},
        {repr("a\\b\nc\td\r\x01"), "'a\\\\b\\nc\\td\\r\\x01'"},
        {repr("Ошибка"), "'Ошибка'"},
        {repr("\xc2\xa0|\xe2\x80\x8b|\xff"), "'\\xa0|\\u200b|\\xff'"},
        {repr(""), "''"},
        {repr(static_cast<const char*>(nullptr)), "None"},
        {repr(true), "True"},
        {repr(false), "False"},
        {repr(0), "0"},
        {repr(static_cast<short>(-7)), "-7"},
        {repr(static_cast<unsigned char>(200)), "200"},
        {repr(-9223372036854775807LL - 1), "-9223372036854775808"},
        {repr(18446744073709551615ULL), "18446744073709551615"},
        {repr(std::size_t{42}), "42"},
        {repr(1.0), "1.0"},
        {repr(1.5), "1.5"},
        {repr(-0.0), "-0.0"},
        {repr(0.1), "0.1"},
        {repr(100.0), "100.0"},
        {repr(1e16), "1e+16"},
        {repr(1.5e16), "1.5e+16"},
        {repr(123456789012345.6), "123456789012345.6"},
        {repr(0.0001), "0.0001"},
        {repr(0.00001), "1e-05"},
        {repr(2.5e-7), "2.5e-07"},
        {repr(1.0 / 0.0), "inf"},
        {repr(nullptr), "None"},
        {repr(std::nullopt), "None"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

TEST(Repr, ContainersJsonObjectsAndArgumentLists) {
    EXPECT_EQ(nerox::format_positional(), "()");
    EXPECT_EQ(nerox::format_keywords(), "{}");
    EXPECT_EQ(nerox::format_positional(std::string("x")), "('x',)");
    std::optional<int> none;
    std::optional<std::string> some = "v";
    std::vector<std::string> names = {"a", "b"};
    std::map<std::string, std::vector<int>> groups = {{"g", {1, 2}}, {"h", {}}};
    std::list<std::optional<int>> mixed = {1, std::nullopt};
    EXPECT_EQ(
        nerox::format_positional(1, 2.5, true, none, some, names, groups, mixed, std::make_pair(1, "p")),
        "(1, 2.5, True, None, 'v', ['a', 'b'], {'g': [1, 2], 'h': []}, [1, None], (1, 'p'))");
    // Keyword arguments go to their own list, whatever their place among the positional ones.
    EXPECT_EQ(nerox::format_positional(kw("flag", false), 3, kw("name", "n")), "(3,)");
    EXPECT_EQ(nerox::format_keywords(kw("flag", false), 3, kw("name", "n")), "{'flag': False, 'name': 'n'}");

    auto record = nlohmann::ordered_json::parse(
        R"({"NAME": "Редактор", "PACKAGE": "ed", "SIZE": 12, "RATE": 4.5, "PARTNER_APP": false, "PICTURE": null, "TAGS": ["x"]})");
    EXPECT_EQ(repr(record),
              "{'NAME': 'Редактор', 'PACKAGE': 'ed', 'SIZE': 12, 'RATE': 4.5, 'PARTNER_APP': False, "
              "'PICTURE': None, 'TAGS': ['x']}");
    EXPECT_EQ(repr(nlohmann::json::parse(R"({"b": 1, "a": [true]})")), "{'a': [True], 'b': 1}");

    GCancellable* cancellable = g_cancellable_new();
    EXPECT_TRUE(std::regex_match(repr(cancellable), std::regex("<GCancellable object at 0x[0-9a-f]+>")))
        << repr(cancellable);
    EXPECT_EQ(repr(static_cast<GCancellable*>(nullptr)), "None");
    g_object_unref(cancellable);
    Plain plain;
    EXPECT_TRUE(
        std::regex_match(nerox::format_positional(plain),
                         std::regex(R"(\(<\(anonymous namespace\)::Plain object at 0x[0-9a-f]+>,\))")))
        << nerox::format_positional(plain);
}

TEST(Masking, AddressesAndCredentialValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://demo:demo-pass@127.0.0.1:8443/repos/partner/", "https://***@127.0.0.1:8443/repos/partner/"},
        {"['http://u:p@a/x', 'https://b/y', 'ftp://only@c']",
         "['http://***@a/x', 'https://b/y', 'ftp://***@c']"},
        // An unescaped "@" in the password: the user information runs to the last "@" of the host part.
        {"baseurl=https://user:p@ss@host.example/repo", "baseurl=https://***@host.example/repo"},
        {"https://host/path?mail=a@b", "https://host/path?mail=a@b"},
        {"contact root@example or http://host is down", "contact root@example or http://host is down"},
        {"Failed to connect to https://u:secret@mirror: timeout",
         "Failed to connect to https://***@mirror: timeout"},
        {"{'USERNAME': 'demo', 'PASSWORD': 'it\\'s', 'NAME': 'x'}",
         "{'USERNAME': '***', 'PASSWORD': '***', 'NAME': 'x'}"},
        {R"({"USERNAME": "demo", "PASSWORD": "pw"})", R"({"USERNAME": "***", "PASSWORD": "***"})"},
        {"username=demo\npassword = 12345\n", "username=***\npassword = ***\n"},
        {"{'USERNAME': None, 'PASSWORD': ''}", "{'USERNAME': None, 'PASSWORD': '***'}"},
        {"NO_PASSWORDS: 1, PASSWORD_HINT=x", "NO_PASSWORDS: 1, PASSWORD_HINT=x"},
        {"no credentials here", "no credentials here"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(nerox::mask_credentials(text), want) << text;
}

TEST(Records, LayoutOfARecord) {
    const std::string record =
        nerox::logging::format_record(nerox::logging::Level::WARNING, "line one\nline two");
    EXPECT_TRUE(std::regex_match(
        record, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} WARNING line one\nline two\n)")))
        << record;
    for (auto [level, name] : {std::pair{nerox::logging::Level::DEBUG, "DEBUG"},
                               {nerox::logging::Level::INFO, "INFO"},
                               {nerox::logging::Level::ERROR, "ERROR"}})
        EXPECT_NE(nerox::logging::format_record(level, "m").find(std::string(" ") + name + " m\n"),
                  std::string::npos);
}

class LoggerFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = testbed::fresh_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(LoggerFiles, RecordsOfManyThreadsNeverMix) {
    const auto file = (dir / "threads.log").string();
    auto& logger = nerox::logging::setup_logger("test_threads", file);
    constexpr int threads = 8, records = 400;
    const std::string payload(3000, 'x');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < records; ++i)
                logger.info("begin " + std::to_string(t) + " " + payload + "\nend " + std::to_string(t));
        });
    for (auto& th : pool)
        th.join();
    std::ifstream in(file);
    std::regex head(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO begin (\d) x{3000})");
    int count = 0;
    for (std::string first, second; std::getline(in, first) && std::getline(in, second); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(first, m, head)) << first.substr(0, 80);
        ASSERT_EQ(second, "end " + m[1].str());
    }
    EXPECT_EQ(count, threads * records);
}

TEST_F(LoggerFiles, EverySetupAttachesOneMoreSinkAndTheThresholdFilters) {
    const auto file = (dir / "twice.log").string();
    auto& first = nerox::logging::setup_logger("test_twice", file);
    auto& second = nerox::logging::setup_logger("test_twice", file, nerox::logging::Level::INFO);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&first, &nerox::logging::get_logger("test_twice"));
    first.debug("below the threshold");
    first.info("once per sink");
    const std::string text = testbed::read_file(file);
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
    const auto at = text.find("once per sink");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find("once per sink", at + 1), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(LoggerFiles, ASinkOpensOnlyARegularFileAndNeverFollowsALink) {
    const auto victim = dir / "victim";
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, dir / "link.log");
    auto& logger = nerox::logging::get_logger("test_refuse");
    try {
        logger.add_file_sink((dir / "link.log").string());
        FAIL() << "a symbolic link was opened";
    } catch (const nerox::OsError& e) {
        EXPECT_EQ(e.error_number(), ELOOP);
        EXPECT_NE(std::string(e.what()).find("link.log"), std::string::npos);
    }
    EXPECT_EQ(testbed::read_file(victim), "keep\n");

    // A FIFO would block an open for writing until someone reads it.
    ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0666), 0);
    auto opened = std::async(std::launch::async, [&] {
        try {
            logger.add_file_sink((dir / "fifo.log").string());
            return std::string("opened");
        } catch (const nerox::OsError& e) {
            return std::string(e.what());
        }
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the open blocked";
    EXPECT_NE(opened.get(), "opened");

    fs::create_directory(dir / "dir.log");
    EXPECT_THROW(logger.add_file_sink((dir / "dir.log").string()), nerox::OsError);
    // Nothing was attached: the logger still has no file.
    testing::internal::CaptureStderr();
    logger.error("to standard error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

} // namespace
