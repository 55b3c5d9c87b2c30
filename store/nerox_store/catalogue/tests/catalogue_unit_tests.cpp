// The catalogue record's rules, the partner addresses and the cache-file text form and writing.

#include "catalogue/catalogue_record.h"
#include "catalogue/partner_repositories.h"
#include "nerox/errors.h"
#include "nerox/json_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nerox_store::Json;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

} // namespace

TEST(CatalogueRecord, ReleaseMarkerInVersionTextsAndArrays) {
    const std::pair<Json, bool> cases[] = {
        {"7.3, 8.0", true},
        {"8.0", true},
        {"18.0", true},
        {"8", false},
        {"8,0", false},
        {"", false},
        {Json::array({"7.3", "8.0"}), true},
        {Json::array({"8.0.1"}), false},
        {Json::array(), false},
        {Json::array({80, "7.3"}), false},
    };
    for (const auto& [version, offered] : cases)
        EXPECT_EQ(nerox_store::offered_for_release(version), offered) << version.dump();
    for (const Json& bad : {Json(nullptr), Json(8), Json(8.0)}) {
        try {
            nerox_store::offered_for_release(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const nerox::Error& e) {
            EXPECT_EQ(e.kind(), "TypeError");
        }
    }
}

TEST(CatalogueRecord, OnlyAnUpperCaseYMarksAPartner) {
    const std::pair<Json, bool> cases[] = {
        {"Y", true}, {"y", false}, {"Yes", false}, {"N", false}, {"", false}, {nullptr, false}, {true, false},
    };
    for (const auto& [marker, partner] : cases)
        EXPECT_EQ(nerox_store::is_partner(Json{{"PARTNER_APP", marker}}), partner) << marker.dump();
    try {
        nerox_store::is_partner(Json{{"NAME", "x"}});
        ADD_FAILURE();
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "KeyError");
        EXPECT_STREQ(e.what(), "'PARTNER_APP'");
    }
}

TEST(CatalogueRecord, PackageNamesSplitAtCommaAndBlank) {
    using Names = std::vector<std::string>;
    const std::pair<std::string, Names> cases[] = {
        {"one", {"one"}},
        {"one, two", {"one", "two"}},
        {"  one ,  two  ", {"one", "two"}},
        {"one,  two", {"one", "two"}},
        {"one,two", {"one,two"}},
        {" one, two ,three, ", {"one", "two ,three,"}},
        {"one, , two", {"one", "", "two"}},
        {"", {""}},
        {"   ", {""}},
    };
    for (const auto& [text, names] : cases)
        EXPECT_EQ(nerox_store::package_names(text), names) << '"' << text << '"';
}

TEST(CatalogueRecord, IconFileNameIsTheLastPieceUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/files/icons/a.svg", "a.svg"},
        {"https://h/files/icons/a.svg?v=2&x=/y", "y"},
        {"https://h/files/icons/a.svg?v=2", "a.svg?v=2"},
        {"https://h/files/icons/", ""},
        {"plain.png", "plain.png"},
    };
    for (const auto& [picture, name] : cases)
        EXPECT_EQ(nerox_store::icon_file_name(picture), name) << picture;
}

TEST(CatalogueRecord, GivenValues) {
    for (const Json& unset : {Json(nullptr), Json(""), Json(false), Json(0), Json::array(), Json::object()})
        EXPECT_FALSE(nerox_store::is_set(unset)) << unset.dump();
    for (const Json& set : {Json("x"), Json(true), Json(1), Json::array({1}), Json{{"a", 1}}})
        EXPECT_TRUE(nerox_store::is_set(set)) << set.dump();
}

namespace {

Json partner(Json baseurl, Json username, Json password, std::string repo_id = "pa") {
    return Json{{"PARTNER_APP", "Y"}, {"RELEASE_PACKAGE", "rel"}, {"REPO_ID", repo_id},
                {"BASEURL", baseurl}, {"USERNAME", username},     {"PASSWORD", password}};
}

} // namespace

TEST(PartnerAddress, CredentialsBecomeEncodedUserInformation) {
    struct Case {
        Json baseurl, username, password;
        std::string address;
    };
    const Case cases[] = {
        {"https://repo.example/partner/el8/", "demo", "demo-pass",
         "https://demo:demo-pass@repo.example/partner/el8/"},
        {"https://repo.example/p", "a.b-c_d~e", "Z9", "https://a.b-c_d~e:Z9@repo.example/p"},
        // "@", ":" and "/" would move the host; they stay inside the user information.
        {"https://repo.example/p/", "p@rt/ner", "s3:cr@t/pw",
         "https://p%40rt%2Fner:s3%3Acr%40t%2Fpw@repo.example/p/"},
        {"https://repo.example/p/", "user name", "пароль%",
         "https://user%20name:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C%25@repo.example/p/"},
        {"https://repo.example", "u", "p", "https://u:p@repo.example"},
        // Without "//" the second piece is lost, as the address is rebuilt piece by piece.
        {"repo.example/path", "u", "p", "repo.example//u:p@"},
        {"repo.example/path/more", "u", "p", "repo.example//u:p@more"},
        // Without both credentials the address stays as given.
        {"https://repo.example/p/", "", "p", "https://repo.example/p/"},
        {"https://repo.example/p/", nullptr, "p", "https://repo.example/p/"},
        {"https://repo.example/p/", "u", "", "https://repo.example/p/"},
        {"https://repo.example/p/", "u", nullptr, "https://repo.example/p/"},
        {"https://repo.example/p/", "", nullptr, "https://repo.example/p/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nerox_store::partner_address(partner(c.baseurl, c.username, c.password)), c.address)
            << c.baseurl << " " << c.username << " " << c.password;
}

TEST(PartnerAddress, EveryPartnerMemberIsRequired) {
    for (const char* key : {"REPO_ID", "BASEURL", "RELEASE_PACKAGE", "USERNAME", "PASSWORD"}) {
        Json record = partner("https://r/p/", "u", "p");
        record.erase(key);
        try {
            nerox_store::partner_address(record);
            ADD_FAILURE() << key;
        } catch (const nerox::Error& e) {
            EXPECT_EQ(e.kind(), "KeyError");
            EXPECT_EQ(e.text(), std::string("'") + key + "'");
        }
    }
}

TEST(PartnerAddress, OneEntryPerRepositoryWithTheLaterAddressInTheFirstPlace) {
    nerox_store::CatalogueMap partners;
    partners.emplace("1", std::make_shared<Json>(partner("https://r/old/", "u", "p", "same")));
    partners.emplace("2", std::make_shared<Json>(partner("https://r/b/", "", "p", "other")));
    partners.emplace("3", std::make_shared<Json>(partner("https://r/new/", "v", "q", "same")));
    const nerox_store::PartnerRepositories expected = {{"same_", "https://v:q@r/new/"},
                                                       {"other_", "https://r/b/"}};
    EXPECT_EQ(nerox_store::partner_repositories(partners), expected);
    EXPECT_TRUE(nerox_store::partner_repositories({}).empty());
}

TEST(CacheFileText, FourBlanksUtf8MapOrderNoFinalNewline) {
    Json value = Json::object();
    value["Я"] = Json::array({"Офис \"x\"\\", 1, nullptr, true});
    value["a"] = Json::object();
    value["b"] = Json::array();
    value["c\n"] = "\x01";
    EXPECT_EQ(nerox::cache_file_text(value), "{\n"
                                             "    \"Я\": [\n"
                                             "        \"Офис \\\"x\\\"\\\\\",\n"
                                             "        1,\n"
                                             "        null,\n"
                                             "        true\n"
                                             "    ],\n"
                                             "    \"a\": {},\n"
                                             "    \"b\": [],\n"
                                             "    \"c\\n\": \"\\u0001\"\n"
                                             "}");
    EXPECT_EQ(nerox::cache_file_text(Json::object()), "{}");
}

TEST(PrivateFile, CreatedOwnerOnlyAndAnOldReadableCopyNarrowedBeforeItIsWritten) {
    const fs::path dir = fs::temp_directory_path() / ("nerox-catalogue-unit-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const mode_t old_mask = ::umask(0);

    const fs::path fresh = dir / "fresh.json";
    nerox::write_cache_file(fresh.string(), Json{{"a", "б"}});
    EXPECT_EQ(mode_of(fresh), 0600);
    EXPECT_EQ(slurp(fresh), "{\n    \"a\": \"б\"\n}");

    const fs::path old = dir / "old.json";
    { std::ofstream(old) << "an old and much longer content than the new one"; }
    fs::permissions(old, fs::perms(0666));
    nerox::write_private_file(old.string(), "{}");
    EXPECT_EQ(mode_of(old), 0600);
    EXPECT_EQ(slurp(old), "{}");

    ::umask(old_mask);
    try {
        nerox::write_private_file((dir / "missing" / "x.json").string(), "{}");
        ADD_FAILURE();
    } catch (const nerox::OsError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_NE(e.text().find("missing/x.json"), std::string::npos);
    }
    // A folder in the file's place: the failure names the path and nothing is left beside it.
    fs::create_directory(dir / "groups.json");
    try {
        nerox::write_cache_file((dir / "groups.json").string(), Json::object());
        ADD_FAILURE();
    } catch (const nerox::OsError& e) {
        EXPECT_EQ(e.error_number(), EISDIR);
        EXPECT_NE(e.text().find("groups.json"), std::string::npos);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fresh.json", "groups.json", "old.json"}));
    fs::remove_all(dir);
}
