#include "stored_fragment.h"

#include <cstddef>
#include <vector>

extern "C" __attribute__((visibility("default"))) const unsigned char*
get_certificate_key(std::size_t* size) {
    if (size)
        *size = keyfrag::credential_size;
    // A function-local static is filled exactly once even when several threads make the first call
    // together, and its release is registered for process exit.
    static const std::vector<unsigned char> buffer(keyfrag::stored_fragment,
                                                   keyfrag::stored_fragment + keyfrag::credential_size);
    if (size)
        *size = buffer.size();
    return buffer.data();
}
