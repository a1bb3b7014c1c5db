// The bodies of the module's eight functions. Each takes the bound arguments
// as borrowed objects and returns its result (borrowed, held by the call's
// pool) or the error to raise.
#pragma once

#include "py/binding.h"

namespace kx {

// The three sums behind the binary metrics, exact in signed 128 bits.
struct BinaryCounts {
    __int128 product_sum = 0;
    __int128 first_sum = 0;
    __int128 second_sum = 0;
};

py::Result<PyObject*> confusion_matrix_impl(PyObject* actual, PyObject* pred, PyObject* labels);
py::Result<PyObject*> precision_impl(PyObject* actual, PyObject* pred, PyObject* labels);
py::Result<PyObject*> recall_impl(PyObject* actual, PyObject* pred, PyObject* labels);
py::Result<PyObject*> f1_score_impl(PyObject* actual, PyObject* pred, PyObject* labels);
py::Result<BinaryCounts> binary_precision_reqs_impl(PyObject* actual, PyObject* pred);
py::Result<BinaryCounts> binary_recall_reqs_impl(PyObject* actual, PyObject* pred);
py::Result<BinaryCounts> binary_f1_score_reqs_impl(PyObject* actual, PyObject* pred);
py::Result<PyObject*> unique_impl(PyObject* arr);

// A new tuple of three ints made from the counts; not held by the pool.
PyObject* counts_to_tuple(const BinaryCounts& counts);

}  // namespace kx
