/*
 * Turns values into record-form text: quoted and escaped strings, True/False/None, the shortest
 * round-trip form of floats, "<kind object at 0x...>" for pointers, and JSON trees written as
 * lists and maps. json_text recurses through arrays and objects and uses the scalar overloads for
 * leaves, so nested data reads like a list or map literal. failure_kind prefers an Error's own
 * kind and otherwise demangles the exception's runtime type name.
 */
#include "nerox/repr.h"

#include "nerox/errors.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <glib-object.h>
#include <memory>

namespace nerox {

namespace {

void append_escape(std::string& out, char kind, gunichar c, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, static_cast<unsigned>(c));
    out += buf;
}

// Printable as the record form counts it: letters, marks, numbers, punctuation, symbols and the
// plain blank; every other separator and every control or unassigned character is escaped.
bool printable(gunichar c) {
    // The plain blank stays readable; any other space separator, such as U+00A0, is escaped (here
    // as "\xa0").
    if (c == ' ')
        return true;
    if (g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR)
        return false;
    return g_unichar_isprint(c);
}

} // namespace

std::string repr(std::string_view text) {
    // Single quotes, unless the text holds a single quote and no double quote.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // For example, it's becomes "it's", while a text holding both quote kinds keeps single quotes
    // and escapes each single quote inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        // ASCII is handled byte by byte. Only the chosen quote, the backslash, and control and DEL
        // bytes are escaped.
        if (byte < 0x80) {
            switch (byte) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte == static_cast<unsigned char>(quote))
                    out += '\\', out += quote;
                else if (byte < 0x20 || byte == 0x7f)
                    append_escape(out, 'x', byte, 2);
                else
                    out += static_cast<char>(byte);
            }
            ++p;
            continue;
        }
        // A multibyte sequence is decoded with validation; either error code means the bytes at p
        // do not start a complete, valid character.
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // A byte that is not part of valid UTF-8 text.
            append_escape(out, 'x', byte, 2);
            // Only the first byte is escaped and skipped, so decoding restarts at the next byte
            // and a bad sequence gives one "\xNN" per byte.
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (printable(c))
            out.append(p, next);
        else if (c < 0x100)
            append_escape(out, 'x', c, 2);
        else if (c < 0x10000)
            append_escape(out, 'u', c, 4);
        else
            append_escape(out, 'U', c, 8);
        p = next;
    }
    out += quote;
    return out;
}

std::string repr(bool value) {
    return value ? "True" : "False";
}
std::string repr(long long value) {
    return std::to_string(value);
}
std::string repr(unsigned long long value) {
    return std::to_string(value);
}
std::string repr(std::nullptr_t) {
    return "None";
}
std::string repr(std::nullopt_t) {
    return "None";
}

// The shortest text that reads back as the same number: fixed notation with at least one
// decimal while the exponent lies in [-4, 16), else "d.ddde+XX".
std::string repr(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific to_chars without a precision gives the fewest digits that read back as the same
    // double. The exponent and the digit string are then taken apart from that form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);
    const auto e_pos = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string mantissa = sci.substr(0, e_pos);
    const bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.')
            digits += ch;
    std::string out = negative ? "-" : "";
    // Worked cases: 1234.5 is "1.2345e+03", so exponent 3, digits "12345" and 4 integer digits
    // give "1234.5". 100.0 is "1e+02", padded to "100.0". 0.0001 is "1e-04", giving "0." + "000" +
    // "1".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0." + std::string(-exponent - 1, '0') + digits;
        } else {
            const auto int_digits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_digits)
                out += digits + std::string(int_digits - digits.size(), '0') + ".0";
            else
                out += digits.substr(0, int_digits) + "." + digits.substr(int_digits);
        }
        return out;
    }
    // Outside the fixed range: 1e16 gives "1e+16" and 1.5e-5 gives "1.5e-05".
    out += digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    char exp[16];
    // The exponent always has a sign and at least two digits: 5 gives "e+05" and 100 gives
    // "e+100".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

std::string repr_object(std::string_view kind, const void* address) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address)));
    return "<" + std::string(kind) + " object at " + buf + ">";
}

std::string repr_instance(const void* instance) {
    if (!instance)
        return "None";
    // A pointer that the GType check does not accept as a typed instance gets the generic kind
    // "object" instead of a type name.
    auto* typed = static_cast<GTypeInstance*>(const_cast<void*>(instance));
    if (!G_TYPE_CHECK_INSTANCE(typed))
        return repr_object("object", instance);
    return repr_object(g_type_name(G_TYPE_FROM_INSTANCE(typed)), instance);
}

std::string repr(const void* pointer) {
    return pointer ? repr_object("object", pointer) : std::string("None");
}

namespace {

// Shared by both JSON flavours. Object keys come out in the container's own order, which is sorted
// for nlohmann::json and insertion order for ordered_json.
template <class J> std::string json_text(const J& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "None";
    case nlohmann::json::value_t::boolean:
        return repr(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
        return repr(value.template get<long long>());
    case nlohmann::json::value_t::number_unsigned:
        return repr(value.template get<unsigned long long>());
    case nlohmann::json::value_t::number_float:
        return repr(value.template get<double>());
    case nlohmann::json::value_t::string:
        // Strings, and object keys below, go through repr of text, so they are quoted and escaped
        // exactly like other texts.
        return repr(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i)
            out += (i ? ", " : "") + json_text(value[i]);
        return out + "]";
    }
    case nlohmann::json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += (first ? "" : ", ") + repr(it.key()) + ": " + json_text(it.value());
            first = false;
        }
        return out + "}";
    }
    case nlohmann::json::value_t::binary:
        // Binary data has no record form here; it shows as a bytes object at the address of the
        // JSON value.
        return repr_object("bytes", &value);
    case nlohmann::json::value_t::discarded:
        return "None";
    }
    // Reached only for a type value outside the cases above.
    return "None";
}

} // namespace

std::string repr_json(const nlohmann::json& value) {
    return json_text(value);
}
std::string repr_json(const nlohmann::ordered_json& value) {
    return json_text(value);
}

std::string failure_kind(const std::exception& failure) {
    if (auto* error = dynamic_cast<const Error*>(&failure))
        return error->kind();
    // typeid of the reference gives the dynamic type, so a derived exception is named by its own
    // class.
    return detail::demangle(typeid(failure).name());
}

std::string describe_failure(const std::exception& failure) {
    return failure_kind(failure) + ": " + failure.what();
}

namespace detail {

// The demangled name is allocated by the ABI call and released with free by the unique_ptr. When
// demangling fails, the raw name is returned unchanged.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

} // namespace detail

} // namespace nerox
