#include "nerox/preamble.h"

#include "nerox/errors.h"
#include "nerox/files.h"
#include "nerox/paths.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <libintl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nerox {

namespace {

constexpr std::array<std::string_view, 2> removed_keys = {"gtk-application-prefer-dark-theme", "gtk-modules"};

// Lines with their line ends, so that the kept ones are written back byte for byte.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The kept lines go to a new file beside the real one (a settings file that is a symbolic link
// stays one), which then replaces it: a failure at any point leaves the old file whole.
void replace_contents(const std::string& path, const std::string& text) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec)
        return;
    struct stat old_stat {};
    if (stat(target.c_str(), &old_stat) != 0)
        return;
    std::string temporary = target.string() + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return;
    bool ok = fchmod(fd, old_stat.st_mode & 07777) == 0 && write_all(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0)
        unlink(temporary.c_str());
}

} // namespace

void clean_gtk_settings() {
    const std::string path = paths::expand_user(paths::GTK_SETTINGS);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return;
    const std::string text = read_file(path);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        throw Error("UnicodeDecodeError", "'utf-8' codec can't decode the file '" + path + "'");

    std::vector<std::string_view> lines = split_lines(text);
    bool removed = false;
    for (std::string_view key : removed_keys) {
        if (text.find(key) == std::string::npos)
            continue;
        const std::string setting = std::string(key) + "=";
        std::erase_if(lines, [&](std::string_view line) {
            bool hit = line.starts_with(setting);
            removed = removed || hit;
            return hit;
        });
    }
    if (!removed)
        return;
    std::string kept;
    for (std::string_view line : lines)
        kept += line;
    replace_contents(path, kept);
}

void run_startup_preamble() {
    clean_gtk_settings();
    setenv("GSK_RENDERER", "ngl", 1);
    // LANGUAGE is only looked at once the locale is taken from the environment.
    setlocale(LC_ALL, "");
    const std::string locale_dir = paths::system(paths::LOCALE_DIR);
    bindtextdomain("nerox_store", locale_dir.c_str());
    bind_textdomain_codeset("nerox_store", "UTF-8");
    textdomain("nerox_store");
}

} // namespace nerox
