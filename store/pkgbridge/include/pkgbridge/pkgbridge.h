#pragma once

// The package-manager access layer.

namespace pkgbridge {

// Loads the layer once per process; later calls do nothing.
void load();

} // namespace pkgbridge
