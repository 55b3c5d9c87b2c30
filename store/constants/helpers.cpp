/*
 * Formats byte counts as sizes, scales picture files into square-bounded textures through
 * GdkPixbuf, and maps screenshot addresses to cache file paths.
 */
#include "constants/constants.h"

#include "nerox/errors.h"
#include "nerox/paths.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <iostream>

namespace constants {

std::string convert_bytes(double byte_count) {
    // Binary units: 1572864 bytes gives 1.5 MB, so "1.50 MB". Anything under 1024 stays in KB, so
    // 512 bytes is "0.50 KB".
    const double gigabytes = byte_count / 1073741824.0;
    const double megabytes = byte_count / 1048576.0;
    const double kilobytes = byte_count / 1024.0;
    auto [value, unit] = gigabytes >= 1   ? std::pair{gigabytes, "GB"}
                         : megabytes >= 1 ? std::pair{megabytes, "MB"}
                                          : std::pair{kilobytes, "KB"};
    // to_chars writes a point whatever the locale.
    char number[64];
    auto end = std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 2).ptr;
    // The unit name goes through tr, so a translated catalogue can rename it.
    return std::string(number, end) + " " + tr(unit);
}

nerox::Ref<GdkTexture> load_via_pixbuf_texture(const std::string& svg_path, int scale_size) {
    try {
        nerox::OutError error;
        auto pixbuf = nerox::Ref<GdkPixbuf>::take(gdk_pixbuf_new_from_file(svg_path.c_str(), error.out()));
        if (!pixbuf)
            nerox::throw_gerror(error.release());
        const int width = gdk_pixbuf_get_width(pixbuf.get());
        const int height = gdk_pixbuf_get_height(pixbuf.get());
        if (width == 0 || height == 0)
            throw nerox::Error("ZeroDivisionError", "float division by zero");
        // The smaller ratio keeps the aspect ratio. Example: 200x100 into 64 gives min(0.32, 0.64)
        // = 0.32, so 64x32.
        const double scale = std::min(double(scale_size) / width, double(scale_size) / height);
        const int new_width = int(width * scale);
        const int new_height = int(height * scale);
        // Truncation can reach zero: 1000x1 into 64 gives 64x0, which is rejected here.
        if (new_width <= 0 || new_height <= 0)
            throw nerox::Error("ValueError", "the scaled picture would be " + std::to_string(new_width) +
                                                 " x " + std::to_string(new_height) + " pixels");
        auto scaled = nerox::Ref<GdkPixbuf>::take(
            gdk_pixbuf_scale_simple(pixbuf.get(), new_width, new_height, GDK_INTERP_BILINEAR));
        if (!scaled)
            throw nerox::Error("RuntimeError", "scaling the picture failed");
        return nerox::Ref<GdkTexture>::take(gdk_texture_new_for_pixbuf(scaled.get()));
    } catch (const std::exception& e) {
        std::cout << "Pixbuf texture method failed: " << e.what() << std::endl;
        return {};
    }
}

std::string get_screenshot_cache_path(const std::string& url) {
    // MD5 in hex gives each address a fixed 32-character name, so the same address always maps to
    // the same file.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, url.c_str(), url.size());
    std::string name = digest;
    g_free(digest);

    const std::string folder = nerox::paths::home() + "/.nerox_store/screenshots";
    // Succeeds when the folder exists already; the 0777 mode is still reduced by the umask.
    if (g_mkdir_with_parents(folder.c_str(), 0777) != 0)
        nerox::throw_os_error(errno, folder);

    std::string extension = ".png";
    // The last dot anywhere in the address is used. Example: "shot.JPG" gives ".jpg", and "a.gif"
    // or a query string after the dot keeps ".png".
    if (size_t dot = url.rfind('.'); dot != std::string::npos) {
        std::string tail = url.substr(dot + 1);
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        for (const char* known : {"jpg", "jpeg", "png", "webp", "svg"})
            if (tail == known)
                extension = "." + tail;
    }
    return folder + "/" + name + extension;
}

} // namespace constants
