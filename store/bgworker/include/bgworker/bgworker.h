#pragma once

// BgWorker runs one blocking operation in a thread of GIO's shared task pool and hands the
// outcome back to the main context of the thread that started it, where the completion callback
// receives it. Each start is one GTask whose source object is the worker, so the task keeps the
// worker alive until it is finished with; a caller need not keep a reference after start.
//
//   auto worker = bgworker::make({
//       .operation = bgworker::spread([](const std::vector<std::string>& names, int limit) {
//           return find_packages(names, limit); // runs in a pool thread
//       }),
//       .operation_inputs = bgworker::inputs(names, 20),
//       .operation_callback = [](BgWorker* w, GAsyncResult* result, const std::any&) {
//           auto outcome = bgworker::return_value(w, result); // on the main loop
//           if (outcome.has_value())
//               show(outcome.get<std::vector<Package>>());
//       },
//   });
//   bgworker::start(worker.get());
//
// start, _thread_callback and return_value are logged with log_store: a failure inside them is
// logged, shown as a desktop notification and raised again. A failure of the operation ends in
// the pool thread after that; the task still completes without a value.

#include "nerox/errors.h"
#include "nerox/gref.h"
#include "nerox/repr.h"

#include <any>
#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

typedef struct _BgWorker BgWorker;

namespace bgworker {

// The operation's outcome, as the operation returned it.
using Value = std::any;
// The operation's positional arguments, in order.
using Inputs = std::vector<std::any>;
// The map return_value gives for a result that is not a task of the worker.
using ErrorMap = std::map<std::string, std::string>;

// Called in a pool thread with the inputs; what it returns is the outcome.
using Operation = std::function<Value(const Inputs& inputs)>;
// Called on the main loop with the worker, the finished task and operation_callback_inputs.
using Callback = std::function<void(BgWorker* worker, GAsyncResult* result, const std::any& callback_inputs)>;

// What return_value gives: the outcome, or the error map {"BgWorkerError": text}.
class Result {
public:
    explicit Result(Value value) : value_(std::move(value)) {}
    static Result error(const std::string& text) {
        Result r{Value{}};
        r.error_ = ErrorMap{{"BgWorkerError", text}};
        return r;
    }

    bool is_error() const noexcept { return error_.has_value(); }
    // The error map; empty when this is an outcome.
    const ErrorMap& error_map() const noexcept {
        static const ErrorMap none;
        return error_ ? *error_ : none;
    }
    // False for the error map, and for a task whose operation failed or returned nothing.
    bool has_value() const noexcept { return !error_ && value_.has_value(); }
    const Value& value() const noexcept { return value_; }
    // The outcome as a T; fails (TypeError) for the error map, no value or another type.
    template <class T> const T& get() const {
        if (error_)
            throw nerox::Error("TypeError", "the worker's result is an error: " + error_->begin()->second);
        if (auto* v = std::any_cast<T>(&value_))
            return *v;
        throw nerox::Error("TypeError",
                           "the worker's outcome is not a " + nerox::detail::demangle(typeid(T).name()));
    }

private:
    Value value_;
    std::optional<ErrorMap> error_;
};

// The fields of a worker, written by make or by users before start and only read afterwards.
struct Fields {
    Operation operation;
    std::shared_ptr<Inputs> operation_inputs = std::make_shared<Inputs>();
    Callback operation_callback;
    std::any operation_callback_inputs = Inputs{};
    nerox::Ref<GCancellable> cancellable;
};

} // namespace bgworker

#define BG_TYPE_WORKER (bg_worker_get_type())
G_DECLARE_DERIVABLE_TYPE(BgWorker, bg_worker, BG, WORKER, GObject)

struct _BgWorkerClass {
    GObjectClass parent_class;
    // The operation of a subclass, used when the worker has no operation. BgWorker has none.
    bgworker::Value (*work)(BgWorker* self, const bgworker::Inputs& inputs);
};

namespace bgworker {

// Loads the unit: loads the package layer, whose log files and loggers the wrapped methods use.
// Once per process; later calls do nothing.
void load();

// The constructor: a new worker of `type` (BgWorker or a subclass) with these fields and an
// empty pool. Not logged.
nerox::Ref<BgWorker> make(Fields fields = {}, GType type = BG_TYPE_WORKER);

Fields& fields(BgWorker* self);

// Starts the operation in a pool thread. Called on the thread whose thread-default main context
// is to run the completion callback (the main loop's).
void start(BgWorker* self);

// The task's thread function: runs the operation of the task's inputs and gives its outcome to
// the task. GIO calls it in a pool thread.
void _thread_callback(BgWorker* self, GTask* task, BgWorker* worker, std::uintptr_t task_data,
                      GCancellable* cancellable);

// Takes the outcome out of `result`, a task of this worker: called once per completion. For any
// other result it gives the error map "BgWorkerError": "Gio.Task.is_valid returned False.". A
// cancelled task's cancellation is raised.
Result return_value(BgWorker* self, GAsyncResult* result);

// The inputs of every started task whose data GIO has not yet released, by key (the address of
// the inputs). A copy, taken under the worker's lock.
std::map<std::uintptr_t, std::shared_ptr<Inputs>> pool(BgWorker* self);

// Inputs made of these values, in order.
template <class... T> std::shared_ptr<Inputs> inputs(T&&... values) {
    return std::make_shared<Inputs>(Inputs{std::any(std::forward<T>(values))...});
}

namespace detail {

template <class> struct Signature;
template <class R, class... A> struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A> struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class R, class C, class... A> struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class F> struct CallableSignature : Signature<decltype(&F::operator())> {};
template <class R, class... A> struct CallableSignature<R (*)(A...)> : Signature<R (*)(A...)> {};

[[noreturn]] void throw_arity(std::size_t expected, std::size_t given);
[[noreturn]] void throw_input_type(std::size_t index, const std::type_info& expected,
                                   const std::type_info& held);

template <class T> const T& input(const Inputs& in, std::size_t index) {
    if (auto* v = std::any_cast<T>(&in[index]))
        return *v;
    throw_input_type(index, typeid(T), in[index].type());
}

template <class F, class Args, std::size_t... I>
Value call_spread(F& f, const Inputs& in, std::index_sequence<I...>) {
    if (in.size() != sizeof...(I))
        throw_arity(sizeof...(I), in.size());
    using R = decltype(f(input<std::tuple_element_t<I, Args>>(in, I)...));
    if constexpr (std::is_void_v<R>) {
        f(input<std::tuple_element_t<I, Args>>(in, I)...);
        return Value{};
    } else {
        return Value(f(input<std::tuple_element_t<I, Args>>(in, I)...));
    }
}

} // namespace detail

// An operation that calls f with the inputs as its arguments, each taken as f's parameter type
// (by value or const reference). Too few or too many inputs, or an input of another type, fail
// with a TypeError in the pool thread.
template <class F> Operation spread(F f) {
    return [f = std::move(f)](const Inputs& in) mutable -> Value {
        using Args = typename detail::CallableSignature<F>::Args;
        return detail::call_spread<F, Args>(f, in, std::make_index_sequence<std::tuple_size_v<Args>>{});
    };
}

} // namespace bgworker
