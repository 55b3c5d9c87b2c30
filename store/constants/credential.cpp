/*
 * Builds the client credential from a byte fragment returned by a separately installed library.
 * The fragment is XOR-ed with a 17-byte mask assembled from the credential_mask pieces and then
 * Base64-encoded. Each intermediate buffer is wiped with explicit_bzero before it is released.
 * read_certificate_bytes turns any exception into a printed message and an empty optional.
 */
#include "constants/constants.h"

#include "nerox/credential_mask.h"
#include "nerox/errors.h"
#include "nerox/paths.h"

#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <vector>

namespace constants {

namespace {

using get_certificate_key_fn = const unsigned char* (*)(size_t*);

// The mask is kept as separate one-byte pieces and joined only here, into a buffer the caller
// clears after use.
std::vector<unsigned char> get_salt() {
    namespace m = nerox::credential;
    std::vector<unsigned char> salt;
    for (unsigned char piece :
         {m::mask_piece_00, m::mask_piece_01, m::mask_piece_02, m::mask_piece_03, m::mask_piece_04,
          m::mask_piece_05, m::mask_piece_06, m::mask_piece_07, m::mask_piece_08, m::mask_piece_09,
          m::mask_piece_10, m::mask_piece_11, m::mask_piece_12, m::mask_piece_13, m::mask_piece_14,
          m::mask_piece_15, m::mask_piece_16})
        salt.push_back(piece);
    return salt;
}

std::string build_credential() {
    const std::string path = nerox::paths::system(nerox::paths::KEYFRAG_LIBRARY);
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        throw nerox::Error("OSError", dlerror());
    auto get_certificate_key = reinterpret_cast<get_certificate_key_fn>(dlsym(lib, "get_certificate_key"));
    if (!get_certificate_key)
        throw nerox::Error("AttributeError", dlerror());

    size_t size = 0;
    const unsigned char* fragment = get_certificate_key(&size);
    // Copies the fragment so the library's buffer is never changed; a size of 0 yields an empty
    // vector and an empty Base64 text.
    std::vector<unsigned char> combined(fragment, fragment + size);

    std::vector<unsigned char> salt = get_salt();
    // The mask repeats across the fragment: byte i uses piece i % 17, so byte 20 is XOR-ed with
    // piece 3.
    for (size_t i = 0; i < combined.size(); ++i)
        combined[i] ^= salt[i % salt.size()];
    explicit_bzero(salt.data(), salt.size());

    gchar* encoded = g_base64_encode(combined.data(), combined.size());
    explicit_bzero(combined.data(), combined.size());
    std::string text = encoded;
    // Wipes GLib's copy of the text; the returned string is the only copy left, and it is the
    // caller's to keep.
    explicit_bzero(encoded, text.size());
    g_free(encoded);
    return text;
}

} // namespace

std::optional<std::string> read_certificate_bytes() {
    try {
        return build_credential();
    } catch (const std::exception& e) {
        std::cout << "Ошибка чтения сертификата: " << e.what() << std::endl;
        return std::nullopt;
    }
}

} // namespace constants
