/*
 * Black-box tests of the shared constants: each Load test runs the probe program inside a test bed
 * and reads the bed's journals (installer bus calls in installer.jsonl, unit checks in
 * systemctl.jsonl) to see which calls loading made and in what order. Helpers tests call the
 * formatting, picture and cache-path functions directly in this process. No locale is set here, so
 * convert_bytes yields the untranslated unit names, while the probe, which sets the user's locale,
 * prints translated ones.
 */
#include "constants/constants.h"
#include "testbed_client.h"

#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reduces an installer journal to the method names in call order, so a whole call sequence can be
// compared with one vector.
std::vector<std::string> methods(const testbed::Run& r) {
    std::vector<std::string> out;
    for (const auto& call : testbed::journal(r.dir / "installer.jsonl"))
        out.push_back(call["method"]);
    return out;
}

TEST(Load, TheUnitCheckDecidesWhetherTheStarterIsAskedFirst) {
    struct Case {
        std::string state;
        std::vector<std::string> calls;
    };
    // Only the exact unit state "active" skips the "start" call. An empty answer and a multi-line
    // answer whose last line is "active" both still count as not active. The final
    // "check_deferred" comes from the probe itself, not from loading.
    const Case cases[] = {
        {"active", {"status_auth", "check_deferred"}},
        {"inactive", {"start", "status_auth", "check_deferred"}},
        {"", {"start", "status_auth", "check_deferred"}},
        {"failed\nactive", {"start", "status_auth", "check_deferred"}},
    };
    for (const auto& c : cases) {
        auto r = testbed::run("unit", {"--unit-state", c.state}, {CONSTANTS_PROBE});
        ASSERT_EQ(r.status, 0) << c.state << "\n" << r.out << r.err;
        // Two loads in one process: the bus is contacted once.
        EXPECT_EQ(methods(r), c.calls) << c.state;
        // The unit check runs once even though the probe loads twice, and it asks systemctl
        // is-active about the installer's D-Bus service.
        auto runs = testbed::journal(r.dir / "systemctl.jsonl");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["args"], json({"is-active", "nerox-local-installer-dbus.service"}));
        fs::remove_all(r.dir);
    }
}

TEST(Load, StateCredentialAndTranslationAfterALoad) {
    auto r = testbed::run("state", {}, {CONSTANTS_PROBE});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("granted=('authorized',)"), std::string::npos) << r.out;
    // The probe sets the user's locale, so the size comes out with translated units: 1536 / 1024 =
    // 1.5, printed as "1.50".
    EXPECT_NE(r.out.find("size=1.50 КБ"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PARENT_PATH=/opt/nerox_store/ MAX=300 MIN=20"), std::string::npos);
    // 604 characters ending in "=" are padded base64, and same_again shows that a second read
    // gives the same credential as the loaded one.
    EXPECT_NE(r.out.find("credential_length=604 ends_with_equals=1 same_again=1"), std::string::npos)
        << r.out;
    auto calls = testbed::journal(r.dir / "installer.jsonl");
    // The first call is the loader's own status_auth; the second is the probe's check_deferred.
    // The test bed journals only whether it accepted the credential, never the credential itself.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["args"], json({"<credential: accepted>"}));
    fs::remove_all(r.dir);
}

TEST(Load, MissingPackagesFailOrDegradeAsTheyShould) {
    // Without the installer-window package the load fails before any bus contact.
    auto no_windows = testbed::run_script("no-quillet", {},
                                          "rm \"$NEROX_STORE_ROOT/usr/lib/quillet/libquillet.so\"; " +
                                              std::string(CONSTANTS_PROBE));
    // Removing the window library makes load() throw an error of kind ImportError naming the file.
    // No installer call and no systemctl run happen, so the package check comes before any bus or
    // unit contact.
    EXPECT_EQ(no_windows.status, 1);
    EXPECT_NE(no_windows.out.find("load failed: ImportError: "), std::string::npos) << no_windows.out;
    EXPECT_NE(no_windows.out.find("libquillet.so"), std::string::npos);
    EXPECT_TRUE(methods(no_windows).empty());
    EXPECT_FALSE(fs::exists(no_windows.dir / "systemctl.jsonl"));

    // Without the key library the credential is none and the load goes on.
    auto no_key = testbed::run_script("no-keyfrag", {},
                                      "rm \"$NEROX_STORE_ROOT/opt/nerox_store/store/libkeyfrag.so\"; " +
                                          std::string(CONSTANTS_PROBE));
    // A missing key library is only reported (in Russian, naming the file) and leaves the
    // credential empty. The probe then exits early, so status_auth is the only installer call.
    EXPECT_EQ(no_key.status, 0) << no_key.out << no_key.err;
    EXPECT_NE(no_key.out.find("Ошибка чтения сертификата: "), std::string::npos) << no_key.out;
    EXPECT_NE(no_key.out.find("libkeyfrag.so"), std::string::npos);
    EXPECT_NE(no_key.out.find("credential=none"), std::string::npos);
    EXPECT_EQ(methods(no_key), std::vector<std::string>{"status_auth"});
    fs::remove_all(no_windows.dir);
    fs::remove_all(no_key.dir);
}

TEST(Helpers, ConvertBytes) {
    // The output is scaled by 1024 and always has two decimals. KB is the smallest unit (0 gives
    // "0.00 KB") and GB the largest (5 TiB gives "5120.00 GB"). The unit is chosen before
    // rounding: 1048575 bytes is under 1 MiB, so it prints as "1024.00 KB", not "1.00 MB".
    const std::pair<double, const char*> cases[] = {
        {0, "0.00 KB"},
        {512, "0.50 KB"},
        {1023, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1.5 * 1048576, "1.50 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5.0 * 1099511627776.0, "5120.00 GB"},
    };
    for (auto [bytes, text] : cases)
        EXPECT_EQ(constants::convert_bytes(bytes), text) << bytes;
}

TEST(Helpers, PictureTexturesAreFittedIntoTheSquare) {
    fs::path dir = testbed::fresh_path("pictures");
    fs::create_directories(dir);
    struct Case {
        int width, height;
        int want_width, want_height; // 0: no texture
    };
    // The larger side is fitted to 50 while the ratio is kept: 100x50 becomes 50x25, and 16x16 is
    // scaled up to 50x50. For 1000x10 the height would come to 10*50/1000 = 0.5 pixel, and the
    // test expects no texture and a printed failure.
    const Case cases[] = {{100, 50, 50, 25}, {16, 16, 50, 50}, {1000, 10, 0, 0}};
    for (const auto& c : cases) {
        GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, c.width, c.height);
        gdk_pixbuf_fill(p, 0x3366ccff);
        std::string file = (dir / (std::to_string(c.width) + ".png")).string();
        ASSERT_TRUE(gdk_pixbuf_save(p, file.c_str(), "png", nullptr, nullptr));
        g_object_unref(p);

        testing::internal::CaptureStdout();
        auto texture = constants::load_via_pixbuf_texture(file, 50);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.want_width == 0) {
            EXPECT_FALSE(texture);
            EXPECT_TRUE(out.starts_with("Pixbuf texture method failed: ")) << out;
        } else {
            ASSERT_TRUE(texture) << out;
            EXPECT_EQ(gdk_texture_get_width(texture.get()), c.want_width);
            EXPECT_EQ(gdk_texture_get_height(texture.get()), c.want_height);
        }
    }
    testing::internal::CaptureStdout();
    // A missing file likewise gives an empty result and the same printed prefix, not an exception.
    EXPECT_FALSE(constants::load_via_pixbuf_texture((dir / "absent.svg").string(), 50));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Pixbuf texture method failed: "));
    fs::remove_all(dir);
}

TEST(Helpers, ScreenshotCachePaths) {
    fs::path home = testbed::fresh_path("home");
    setenv("HOME", home.c_str(), 1);
    // Only a .jpg (matched without regard to case and stored lower-case) or a .webp ending is
    // kept. A query string, no extension, or any other extension gives ".png".
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example.org/shots/one.JPG", ".jpg"},
        {"https://cdn.example.org/shots/one.jpg?size=2", ".png"},
        {"https://cdn.example.org/shots/one", ".png"},
        {"https://cdn.example.org/shots/one.gif", ".png"},
        {"https://cdn.example.org/shots/one.webp", ".webp"},
    };
    for (auto [url, extension] : cases) {
        std::string path = constants::get_screenshot_cache_path(url);
        EXPECT_EQ(fs::path(path).parent_path(), home / ".nerox_store/screenshots");
        EXPECT_EQ(fs::path(path).extension(), extension) << url;
        // The file name is a 32-character digest of the URL, so the same URL maps to the same path
        // on every call.
        EXPECT_EQ(fs::path(path).stem().string().size(), 32u);
        EXPECT_EQ(constants::get_screenshot_cache_path(url), path);
    }
    // The screenshots directory under $HOME is created as a side effect of asking for a path.
    EXPECT_TRUE(fs::is_directory(home / ".nerox_store/screenshots"));
    // Pins the stem for a fixed input, so any change in the digest scheme breaks this check.
    EXPECT_EQ(fs::path(constants::get_screenshot_cache_path("abc")).stem(),
              "900150983cd24fb0d6963f7d28e17f72");
    fs::remove_all(home);
}

} // namespace
