#pragma once

// The package layer's chunk workers as BgWorker objects. Included where the worker library is
// linked: the main-window module calls use_bgworker() when it loads.

#include "bgworker/bgworker.h"
#include "pkgbridge/lists.h"

namespace pkgbridge {

// The workers' completion: takes the outcome and drops it.
inline void pass_callback(BgWorker* worker, GAsyncResult* result, const std::any& handler_data) {
    (void)handler_data;
    bgworker::return_value(worker, result);
}

inline void start_chunk_worker(std::vector<std::string> names, std::shared_ptr<const CatalogueMap> apps) {
    auto worker = bgworker::make({
        .operation = bgworker::spread(&func_chunk),
        .operation_inputs = bgworker::inputs(std::move(names), std::move(apps)),
        .operation_callback = pass_callback,
    });
    bgworker::start(worker.get());
}

inline void use_bgworker() {
    start_worker = &start_chunk_worker;
}

} // namespace pkgbridge
