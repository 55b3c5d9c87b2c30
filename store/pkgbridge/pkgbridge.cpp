#include "pkgbridge/pkgbridge.h"

#include <mutex>

namespace pkgbridge {

void load() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

} // namespace pkgbridge
