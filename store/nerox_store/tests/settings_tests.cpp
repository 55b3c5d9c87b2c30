// The GTK settings clean-up that every GTK-based program of the store runs first.
#include "nerox/errors.h"
#include "nerox/preamble.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a HOME of its own under the temp folder, named by the test program's pid, with
// .config/gtk-4.0 created but no settings.ini.
class Settings : public testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("nerox-settings-" + std::to_string(getpid()));
        // Clears anything an earlier run with the same pid left behind.
        fs::remove_all(home_);
        fs::create_directories(home_ / ".config/gtk-4.0");
        // The code under test is expected to find settings.ini under HOME, as every check below
        // reads it there.
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path file() const { return home_ / ".config/gtk-4.0/settings.ini"; }

    // Binary mode writes the bytes as given, including bytes that are not valid UTF-8 and a
    // missing final line end.
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // nullopt stands for no file at all, which the cases tell apart from an empty file.
    static std::optional<std::string> read(const fs::path& path) {
        if (!fs::exists(path))
            return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path home_;
};

// The cases show which lines are removed: only those that start with gtk-modules or
// gtk-application-prefer-dark-theme directly followed by '='. A leading space, a space before '=',
// a longer key and comments all stay.
TEST_F(Settings, LinesThatBeginWithAKeyAndEqualsGoAndEverythingElseStays) {
    struct Case {
        const char* what;
        std::optional<std::string> before, after;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"header and a gtk-modules line", "[Settings]\ngtk-modules=canberra\ngtk-theme-name=Adwaita\n",
         "[Settings]\ngtk-theme-name=Adwaita\n"},
        {"both keys",
         "[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-font-name=Sans 10\ngtk-modules=a:b\n",
         "[Settings]\ngtk-font-name=Sans 10\n"},
        {"any value, every section, last line without a line end",
         "[A]\ngtk-application-prefer-dark-theme=0\n[B]\ngtk-application-prefer-dark-theme=true\nx=1",
         "[A]\n[B]\nx=1"},
        {"lines that only mention the keys",
         "[Settings]\n# gtk-modules are off\n gtk-modules=a\ngtk-application-prefer-dark-theme =1\n"
         "gtk-modules-extra=1\n",
         "[Settings]\n# gtk-modules are off\n gtk-modules=a\ngtk-application-prefer-dark-theme =1\n"
         "gtk-modules-extra=1\n"},
        {"a comment that mentions a key stays while the setting lines go",
         "; gtk-modules\ngtk-application-prefer-dark-theme=1\ngtk-modules=x\n", "; gtk-modules\n"},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        // Each case starts from its own `before`; an absent `before` leaves no file at all.
        fs::remove(file());
        if (c.before)
            write(file(), *c.before);
        nerox::clean_gtk_settings();
        // For "no file" the expected nullopt means the call must not create the file.
        EXPECT_EQ(read(file()), c.after) << c.what;
    }
    // Running it again changes nothing.
    write(file(), "gtk-modules=x\nkeep=1\n");
    nerox::clean_gtk_settings();
    nerox::clean_gtk_settings();
    EXPECT_EQ(read(file()), "keep=1\n");
}

// settings.ini is a link to a file elsewhere in HOME whose mode is 0640.
TEST_F(Settings, ARewriteKeepsTheModeAndALinkStaysALink) {
    const fs::path real = home_ / "dotfiles-settings.ini";
    write(real, "[Settings]\ngtk-modules=x\n");
    chmod(real.c_str(), 0640);
    fs::create_symlink(real, file());
    nerox::clean_gtk_settings();
    // The rewrite goes through the link to its target; the link itself is not replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read(real), "[Settings]\n");
    // 0640 survives the rewrite: owner read and write, group read.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside it.
    size_t entries = 0;
    // A temporary file left beside the real file in HOME would raise this count above 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_))
        ++entries;
    EXPECT_EQ(entries, 2u); // .config and the real file
}

TEST_F(Settings, AFileThatCannotBeReadFailsAndALinkToNothingIsNoFile) {
    // A folder at the settings path makes reading fail with an OsError of kind IsADirectoryError
    // whose text names the path.
    fs::create_directory(file());
    try {
        nerox::clean_gtk_settings();
        // Reached only when the call did not throw.
        ADD_FAILURE() << "a folder at the settings path must fail";
    } catch (const nerox::OsError& e) {
        EXPECT_EQ(e.kind(), "IsADirectoryError");
        EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
    }
    fs::remove(file());

    // Bytes that are not valid UTF-8 must make the call throw nerox::Error and leave the file as
    // it was.
    write(file(), "gtk-modules=\xff\xfe\n");
    EXPECT_THROW(nerox::clean_gtk_settings(), nerox::Error);
    EXPECT_EQ(read(file()), "gtk-modules=\xff\xfe\n");
    fs::remove(file());

    // A link to a missing file counts as no file: no throw, and its target is not created.
    fs::create_symlink(home_ / "nowhere.ini", file());
    EXPECT_NO_THROW(nerox::clean_gtk_settings());
    EXPECT_FALSE(fs::exists(home_ / "nowhere.ini"));
}

TEST_F(Settings, ThePreambleSetsTheRendererWhateverItWas) {
    // A renderer already set in the environment is overwritten with "ngl".
    setenv("GSK_RENDERER", "cairo", 1);
    nerox::run_startup_preamble();
    EXPECT_STREQ(std::getenv("GSK_RENDERER"), "ngl");
    // The preamble's settings clean-up does not create a settings file where there was none.
    EXPECT_FALSE(fs::exists(file())); // no settings file is made
}

} // namespace
