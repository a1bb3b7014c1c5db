// `_unique`: the set of distinct values of an array.
#include "functions.h"

namespace kx {

py::Result<PyObject*> unique_impl(PyObject*) {
    return py::PendingError::lazy(py::not_implemented_error_class, "not implemented yet");
}

}  // namespace kx
