#include "callqueue/function_queue.h"

#include "nerox/errors.h"
#include "nerox/repr.h"

#include <glib.h>
#include <iostream>
#include <system_error>

namespace callqueue {

// The queue's state outlives the queue while a function's thread or a pending hand-back still
// refers to it; `closed` tells a late hand-back that nobody waits for it any more. `queue`,
// `running` and `thread` are touched by the main loop's thread only.
struct FunctionQueue::State {
    std::deque<Entry> queue;
    bool running = false;
    bool closed = false;
    std::thread thread;
};

namespace {

void report_failure(const std::string& text) {
    std::cerr << "Exception in a FunctionQueue thread: " << nerox::mask_credentials(text) << std::endl;
}

void run_next(const std::shared_ptr<FunctionQueue::State>& state);

gboolean hand_back(gpointer data) {
    auto& state = *static_cast<std::shared_ptr<FunctionQueue::State>*>(data);
    if (!state->closed)
        run_next(state);
    return G_SOURCE_REMOVE;
}

// The body of a function's thread. A failure ends the function only: the hand-back is made in
// any case, so that the queue never stays marked as running with nothing left to run it.
void execute_function(std::shared_ptr<FunctionQueue::State> state, FunctionQueue::Entry entry) {
    try {
        entry();
    } catch (const std::exception& failure) {
        report_failure(nerox::describe_failure(failure));
    } catch (const nerox::Exit&) {
        // A requested exit ends the function's thread only, as it ends no other thread either.
    } catch (...) {
        report_failure("unknown failure");
    }
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, hand_back,
                    new std::shared_ptr<FunctionQueue::State>(std::move(state)),
                    [](gpointer data) { delete static_cast<std::shared_ptr<FunctionQueue::State>*>(data); });
}

void run_next(const std::shared_ptr<FunctionQueue::State>& state) {
    // The previous function's thread has made its hand-back and is ending.
    if (state->thread.joinable())
        state->thread.join();
    if (state->queue.empty()) {
        state->running = false;
        return;
    }
    state->running = true;
    FunctionQueue::Entry entry = std::move(state->queue.front());
    state->queue.pop_front();
    try {
        state->thread = std::thread(execute_function, state, std::move(entry));
    } catch (const std::system_error& failure) {
        // The entry is lost; the queue stays idle until the next add_function starts it again.
        report_failure(std::string("cannot start a thread: ") + failure.what());
        state->running = false;
    }
}

} // namespace

FunctionQueue::FunctionQueue() : state_(std::make_shared<State>()) {}

FunctionQueue::~FunctionQueue() {
    state_->closed = true;
    state_->queue.clear();
    if (state_->thread.joinable())
        state_->thread.join();
}

void FunctionQueue::add_entry(Entry entry) {
    state_->queue.push_back(std::move(entry));
    if (!state_->running)
        _run_next();
}

void FunctionQueue::_run_next() {
    run_next(state_);
}

bool FunctionQueue::running() const {
    return state_->running;
}

std::size_t FunctionQueue::waiting() const {
    return state_->queue.size();
}

} // namespace callqueue
