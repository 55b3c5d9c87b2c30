/*
 * Reads a whole file into a string in 16 KiB chunks. Reads interrupted by a signal are retried. An
 * open or read failure becomes an OsError naming the path.
 */
#include "nerox/files.h"

#include "nerox/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace nerox {

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_os_error(errno, path);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            int e = errno;
            close(fd);
            throw_os_error(e, path);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace nerox
