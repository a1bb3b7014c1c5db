// `_binary_precision_reqs`, `_binary_recall_reqs` and `_binary_f1_score_reqs`:
// exact sums of the product and of the inputs.
#include "functions.h"

namespace kx {

namespace {
py::PendingError not_built() noexcept {
    return py::PendingError::lazy(py::not_implemented_error_class, "not implemented yet");
}
}  // namespace

py::Result<BinaryCounts> binary_precision_reqs_impl(PyObject*, PyObject*) { return not_built(); }
py::Result<BinaryCounts> binary_recall_reqs_impl(PyObject*, PyObject*) { return not_built(); }
py::Result<BinaryCounts> binary_f1_score_reqs_impl(PyObject*, PyObject*) { return not_built(); }

PyObject* counts_to_tuple(const BinaryCounts&) { return nullptr; }

}  // namespace kx
