#pragma once

// The text form of values in call records: texts in single quotes, True/False, None, lists in
// brackets, maps in braces, other objects as <Kind object at 0x...>.

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerox {

std::string repr(std::string_view text);
inline std::string repr(const std::string& text) {
    return repr(std::string_view(text));
}
inline std::string repr(const char* text) {
    return text ? repr(std::string_view(text)) : "None";
}
std::string repr(bool value);
std::string repr(long long value);
std::string repr(unsigned long long value);
std::string repr(double value);
std::string repr(std::nullptr_t);
std::string repr(std::nullopt_t);
// An object without a natural text form: "<Kind object at 0x7f12...>".
std::string repr_object(std::string_view kind, const void* address);

// Further overloads (integers of every width, optionals, sequences, maps, JSON values, GObject
// pointers) live in repr-private.h.

// A keyword argument of a call record: 'name': value.
struct Keyword {
    std::string name;
    std::string value; // already in text form
};
template <class T> Keyword kw(std::string name, const T& value);

// "(a, b)", "('x',)" or "()" for positional arguments, "{'k': v}" or "{}" for keyword arguments.
template <class... Args> std::string format_positional(const Args&... args);
template <class... Args> std::string format_keywords(const Args&... args);

// The kind name of a failure: the kind an nerox::Error carries, else the C++ type's name; and
// "Kind: text", the form in which failures are reported.
std::string failure_kind(const std::exception& failure);
std::string describe_failure(const std::exception& failure);

// Replaces the user information of every "scheme://user:password@host" address, and the value
// after a "USERNAME" or "PASSWORD" key, by three asterisks.
std::string mask_credentials(std::string_view text);

} // namespace nerox

#include "nerox/repr-private.h"
