"""A daemon thread inside a call while the interpreter finalizes. CPython ends
such a thread with pthread_exit when it asks for the lock back; the process
must still exit cleanly, whether the call was counting or already failing."""
import textwrap

import pytest

from conftest import SANITIZE, run_python

# The main thread ends while the daemon's kernel runs; during finalization
# sys.stdout.flush waits until the daemon is gone or stopped for good, then
# reports which. A long switch interval makes the daemon keep the lock until
# the kernel gives it up, so t.start() returns with the kernel running.
SCRIPT = """
    import os, resource, sys, threading, time
    import numpy as np, _kestrix_ext as kx

    if CASE == "counting":
        a, p = np.ones(10**6, np.int64), np.ones((3000, 1), np.int64)
        call = lambda: kx._binary_precision_reqs(a, p)
    else:
        # Repeats first, then values that keep the kernel's tables growing.
        arr = np.concatenate([np.zeros(1 << 16, np.int64), np.arange(1, 3 * 10**7, dtype=np.int64)])
        call = lambda: kx._unique(arr)
    kx._unique(np.arange(3))  # NumPy's table is loaded by a first call
    daemon = []

    def work():
        daemon.append(threading.get_native_id())
        try:
            call()
        finally:
            os.write(2, b"returned to Python\\n")

    def daemon_state():
        try:
            with open("/proc/self/task/%d/stat" % daemon[0]) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return "gone"
        return "stopped" if state == "S" else "running"

    def flush_when_the_daemon_is_done(flush=sys.stdout.flush):
        if sys.is_finalizing() and daemon:
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            if CASE == "failing":
                # The kernel's next growth fails, now that only this thread may hold the lock.
                with open("/proc/self/status") as status:
                    size = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))
                resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
            deadline = time.monotonic() + 120
            while daemon_state() == "running" and time.monotonic() < deadline:
                time.sleep(0.01)
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            os.write(2, ("daemon " + daemon_state() + "\\n").encode())
            daemon.clear()
        flush()

    sys.setswitchinterval(100)
    threading.Thread(target=work, daemon=True).start()
    sys.stdout.flush = flush_when_the_daemon_is_done
"""


@pytest.mark.parametrize(
    "case, daemon_end",
    [
        # The kernel ends normally; the thread's unwind passes out of the call.
        ("counting", "daemon gone"),
        # The kernel fails and its failure is unwinding when the thread is
        # ended; a second unwind cannot start from there, so the thread stops.
        pytest.param("failing", "daemon stopped",
                     marks=pytest.mark.skipif(SANITIZE, reason="RLIMIT_AS leaves AddressSanitizer no shadow memory")),
    ],
)
def test_call_in_a_daemon_thread_at_shutdown_lets_the_process_exit_cleanly(case, daemon_end):
    rc, out, err = run_python(f"CASE = {case!r}\n" + textwrap.dedent(SCRIPT))
    assert rc == 0, err
    assert "terminate" not in err
    assert "returned to Python" not in err, "the call ended before the interpreter finalized"
    assert daemon_end in err.splitlines(), err
