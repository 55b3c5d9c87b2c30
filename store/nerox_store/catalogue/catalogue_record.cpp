/*
 * Helpers for reading the catalogue export, used by the download and the icon pass. Member and
 * text access check types first and raise a nerox::Error named like the catalogue's readers'
 * failures, with kind_of naming the value's kind. The ELEMENTS object becomes a map of shared
 * records, and to_json turns such a map back into one object.
 */
#include "catalogue/catalogue_record.h"

#include "nerox/errors.h"
#include "nerox/paths.h"
#include "nerox/process.h"
#include "nerox/repr.h"

namespace nerox_store {

namespace {

// The kind name of a JSON value in failure texts, as the catalogue's readers name it.
std::string kind_of(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "NoneType";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "float";
    case Json::value_t::string:
        return "str";
    case Json::value_t::array:
        return "list";
    case Json::value_t::object:
        return "dict";
    default:
        return "object";
    }
}

} // namespace

std::string cache_dir() {
    return nerox::paths::home() + "/.nerox_store/";
}

std::string cache_path(std::string_view name) {
    return cache_dir() + std::string(name);
}

const Json& member(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw nerox::Error("TypeError", "'" + kind_of(object) + "' object has no member " + nerox::repr(key));
    auto it = object.find(key);
    if (it == object.end())
        throw nerox::Error("KeyError", nerox::repr(key));
    return *it;
}

const std::string& text_of(const Json& value, std::string_view what) {
    if (!value.is_string())
        throw nerox::Error("TypeError", std::string(what) + " must be a text, not '" + kind_of(value) + "'");
    return value.get_ref<const std::string&>();
}

bool is_set(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Integers are read as double too, so 0, 0.0 and -0.0 all count as unset and any other
        // number as set.
        return value.get<double>() != 0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    default:
        return !value.empty();
    }
}

bool offered_for_release(const Json& version) {
    if (version.is_string())
        return version.get_ref<const std::string&>().find(RELEASE_MARKER) != std::string::npos;
    if (version.is_array()) {
        for (const Json& element : version)
            if (element.is_string() && element.get_ref<const std::string&>() == RELEASE_MARKER)
                return true;
        return false;
    }
    if (version.is_object())
        return version.contains(RELEASE_MARKER);
    throw nerox::Error("TypeError", "argument of type '" + kind_of(version) + "' is not iterable");
}

bool is_partner(const Json& record) {
    const Json& marker = member(record, "PARTNER_APP");
    return marker.is_string() && marker.get_ref<const std::string&>() == PARTNER_MARKER;
}

std::vector<std::string> package_names(const Json& package) {
    const std::string text = nerox::strip(text_of(package, "PACKAGE"));
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        // When no separator is left, end is npos and end - start wraps round, and substr clamps it
        // to the rest. Example: "a, b" finds ", " at 1 and gives "a", then start is 3, no
        // separator follows, and the rest gives "b".
        std::size_t end = text.find(PACKAGE_SEPARATOR, start);
        names.push_back(nerox::strip(std::string_view(text).substr(start, end - start)));
        if (end == std::string::npos)
            return names;
        start = end + PACKAGE_SEPARATOR.size();
    }
}

std::string icon_file_name(std::string_view picture) {
    std::size_t slash = picture.rfind('/');
    return std::string(slash == std::string_view::npos ? picture : picture.substr(slash + 1));
}

CatalogueMap records_of(const Json& elements) {
    if (!elements.is_object())
        throw nerox::Error("TypeError", "ELEMENTS must be an object, not '" + kind_of(elements) + "'");
    CatalogueMap apps;
    for (auto it = elements.begin(); it != elements.end(); ++it)
        apps.emplace(it.key(), std::make_shared<Json>(it.value()));
    return apps;
}

Json to_json(const CatalogueMap& apps) {
    Json out = Json::object();
    for (const auto& [id, record] : apps)
        out[id] = *record;
    return out;
}

} // namespace nerox_store
