// `_precision`, `_recall` and `_f1_score`: per-label counts, counted straight
// into their result without the confusion matrix. One body serves all three;
// they differ in their kernel.
#include "cm_copies.h"
#include "functions.h"

namespace kx {

namespace {

// Each kernel gives up the interpreter lock for its whole run and has it back
// on every way out, failures included: the guard's destructor sees to that.
// The copies are freed before the lock comes back.
template <class T, class Sink>
void count_per_label(CountingInput<T> input, Sink sink) {
    LockReleaseGuard unlocked;
    count_label_pairs(std::move(input), sink);
}

// Columns: pairs at (i, i), then pairs with pred at label i.
template <class T>
void precision_kernel(CountingInput<T> input, nd::CountTable result) {
    count_per_label(std::move(input), LabelSumSink<2, 1, 0>{result.origin});
}

// Columns: pairs at (i, i), then pairs with actual at label i.
template <class T>
void recall_kernel(CountingInput<T> input, nd::CountTable result) {
    count_per_label(std::move(input), LabelSumSink<2, 0, 1>{result.origin});
}

// Columns: pairs at (i, i), pairs with pred at label i, pairs with actual at it.
template <class T>
void f1_score_kernel(CountingInput<T> input, nd::CountTable result) {
    count_per_label(std::move(input), LabelSumSink<3, 1, 2>{result.origin});
}

// The one body of the three functions. The labels check reports the line of
// the function that was called, so the location is passed in.
template <class Kernel>
py::Result<PyObject*> per_label_counts(PyObject* actual, PyObject* pred, PyObject* labels, std::uint64_t columns,
                                       Kernel kernel, std::source_location where) {
    return dispatch_element_type<PyObject*>(
        std::array{actual, pred, labels}, [&]<class T>(std::array<ReadOnlyBorrow, 3>& borrows) -> py::Result<PyObject*> {
            CountingInput<T> input = prepare_counting_input<T>(borrows, where);
            ResultArray result = make_result_array(input.labels.length, columns);
            kernel(std::move(input), result.cells);
            release_in_reverse(borrows);
            return result.array;
        });
}

}  // namespace

py::Result<PyObject*> precision_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, 2, [](auto input, nd::CountTable result) { precision_kernel(std::move(input), result); },
        std::source_location::current());
}

py::Result<PyObject*> recall_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, 2, [](auto input, nd::CountTable result) { recall_kernel(std::move(input), result); },
        std::source_location::current());
}

py::Result<PyObject*> f1_score_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return per_label_counts(
        actual, pred, labels, 3, [](auto input, nd::CountTable result) { f1_score_kernel(std::move(input), result); },
        std::source_location::current());
}

}  // namespace kx
