"""What another Python thread gets during one call: a second thread stamps
the clock as fast as it can while the call runs, and the longest gap between
its stamps is how long the call held the interpreter lock in one stretch
(the copies of the inputs, made with the lock held)."""
from __future__ import annotations

import statistics
import sys
import threading
import time
from dataclasses import dataclass

import cases
from cases import Case

# Short enough that the lock changes hands within a fraction of a
# millisecond whenever the call gives it up.
SWITCH_INTERVAL = 0.0005


@dataclass
class Stall:
    case: Case
    call: float     # median seconds of a call
    stall: float    # median over calls of the other thread's longest gap inside it

    @property
    def share(self) -> float:
        return self.stall / self.call


def one_call(call, inputs) -> tuple[float, float]:
    stamps = []
    stop = threading.Event()

    def stamp():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    other = threading.Thread(target=stamp)
    other.start()
    time.sleep(0.02)
    start = time.perf_counter()
    call(*inputs)
    end = time.perf_counter()
    stop.set()
    other.join()
    points = [start] + [s for s in stamps if start < s < end] + [end]
    return end - start, max(b - a for a, b in zip(points, points[1:]))


def measure(case: Case, reps: int) -> Stall:
    inputs = cases.make_inputs(case)
    call = cases.contender(case.function, "ours").call
    interval = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        call(*inputs)
        samples = [one_call(call, inputs) for _ in range(reps)]
    finally:
        sys.setswitchinterval(interval)
    return Stall(case, statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples))
