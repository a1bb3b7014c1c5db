// The binding layer: per-thread lock depth and reference pools, errors that
// are raised only at the call boundary, argument binding, and the entry
// wrapper shared by every function of the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "py/failure.h"

namespace kx::py {

// ---- lock depth and reference pools ---------------------------------------

// How many module calls on this thread hold the interpreter lock through the
// module's bookkeeping; 0 while a kernel runs without it.
std::uint64_t& lock_depth() noexcept;

using PoolMark = std::size_t;

// Not noexcept: a release may run Python code, and a thread that the
// interpreter ends at shutdown unwinds from there.
PoolMark open_reference_pool();
void close_reference_pool(PoolMark mark);

// Hands a new reference to the innermost open pool, which releases it when
// the pool closes.
void hold_in_pool(PyObject* object) noexcept;

// Gives up one reference now when the lock is held through the module, or
// defers it to the next entry of any thread otherwise.
void release_reference(PyObject* object);

// Inside catch (...): whether the exception is the unwind of a thread that
// the interpreter ends at shutdown (abi::__forced_unwind), which must go on.
// It is no C++ exception, so there is no exception_ptr to it; a catch clause
// naming its type would bind a reference to null.
inline bool thread_is_being_ended() noexcept { return std::current_exception() == nullptr; }

// For a thread that the interpreter ends while a failure already unwinds
// through it: a second unwind would end the process, so the thread waits for
// the process to end instead.
[[noreturn]] void wait_for_process_end() noexcept;

// ---- errors ---------------------------------------------------------------

using TypeGetter = PyObject* (*)() noexcept;

PyObject* type_error_class() noexcept;
PyObject* system_error_class() noexcept;
PyObject* memory_error_class() noexcept;

// A Python exception that has not been raised yet. Lazy forms build their
// argument only when raised; raw forms hold what the interpreter handed over.
class PendingError {
public:
    // Lazy, with a static message: nothing is allocated until it is raised.
    static PendingError lazy(TypeGetter type, const char* static_message) noexcept;
    static PendingError lazy(TypeGetter type, std::string message) noexcept;
    // Lazy internal failure: raised with args == (message,).
    static PendingError internal_failure(std::string message) noexcept;
    // Takes ownership of a fetched (type, value, traceback) triple.
    static PendingError raw(PyObject* type, PyObject* value, PyObject* traceback) noexcept;

    PendingError(PendingError&& other) noexcept;
    PendingError& operator=(PendingError&& other) noexcept;
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError();  // discard_pending_error: needs the interpreter lock

    // error_to_exception_triple then PyErr_Restore; consumes the error.
    void raise() noexcept;

private:
    enum class Form : std::uint8_t { lazy, raw, taken };
    enum class ArgumentKind : std::uint8_t { static_text, owned_text, failure_tuple };

    PendingError() noexcept = default;
    void discard() noexcept;
    PyObject* make_argument() noexcept;

    Form form_ = Form::taken;
    ArgumentKind argument_ = ArgumentKind::static_text;
    TypeGetter getter_ = nullptr;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    const char* static_text_ = nullptr;
    std::string text_;
};

// Takes the interpreter's current error, or the SystemError "attempted to
// fetch exception but none was set" when none is set. An internal-failure
// exception seen again through Python code resumes as an internal failure.
PendingError fetch_pending_error();

// The interpreter's own MemoryError, taken from it where an interpreter call
// failed and carried to the call boundary, where it is raised as it was.
// Thrown, copied and caught only with the interpreter lock held.
class RaisedMemoryError final : public std::bad_alloc {
public:
    RaisedMemoryError(PyObject* type, PyObject* value, PyObject* traceback) noexcept
        : type_(type), value_(value), traceback_(traceback) {}
    RaisedMemoryError(const RaisedMemoryError& other) noexcept
        : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(traceback_);
    }
    RaisedMemoryError& operator=(const RaisedMemoryError&) = delete;
    ~RaisedMemoryError() override {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    const char* what() const noexcept override { return "the interpreter ran out of memory"; }

    PendingError take() noexcept {
        return PendingError::raw(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                                 std::exchange(traceback_, nullptr));
    }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

// An interpreter call that must not fail returned null. A MemoryError is
// thrown on as it is; any other error is printed and becomes the internal
// failure "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// A new reference from an interpreter call: held by the pool and returned
// borrowed, or api_call_failed for a null.
PyObject* checked_new_reference(PyObject* object, std::source_location where = std::source_location::current());

// A body's result: an object (borrowed, held by the pool) or an error.
template <class R>
using Result = std::variant<R, PendingError>;

// ---- argument binding -----------------------------------------------------

struct ParameterTable {
    std::string_view function_name;
    const std::string_view* positional_names;
    std::size_t positional_count;
    std::size_t required_count;
};

// Fills one borrowed slot per parameter, or returns the TypeError that the
// interpreter's own calling convention would raise.
std::variant<std::monostate, PendingError> parse_call_arguments(const ParameterTable& table,
                                                                PyObject* const* args, Py_ssize_t positional,
                                                                PyObject* keyword_names, PyObject** slots);

// ---- the call boundary ----------------------------------------------------

struct CallOutcome {
    std::variant<PyObject*, PendingError> value;  // a new reference on success
};

// MemoryError for a failed allocation: the interpreter's own where it raised
// one, otherwise one naming the size where known.
PendingError memory_error(std::bad_alloc& error) noexcept;

// Runs `step` inside the failure guard: internal failures and failed
// allocations come back as errors, after everything they passed has unwound.
// The unwind of a thread that the interpreter ends at shutdown goes on through
// it, and through every frame up to the interpreter's, none of them noexcept.
template <class Step>
CallOutcome guarded(Step&& step) {
    try {
        return step();
    } catch (const InternalFailure& failure) {
        return CallOutcome{PendingError::internal_failure(failure.message())};
    } catch (std::bad_alloc& error) {
        return CallOutcome{memory_error(error)};
    } catch (...) {
        if (thread_is_being_ended()) throw;
        return CallOutcome{PendingError::internal_failure("unexpected exception in native code")};
    }
}

// The argument helper: binds the arguments, runs the body with the slots in
// parameter order and turns its result into the call's outcome.
template <std::size_t N, class Body, class Finish>
CallOutcome bind_and_call(const ParameterTable& table, PyObject* const* args, Py_ssize_t positional,
                          PyObject* keyword_names, Body&& body, Finish&& finish) {
    return guarded([&]() -> CallOutcome {
        std::array<PyObject*, N> slots{};
        auto bound = parse_call_arguments(table, args, positional, keyword_names, slots.data());
        if (auto* error = std::get_if<PendingError>(&bound)) return CallOutcome{std::move(*error)};
        auto result = std::apply(body, slots);
        if (auto* error = std::get_if<PendingError>(&result)) return CallOutcome{std::move(*error)};
        return CallOutcome{finish(std::get<0>(std::move(result)))};
    });
}

// The entry wrapper: a pool for the call, the helper, and errors raised.
template <CallOutcome (*Helper)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* call_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PoolMark mark = open_reference_pool();
    CallOutcome outcome = Helper(args, PyVectorcall_NARGS(nargs), kwnames);
    PyObject* result = nullptr;
    if (auto* object = std::get_if<PyObject*>(&outcome.value))
        result = *object;
    else
        std::get<PendingError>(outcome.value).raise();
    close_reference_pool(mark);
    return result;
}

// A new reference for the caller to a borrowed result held by the pool.
inline PyObject* add_reference(PyObject* object) noexcept {
    Py_INCREF(object);
    return object;
}

}  // namespace kx::py
