#pragma once

// FunctionQueue runs functions strictly one after another, in the order they were added, each in
// a new thread of its own. After each function the queue hands control back to GLib's default
// main context with an idle callback, which starts the next one: the queue advances only while
// that main loop runs.
//
//   queue.add_function(refresh_repository, std::string("main"), Options{.force = true});
//
// A function's result is dropped; its failure is reported on standard error and the queue goes
// on with the next function.

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

namespace callqueue {

class FunctionQueue {
public:
    // One waiting function, bound to the arguments it was added with.
    using Entry = std::function<void()>;

    FunctionQueue();
    FunctionQueue(const FunctionQueue&) = delete;
    FunctionQueue& operator=(const FunctionQueue&) = delete;
    // Waits for the function that is running; functions still waiting are not started.
    ~FunctionQueue();

    // Appends func with its arguments (copied now) and, when the queue is idle, starts it at once
    // in this thread, so its thread runs before add_function returns. Main loop's thread only.
    template <class F, class... Args> void add_function(F func, Args... args) {
        add_entry([func = std::move(func), args = std::make_tuple(std::move(args)...)]() mutable {
            std::apply(func, args);
        });
    }

    // True from the start of a function until the queue next finds itself empty.
    bool running() const;
    // The functions waiting to run, first in first out.
    std::size_t waiting() const;

    // Starts the next function, or marks the queue idle.
    void _run_next();

    // What the queue's threads and hand-backs share with it; defined with the queue's code.
    struct State;

private:
    void add_entry(Entry entry);
    std::shared_ptr<State> state_;
};

} // namespace callqueue
