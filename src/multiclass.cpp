// `_precision`, `_recall` and `_f1_score`: per-label counts reduced from the
// confusion matrix. One body serves all three; they differ in their kernel.
#include "cm.h"
#include "functions.h"

namespace kx {

namespace {

// Each kernel gives up the interpreter lock for its whole run and has it back
// on every way out, failures included: the guard's destructor sees to that.
// The confusion matrix is freed before the lock comes back.
template <class T, class Reduce>
nd::CountTable reduce_confusion_matrix(CountingInput<T> input, std::uint64_t columns, Reduce reduce) {
    LockReleaseGuard unlocked;
    nd::CountTable m = confusion_matrix_kernel<T>(std::move(input));
    nd::CountTable r = nd::zero_count_table(m.rows, columns);
    reduce(m, r);
    return r;
}

std::uint64_t column_sum(const nd::CountTable& m, std::uint64_t i) noexcept {
    return nd::sum_uint64_vector(m.origin + i, m.rows, m.row_stride);
}

std::uint64_t row_sum(const nd::CountTable& m, std::uint64_t i) noexcept {
    return nd::sum_uint64_vector(m.origin + i * m.columns, m.columns, m.column_stride);
}

template <class T>
nd::CountTable precision_kernel(CountingInput<T> input) {
    return reduce_confusion_matrix(std::move(input), 2, [](nd::CountTable& m, nd::CountTable& r) {
        for (std::uint64_t i = 0; i < m.columns; ++i) {
            r.at(i, 0) = m.at(i, i);
            r.at(i, 1) = column_sum(m, i);
        }
    });
}

template <class T>
nd::CountTable recall_kernel(CountingInput<T> input) {
    return reduce_confusion_matrix(std::move(input), 2, [](nd::CountTable& m, nd::CountTable& r) {
        for (std::uint64_t i = 0; i < m.rows; ++i) {
            r.at(i, 0) = m.at(i, i);
            r.at(i, 1) = row_sum(m, i);
        }
    });
}

template <class T>
nd::CountTable f1_score_kernel(CountingInput<T> input) {
    return reduce_confusion_matrix(std::move(input), 3, [](nd::CountTable& m, nd::CountTable& r) {
        for (std::uint64_t i = 0; i < m.columns; ++i) {
            r.at(i, 0) = m.at(i, i);
            r.at(i, 1) = column_sum(m, i);
        }
        for (std::uint64_t i = 0; i < m.rows; ++i) r.at(i, 2) = row_sum(m, i);
    });
}

// The one body of the three functions. The labels check reports the line of
// the function that was called, so the location is passed in.
template <class Kernel>
py::Result<PyObject*> per_label_counts(PyObject* actual, PyObject* pred, PyObject* labels, Kernel kernel,
                                       std::source_location where) {
    return dispatch_element_type<PyObject*>(
        std::array{actual, pred, labels}, [&]<class T>(std::array<ReadOnlyBorrow, 3>& borrows) -> py::Result<PyObject*> {
            nd::CountTable table = kernel(prepare_counting_input<T>(borrows, where));
            return finish_with_table(std::move(table), borrows);
        });
}

}  // namespace

py::Result<PyObject*> precision_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, [](auto input) { return precision_kernel(std::move(input)); },
        std::source_location::current());
}

py::Result<PyObject*> recall_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, [](auto input) { return recall_kernel(std::move(input)); },
        std::source_location::current());
}

py::Result<PyObject*> f1_score_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, [](auto input) { return f1_score_kernel(std::move(input)); },
        std::source_location::current());
}

}  // namespace kx
