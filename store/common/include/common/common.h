#pragma once

// The main-window module: the window class NeroxStore, and under one name the shared state and
// its helpers (common::base_dnf is constants::base_dnf, the same object), the package layer
// (common::pkgbridge) and the worker class (BgWorker, common::bgworker).

#include "bgworker/bgworker.h"
#include "common/module.h"
#include "common/nerox_store.h"
#include "constants/constants.h"
#include "pkgbridge/pkgbridge.h"

namespace common {

using namespace constants;
namespace pkgbridge = ::pkgbridge;
namespace bgworker = ::bgworker;
using ::BgWorker;

} // namespace common
