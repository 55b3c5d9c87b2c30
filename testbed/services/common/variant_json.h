#pragma once

#include <functional>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace testbed {

// Decides how a text of a D-Bus value is written into a journal.
using TextFilter = std::function<std::string(std::string_view)>;

// A D-Bus value as JSON: numbers and booleans as such, strings, object paths and signatures as
// strings, arrays and structures as arrays (byte arrays too, as numbers), dictionaries as objects
// (keys that are not texts in their JSON text form), variants unwrapped, an empty maybe as null.
// Every text, dictionary keys included, passes through the filter when one is given.
nlohmann::ordered_json variant_to_json(GVariant* value, const TextFilter& filter = {});

} // namespace testbed
