"""Memory running out inside a call, in the interpreter's or NumPy's
allocations as in the module's own, raises MemoryError: no internal failure,
no end of the process, every input writeable again."""
import textwrap

import pytest

from conftest import REGISTERED, SANITIZE, run_python

needs_address_limit = pytest.mark.skipif(SANITIZE, reason="RLIMIT_AS leaves AddressSanitizer no shadow memory")


def test_interpreter_allocation_failures_raise_memory_error():
    """Fails each of the interpreter's allocations during one call in turn,
    for a result array, per-label table and tuple of ints."""
    rc, out, err = run_python("""
        import numpy as np, _kestrix_ext as kx
        try:
            import _testcapi
        except ImportError:
            print("skip"); raise SystemExit
        a = np.arange(1000, 1040, dtype=np.int64)
        labels = np.arange(1000, 1010, dtype=np.int64)
        calls = [lambda: kx._confusion_matrix(a, a, labels),
                 lambda: kx._f1_score(a, a, labels),
                 lambda: kx._binary_f1_score_reqs(a << 40, a << 20)]
        for call in calls:
            want = repr(call())
            outcomes = []
            for k in range(120):
                _testcapi.set_nomemory(k, k + 1)
                try:
                    got = call()
                except BaseException as error:
                    _testcapi.remove_mem_hooks()
                    outcomes.append(type(error).__name__)
                else:
                    _testcapi.remove_mem_hooks()
                    outcomes.append("ok" if repr(got) == want else "wrong")
                assert a.flags.writeable and labels.flags.writeable
            # A collection or a cache that meets a failed allocation now and then
            # makes a later one fail as well, so only the kinds are compared.
            print(outcomes[0], sorted(set(outcomes)), outcomes[-1])
    """)
    assert rc == 0, err
    if out.strip() == "skip":
        pytest.skip("the interpreter has no _testcapi")
    assert out.split("\n")[:3] == ["MemoryError ['MemoryError', 'ok'] ok"] * 3, out + err
    assert "failed internally" not in err


def test_import_under_failed_allocations_raises_and_can_be_tried_again():
    """Fails each of the first 600 allocations of the module's creation in
    turn, in a child process each, which then creates the module again. The
    entry point is called directly: the interpreter's own import machinery
    does not survive every failed allocation (3.13.0 crashes in its cache of
    extensions)."""
    rc, out, err = run_python("""
        import collections, ctypes, importlib.util, os
        try:
            import _testcapi
        except ImportError:
            print("skip"); raise SystemExit
        create = ctypes.PyDLL(importlib.util.find_spec("_kestrix_ext").origin).PyInit__kestrix_ext
        create.restype = ctypes.py_object
        outcomes = collections.Counter()
        for k in range(600):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read)
                _testcapi.set_nomemory(k, k + 1)
                try:
                    create()
                    outcome = "ok"
                except BaseException as error:
                    outcome = f"{type(error).__name__}: {error}"
                _testcapi.remove_mem_hooks()
                os.write(write, f"{outcome} / {create().__all__}".encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read, "rb") as pipe:
                text = pipe.read().decode()
            _, status = os.waitpid(pid, 0)
            outcomes[text if status == 0 else f"ended with status {status}"] += 1
        print(sorted(outcomes))
    """)
    assert rc == 0, err
    if out.strip() == "skip":
        pytest.skip("the interpreter has no _testcapi")
    kinds = ["InternalFailure: could not append __name__ to __all__", "MemoryError: ", "ok"]
    assert out.strip() == str([f"{kind} / {REGISTERED}" for kind in kinds]), out + err


# Runs CALL under an address-space limit of the process's size now plus
# HEADROOM bytes, on this thread or on one started after the limit is set.
PRELUDE = """
    import resource, threading
    import numpy as np, _kestrix_ext as kx

    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) << 10 for line in lines if line.startswith(field + ":"))

    def needed(call):
        before = status("VmSize")
        call()
        return status("VmPeak") - before

    def under_limit(call, headroom, new_thread):
        outcome = []
        def run():
            try:
                call()
                outcome.append("ok")
            except BaseException as error:
                outcome.append(type(error).__name__)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + headroom, hard))
        try:
            if new_thread:
                thread = threading.Thread(target=run)
                thread.start()
                thread.join()
            else:
                run()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        return outcome[0]

    kx._unique(np.arange(3))  # NumPy's table is loaded by a first call
"""

N_LABELS = 8192  # a 512 MiB table

CONFUSION_MATRIX = f"""
    a = np.arange(10, dtype=np.int64)
    labels = np.arange({N_LABELS}, dtype=np.int64)
    inputs = [a, labels]
    call = lambda: kx._confusion_matrix(a, a, labels)
    check = lambda: kx._confusion_matrix(a, a, labels[:4]).trace() == 4
"""

UNIQUE = """
    arr = np.arange(2 * 10**7, dtype=np.int64)
    inputs = [arr]
    call = lambda: kx._unique(arr)
    check = lambda: kx._unique(arr[:5]) == set(range(5))
"""

# (inputs and call, headroom in bytes, on a thread started under the limit)
CASES = {
    # The count table fits, the result array NumPy makes for it does not:
    # the limit is what a successful call takes, less half of one table.
    "result array": (CONFUSION_MATRIX, f"needed(call) - {N_LABELS * N_LABELS * 4}", False),
    # The values are gathered; the list of 2 x 10^7 items cannot be made.
    "list of _unique": (UNIQUE, "200 << 20", False),
    # The ints of the list use up the memory on a thread started after the
    # limit was set, whose first throw comes when nothing is left.
    "ints of _unique on a new thread": (UNIQUE, "600 << 20", True),
}


@needs_address_limit
@pytest.mark.parametrize("case", CASES)
def test_memory_running_out_raises_memory_error(case):
    setup, headroom, new_thread = CASES[case]
    rc, out, err = run_python(textwrap.dedent(PRELUDE) + textwrap.dedent(setup) + textwrap.dedent(f"""
        print(under_limit(call, {headroom}, {new_thread}))
        print(all(x.flags.writeable for x in inputs), check())
    """))
    assert rc == 0, err
    assert out.split("\n")[:2] == ["MemoryError", "True True"], out + err
    assert "failed internally" not in err
