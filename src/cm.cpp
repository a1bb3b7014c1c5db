// `_confusion_matrix`: the body that gives up the interpreter lock around the
// confusion-matrix kernel and returns its table as a uint64 array.
#include "cm.h"

#include "functions.h"

namespace kx {

py::Result<PyObject*> confusion_matrix_impl(PyObject* actual, PyObject* pred, PyObject* labels) {
    return dispatch_element_type<PyObject*>(
        std::array{actual, pred, labels}, [&]<class T>(std::array<ReadOnlyBorrow, 3>& borrows) -> py::Result<PyObject*> {
            CountingInput<T> input = prepare_counting_input<T>(borrows, std::source_location::current());
            nd::CountTable table;
            {
                LockReleaseGuard unlocked;
                table = confusion_matrix_kernel<T>(std::move(input));
            }
            return finish_with_table(std::move(table), borrows);
        });
}

}  // namespace kx
