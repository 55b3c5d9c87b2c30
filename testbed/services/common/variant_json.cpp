/*
 * GVariant trees become JSON by recursion: variant_to_json dispatches on the value's class, and
 * containers go to container_to_json, which walks the children and calls back in. Dictionaries
 * become objects and other containers arrays; every text passes through the optional filter. Each
 * child, inner variant or maybe content is a new reference, released once converted.
 */
#include "variant_json.h"

namespace testbed {

namespace {

using nlohmann::ordered_json;

std::string filtered(const char* text, const TextFilter& filter) {
    return filter ? filter(text) : text;
}

// Texts are used as keys directly; any other key is serialized, so an int32 key 7 becomes "7" and
// a boolean key "true".
std::string dictionary_key(GVariant* key, const TextFilter& filter) {
    if (g_variant_is_of_type(key, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(key, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(key, G_VARIANT_TYPE_SIGNATURE))
        return filtered(g_variant_get_string(key, nullptr), filter);
    return variant_to_json(key, filter).dump();
}

ordered_json container_to_json(GVariant* value, const TextFilter& filter) {
    // Only a{..} arrays count as dictionaries: a lone dict entry or a tuple becomes an array, e.g.
    // ("k", 1) gives ["k",1]. A repeated key ends with its last value.
    bool dictionary = g_variant_is_of_type(value, G_VARIANT_TYPE_DICTIONARY);
    ordered_json result = dictionary ? ordered_json::object() : ordered_json::array();
    gsize n = g_variant_n_children(value);
    for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        if (dictionary) {
            GVariant* key = g_variant_get_child_value(child, 0);
            GVariant* item = g_variant_get_child_value(child, 1);
            result[dictionary_key(key, filter)] = variant_to_json(item, filter);
            g_variant_unref(key);
            g_variant_unref(item);
        } else {
            result.push_back(variant_to_json(child, filter));
        }
        g_variant_unref(child);
    }
    return result;
}

} // namespace

ordered_json variant_to_json(GVariant* value, const TextFilter& filter) {
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
        // g_variant_get_boolean returns an int-sized gboolean; the cast makes JSON true/false
        // rather than 1/0.
        return static_cast<bool>(g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE:
        return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16:
        return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16:
        return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_INT32:
        return g_variant_get_int32(value);
    case G_VARIANT_CLASS_UINT32:
        return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64:
        return g_variant_get_int64(value);
    case G_VARIANT_CLASS_UINT64:
        return g_variant_get_uint64(value);
    case G_VARIANT_CLASS_HANDLE:
        return g_variant_get_handle(value);
    case G_VARIANT_CLASS_DOUBLE:
        return g_variant_get_double(value);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return filtered(g_variant_get_string(value, nullptr), filter);
    case G_VARIANT_CLASS_VARIANT: {
        GVariant* inner = g_variant_get_variant(value);
        ordered_json result = variant_to_json(inner, filter);
        g_variant_unref(inner);
        return result;
    }
    case G_VARIANT_CLASS_MAYBE: {
        GVariant* inner = g_variant_get_maybe(value);
        if (!inner)
            return nullptr;
        ordered_json result = variant_to_json(inner, filter);
        g_variant_unref(inner);
        return result;
    }
    case G_VARIANT_CLASS_ARRAY:
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
        return container_to_json(value, filter);
    }
    // Reached only for a class value none of the cases name.
    return nullptr;
}

} // namespace testbed
