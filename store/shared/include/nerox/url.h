#pragma once

// Addresses after RFC 3986: resolution of a reference against a base address.

#include <string>
#include <string_view>

namespace nerox::url {

// The target address of `reference` resolved against `base` (RFC 3986, section 5.2). The base is
// used as it is: a base whose path does not end in "/" loses its last segment when a relative
// path is resolved against it. Percent-encodings are kept as written; nothing fails.
std::string resolve_reference(std::string_view base, std::string_view reference);

} // namespace nerox::url
