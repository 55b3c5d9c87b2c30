#pragma once

// Templates of repr.h: the text form of integers of every width, optionals, sequences, maps,
// tuples, JSON values and GObject pointers, and the argument lists of call records. Included by
// repr.h only.

#include <concepts>
#include <cstdint>
#include <glib-object.h>
#include <nlohmann/json.hpp>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace nerox {

template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <Integer T> std::string repr(T value) {
    if constexpr (std::is_signed_v<T>)
        return repr(static_cast<long long>(value));
    else
        return repr(static_cast<unsigned long long>(value));
}

inline std::string repr(char c) {
    return repr(std::string_view(&c, 1));
}
inline std::string repr(float value) {
    return repr(static_cast<double>(value));
}
inline std::string repr(char* text) {
    return repr(static_cast<const char*>(text));
}

// JSON values as the maps, lists, texts and numbers they hold ("True", "None", ...). Templates, so
// that nothing reaches them through the implicit conversions of the JSON type.
std::string repr_json(const nlohmann::json& value);
std::string repr_json(const nlohmann::ordered_json& value);
template <class J>
requires std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json> std::string
repr(const J& value) {
    return repr_json(value);
}

// A pointer to a GObject (or to any other GTypeInstance): "<GTask object at 0x...>", or "None".
// Only pointers to GLib type instances may be given; any other pointer reads as a plain object.
std::string repr_instance(const void* instance);
std::string repr(const void* pointer);

template <class T>
requires std::is_class_v<T> std::string repr(T* instance) {
    return repr_instance(instance);
}

namespace detail {

std::string demangle(const char* name);

template <class T> std::string repr_any(const T& value);

template <class T>
concept Optional = requires(const T& v) {
    typename T::value_type;
    { v.has_value() } -> std::convertible_to<bool>;
    *v;
}
&&!std::ranges::range<T>;

template <class T>
concept Mapping = std::ranges::range<T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};

template <class T>
concept Sequence = std::ranges::range<T> && !Mapping<T> && !std::convertible_to<T, std::string_view>;

template <class T>
concept TupleLike = requires {
    std::tuple_size<T>::value;
}
&&!std::ranges::range<T>;

template <class T>
concept SharedPointer = requires(const T& p) {
    typename T::element_type;
    p.get();
    p.use_count();
};

template <class T>
concept HasRepr = requires(const T& v) {
    { repr(v) } -> std::convertible_to<std::string>;
};

template <class T> std::string repr_sequence(const T& values, char open, char close) {
    std::string out(1, open);
    bool first = true;
    for (const auto& v : values) {
        if (!first)
            out += ", ";
        first = false;
        out += repr_any(v);
    }
    return out + close;
}

template <class T> std::string repr_mapping(const T& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first)
            out += ", ";
        first = false;
        out += repr_any(k) + ": " + repr_any(v);
    }
    return out + "}";
}

template <class T> std::string repr_tuple(const T& values) {
    return std::apply(
        [](const auto&... item) {
            std::string out = "(";
            std::size_t i = 0;
            ((out += (i++ ? ", " : "") + repr_any(item)), ...);
            if (sizeof...(item) == 1)
                out += ",";
            return out + ")";
        },
        values);
}

// Every value has a text form: the overloads of repr found for it (also by argument-dependent
// look-up in the value's own namespace), the container forms, or the default object form.
template <class T> std::string repr_any(const T& value) {
    if constexpr (HasRepr<T>)
        return repr(value);
    else if constexpr (Optional<T>)
        return value.has_value() ? repr_any(*value) : std::string("None");
    else if constexpr (SharedPointer<T>)
        return value ? repr_any(*value) : std::string("None");
    else if constexpr (Mapping<T>)
        return repr_mapping(value);
    else if constexpr (Sequence<T>)
        return repr_sequence(value, '[', ']');
    else if constexpr (TupleLike<T>)
        return repr_tuple(value);
    else
        return repr_object(demangle(typeid(T).name()), &value);
}

template <class T> constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<T>, Keyword>;

} // namespace detail

template <class T> Keyword kw(std::string name, const T& value) {
    return Keyword{std::move(name), detail::repr_any(value)};
}

template <class... Args> std::string format_positional(const Args&... args) {
    std::string out = "(";
    std::size_t count = 0;
    [[maybe_unused]] auto add = [&](const auto& arg) {
        if constexpr (!detail::is_keyword<decltype(arg)>) {
            if (count++)
                out += ", ";
            out += detail::repr_any(arg);
        }
    };
    (add(args), ...);
    if (count == 1)
        out += ",";
    return out + ")";
}

template <class... Args> std::string format_keywords(const Args&... args) {
    std::string out = "{";
    std::size_t count = 0;
    [[maybe_unused]] auto add = [&](const auto& arg) {
        if constexpr (detail::is_keyword<decltype(arg)>) {
            if (count++)
                out += ", ";
            out += repr(arg.name) + ": " + arg.value;
        }
    };
    (add(args), ...);
    return out + "}";
}

} // namespace nerox
