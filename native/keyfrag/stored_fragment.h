#pragma once

#include <cstddef>

namespace keyfrag {

inline constexpr std::size_t credential_size = 451;
inline constexpr std::size_t mask_size = 17;

// The credential masked with the repeating mask, generated at build time from the credential setting.
extern const unsigned char stored_fragment[credential_size];

} // namespace keyfrag
