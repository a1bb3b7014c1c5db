// `_unique`: the set of distinct values of an array, gathered as native values
// without the interpreter lock and handed to Python as one set.
#include "unique.h"

#include "dispatch.h"
#include "functions.h"

namespace kx {

namespace {

// One owned reference, given up when the owner goes; used with the lock held.
class OwnedObject {
public:
    explicit OwnedObject(PyObject* object) noexcept : object_(object) {}
    OwnedObject(const OwnedObject&) = delete;
    OwnedObject& operator=(const OwnedObject&) = delete;
    ~OwnedObject() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    PyObject* object_;
};

// Consumes the copy and returns its distinct values in first-appearance
// order. The lock is given up first and taken back last, also on a failure;
// the seen-values set and the copy are freed before it comes back.
template <class T>
nd::ElementVector<T> unique_kernel(nd::WorkArray<T> copy) {
    LockReleaseGuard unlocked;
    const nd::WorkArray<T> input = std::move(copy);
    // Copies are row-major, so the elements in memory order are the logical order.
    return gather_distinct<T>(input.elements());
}

// A cursor over values of T that yields each one as a new Python object. It
// owns nothing: the values stay where they are. Needs the interpreter lock.
template <class T>
class ObjectIterator {
public:
    ObjectIterator(const T* first, const T* last) noexcept : current_(first), last_(last) {}

    std::uint64_t exact_length() const noexcept { return static_cast<std::uint64_t>(last_ - current_); }

    // A new reference, or null after the last value.
    PyObject* next_object() {
        if (current_ == last_) return nullptr;
        const T value = *current_++;
        PyObject* object;
        if constexpr (std::is_same_v<T, Bool8>) {
            object = value != Bool8{} ? Py_True : Py_False;
            Py_INCREF(object);
            return object;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            object = PyLong_FromUnsignedLongLong(value);
        } else {
            // Signed types widen with their sign, unsigned ones with zeros.
            object = PyLong_FromLong(static_cast<long>(value));
        }
        if (object == nullptr) py::api_call_failed();
        return object;
    }

private:
    const T* current_;
    const T* last_;
};

// A new list of exactly the iterator's length, in its order. A failure of the
// interpreter is an internal failure, and the partly filled list goes with it.
template <class Iterator>
PyObject* list_from_values(Iterator& values) {
    const std::uint64_t n = values.exact_length();
    OwnedObject list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) py::api_call_failed();
    std::uint64_t stored = 0;
    for (; stored < n; ++stored) {
        PyObject* item = values.next_object();
        if (item == nullptr) break;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(stored), item);
    }
    if (PyObject* surplus = values.next_object()) {
        Py_DECREF(surplus);
        py::fail("the values were more than their reported length");
    }
    if (stored != n) py::fail("the values were fewer than their reported length");
    return list.release();
}

// The set of the values, held by the call's pool, or the error that PySet_New
// set: that error is the caller's to see, not an internal failure.
template <class T>
py::Result<PyObject*> set_from_values(const T* values, std::uint64_t count) {
    ObjectIterator<T> cursor(values, values + count);
    OwnedObject list(list_from_values(cursor));
    PyObject* set = PySet_New(list.get());
    if (set == nullptr) return py::fetch_pending_error();
    py::hold_in_pool(set);
    return set;
}

}  // namespace

py::Result<PyObject*> unique_impl(PyObject* arr) {
    return dispatch_element_type<PyObject*>(
        std::array{arr}, []<class T>(std::array<ReadOnlyBorrow, 1>& borrows) -> py::Result<PyObject*> {
            nd::ElementVector<T> values = unique_kernel<T>(copy_input_array<T>(borrows[0]));
            py::Result<PyObject*> outcome = set_from_values<T>(values.data(), values.length);
            values = {};
            release_in_reverse(borrows);
            return outcome;
        });
}

}  // namespace kx
