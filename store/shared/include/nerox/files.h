#pragma once

#include <string>

namespace nerox {

// The whole content of a file; a file that cannot be opened or read fails with an OsError that
// names the path.
std::string read_file(const std::string& path);

} // namespace nerox
