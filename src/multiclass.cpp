// `_precision`, `_recall` and `_f1_score`: per-label counts reduced from the
// confusion matrix.
#include "functions.h"

namespace kx {

namespace {
py::PendingError not_built() noexcept {
    return py::PendingError::lazy(py::not_implemented_error_class, "not implemented yet");
}
}  // namespace

py::Result<PyObject*> precision_impl(PyObject*, PyObject*, PyObject*) { return not_built(); }
py::Result<PyObject*> recall_impl(PyObject*, PyObject*, PyObject*) { return not_built(); }
py::Result<PyObject*> f1_score_impl(PyObject*, PyObject*, PyObject*) { return not_built(); }

}  // namespace kx
