// The module record, the function table, registration and the entry
// wrappers: where the interpreter comes in.
#include <cstring>

#include "functions.h"
#include "py/binding.h"

namespace kx {

namespace {

using py::CallOutcome;
using py::ParameterTable;

// ---- parameters ---------------------------------------------------------

constexpr std::string_view three_names[] = {"actual", "pred", "labels"};
constexpr std::string_view two_names[] = {"actual", "pred"};
constexpr std::string_view one_name[] = {"arr"};

// The tables have static storage duration because object_call and counts_call take them as
// reference template arguments, and a reference template argument must name such an object.
constexpr ParameterTable confusion_matrix_parameters{"_confusion_matrix", three_names, 3, 3};
constexpr ParameterTable precision_parameters{"_precision", three_names, 3, 3};
constexpr ParameterTable recall_parameters{"_recall", three_names, 3, 3};
constexpr ParameterTable f1_score_parameters{"_f1_score", three_names, 3, 3};
constexpr ParameterTable binary_precision_reqs_parameters{"_binary_precision_reqs", two_names, 2, 2};
constexpr ParameterTable binary_recall_reqs_parameters{"_binary_recall_reqs", two_names, 2, 2};
constexpr ParameterTable binary_f1_score_reqs_parameters{"_binary_f1_score_reqs", two_names, 2, 2};
constexpr ParameterTable unique_parameters{"_unique", one_name, 1, 1};

// ---- argument helpers ---------------------------------------------------

// Array results: the pool holds the body's reference; the caller gets its own.
template <const ParameterTable& Table, std::size_t N, auto Body>
CallOutcome object_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // N must equal the parameter count of Table and the arity of Body: 3 for the per-label
    // functions and 1 for _unique in the instances below.
    return py::bind_and_call<N>(Table, args, nargs, kwnames, Body,
                                [](PyObject* result) { return py::add_reference(result); });
}

// Binary counts: the tuple is made after the body has ended its borrows.
template <const ParameterTable& Table, auto Body>
CallOutcome counts_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Body returns BinaryCounts by value, and counts_to_tuple turns them into the Python object
    // the caller receives.
    return py::bind_and_call<2>(Table, args, nargs, kwnames, Body,
                                [](const BinaryCounts& counts) { return counts_to_tuple(counts); });
}

// Each name is a pointer to one specialization of a helper, which is what entry_point needs as its
// template argument.
constexpr auto confusion_matrix_call = object_call<confusion_matrix_parameters, 3, confusion_matrix_impl>;
constexpr auto precision_call = object_call<precision_parameters, 3, precision_impl>;
constexpr auto recall_call = object_call<recall_parameters, 3, recall_impl>;
constexpr auto f1_score_call = object_call<f1_score_parameters, 3, f1_score_impl>;
constexpr auto binary_precision_reqs_call = counts_call<binary_precision_reqs_parameters, binary_precision_reqs_impl>;
constexpr auto binary_recall_reqs_call = counts_call<binary_recall_reqs_parameters, binary_recall_reqs_impl>;
constexpr auto binary_f1_score_reqs_call = counts_call<binary_f1_score_reqs_parameters, binary_f1_score_reqs_impl>;
constexpr auto unique_call = object_call<unique_parameters, 1, unique_impl>;

// ---- the function table -------------------------------------------------

struct FunctionEntry {
    const char* name;
    PyCFunction entry;
    const char* doc;
};

// The fast-call-with-keywords convention chosen by the flags in new_function_object has a
// different signature from PyCFunction, so the pointer is cast through a generic function pointer
// type to fit the PyMethodDef field.
template <CallOutcome (*Helper)(PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction entry_point() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::call_entry<Helper>));
}

// Functions are created and registered in this order, so this is also their order in __all__. Each
// doc begins with "name(signature)\n--\n\n", the form CPython reads as the function's text
// signature.
const FunctionEntry function_table[] = {
    {"_confusion_matrix", entry_point<confusion_matrix_call>(),
     "_confusion_matrix(actual: np.ndarray, pred: np.ndarray, labels: Union[List, np.ndarray], /)\n--\n\n"
     "Confusion Matrix"},
    {"_unique", entry_point<unique_call>(), "_unique(arr: np.ndarray, /)\n--\n\nunique"},
    {"_binary_precision_reqs", entry_point<binary_precision_reqs_call>(),
     "_binary_precision_reqs(actual: np.ndarray, pred: np.ndarray, /)\n--\n\n"
     "Binary precision computational requirements"},
    {"_binary_recall_reqs", entry_point<binary_recall_reqs_call>(),
     "_binary_recall_reqs(actual: np.ndarray, pred: np.ndarray, /)\n--\n\n"
     "Binary recall computational requirements"},
    {"_binary_f1_score_reqs", entry_point<binary_f1_score_reqs_call>(),
     "_binary_f1_score_reqs(actual: np.ndarray, pred: np.ndarray, /)\n--\n\n"
     "Binary f1 computational requirements"},
    {"_precision", entry_point<precision_call>(),
     "_precision(actual: np.ndarray, pred: np.ndarray, labels: Union[List, np.ndarray], /)\n--\n\n"
     "Precision computational requirements"},
    {"_recall", entry_point<recall_call>(),
     "_recall(actual: np.ndarray, pred: np.ndarray, labels: Union[List, np.ndarray], /)\n--\n\n"
     "Recall computational requirements"},
    {"_f1_score", entry_point<f1_score_call>(),
     "_f1_score(actual: np.ndarray, pred: np.ndarray, labels: Union[List, np.ndarray], /)\n--\n\n"
     "f1 score computational requirements"},
};

// ---- registration -------------------------------------------------------

py::PendingError fetched_error() { return py::fetch_pending_error(); }

// On failure the interpreter's pending error is moved into *error and null is returned. On success
// the new function, bound to module as self, is held by the reference pool.
PyObject* new_function_object(const FunctionEntry& entry, PyObject* module, py::PendingError* error) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        *error = fetched_error();
        return nullptr;
    }
    // This string is the module's name, not the function's; PyCFunction_NewEx stores it as the
    // function's __module__.
    PyObject* name = py::checked_new_reference(PyUnicode_FromStringAndSize(module_name, static_cast<Py_ssize_t>(std::strlen(module_name))));
    // The interpreter keeps a pointer to the definition for as long as the
    // function lives, which may be the whole process, so it is never freed.
    auto* def = new PyMethodDef{entry.name, entry.entry, METH_FASTCALL | METH_KEYWORDS, entry.doc};
    PyObject* function = PyCFunction_NewEx(def, module, name);
    if (function == nullptr) {
        *error = fetched_error();
        return nullptr;
    }
    // The pool owns this reference until create_module closes it. The module attribute set in
    // register_function keeps a reference of its own.
    py::hold_in_pool(function);
    return function;
}

bool register_function(PyObject* module, PyObject* function, py::PendingError* error) {
    // Interned once per process. An interning that fails is this import's
    // MemoryError, and the next import tries again: a null is never kept.
    static PyObject* name_attribute = nullptr;
    // A failed interning leaves name_attribute null, so GetAttr is skipped and the MemoryError
    // that interning set is the one fetched below.
    if (name_attribute == nullptr) name_attribute = PyUnicode_InternFromString("__name__");
    PyObject* name = name_attribute != nullptr ? PyObject_GetAttr(function, name_attribute) : nullptr;
    if (name == nullptr) {
        *error = fetched_error();
        return false;
    }
    py::hold_in_pool(name);
    // A non-str __name__ gets a TypeError. A str whose UTF-8 conversion fails keeps the error that
    // the conversion set.
    if (!PyUnicode_Check(name) || PyUnicode_AsUTF8(name) == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
        *error = fetched_error();
        return false;
    }
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        // Only a missing __all__ is created afresh; any other lookup error ends registration.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            *error = fetched_error();
            return false;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) py::api_call_failed();
        // Both branches leave `all` as one new reference, which goes to the pool below.
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            *error = fetched_error();
            return false;
        }
    }
    py::hold_in_pool(all);
    // Unlike the other steps, an append failure is not returned as the import's error: it is
    // printed and passed to py::fail.
    if (PyList_Append(all, name) < 0) {
        PyErr_Print();
        py::fail("could not append __name__ to __all__");
    }
    // The attribute is bound under the same name object that was appended, so __all__ and the
    // module attributes agree.
    if (PyObject_SetAttr(module, name, function) < 0) {
        *error = fetched_error();
        return false;
    }
    return true;
}

// Stops at the first entry that fails, so later entries are never created. On success the module
// reference is handed back unchanged.
CallOutcome populate_module(PyObject* module) {
    for (const FunctionEntry& entry : function_table) {
        // The error starts as a lazy error of py::system_error_class with an empty message. Each
        // failing path in the two helpers overwrites it with the fetched interpreter error.
        py::PendingError error = py::PendingError::lazy(py::system_error_class, "");
        PyObject* function = new_function_object(entry, module, &error);
        if (function == nullptr || !register_function(module, function, &error)) return CallOutcome{std::move(error)};
    }
    return CallOutcome{module};
}

// m_size is 0 and m_methods is null: there is no per-module state, and the functions come only
// from populate_module.
PyModuleDef module_entry = {
    PyModuleDef_HEAD_INIT,
    "_kestrix_ext",
    "Counts behind classification metrics over NumPy arrays, implemented natively as a Python module.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Every reference parked in the pool during the build lives until close_reference_pool runs, which
// happens after the outcome is settled on both paths.
PyObject* create_module(PyModuleDef* def) {
    py::PoolMark mark = py::open_reference_pool();
    CallOutcome outcome = py::guarded([&]() -> CallOutcome {
        PyObject* module = PyModule_Create2(def, 1013);
        if (module == nullptr) return CallOutcome{py::fetch_pending_error()};
        try {
            CallOutcome body = populate_module(module);
            // On a returned error the module is dropped here, so only the error leaves the lambda.
            if (std::holds_alternative<py::PendingError>(body.value)) py::release_reference(module);
            return body;
        } catch (...) {
            if (!py::thread_is_being_ended()) py::release_reference(module);
            throw;
        }
    });
    PyObject* result = nullptr;
    // On failure the error is raised into the interpreter and null is returned, which is how an
    // init function signals failure.
    if (auto* module = std::get_if<PyObject*>(&outcome.value))
        result = *module;
    else
        std::get<py::PendingError>(outcome.value).raise();
    py::close_reference_pool(mark);
    return result;
}

}  // namespace

}  // namespace kx

// The interpreter finds this symbol as PyInit_ followed by the module name, so it must stay in
// step with the name in module_entry.
extern "C" PyMODINIT_FUNC PyInit__kestrix_ext() { return kx::create_module(&kx::module_entry); }
