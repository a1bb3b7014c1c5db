// `_confusion_matrix`: the body that makes the result array, gives up the
// interpreter lock around the confusion-matrix kernel that counts into it,
// and returns it.
#include "cm_copies.h"

#include "functions.h"

namespace kx {

py::Result<PyObject*> confusion_matrix_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return dispatch_element_type<PyObject*>(
        std::array{actual, pred, labels}, [&]<class T>(std::array<ReadOnlyBorrow, 3>& borrows) -> py::Result<PyObject*> {
            CountingInput<T> input = prepare_counting_input<T>(borrows, std::source_location::current());
            const std::uint64_t n = input.labels.length;
            ResultArray result = make_result_array(n, n);
            {
                LockReleaseGuard unlocked;
                confusion_matrix_kernel<T>(std::move(input), result.cells);
            }
            release_in_reverse(borrows);
            return result.array;
        });
}

}  // namespace kx
