// BgWorker inside a test bed: its calls are logged into the root's store log and its failures
// reach the notification stand-in.
#include "bgworker/bgworker.h"
#include "nerox/paths.h"
#include "pkgbridge/log.h"
#include "testbed_client.h"

#include "testbed_client.h"
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using bgworker::Inputs;

namespace {

// Tests record this log's size before they act and read only the text appended after that offset,
// so earlier tests' records do not interfere.
std::string store_log() {
    return nerox::paths::system("/var/tmp/nerox-dnf/nerox-store.log");
}

// Lines that carry a "signal" key are dropped, so only shown notifications are counted; tests
// compare the count before and after one action.
std::vector<nlohmann::json> notifications() {
    std::vector<nlohmann::json> out;
    for (auto& line : testbed::journal(fs::path(std::getenv("TESTBED_DIR")) / "notifications.jsonl"))
        if (!line.contains("signal"))
            out.push_back(line);
    return out;
}

using testbed::spin_until;

// Filled by record_into. return_on_cancel starts as true so that a false value proves the callback
// ran and read the task's flag.
struct Completion {
    int calls = 0;
    std::thread::id thread;
    BgWorker* worker = nullptr;
    std::optional<bgworker::Result> result;
    std::any callback_inputs;
    bool return_on_cancel = true;
};

// A completion callback that fetches the outcome as the installed-list workers' callback does,
// and records where and with what it ran.
bgworker::Callback record_into(Completion& c) {
    // Captures the Completion by reference, so each test spins until its calls are counted before
    // the Completion goes out of scope.
    return [&c](BgWorker* worker, GAsyncResult* result, const std::any& callback_inputs) {
        ++c.calls;
        c.thread = std::this_thread::get_id();
        c.worker = worker;
        c.callback_inputs = callback_inputs;
        // start_task turns return-on-cancel off when the worker has no cancellable.
        c.return_on_cancel = g_task_get_return_on_cancel(G_TASK(result));
        c.result = bgworker::return_value(worker, result);
    };
}

TEST(BgWorker, RegisteredUnderItsFixedTypeName) {
    auto worker = bgworker::make();
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(worker.get()), "BgWorker");
    EXPECT_EQ(g_type_parent(BG_TYPE_WORKER), G_TYPE_OBJECT);
}

// inside_start detects a callback that runs synchronously from within start rather than from a
// later dispatch.
TEST(BgWorker, TheCallbackRunsInALaterDispatchOfTheStartingThreadsLoop) {
    Completion c;
    std::thread::id operation_thread;
    bool inside_start = false;
    bool called_inside_start = false;
    auto worker = bgworker::make({
        .operation = [&](const Inputs& in) -> bgworker::Value {
            operation_thread = std::this_thread::get_id();
            // The default operation_inputs is an empty vector, so the outcome is a std::size_t 0,
            // which is why it is read with get<std::size_t>.
            return in.size();
        },
        .operation_callback =
            [&](BgWorker* w, GAsyncResult* r, const std::any& inputs) {
                called_inside_start |= inside_start;
                record_into(c)(w, r, inputs);
            },
    });
    inside_start = true;
    bgworker::start(worker.get());
    inside_start = false;
    // The operation returns at once; still nothing reaches the callback until the loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.calls, 0);
    ASSERT_TRUE(spin_until([&] { return c.calls > 0; }));
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(called_inside_start);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_NE(operation_thread, std::this_thread::get_id());
    EXPECT_EQ(c.worker, worker.get());
    // Only an operation and a callback: no inputs, and an empty sequence for the callback.
    ASSERT_TRUE(c.result && c.result->has_value());
    EXPECT_EQ(c.result->get<std::size_t>(), 0u);
    EXPECT_EQ(std::any_cast<Inputs>(c.callback_inputs).size(), 0u);
    EXPECT_FALSE(c.return_on_cancel);
}

TEST(BgWorker, InputsArriveInOrderAndThePoolEmptiesAfterTheTasks) {
    // Each of the 12 operations sleeps 100 ms while counting how many are running, and peak keeps
    // the highest count seen.
    constexpr int workers = 12;
    std::vector<nerox::Ref<BgWorker>> started;
    std::vector<Completion> done(workers);
    std::atomic<int> running{0}, peak{0};
    for (int i = 0; i < workers; ++i) {
        started.push_back(bgworker::make({
            .operation =
                bgworker::spread([&](const std::vector<std::string>& names, int n, const std::string& tag) {
                    const int now = ++running;
                    // compare_exchange_weak reloads seen on failure; the loop ends once peak
                    // already holds at least now or the store succeeds.
                    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);)
                        ;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    --running;
                    // For i = 3: names {"a", "b"}, n = 3 and tag "w3" give "w3:a+5", since 2 + 3 =
                    // 5.
                    return tag + ":" + names.at(0) + "+" + std::to_string(names.size() + n);
                }),
            .operation_inputs =
                bgworker::inputs(std::vector<std::string>{"a", "b"}, i, "w" + std::to_string(i)),
            .operation_callback = record_into(done[i]),
            .operation_callback_inputs = i,
        }));
        bgworker::start(started.back().get());
        // Each worker has its own inputs object and its own pool, so just after its start its pool
        // holds exactly one key.
        EXPECT_EQ(bgworker::pool(started.back().get()).size(), 1u);
    }
    ASSERT_TRUE(spin_until([&] {
        return std::all_of(done.begin(), done.end(), [](const Completion& c) { return c.calls == 1; });
    }));
    for (int i = 0; i < workers; ++i) {
        EXPECT_EQ(done[i].result->get<std::string>(),
                  "w" + std::to_string(i) + ":a+" + std::to_string(2 + i));
        EXPECT_EQ(std::any_cast<int>(done[i].callback_inputs), i);
        // The task is finalised once its callback has returned: its release empties the pool.
        EXPECT_TRUE(spin_until([&] { return bgworker::pool(started[i].get()).empty(); })) << i;
    }
    // The workers share GIO's pool: several ran at once.
    EXPECT_GT(peak.load(), 1);
}

TEST(BgWorker, AWorkerNeedNotBeKeptAfterStart) {
    Completion c;
    GWeakRef weak;
    {
        // The only reference made here is dropped at the end of the block; the task's source
        // object and TaskData's own reference keep the worker alive until the task is finalised.
        auto worker = bgworker::make({.operation = [](const Inputs&) { return bgworker::Value(5); },
                                      .operation_callback = record_into(c)});
        g_weak_ref_init(&weak, worker.get());
        bgworker::start(worker.get());
    }
    ASSERT_TRUE(spin_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.result->get<int>(), 5);
    // g_weak_ref_get returns a strong reference, which must be dropped again so that the loop
    // itself does not keep the worker alive.
    EXPECT_TRUE(spin_until([&] {
        GObject* alive = static_cast<GObject*>(g_weak_ref_get(&weak));
        if (alive)
            g_object_unref(alive);
        return alive == nullptr;
    }));
    g_weak_ref_clear(&weak);
}

TEST(BgWorker, AnotherWorkersResultGivesTheErrorMap) {
    Completion first;
    nerox::Ref<BgWorker> other = bgworker::make();
    std::vector<bgworker::Result> foreign;
    auto worker = bgworker::make({
        .operation = [](const Inputs&) { return bgworker::Value(1); },
        .operation_callback =
            [&](BgWorker* w, GAsyncResult* r, const std::any& inputs) {
                // The task's source object is not `other`, and a GCancellable is not a GTask, so
                // g_task_is_valid fails in both calls.
                foreign.push_back(bgworker::return_value(other.get(), r));
                GCancellable* not_a_task = g_cancellable_new();
                foreign.push_back(bgworker::return_value(w, reinterpret_cast<GAsyncResult*>(not_a_task)));
                g_object_unref(not_a_task);
                // Recorded after the two foreign calls, to show that they took nothing out of the
                // worker's own task.
                record_into(first)(w, r, inputs);
            },
    });
    bgworker::start(worker.get());
    ASSERT_TRUE(spin_until([&] { return first.calls == 1; }));
    ASSERT_EQ(foreign.size(), 2u);
    for (const auto& r : foreign) {
        EXPECT_TRUE(r.is_error());
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error_map(),
                  (bgworker::ErrorMap{{"BgWorkerError", "Gio.Task.is_valid returned False."}}));
        EXPECT_THROW(r.get<int>(), nerox::Error);
    }
    // Each Result holds its own optional map, so the two error maps are separate objects.
    EXPECT_NE(&foreign[0].error_map(), &foreign[1].error_map());
    // The worker's own result is still whole.
    EXPECT_EQ(first.result->get<int>(), 1);
}

TEST(BgWorker, AFailingOperationIsLoggedAndShownAndTheCallbackStillRuns) {
    struct Case {
        const char* name;
        bgworker::Operation operation;
        std::string body;
        std::string details;
    };
    // The cases are: a thrown OsError; no operation on a plain BgWorker, whose class has no work;
    // and a one-int operation given inputs(1, 2), which fails the arity check with 1 expected and
    // 2 given.
    const Case cases[] = {
        {"os error",
         [](const Inputs&) -> bgworker::Value {
             throw nerox::OsError(13, std::optional<std::string>("Permission denied"),
                                  "[Errno 13] Permission denied: '/var/lib/rpm'");
         },
         "Permission denied",
         "Exception details: PermissionError: [Errno 13] Permission denied: '/var/lib/rpm'"},
        {"no operation", nullptr, "'BgWorker' object has no attribute 'work'",
         "Exception details: AttributeError: 'BgWorker' object has no attribute 'work'"},
        {"wrong inputs", bgworker::spread([](int) {}),
         "the operation takes 1 positional arguments but 2 were given",
         "Exception details: TypeError: the operation takes 1 positional arguments but 2 were given"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The log offset and notification count are taken per case, so each case checks only its
        // own record and its one new notification.
        const auto log_offset = fs::file_size(store_log());
        const auto shown_before = notifications().size();
        Completion c;
        auto worker = bgworker::make({.operation = k.operation,
                                      .operation_inputs = bgworker::inputs(1, 2),
                                      .operation_callback = record_into(c)});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bgworker::start(worker.get());
        ASSERT_TRUE(spin_until([&] { return c.calls == 1; }));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("DEBUG: "), std::string::npos) << out;
        EXPECT_NE(err.find("BgWorker: the operation failed in its thread: "), std::string::npos) << err;
        // Completed without a value.
        ASSERT_TRUE(c.result);
        // run_operation throws before it sets the outcome mark, so take_outcome returns an empty
        // Value with no error: neither has_value nor is_error.
        EXPECT_FALSE(c.result->has_value());
        EXPECT_FALSE(c.result->is_error());
        const std::string log = testbed::read_file(store_log()).substr(log_offset);
        EXPECT_NE(log.find("ERROR Сработало исключение в функции _thread_callback. Исключение: "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(k.details), std::string::npos) << log;
        const auto shown = notifications();
        ASSERT_EQ(shown.size(), shown_before + 1);
        EXPECT_EQ(shown.back()["body"], k.body);
        EXPECT_TRUE(spin_until([&] { return bgworker::pool(worker.get()).empty(); }));
    }
}

TEST(BgWorker, CallsAreRecordedWithTheirArguments) {
    const auto log_offset = fs::file_size(store_log());
    Completion c;
    auto worker = bgworker::make({.operation = [](const Inputs&) { return bgworker::Value(); },
                                  .operation_inputs = bgworker::inputs(std::string("x")),
                                  .operation_callback = record_into(c)});
    // The key is the address of the inputs object; it is logged as _thread_callback's fourth
    // argument, and the absent cancellable is logged as None.
    const auto key = reinterpret_cast<std::uintptr_t>(bgworker::fields(worker.get()).operation_inputs.get());
    bgworker::start(worker.get());
    ASSERT_TRUE(spin_until([&] { return c.calls == 1; }));
    // Timestamps are stripped so that regex_match can require the appended text to be exactly
    // these three records, in this order.
    const std::string log =
        std::regex_replace(testbed::read_file(store_log()).substr(log_offset),
                           std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )"), "");
    const std::string w = "<BgWorker object at 0x[0-9a-f]+>";
    const std::string t = "<GTask object at 0x[0-9a-f]+>";
    const std::regex expected("INFO Вызвана функция start\nargs:\\(" + w + ",\\)\nkwargs:\\{\\}\n\n" +
                              "INFO Вызвана функция _thread_callback\nargs:\\(" + w + ", " + t + ", " + w +
                              ", " + std::to_string(key) + ", None\\)\nkwargs:\\{\\}\n\n" +
                              "INFO Вызвана функция return_value\nargs:\\(" + w + ", " + t +
                              "\\)\nkwargs:\\{\\}\n\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// The operation cancels the task's cancellable and still returns a value; because a cancellable is
// set, propagation reports the cancellation, and take_outcome raises it as a GLib.GError.
TEST(BgWorker, ACancelledTaskRaisesItsCancellationFromReturnValue) {
    auto cancellable = nerox::Ref<GCancellable>::take(g_cancellable_new());
    int callbacks = 0;
    bool raised = false;
    bool return_on_cancel = true;
    auto worker = bgworker::make({
        .operation =
            [&](const Inputs&) {
                g_cancellable_cancel(cancellable.get());
                return bgworker::Value(1);
            },
        .operation_callback =
            [&](BgWorker* w, GAsyncResult* r, const std::any&) {
                ++callbacks;
                // With a cancellable set, start_task leaves return-on-cancel at GTask's default,
                // which is off.
                return_on_cancel = g_task_get_return_on_cancel(G_TASK(r));
                try {
                    bgworker::return_value(w, r);
                } catch (const nerox::Error& e) {
                    raised = e.kind() == "GLib.GError";
                }
            },
        .cancellable = cancellable,
    });
    const auto shown_before = notifications().size();
    testing::internal::CaptureStdout();
    bgworker::start(worker.get());
    ASSERT_TRUE(spin_until([&] { return callbacks == 1; }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DEBUG: "), std::string::npos);
    EXPECT_TRUE(raised);
    EXPECT_FALSE(return_on_cancel);
    // The raise passes through return_value's log_store wrapper, which logs it and shows one
    // notification.
    EXPECT_EQ(notifications().size(), shown_before + 1);
}

// A subclass's `work` serves when the worker has no operation.
struct Doubler {
    // The parent instance comes first, as GObject's layout for a derived instance requires.
    BgWorker parent;
};
struct DoublerClass {
    BgWorkerClass parent_class;
};
GType doubler_get_type() {
    // The function-local static registers the type once; the class initialiser installs work,
    // which doubles the int in the first input.
    static GType type = g_type_register_static_simple(
        BG_TYPE_WORKER, "TestDoubler", sizeof(DoublerClass),
        [](gpointer klass, gpointer) {
            reinterpret_cast<BgWorkerClass*>(klass)->work = [](BgWorker*, const Inputs& in) {
                // inputs(21) gives 42. A first input that is not an int would make any_cast throw.
                return bgworker::Value(std::any_cast<int>(in.at(0)) * 2);
            };
        },
        sizeof(Doubler), nullptr, GTypeFlags(0));
    return type;
}

TEST(BgWorker, ASubclassWorks) {
    Completion c;
    auto worker = bgworker::make(
        {.operation_inputs = bgworker::inputs(21), .operation_callback = record_into(c)}, doubler_get_type());
    bgworker::start(worker.get());
    ASSERT_TRUE(spin_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.result->get<int>(), 42);
    // make rejects a type that is not BgWorker or a subclass of it.
    EXPECT_THROW(bgworker::make({}, G_TYPE_OBJECT), nerox::Error);
}

TEST(BgWorker, TwoTasksWithOneInputsObjectShareTheKey) {
    Completion a, b;
    // Both starts use this one inputs object, so they share a pool key whose entry counts two
    // tasks and is erased only after both are released.
    auto shared_inputs = bgworker::inputs(3);
    auto first = bgworker::make({.operation = bgworker::spread([](int n) { return n; }),
                                 .operation_inputs = shared_inputs,
                                 .operation_callback = record_into(a)});
    bgworker::start(first.get());
    // start_task copies the callback into the task when it creates it, so replacing the callback
    // affects only the second start.
    bgworker::fields(first.get()).operation_callback = record_into(b);
    bgworker::start(first.get());
    EXPECT_EQ(bgworker::pool(first.get()).size(), 1u);
    ASSERT_TRUE(spin_until([&] { return a.calls == 1 && b.calls == 1; }));
    EXPECT_EQ(a.result->get<int>(), 3);
    EXPECT_EQ(b.result->get<int>(), 3);
    EXPECT_TRUE(spin_until([&] { return bgworker::pool(first.get()).empty(); }));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Each test reads the store log's size before its first call, so the log files are set up
    // before any test runs.
    pkgbridge::setup_log_files();
    return RUN_ALL_TESTS();
}
