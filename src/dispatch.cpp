// NumPy's API table, the element-type test, the copies' layout test and
// result arrays.
#include "dispatch.h"

namespace kx {

namespace numpy {

namespace {

// NumPy's C-API table, taken at the first array check of the process rather
// than at import. Read and written only with the interpreter lock held.
void** array_api_table = nullptr;

void** load_array_api() {
    // NumPy 2 warns on every first use of the old module name, and where
    // warnings are errors that would make the call fail, so ask for the new
    // one first. Where NumPy cannot be loaded, the error of the last attempt
    // is printed before the report, as for any failed interpreter call: the
    // new name's error says nothing on NumPy 1, which lacks it.
    PyObject* module = PyImport_ImportModule("numpy._core.multiarray");
    if (module == nullptr) {
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core.multiarray");
    }
    if (module == nullptr) {
        PyErr_Print();
        py::fail("Failed to import numpy module");
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    if (capsule == nullptr) {
        PyErr_Print();
        py::fail("Failed to get numpy capsule API");
    }
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    if (table == nullptr) {
        PyErr_Print();
        py::fail("Failed to get numpy capsule API");
    }
    return table;
}

void** api() {
    if (array_api_table == nullptr) array_api_table = load_array_api();
    return array_api_table;
}

// NumPy's published indices into its API table.
constexpr int array_type_index = 2;
constexpr int descr_from_type_index = 45;
constexpr int new_from_descr_index = 94;
constexpr int equiv_types_index = 182;
constexpr int zeros_index = 183;

}  // namespace

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(api()[array_type_index]); }

PyArray_Descr* descr_from_type(int type_number) {
    using Fn = PyArray_Descr* (*)(int);
    auto* descr = reinterpret_cast<Fn>(api()[descr_from_type_index])(type_number);
    return reinterpret_cast<PyArray_Descr*>(py::checked_new_reference(reinterpret_cast<PyObject*>(descr)));
}

bool equiv_types(PyArray_Descr* a, PyArray_Descr* b) {
    using Fn = unsigned char (*)(PyArray_Descr*, PyArray_Descr*);
    return reinterpret_cast<Fn>(api()[equiv_types_index])(a, b) != 0;
}

PyObject* new_from_descr(PyArray_Descr* descr, int nd, npy_intp* dims, npy_intp* strides) {
    using Fn = PyObject* (*)(PyTypeObject*, PyArray_Descr*, int, npy_intp*, npy_intp*, void*, int, PyObject*);
    return reinterpret_cast<Fn>(api()[new_from_descr_index])(array_type(), descr, nd, dims, strides, nullptr, 0,
                                                              nullptr);
}

PyObject* zeros(PyArray_Descr* descr, int nd, npy_intp* dims) {
    using Fn = PyObject* (*)(int, npy_intp*, PyArray_Descr*, int);
    return reinterpret_cast<Fn>(api()[zeros_index])(nd, dims, descr, 0);
}

}  // namespace numpy

PyObject* extract_typed_array(int type_number, PyObject* object) {
    PyTypeObject* array_type = numpy::array_type();
    if (Py_TYPE(object) != array_type && !PyType_IsSubtype(Py_TYPE(object), array_type)) return nullptr;
    PyArray_Descr* own = numpy::fields(object)->descr;
    if (own == nullptr) py::api_call_failed();
    // A built-in type in native byte order fits only its own number or, for
    // the 64-bit types, its C long long twin; anything else is for NumPy's
    // own equivalence test to judge.
    if (own->byteorder != NPY_OPPBYTE && own->type_num >= 0 && own->type_num < NPY_NTYPES_LEGACY) {
        if (own->type_num == type_number) return object;
        if (own->type_num != NPY_LONGLONG && own->type_num != NPY_ULONGLONG) return nullptr;
    }
    if (!numpy::equiv_types(own, numpy::descr_from_type(type_number))) return nullptr;
    return object;
}

PendingError unsupported_dtype() noexcept { return py::PendingError::lazy(py::type_error_class, "Unsupported numpy dtype"); }

namespace detail {

void check_axes(const PyArrayObject_fields* f) {
    if (f->nd > static_cast<int>(nd::max_axes)) py::fail("Only dimensionalities of up to 32 are supported");
}

bool same_shape_and_strides(const PyArrayObject_fields* a, const PyArrayObject_fields* b) noexcept {
    if (a->nd != b->nd) return false;
    for (int axis = 0; axis < a->nd; ++axis) {
        if (a->dimensions[axis] != b->dimensions[axis]) return false;
        if (a->dimensions[axis] != 1 && a->strides[axis] != b->strides[axis]) return false;
    }
    return true;
}

}  // namespace detail

ResultArray make_result_array(std::uint64_t rows, std::uint64_t columns) {
    const std::uint64_t cells = nd::checked_table_cells(rows, columns);
    // NumPy makes no array of more bytes than its signed sizes hold and says
    // so with a ValueError. Such a table fits in 64 bits but is memory that
    // no process can have, which is a MemoryError like any other.
    if (cells > static_cast<std::uint64_t>(NPY_MAX_INTP) / sizeof(std::uint64_t))
        throw nd::AllocationError(cells * sizeof(std::uint64_t));
    PyArray_Descr* descr = numpy::descr_from_type(NPY_ULONG);
    // Both constructors take a reference over; the pool keeps its own.
    Py_INCREF(descr);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    PyObject* array;
    if (cells == 0) {
        npy_intp strides[2] = {0, 0};
        array = numpy::new_from_descr(descr, 2, dims, strides);
    } else {
        // NumPy's zeroed memory: large tables arrive as fresh pages, faulted
        // in only where a count lands.
        array = numpy::zeros(descr, 2, dims);
    }
    array = py::checked_new_reference(array);
    auto* data = reinterpret_cast<std::uint64_t*>(numpy::fields(array)->data);
    return {array, nd::CountTable::c_ordered(data, rows, columns)};
}

}  // namespace kx
