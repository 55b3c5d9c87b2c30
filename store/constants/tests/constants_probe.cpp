// Runs inside a test bed: loads the shared state twice and reports what it got. The credential
// itself is never printed; the installer stand-in says whether it accepts it.
#include "constants/constants.h"
#include "nerox/errors.h"

#include <clocale>
#include <iostream>

int main() {
    // As every program of the store does through its toolkit.
    setlocale(LC_ALL, "");
    try {
        constants::load();
    } catch (const nerox::Error& e) {
        std::cout << "load failed: " << e.kind() << ": " << e.what() << std::endl;
        return 1;
    }
    constants::load();
    gchar* granted = g_variant_print(constants::granted_access.get(), FALSE);
    std::cout << "granted=" << granted << "\n";
    g_free(granted);
    std::cout << "size=" << constants::convert_bytes(1536) << "\n";
    std::cout << "PARENT_PATH=" << constants::PARENT_PATH << " MAX=" << constants::MAX
              << " MIN=" << constants::MIN << "\n";

    const auto& credential = constants::public_key_bytes_base64;
    if (!credential) {
        std::cout << "credential=none" << std::endl;
        return 0;
    }
    std::cout << "credential_length=" << credential->size()
              << " ends_with_equals=" << credential->ends_with("=")
              << " same_again=" << (constants::read_certificate_bytes() == credential) << std::endl;
    constants::call_sync(constants::nerox_dnf.get(), "check_deferred",
                         g_variant_new("(s)", credential->c_str()));
    return 0;
}
