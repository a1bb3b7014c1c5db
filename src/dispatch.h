// The road every body takes: choose the element type, borrow the inputs
// read-only, copy them, give up the interpreter lock for the counting, and
// make the NumPy arrays that count tables are counted into.
#pragma once

#include "py/binding.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nd/array.h"
#include "nd/copy.h"
#include "nd/element.h"

namespace kx {

using py::PendingError;

// ---- element types --------------------------------------------------------

// The element types in the order the dispatch tries them.
using ElementTypes =
    std::tuple<Bool8, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
               std::uint32_t, std::uint64_t>;

template <class T>
inline constexpr int type_number = -1;
template <> inline constexpr int type_number<Bool8> = NPY_BOOL;
template <> inline constexpr int type_number<std::int8_t> = NPY_BYTE;
template <> inline constexpr int type_number<std::uint8_t> = NPY_UBYTE;
template <> inline constexpr int type_number<std::int16_t> = NPY_SHORT;
template <> inline constexpr int type_number<std::uint16_t> = NPY_USHORT;
template <> inline constexpr int type_number<std::int32_t> = NPY_INT;
template <> inline constexpr int type_number<std::uint32_t> = NPY_UINT;
template <> inline constexpr int type_number<std::int64_t> = NPY_LONG;
template <> inline constexpr int type_number<std::uint64_t> = NPY_ULONG;

static_assert(sizeof(long) == 8, "int64 is NumPy's C long on the supported platforms");

// ---- NumPy's C API --------------------------------------------------------

namespace numpy {

PyTypeObject* array_type();
PyArray_Descr* descr_from_type(int type_number);  // held by the call's pool
bool equiv_types(PyArray_Descr* a, PyArray_Descr* b);
PyObject* new_from_descr(PyArray_Descr* descr, int nd, npy_intp* dims, npy_intp* strides);
PyObject* zeros(PyArray_Descr* descr, int nd, npy_intp* dims);  // C order

inline PyArrayObject_fields* fields(PyObject* array) noexcept {
    return reinterpret_cast<PyArrayObject_fields*>(array);
}

}  // namespace numpy

// ---- read-only borrows ----------------------------------------------------

// An accepted input whose writeable bit this borrow cleared (or found clear)
// for the length of the call; the bit is set again when the borrow ends.
class ReadOnlyBorrow {
public:
    ReadOnlyBorrow() noexcept = default;
    ReadOnlyBorrow(PyObject* array, bool was_writeable) noexcept : array_(array), was_writeable_(was_writeable) {}
    ReadOnlyBorrow(ReadOnlyBorrow&& other) noexcept
        : array_(std::exchange(other.array_, nullptr)), was_writeable_(other.was_writeable_) {}
    ReadOnlyBorrow& operator=(ReadOnlyBorrow&& other) noexcept {
        if (this != &other) {
            release_read_only();
            array_ = std::exchange(other.array_, nullptr);
            was_writeable_ = other.was_writeable_;
        }
        return *this;
    }
    ReadOnlyBorrow(const ReadOnlyBorrow&) = delete;
    ReadOnlyBorrow& operator=(const ReadOnlyBorrow&) = delete;
    ~ReadOnlyBorrow() { release_read_only(); }

    // A thread that the interpreter ended at shutdown unwinds without the lock
    // (its lock depth is 0 then) and leaves the array alone.
    void release_read_only() noexcept {
        if (array_ != nullptr && was_writeable_ && py::lock_depth() > 0)
            numpy::fields(array_)->flags |= NPY_ARRAY_WRITEABLE;
        array_ = nullptr;
    }

    explicit operator bool() const noexcept { return array_ != nullptr; }
    PyObject* array() const noexcept { return array_; }
    PyArrayObject_fields* fields() const noexcept { return numpy::fields(array_); }

private:
    PyObject* array_ = nullptr;
    bool was_writeable_ = false;
};

// The object as a NumPy array of T, or null when it does not fit.
PyObject* extract_typed_array(int type_number, PyObject* object);

// An empty borrow when the object does not fit T; nothing changes on it then.
template <class T>
ReadOnlyBorrow borrow_read_only(PyObject* object) {
    PyObject* array = extract_typed_array(type_number<T>, object);
    if (array == nullptr) return {};
    auto* f = numpy::fields(array);
    bool was_writeable = (f->flags & NPY_ARRAY_WRITEABLE) != 0;
    f->flags &= ~NPY_ARRAY_WRITEABLE;
    return {array, was_writeable};
}

PendingError unsupported_dtype() noexcept;

// Tries the element types in order and runs `body.template operator()<T>` with
// the borrows of the first type that fits every argument. Each argument is
// attempted for every type; an abandoned attempt ends its borrows in argument
// order. The borrows handed to the body end in reverse order when it leaves.
template <class R, std::size_t K, class Body>
py::Result<R> dispatch_element_type(const std::array<PyObject*, K>& arguments, Body&& body) {
    std::optional<py::Result<R>> outcome;
    auto attempt = [&]<class T>() {
        if (outcome) return;
        std::array<ReadOnlyBorrow, K> borrows;
        bool all_fit = true;
        for (std::size_t i = 0; i < K; ++i) {
            borrows[i] = borrow_read_only<T>(arguments[i]);
            all_fit = all_fit && static_cast<bool>(borrows[i]);
        }
        if (!all_fit) {
            for (auto& borrow : borrows) borrow.release_read_only();
            return;
        }
        outcome.emplace(body.template operator()<T>(borrows));
    };
    std::apply([&]<class... Ts>(Ts...) { (attempt.template operator()<Ts>(), ...); }, ElementTypes{});
    if (!outcome) return unsupported_dtype();
    return std::move(*outcome);
}

// Releases the borrows in reverse argument order, as a body ends.
template <std::size_t K>
void release_in_reverse(std::array<ReadOnlyBorrow, K>& borrows) noexcept {
    for (std::size_t i = K; i-- > 0;) borrows[i].release_read_only();
}

// ---- copies ---------------------------------------------------------------

static_assert(std::is_same_v<npy_intp, std::ptrdiff_t>, "NumPy's lengths and strides are the walks' own");

namespace detail {

// "Only dimensionalities of up to 32 are supported" beyond that.
void check_axes(const PyArrayObject_fields* f);

// True when both arrays have one shape and, on every axis longer than 1, one
// stride: then one walk visits the same multi-index in both.
bool same_shape_and_strides(const PyArrayObject_fields* a, const PyArrayObject_fields* b) noexcept;

}  // namespace detail

// A private row-major copy of the borrowed array; the borrow stays in force.
template <class T>
nd::WorkArray<T> copy_input_array(const ReadOnlyBorrow& borrow) {
    auto* f = borrow.fields();
    detail::check_axes(f);
    return nd::copy_by_plan<T>(f->data, nd::row_major_plan(f->nd, f->dimensions, f->strides));
}

template <class T>
struct CopiedPair {
    nd::WorkArray<T> actual;
    nd::WorkArray<T> pred;
};

// Private copies of `actual`, then `pred`, whose storages pair by position:
// storage position k holds one and the same multi-index in both. When the
// inputs share shape and strides, both copies follow the inputs' memory
// order, which reads them as runs of memory (an F-ordered pair is two block
// copies), and they share one block of memory, which the C allocator hands
// back resident to the next call of a loop (nd::Buffer::allocate_shared).
// Otherwise both are row-major and apart, made and checked one after the
// other, so that the first failure is the first input's.
template <class T>
CopiedPair<T> copy_input_pair(const ReadOnlyBorrow& actual, const ReadOnlyBorrow& pred) {
    auto* a = actual.fields();
    auto* p = pred.fields();
    if (!detail::same_shape_and_strides(a, p)) return {copy_input_array<T>(actual), copy_input_array<T>(pred)};
    detail::check_axes(a);
    const nd::CopyPlan plan = nd::memory_order_plan(a->nd, a->dimensions, a->strides);
    auto [actual_copy, pred_copy] = nd::copy_pair_by_plans<T>(a->data, plan, p->data, plan);
    return {std::move(actual_copy), std::move(pred_copy)};
}

// The elements of a contiguous array in memory order, or nothing when the
// array is neither C- nor F-contiguous.
template <class T>
std::optional<nd::ElementVector<T>> copy_contiguous_to_vector(const ReadOnlyBorrow& borrow) {
    auto* f = borrow.fields();
    if ((f->flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) == 0 || f->data == nullptr) return std::nullopt;
    std::uint64_t n = 1;
    for (int axis = 0; axis < f->nd; ++axis) n *= static_cast<std::uint64_t>(f->dimensions[axis]);
    nd::ElementVector<T> labels;
    labels.storage = nd::allocate_elements(n, sizeof(T));
    if (n > 0) std::memcpy(labels.storage.data(), f->data, n * sizeof(T));
    labels.capacity = labels.length = n;
    return labels;
}

// ---- the interpreter lock -------------------------------------------------

// Gives up the interpreter lock for its lifetime; the lock comes back when
// it is destroyed, also while an exception unwinds through it.
//
// A finalizing interpreter ends a thread that asks for the lock back with
// pthread_exit, whose unwind must leave this destructor, so it is not
// noexcept. The thread holds no lock on that way out. An unwind cannot leave
// a destructor that runs for another exception without ending the process,
// so a thread that was unwinding a failure stops here for good instead.
class LockReleaseGuard {
public:
    LockReleaseGuard() noexcept : saved_depth_(py::lock_depth()) {
        py::lock_depth() = 0;
        state_ = PyEval_SaveThread();
    }
    ~LockReleaseGuard() noexcept(false) {
        py::lock_depth() = saved_depth_;
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {
            // Only the unwind of a thread being ended leaves PyEval_RestoreThread.
            py::lock_depth() = 0;
            if (std::uncaught_exceptions() > 0) py::wait_for_process_end();
            throw;
        }
    }
    LockReleaseGuard(const LockReleaseGuard&) = delete;
    LockReleaseGuard& operator=(const LockReleaseGuard&) = delete;

private:
    std::uint64_t saved_depth_;
    PyThreadState* state_;
};

// ---- results --------------------------------------------------------------

// A new zero-filled C-ordered uint64 array, held by the call's pool, and its
// cells for a kernel to count into. No other code can reach the array until
// the body returns it, so the counting needs no lock; on a failure the pool
// lets it go as the call ends, with the lock held.
struct ResultArray {
    PyObject* array;
    nd::CountTable cells;
};

ResultArray make_result_array(std::uint64_t rows, std::uint64_t columns);

}  // namespace kx
