// `_confusion_matrix`: the body that gives up the interpreter lock around the
// confusion-matrix kernel and returns its table as a uint64 array.
#include "cm.h"

#include "functions.h"

namespace kx {

py::Result<PyObject*> confusion_matrix_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return dispatch_element_type<PyObject*>(
        std::array{actual, pred, labels}, [&]<class T>(std::array<ReadOnlyBorrow, 3>& borrows) -> py::Result<PyObject*> {
            CountingInput<T> input{copy_input_array<T>(borrows[0]), copy_input_array<T>(borrows[1]), {}};
            auto vector = copy_contiguous_to_vector<T>(borrows[2]);
            if (!vector) py::fail("the labels array is not contiguous");
            input.labels = std::move(*vector);
            nd::CountTable table;
            {
                LockReleaseGuard unlocked;
                table = confusion_matrix_kernel<T>(std::move(input));
            }
            PyObject* result = make_result_array(table);
            table = {};
            release_in_reverse(borrows);
            return result;
        });
}

}  // namespace kx
