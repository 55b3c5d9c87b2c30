// Runs the installed loading screen whole inside one test bed with a virtual display, started as
// the store starts it (gio launch of its desktop entry), and looks at its windows from outside.

#include "bed_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string BANNER = "/opt/nerox_store/store/banner/__init__";
const std::string BANNER_ENTRY = "/usr/share/applications/org.nerox.store.banner.desktop";
const std::string BANNER_TEXT = "banner/__init__";
const std::string TITLE = "\"Магазин Nerox запускается\"";

struct Window {
    std::string id;
    int width = 0, height = 0;
};

// The loading screen's top-level windows, from the X server's window tree.
std::vector<Window> loading_screen_windows() {
    std::vector<Window> windows;
    std::istringstream tree(bed::output_of({"xwininfo", "-root", "-children"}));
    const std::regex geometry(R"(^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s)");
    for (std::string line; std::getline(tree, line);) {
        std::smatch m;
        if (line.find(TITLE) != std::string::npos && std::regex_search(line, m, geometry))
            windows.push_back({m[1], std::stoi(m[2]), std::stoi(m[3])});
    }
    return windows;
}

// The window's pixels, RGB without any file metadata.
std::string pixels_of(const Window& window) {
    const fs::path file = fs::path(bed::env("TESTBED_DIR")) / "window.rgb";
    bed::output_of({"import", "-window", window.id, "-depth", "8", "rgb:" + file.string()});
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double mean_brightness(const std::string& rgb) {
    double sum = 0;
    for (unsigned char c : rgb)
        sum += c;
    return rgb.empty() ? 0 : sum / rgb.size() / 255.0;
}

// The launched program writes to the launcher's standard output and error files.
std::unique_ptr<bed::Child> launch(const std::vector<std::string>& env = {}) {
    auto gio = bed::spawn({"gio", "launch", bed::installed(BANNER_ENTRY)}, env);
    EXPECT_TRUE(gio->wait(10s));
    EXPECT_EQ(gio->status(), 0) << gio->err();
    return gio;
}

bool window_count_becomes(size_t n) {
    return bed::wait_until([&] { return loading_screen_windows().size() == n; }, 20s);
}

TEST(LoadingScreen, OneLightPulsingWindowAndEveryFurtherStartAddsOneToTheRunningInstance) {
    const std::string settings = bed::env("HOME") + "/.config/gtk-4.0/settings.ini";
    fs::create_directories(fs::path(settings).parent_path());
    std::ofstream(settings) << "[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-modules=x\n";

    // The desktop prefers dark, and the renderer was set to another value.
    auto first = launch({"ADW_DEBUG_COLOR_SCHEME=prefer-dark", "GSK_RENDERER=cairo"});
    std::vector<pid_t> banners;
    ASSERT_TRUE(
        bed::wait_until([&] { return !(banners = bed::bed_processes_with(BANNER_TEXT)).empty(); }, 10s));
    ASSERT_EQ(banners.size(), 1u);
    const pid_t banner = banners[0];
    ASSERT_TRUE(window_count_becomes(1));
    const Window window = loading_screen_windows()[0];
    EXPECT_EQ(window.width, 400);
    EXPECT_EQ(window.height, 200);
    // The program's own setting is not in its start environment; GTK 4.8 names it in its warning.
    EXPECT_TRUE(
        bed::wait_until([&] { return first->err().find("renderer \"ngl\"") != std::string::npos; }, 5s))
        << first->err();
    std::ifstream in(settings);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Settings]\n");

    // Pulsing: the progress bar's block moves between shots; forced light: a light window.
    std::vector<std::string> shots;
    // A mapped window shows black until its first frame is drawn.
    ASSERT_TRUE(bed::wait_until([&] { return mean_brightness(pixels_of(window)) > 0.05; }, 10s));
    for (int i = 0; i < 4; ++i) {
        shots.push_back(pixels_of(window));
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_EQ(shots[0].size(), 400u * 200u * 3u);
    size_t changes = 0;
    for (size_t i = 1; i < shots.size(); ++i)
        changes += shots[i] != shots[i - 1];
    EXPECT_GE(changes, 2u);
    EXPECT_GT(mean_brightness(shots[0]), 0.7);

    // A second start hands over to the running instance, which shows one more window; so does a
    // start with arguments, which are ignored.
    launch();
    EXPECT_TRUE(window_count_becomes(2));
    auto direct = bed::spawn({bed::installed(BANNER), "--no-such-option", "x"});
    ASSERT_TRUE(direct->wait(20s));
    EXPECT_EQ(direct->status(), 0) << direct->err();
    EXPECT_TRUE(window_count_becomes(3));
    EXPECT_EQ(bed::bed_processes_with(BANNER_TEXT), std::vector<pid_t>{banner});

    // Killing the one process ends every window.
    kill(banner, SIGKILL);
    EXPECT_TRUE(window_count_becomes(0));
}

} // namespace
