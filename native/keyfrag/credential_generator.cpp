// Build-time generator: turns the credential setting (the clear credential followed by the mask)
// into the library's masked fragment, the mask header of the shared definitions, and the text that
// the test bed's installer stand-in accepts. It never prints the credential.

#include "stored_fragment.h"

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t setting_size = keyfrag::credential_size + keyfrag::mask_size;

Bytes read_setting(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the credential setting " + path);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw std::runtime_error("cannot read the credential setting " + path);
    if (bytes.size() != setting_size)
        throw std::runtime_error("the credential setting " + path + " holds " + std::to_string(bytes.size()) +
                                 " bytes, not " + std::to_string(setting_size));
    return bytes;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string hex(unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string fragment_source(const Bytes& credential, const Bytes& mask) {
    std::ostringstream out;
    out << "// Generated from the credential setting at build time; do not edit.\n"
           "#include \"stored_fragment.h\"\n\n"
           "namespace keyfrag {\n\n"
           "const unsigned char stored_fragment[credential_size] = {";
    for (std::size_t i = 0; i < credential.size(); ++i)
        out << (i % 12 == 0 ? "\n    " : " ") << hex(credential[i] ^ mask[i % mask.size()]) << ",";
    out << "\n};\n\n} // namespace keyfrag\n";
    return out.str();
}

std::string mask_header(const Bytes& mask) {
    std::ostringstream out;
    out << "// Generated from the credential setting at build time; do not edit.\n"
           "#pragma once\n\n"
           "namespace nerox::credential {\n\n";
    for (std::size_t i = 0; i < mask.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "mask_piece_%02zu", i);
        out << "inline constexpr unsigned char " << name << " = " << hex(mask[i]) << ";\n";
    }
    out << "\n} // namespace nerox::credential\n";
    return out.str();
}

std::string base64(const Bytes& bytes) {
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string text = encoded;
    g_free(encoded);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " SETTING FRAGMENT_SOURCE MASK_HEADER CREDENTIAL_TEXT\n";
        return 2;
    }
    try {
        Bytes setting = read_setting(argv[1]);
        Bytes credential(setting.begin(), setting.begin() + keyfrag::credential_size);
        Bytes mask(setting.begin() + keyfrag::credential_size, setting.end());
        write_file(argv[2], fragment_source(credential, mask));
        write_file(argv[3], mask_header(mask));
        write_file(argv[4], base64(credential));
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
