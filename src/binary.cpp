// `_binary_precision_reqs`, `_binary_recall_reqs` and `_binary_f1_score_reqs`:
// exact sums of the product and of the inputs, and the tuple they return.
#include <type_traits>

#include "dispatch.h"
#include "functions.h"
#include "nd/broadcast.h"

namespace kx {

namespace {

// The copies a body moves into its kernel, which frees them.
template <class T>
struct BinaryCountingInput {
    nd::WorkArray<T> actual;
    nd::WorkArray<T> pred;
};

// Which input sums a function reports after the product sum, in field order.
enum class InputSums { pred, actual, pred_then_actual };

// Sums the product actual * pred (in T, wrapping, broadcast) and the inputs
// over their own shapes. Runs without the interpreter lock from its first
// step to its last; the guard takes the lock back on every way out, also
// when the shapes cannot be broadcast.
template <InputSums S, class T, nd::Reading R>
BinaryCounts binary_counts_kernel(BinaryCountingInput<T> input) {
    LockReleaseGuard unlocked;
    constexpr bool want_actual = S != InputSums::pred;
    constexpr bool want_pred = S != InputSums::actual;
    const nd::RunSums sums = nd::product_and_operand_sums<T, R, want_actual, want_pred>(std::move(input.actual),
                                                                                        std::move(input.pred));
    BinaryCounts counts;
    counts.product_sum = sums.product;
    if constexpr (S == InputSums::pred) {
        counts.first_sum = sums.right;
    } else if constexpr (S == InputSums::actual) {
        counts.first_sum = sums.left;
    } else {
        counts.first_sum = sums.right;
        counts.second_sum = sums.left;
    }
    return counts;
}

// Copies both inputs with the lock held and counts them. A bool pair is
// copied byte for byte and counted by the uint8 kernel reading every
// non-zero byte as 1, which is what mapping it onto 0 and 1 would give.
template <InputSums S>
py::Result<BinaryCounts> binary_counts_impl(PyObject* actual, PyObject* pred) {
    return dispatch_element_type<BinaryCounts>(
        std::array{actual, pred}, [&]<class T>(std::array<ReadOnlyBorrow, 2>& borrows) -> py::Result<BinaryCounts> {
            constexpr bool is_bool = std::is_same_v<T, Bool8>;
            using Element = std::conditional_t<is_bool, std::uint8_t, T>;
            constexpr nd::Reading reading = is_bool ? nd::Reading::truth : nd::Reading::value;
            CopiedPair<Element> copies = copy_input_pair<Element>(borrows[0], borrows[1]);
            BinaryCountingInput<Element> input{std::move(copies.actual), std::move(copies.pred)};
            BinaryCounts counts = binary_counts_kernel<S, Element, reading>(std::move(input));
            release_in_reverse(borrows);
            return counts;
        });
}

PyObject* int_from_int128(__int128 value) {
    const auto bits = static_cast<unsigned __int128>(value);
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    return _PyLong_FromByteArray(bytes, sizeof bytes, 1, 1);
}

}  // namespace

py::Result<BinaryCounts> binary_precision_reqs_impl(PyObject* actual, PyObject* pred) {
    return binary_counts_impl<InputSums::pred>(actual, pred);
}

py::Result<BinaryCounts> binary_recall_reqs_impl(PyObject* actual, PyObject* pred) {
    return binary_counts_impl<InputSums::actual>(actual, pred);
}

py::Result<BinaryCounts> binary_f1_score_reqs_impl(PyObject* actual, PyObject* pred) {
    return binary_counts_impl<InputSums::pred_then_actual>(actual, pred);
}

PyObject* counts_to_tuple(const BinaryCounts& counts) {
    PyObject* tuple = PyTuple_New(3);
    if (tuple == nullptr) py::api_call_failed();
    const __int128 fields[3] = {counts.product_sum, counts.first_sum, counts.second_sum};
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject* item = int_from_int128(fields[k]);
        if (item == nullptr) {
            Py_DECREF(tuple);
            py::api_call_failed();
        }
        PyTuple_SetItem(tuple, k, item);
    }
    return tuple;
}

}  // namespace kx
