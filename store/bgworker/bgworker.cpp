#include "bgworker/bgworker.h"

#include "nerox/guard.h"
#include "pkgbridge/log.h"
#include "pkgbridge/pkgbridge.h"

#include <iostream>
#include <mutex>

namespace {

struct PoolEntry {
    std::shared_ptr<bgworker::Inputs> inputs;
    // Tasks alive with these inputs: a second start with the same inputs object shares the key,
    // and the entry stays until the last of them is released.
    int tasks = 0;
};

struct BgWorkerPrivate {
    bgworker::Fields fields;
    std::mutex pool_lock;
    std::map<std::uintptr_t, PoolEntry> pool;
};

// The task's data: the key, and the worker whose pool holds the inputs. The task drops its source
// object before it releases its data, so the data holds a reference of its own for the release.
struct TaskData {
    nerox::Ref<BgWorker> worker;
    std::uintptr_t key;
};

// The completion callback and its data as they were when the task was made.
struct CallbackData {
    bgworker::Callback callback;
    std::any callback_inputs;
};

} // namespace

G_DEFINE_TYPE_WITH_PRIVATE(BgWorker, bg_worker, G_TYPE_OBJECT)

namespace {

BgWorkerPrivate* priv(BgWorker* self) {
    return static_cast<BgWorkerPrivate*>(bg_worker_get_instance_private(self));
}

// Marks a task whose thread function gave it a value. A task whose operation failed completes
// without one, and GIO's propagation of a value that was never set is a programming error.
GQuark outcome_quark() {
    static const GQuark quark = g_quark_from_static_string("bgworker-outcome");
    return quark;
}

void release_task_data(gpointer data) {
    std::unique_ptr<TaskData> task_data(static_cast<TaskData*>(data));
    auto* p = priv(task_data->worker.get());
    std::lock_guard lock(p->pool_lock);
    if (auto it = p->pool.find(task_data->key); it != p->pool.end() && --it->second.tasks <= 0)
        p->pool.erase(it);
}

void on_task_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallbackData> callback(static_cast<CallbackData*>(data));
    nerox::guard([&] {
        if (callback->callback)
            callback->callback(BG_WORKER(source), result, callback->callback_inputs);
    });
}

// The failure has been logged and shown by the wrapper already; it ends here, in the pool
// thread, and the task completes without a value.
void report_thread_failure(const std::exception& failure) {
    std::cerr << "BgWorker: the operation failed in its thread: " << nerox::mask_credentials(failure.what())
              << std::endl;
}

void thread_function(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
    auto* worker = BG_WORKER(source);
    const std::uintptr_t key = static_cast<TaskData*>(data)->key;
    nerox::guard_with([&] { bgworker::_thread_callback(worker, task, worker, key, cancellable); },
                      report_thread_failure);
}

void start_task(BgWorker* self) {
    auto* p = priv(self);
    const auto& f = p->fields;
    GTask* task = g_task_new(self, f.cancellable.get(), on_task_done,
                             new CallbackData{f.operation_callback, f.operation_callback_inputs});
    if (!f.cancellable)
        g_task_set_return_on_cancel(task, FALSE);
    auto task_inputs = f.operation_inputs ? f.operation_inputs : std::make_shared<bgworker::Inputs>();
    const auto key = reinterpret_cast<std::uintptr_t>(task_inputs.get());
    {
        std::lock_guard lock(p->pool_lock);
        auto& entry = p->pool[key];
        entry.inputs = task_inputs;
        ++entry.tasks;
    }
    g_task_set_task_data(task, new TaskData{nerox::Ref<BgWorker>::share(self), key}, release_task_data);
    g_task_run_in_thread(task, thread_function);
    g_object_unref(task);
}

void run_operation(GTask* task) {
    auto* self = BG_WORKER(g_task_get_source_object(task));
    auto* p = priv(self);
    const std::uintptr_t key = static_cast<TaskData*>(g_task_get_task_data(task))->key;
    std::shared_ptr<bgworker::Inputs> task_inputs;
    {
        std::lock_guard lock(p->pool_lock);
        auto it = p->pool.find(key);
        if (it == p->pool.end())
            throw nerox::Error("KeyError", std::to_string(key));
        task_inputs = it->second.inputs;
    }
    bgworker::Value outcome;
    if (p->fields.operation) {
        outcome = p->fields.operation(*task_inputs);
    } else {
        auto* klass = BG_WORKER_GET_CLASS(self);
        if (!klass->work)
            throw nerox::Error("AttributeError", std::string("'") + G_OBJECT_TYPE_NAME(self) +
                                                     "' object has no attribute 'work'");
        outcome = klass->work(self, *task_inputs);
    }
    g_object_set_qdata(G_OBJECT(task), outcome_quark(), GINT_TO_POINTER(1));
    g_task_return_pointer(task, new bgworker::Value(std::move(outcome)),
                          [](gpointer v) { delete static_cast<bgworker::Value*>(v); });
}

bgworker::Result take_outcome(BgWorker* self, GAsyncResult* result) {
    if (!g_task_is_valid(result, self))
        return bgworker::Result::error("Gio.Task.is_valid returned False.");
    GTask* task = G_TASK(result);
    const bool has_outcome = g_object_get_qdata(G_OBJECT(task), outcome_quark()) != nullptr;
    // Without a value and without an error (or cancellation) there is nothing to propagate.
    if (!has_outcome && !g_task_had_error(task))
        return bgworker::Result(bgworker::Value{});
    nerox::OutError error;
    auto* outcome = static_cast<bgworker::Value*>(g_task_propagate_pointer(task, error.out()));
    if (error)
        nerox::throw_gerror(error.release());
    g_object_set_qdata(G_OBJECT(task), outcome_quark(), nullptr);
    std::unique_ptr<bgworker::Value> owned(outcome);
    return bgworker::Result(owned ? std::move(*owned) : bgworker::Value{});
}

} // namespace

static void bg_worker_init(BgWorker* self) {
    new (priv(self)) BgWorkerPrivate();
}

static void bg_worker_finalize(GObject* object) {
    priv(BG_WORKER(object))->~BgWorkerPrivate();
    G_OBJECT_CLASS(bg_worker_parent_class)->finalize(object);
}

static void bg_worker_class_init(BgWorkerClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = bg_worker_finalize;
    klass->work = nullptr;
}

namespace bgworker {

void load() {
    pkgbridge::load();
}

nerox::Ref<BgWorker> make(Fields fields, GType type) {
    if (!g_type_is_a(type, BG_TYPE_WORKER))
        throw nerox::Error("TypeError", std::string(g_type_name(type)) + " is not a BgWorker");
    auto worker = nerox::Ref<BgWorker>::take(BG_WORKER(g_object_new(type, nullptr)));
    priv(worker.get())->fields = std::move(fields);
    return worker;
}

Fields& fields(BgWorker* self) {
    return priv(self)->fields;
}

void start(BgWorker* self) {
    pkgbridge::log_store(
        "start", [&] { start_task(self); }, self);
}

void _thread_callback(BgWorker* self, GTask* task, BgWorker* worker, std::uintptr_t task_data,
                      GCancellable* cancellable) {
    pkgbridge::log_store(
        "_thread_callback", [&] { run_operation(task); }, self, task, worker, task_data, cancellable);
}

Result return_value(BgWorker* self, GAsyncResult* result) {
    return pkgbridge::log_store(
        "return_value", [&] { return take_outcome(self, result); }, self, result);
}

std::map<std::uintptr_t, std::shared_ptr<Inputs>> pool(BgWorker* self) {
    auto* p = priv(self);
    std::lock_guard lock(p->pool_lock);
    std::map<std::uintptr_t, std::shared_ptr<Inputs>> out;
    for (const auto& [key, entry] : p->pool)
        out.emplace(key, entry.inputs);
    return out;
}

namespace detail {

void throw_arity(std::size_t expected, std::size_t given) {
    throw nerox::Error("TypeError", "the operation takes " + std::to_string(expected) +
                                        " positional arguments but " + std::to_string(given) + " were given");
}

void throw_input_type(std::size_t index, const std::type_info& expected, const std::type_info& held) {
    throw nerox::Error("TypeError", "input " + std::to_string(index) + " of the operation holds " +
                                        nerox::detail::demangle(held.name()) + ", not " +
                                        nerox::detail::demangle(expected.name()));
}

} // namespace detail

} // namespace bgworker
