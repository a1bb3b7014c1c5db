"""Peak memory of one call, measured in a fresh process above a baseline that
holds only the inputs. Run as a script it is that process."""
from __future__ import annotations

import dataclasses
import gc
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def reset_peak() -> bool:
    """Sets VmHWM back to the present resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def trim_heap() -> None:
    """Hands the heap's free pages back (glibc), so that a peer's allocations
    cannot hide in memory that making the inputs left resident."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def child(spec: dict) -> dict:
    sys.path.insert(0, HERE)
    import cases

    case = cases.Case(**spec["case"])
    c = cases.contender(case.function, spec["contender"], case.layout)
    # A call on small inputs of the same kind first, so that imports and
    # one-time set-up inside the call do not count against it.
    small = cases.make_inputs(dataclasses.replace(case, size=min(case.size, 1000)))
    try:
        c.call(*small)
    except NotImplementedError:
        return {"available": False}
    del small
    inputs = cases.make_inputs(case)
    gc.collect()
    trim_heap()
    reset = reset_peak()
    baseline = status_kib("VmHWM")
    resident = status_kib("VmRSS")
    result = c.call(*inputs)
    peak = status_kib("VmHWM")
    del result
    return {"available": True, "reset": reset, "baseline_kib": baseline, "resident_kib": resident,
            "peak_kib": peak, "above_kib": peak - baseline,
            "input_bytes": sum(a.nbytes for a in inputs), "array_bytes": [a.nbytes for a in inputs]}


def measure(case, name: str, timeout: float = 600) -> dict:
    """Runs `child` in a fresh interpreter with this one's environment."""
    spec = json.dumps({"case": case.as_dict(), "contender": name})
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), spec], capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"memory probe of {name} on {case.describe()} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    print(json.dumps(child(json.loads(sys.argv[1]))))
