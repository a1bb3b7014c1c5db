// Reference pools, pending errors, internal-failure reports and argument
// binding: everything between the interpreter and a function body.
#include "py/binding.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "nd/buffer.h"

namespace kx::py {

// ---- lock depth and reference pools ---------------------------------------

namespace {

// Per-thread state: lock_depth counts the module calls open on this thread, and pool holds the
// references those calls own. Each open_reference_pool raises the depth and marks the pool's size;
// the matching close_reference_pool releases everything above that mark and lowers the depth, so
// nested calls unwind last-opened first.
struct ThreadState {
    std::uint64_t lock_depth = 0;
    std::vector<PyObject*> pool;
};

thread_local ThreadState thread_state;

// Releases asked for while no module call held the lock on their thread.
std::mutex deferred_mutex;
// Filled by release_reference on threads with no module call open and emptied by the next
// open_reference_pool on any thread; guarded by deferred_mutex.
std::vector<PyObject*> deferred_releases;
// Lets apply_pending_reference_changes skip the mutex when nothing is queued. It is set only after
// a push, under the mutex.
std::atomic<bool> have_deferred{false};

// Swaps the queue out under the mutex and releases the references only after the mutex is dropped,
// so other threads' release_reference calls never wait on these decrements.
void apply_pending_reference_changes() {
    if (!have_deferred.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard lock(deferred_mutex);
        taken.swap(deferred_releases);
        // The flag is cleared while the mutex is still held, so a push that races with the swap
        // waits for the mutex, sets the flag again and is seen by a later call.
        have_deferred.store(false, std::memory_order_release);
    }
    for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace

// The calling thread's own counter, returned by reference so callers can read or change it.
std::uint64_t& lock_depth() noexcept { return thread_state.lock_depth; }

// Returns the mark: the pool's size before this call. For example, with 3 references held by an
// outer call, an inner call gets mark 3 and on closing releases only what lies past it.
PoolMark open_reference_pool() {
    // A loaded library's thread-local storage is allocated at its first use on
    // each thread, and a failure there ends the process. Ours is used here, and
    // libstdc++'s exception state, first used by a throw, is made here too, so
    // that a call that exhausts memory later can still fail by throwing. The
    // getter is declared const, so only the empty asm keeps the call.
    __cxxabiv1::__cxa_eh_globals* exception_state = abi::__cxa_get_globals();
    asm volatile("" : : "r"(exception_state));
    // The depth is raised before queued releases are applied, so release_reference calls made by
    // code running during those decrements count as made inside a call and decrement at once.
    ++thread_state.lock_depth;
    apply_pending_reference_changes();
    return thread_state.pool.size();
}

void close_reference_pool(PoolMark mark) {
    auto& pool = thread_state.pool;
    // Take this pool's references out before releasing any: a release may run
    // Python code that calls the module again and opens a pool of its own.
    while (pool.size() > mark) {
        // Up to 16 references are copied to a stack array. Past that, for example 20, they go into
        // a vector. The outer loop repeats if the decrements push new references above the mark.
        std::size_t count = pool.size() - mark;
        PyObject* stack[16];
        std::vector<PyObject*> heap;
        PyObject** taken = stack;
        if (count > std::size(stack)) {
            heap.assign(pool.begin() + static_cast<std::ptrdiff_t>(mark), pool.end());
            taken = heap.data();
        } else {
            std::copy(pool.begin() + static_cast<std::ptrdiff_t>(mark), pool.end(), stack);
        }
        // The pool is cut back to the mark before any decrement, so a pool opened during them
        // starts from the mark.
        pool.resize(mark);
        for (std::size_t i = 0; i < count; ++i) Py_DECREF(taken[i]);
    }
    // Lowered only once every reference is gone, so releases triggered by those decrements still
    // happen directly.
    --thread_state.lock_depth;
}

// Hands one owned reference to the innermost open pool, to be released when it closes. If the push
// fails, the reference is kept for good.
void hold_in_pool(PyObject* object) noexcept {
    try {
        thread_state.pool.push_back(object);
    } catch (const std::exception&) {
        // Out of memory for the pool itself: leaking one reference beats a crash.
    }
}

// With a module call open on this thread, the decrement happens now. Otherwise it is queued until
// some thread next opens a pool. If queueing fails, the reference is never released.
void release_reference(PyObject* object) {
    if (thread_state.lock_depth > 0) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(deferred_mutex);
    try {
        deferred_releases.push_back(object);
        have_deferred.store(true, std::memory_order_release);
    } catch (const std::exception&) {
    }
}

// pause returns after each handled signal, hence the loop.
[[noreturn]] void wait_for_process_end() noexcept {
    for (;;) ::pause();
}

// ---- internal failures ----------------------------------------------------

namespace {

// Makes the backtrace hint print at most once per process. exchange lets only one of several
// failing threads see false.
std::atomic<bool> failed_before{false};

// Source paths are shown from the project's src/ folder on.
const char* project_path(const char* file) noexcept {
    // Keeps the last "src/" that starts the path or follows a slash. For example
    // "/build/proj/src/py/binding.cpp" gives "src/py/binding.cpp". With no match, the whole path
    // is returned. The && chain stops at the terminator, so nothing past it is read.
    const char* best = file;
    for (const char* p = file; *p != '\0'; ++p)
        if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' && (p == file || p[-1] == '/')) best = p;
    return best;
}

// Any non-empty value but exactly "0" asks for a backtrace, so "1" and "00" do and "0" does not.
bool backtrace_wanted() noexcept {
    const char* setting = std::getenv("KESTRIX_BACKTRACE");
    return setting != nullptr && setting[0] != '\0' && !(setting[0] == '0' && setting[1] == '\0');
}

void report_failure(const std::string& message, const std::source_location& where) noexcept {
    std::fprintf(stderr, "_kestrix_ext: thread '<unnamed>' failed internally: %s, %s:%u:%u\n", message.c_str(),
                 project_path(where.file_name()), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()));
    if (backtrace_wanted()) {
        void* frames[64];
        int count = ::backtrace(frames, 64);
        std::fputs("stack backtrace:\n", stderr);
        // backtrace_symbols_fd writes straight to the descriptor, so stdio's buffered text is
        // flushed first to keep the order.
        std::fflush(stderr);
        ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    } else if (!failed_before.exchange(true)) {
        std::fputs("note: run with `KESTRIX_BACKTRACE=1` environment variable to display a backtrace\n", stderr);
    }
    std::fflush(stderr);
}

}  // namespace

// Reports first, then throws InternalFailure with the same message for the call boundary to turn
// into a Python error.
[[noreturn]] void fail(std::string message, std::source_location where) {
    report_failure(message, where);
    throw InternalFailure(std::move(message));
}

[[noreturn]] void fail(const char* message, std::source_location where) { fail(std::string(message), where); }

// ---- errors ---------------------------------------------------------------

PyObject* type_error_class() noexcept { return PyExc_TypeError; }
// Getters for PendingError::lazy: the class is looked up only when the error is raised. Each
// returns a borrowed reference.
PyObject* system_error_class() noexcept { return PyExc_SystemError; }
PyObject* memory_error_class() noexcept { return PyExc_MemoryError; }

namespace {

// Cached after the first successful creation; if creation fails it stays null and is tried again
// on the next call.
PyObject* internal_failure_type = nullptr;

// Made at first use and kept for the life of the process; never added to the module.
PyObject* internal_failure_class() noexcept {
    if (internal_failure_type == nullptr) {
        internal_failure_type = PyErr_NewExceptionWithDoc(
            "_kestrix_ext.InternalFailure",
            "Raised when native code called from Python fails.\n\n"
            "Like SystemExit it derives from BaseException, not Exception, so that it\n"
            "typically propagates through the whole stack and ends the interpreter.",
            PyExc_BaseException, nullptr);
    }
    return internal_failure_type;
}

}  // namespace

// Keeps only the pointer, so the text must outlive the error. The exception object itself is built
// in raise().
PendingError PendingError::lazy(TypeGetter type, const char* static_message) noexcept {
    PendingError e;
    e.form_ = Form::lazy;
    e.getter_ = type;
    e.argument_ = ArgumentKind::static_text;
    e.static_text_ = static_message;
    return e;
}

PendingError PendingError::lazy(TypeGetter type, std::string message) noexcept {
    PendingError e;
    e.form_ = Form::lazy;
    e.getter_ = type;
    e.argument_ = ArgumentKind::owned_text;
    e.text_ = std::move(message);
    return e;
}

// Raised as the module's InternalFailure class, with the message wrapped in a one-element tuple.
PendingError PendingError::internal_failure(std::string message) noexcept {
    PendingError e;
    e.form_ = Form::lazy;
    e.getter_ = internal_failure_class;
    e.argument_ = ArgumentKind::failure_tuple;
    e.text_ = std::move(message);
    return e;
}

// Takes over the three references as PyErr_Fetch hands them out; any of them may be null.
PendingError PendingError::raw(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PendingError e;
    e.form_ = Form::raw;
    e.type_ = type;
    e.value_ = value;
    e.traceback_ = traceback;
    return e;
}

PendingError::PendingError(PendingError&& other) noexcept { *this = std::move(other); }

// What this held is released first. The source is left taken with null references, so its
// destructor and raise() do nothing.
PendingError& PendingError::operator=(PendingError&& other) noexcept {
    if (this != &other) {
        discard();
        form_ = std::exchange(other.form_, Form::taken);
        argument_ = other.argument_;
        getter_ = other.getter_;
        type_ = std::exchange(other.type_, nullptr);
        value_ = std::exchange(other.value_, nullptr);
        traceback_ = std::exchange(other.traceback_, nullptr);
        static_text_ = other.static_text_;
        text_ = std::move(other.text_);
    }
    return *this;
}

PendingError::~PendingError() { discard(); }

// Drops any fetched references and marks the error taken, so a later raise() sets nothing. The
// texts are left as they are.
void PendingError::discard() noexcept {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
    form_ = Form::taken;
}

// Static text is measured with strlen, owned text by its size. Decoding with "replace" turns
// invalid UTF-8 into replacement characters rather than failing. PyTuple_Pack takes its own
// reference, so the message's reference is dropped. Returns null with an error set on failure.
PyObject* PendingError::make_argument() noexcept {
    const char* text = argument_ == ArgumentKind::static_text ? static_text_ : text_.c_str();
    Py_ssize_t length = argument_ == ArgumentKind::static_text ? static_cast<Py_ssize_t>(std::strlen(text))
                                                               : static_cast<Py_ssize_t>(text_.size());
    PyObject* message = PyUnicode_DecodeUTF8(text, length, "replace");
    if (message == nullptr || argument_ != ArgumentKind::failure_tuple) return message;
    PyObject* args = PyTuple_Pack(1, message);
    Py_DECREF(message);
    return args;
}

void PendingError::raise() noexcept {
    switch (form_) {
        case Form::taken:
            return;
        case Form::raw:
            // PyErr_Restore takes these references; exchange nulls the members so discard() does
            // not release them again.
            PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                          std::exchange(traceback_, nullptr));
            break;
        case Form::lazy: {
            PyObject* type = getter_();
            PyObject* argument = make_argument();
            if (type == nullptr || argument == nullptr) {
                // Making the exception failed, so its own error (MemoryError) stands.
                Py_XDECREF(argument);
                if (!PyErr_Occurred()) PyErr_NoMemory();
                break;
            }
            if (!PyExceptionClass_Check(type)) {
                Py_DECREF(argument);
                PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
                break;
            }
            // The getters return borrowed references, while PyErr_Restore takes one, so one is
            // added.
            Py_INCREF(type);
            PyErr_Restore(type, argument, nullptr);
            break;
        }
    }
    discard();
}

// Moves the interpreter's current error into a PendingError and clears it. If none is set, a
// SystemError stands in. An InternalFailure that an earlier call raised and that came back through
// Python code is printed and thrown again as an InternalFailure of this call, rather than returned
// as an ordinary error.
PendingError fetch_pending_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr)
        return PendingError::lazy(system_error_class, "attempted to fetch exception but none was set");
    PyObject* failure_type = internal_failure_class();
    if (failure_type != nullptr && type == failure_type) {
        std::string message = "internal failure resumed";
        if (value != nullptr) {
            PyObject* text = PyObject_Str(value);
            const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
            if (utf8 != nullptr) message = utf8;
            Py_XDECREF(text);
            // Clears any error left by PyObject_Str or the UTF-8 conversion before the fetched
            // error is put back.
            PyErr_Clear();
        }
        std::fputs("_kestrix_ext: an internal failure raised earlier passed through Python code;\n"
                   "resuming it as an internal failure of this call:\n",
                   stderr);
        PyErr_Restore(type, value, traceback);
        // Prints the restored error with its traceback and clears it, which consumes the fetched
        // references.
        PyErr_PrintEx(0);
        throw InternalFailure(std::move(message));
    }
    return PendingError::raw(type, value, traceback);
}

// A MemoryError is fetched into RaisedMemoryError, so the call can raise that same exception
// again. Any other error is printed and becomes an internal failure.
[[noreturn]] void api_call_failed(std::source_location where) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        throw RaisedMemoryError(type, value, traceback);
    }
    PyErr_Print();
    fail("Python API call failed", where);
}

// A null result means the call failed with an error set; otherwise the new reference goes into the
// innermost pool and is released when that pool closes.
PyObject* checked_new_reference(PyObject* object, std::source_location where) {
    if (object == nullptr) api_call_failed(where);
    hold_in_pool(object);
    return object;
}

// A RaisedMemoryError gives back the exception it carries, and an AllocationError gives a message
// with its byte count. Anything else, or a failure to build that message, gives a generic
// MemoryError.
PendingError memory_error(std::bad_alloc& error) noexcept {
    if (auto* raised = dynamic_cast<RaisedMemoryError*>(&error)) return raised->take();
    if (auto* failed = dynamic_cast<const nd::AllocationError*>(&error)) {
        try {
            return PendingError::lazy(memory_error_class,
                                      "Unable to allocate " + std::to_string(failed->bytes()) + " bytes");
        } catch (const std::exception&) {
        }
    }
    return PendingError::lazy(memory_error_class, "Unable to allocate memory");
}

// ---- argument binding -----------------------------------------------------

namespace {

// The text of a keyword name as the interpreter would show it; a character
// without a UTF-8 form shows as replacement characters.
std::string shown_keyword(PyObject* name) {
    // The name is encoded with "surrogatepass" and decoded with "replace", so a lone surrogate,
    // which has no valid UTF-8 form, shows as replacement characters. Any failure on the way shows
    // as "?", with its error cleared.
    PyObject* text = PyObject_Str(name);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    Py_DECREF(text);
    if (bytes == nullptr) {
        PyErr_Clear();
        return "?";
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "replace");
    Py_DECREF(bytes);
    if (decoded == nullptr) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(decoded, &size);
    std::string shown = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : "?";
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(decoded);
    return shown;
}

// The name as messages show it, e.g. "f()".
std::string full_name(const ParameterTable& table) { return std::string(table.function_name) + "()"; }

PendingError argument_error(std::string message) noexcept {
    return PendingError::lazy(type_error_class, std::move(message));
}

// One name gives "'a'", two give "'a' and 'b'", three give "'a', 'b', and 'c'": the separator is a
// comma only past two names, and "and " precedes the last.
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) list += "and ";
        list += '\'';
        list += names[i];
        list += '\'';
    }
    return list;
}

}  // namespace

// Places borrowed argument references into slots by parameter position. Every slot from the given
// positionals up to positional_count must start null, since both the duplicate check and the
// missing check test for null. Returns monostate on success, or a pending TypeError or
// MemoryError.
std::variant<std::monostate, PendingError> parse_call_arguments(const ParameterTable& table,
                                                                PyObject* const* args, Py_ssize_t positional,
                                                                PyObject* keyword_names, PyObject** slots) {
    // Building a message can throw bad_alloc, which is caught below.
    try {
        const auto n = static_cast<Py_ssize_t>(table.positional_count);
        if (positional > n)
            return argument_error(full_name(table) + " takes " + std::to_string(n) + " positional arguments but " +
                                  std::to_string(positional) + " were given");
        for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];

        if (keyword_names != nullptr) {
            // In a vectorcall the keyword values follow the positional ones in args, so name j's
            // value is at positional + j.
            Py_ssize_t count = PyTuple_GET_SIZE(keyword_names);
            for (Py_ssize_t j = 0; j < count; ++j) {
                PyObject* name = PyTuple_GET_ITEM(keyword_names, j);
                if (!PyUnicode_Check(name))
                    return argument_error(std::string("'") + Py_TYPE(name)->tp_name +
                                          "' object cannot be converted to 'PyString'");
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
                Py_ssize_t match = -1;
                // A name with no UTF-8 form matches no parameter and is reported as unexpected,
                // with its conversion error cleared.
                if (utf8 == nullptr) {
                    PyErr_Clear();
                } else {
                    std::string_view given(utf8, static_cast<std::size_t>(size));
                    for (Py_ssize_t i = 0; i < n; ++i)
                        if (table.positional_names[i] == given) {
                            match = i;
                            break;
                        }
                }
                if (match < 0)
                    return argument_error(full_name(table) + " got an unexpected keyword argument '" +
                                          shown_keyword(name) + "'");
                // Catches a parameter given both positionally and by keyword, as well as one
                // keyword repeated.
                if (slots[match] != nullptr)
                    return argument_error(full_name(table) + " got multiple values for argument '" +
                                          std::string(table.positional_names[match]) + "'");
                slots[match] = args[positional + j];
            }
        }

        std::vector<std::string_view> missing;
        // Slots before `positional` are filled already, and those past required_count are
        // optional. For example, with 3 required and 1 positional given, "f() missing 2 required
        // positional arguments: 'b' and 'c'".
        for (std::size_t i = static_cast<std::size_t>(positional); i < table.required_count; ++i)
            if (slots[i] == nullptr) missing.push_back(table.positional_names[i]);
        if (!missing.empty())
            return argument_error(full_name(table) + " missing " + std::to_string(missing.size()) +
                                  " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                                  ": " + quoted_list(missing));
        return std::monostate{};
    } catch (const std::bad_alloc&) {
        return PendingError::lazy(memory_error_class, "Unable to allocate memory");
    }
}

}  // namespace kx::py
