/*
 * Checks FunctionQueue's promised behaviour. An idle queue starts a function on another thread
 * before add_function returns. Functions run one at a time, in the order they were added, with
 * arguments copied when added. A thrown error goes to standard error without stopping the queue.
 * Destruction waits for the running function and starts no other. Trace records what the step
 * threads did.
 */
#include "callqueue/function_queue.h"
#include "nerox/errors.h"

#include "testbed_client.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <glib.h>

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using callqueue::FunctionQueue;

namespace {

using testbed::spin_until;

// Shared by the test and every step thread: events and threads are guarded by mutex, while running
// and peak are atomics.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> events;
    // running counts the steps inside step right now; peak keeps the largest count reached, so a
    // value above 1 means two functions overlapped.
    std::atomic<int> running{0}, peak{0};
    std::vector<std::thread::id> threads;

    void add(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

void step(Trace& t, std::string name, int sleep_ms) {
    const int now = ++t.running;
    // Raises peak to now only when now is larger; a failed compare_exchange_weak reloads seen, so
    // the loop ends once peak is at least now. With peak 1 and now 2 the swap stores 2; with peak
    // 2 and now 1 the loop body never runs.
    for (int seen = t.peak; now > seen && !t.peak.compare_exchange_weak(seen, now);)
        ;
    t.add("start " + name);
    {
        std::lock_guard lock(t.mutex);
        t.threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    t.add("end " + name);
    --t.running;
}

TEST(FunctionQueue, AddedToAnIdleQueueItStartsBeforeAddFunctionReturns) {
    FunctionQueue queue;
    EXPECT_FALSE(queue.running());
    std::promise<std::thread::id> started;
    auto future = started.get_future();
    queue.add_function([&] { started.set_value(std::this_thread::get_id()); });
    EXPECT_TRUE(queue.running());
    // Without any dispatch of the main loop.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    // Still true after the function finished: only the idle hand-back on the main loop can mark
    // the queue idle, and nothing has dispatched it yet.
    EXPECT_TRUE(queue.running()) << "the hand-back has not run yet";
    ASSERT_TRUE(spin_until([&] { return !queue.running(); }));
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(FunctionQueue, OneAtATimeInTheOrderOfAddingWithTheArgumentsOfEachAdding) {
    FunctionQueue queue;
    Trace t;
    std::map<std::string, int> options{{"retries", 2}};
    // a sleeps longest, so if b started before a ended, "start b" would come before "end a" in the
    // trace.
    queue.add_function(step, std::ref(t), std::string("a"), 150);
    queue.add_function(step, std::ref(t), std::string("b"), 10);
    // The same function twice, each time with its own arguments.
    queue.add_function(step, std::ref(t), std::string("c"), 50);
    queue.add_function(step, std::ref(t), std::string("c2"), 0);
    std::string named;
    queue.add_function(
        [&](const std::map<std::string, int>& o, int n) { named = std::to_string(o.at("retries") + n); },
        options, 40);
    options["retries"] = 99; // copied at the adding
    // Five functions were added and the first started at once on the idle queue, so four wait.
    EXPECT_EQ(queue.waiting(), 4u);
    ASSERT_TRUE(spin_until([&] { return !queue.running(); }));
    EXPECT_EQ(t.get(), (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c",
                                                 "start c2", "end c2"}));
    // 2 from the copied map plus 40 gives 42; the later 99 would have given 139.
    EXPECT_EQ(named, "42");
    EXPECT_EQ(t.peak.load(), 1);
    // A new thread for each function, never the main loop's.
    for (auto id : t.threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FunctionQueue, AfterTheLastFunctionTheQueueIsIdleAndStartsAgainAtOnce) {
    FunctionQueue queue;
    std::atomic<int> runs{0};
    queue.add_function([&] { ++runs; });
    ASSERT_TRUE(spin_until([&] { return !queue.running(); }));
    std::promise<void> again;
    auto future = again.get_future();
    queue.add_function([&] {
        ++runs;
        again.set_value();
    });
    EXPECT_TRUE(queue.running());
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(spin_until([&] { return !queue.running(); }));
    EXPECT_EQ(runs.load(), 2);
}

TEST(FunctionQueue, AFailureIsReportedAndTheQueueGoesOn) {
    FunctionQueue queue;
    std::atomic<bool> after{false};
    // Capture begins before the adding, since the throwing function starts inside add_function.
    testing::internal::CaptureStderr();
    queue.add_function([] { throw nerox::Error("ValueError", "bad input https://u:p@host/"); });
    queue.add_function([&] { after = true; });
    ASSERT_TRUE(spin_until([&] { return !queue.running(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(after.load());
    // The report gives the error's kind and text, with the user and password of the address
    // replaced by ***.
    EXPECT_NE(err.find("ValueError: bad input https://***@host/"), std::string::npos) << err;
}

TEST(FunctionQueue, DestructionWaitsForTheRunningFunctionAndStartsNoOther) {
    std::atomic<bool> finished{false}, second{false};
    {
        FunctionQueue queue;
        queue.add_function([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
        });
        // Waits behind the first; the queue is destroyed before any main-loop dispatch could start
        // it.
        queue.add_function([&] { second = true; });
    }
    EXPECT_TRUE(finished.load());
    // The pending hand-back finds the queue gone.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second.load());
}

} // namespace
