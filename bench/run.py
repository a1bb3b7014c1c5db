"""`make bench`: times _kestrix_ext's eight functions against NumPy, pandas
and scikit-learn, prints the tables and writes results.md and the plot."""
from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import subprocess
import sys
import textwrap
import time

# One thread for every pool the peers may use, set before NumPy loads so that
# the memory probes inherit it too; threadpoolctl enforces it again in main.
# Only when run as the benchmark: importing the harness changes nothing.
if __name__ == "__main__":
    for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(_variable, "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import cases  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
import threads  # noqa: E402
from cases import Case  # noqa: E402
from report import Target  # noqa: E402

SIZES = (10**3, 10**5, 10**7)
BIG = 10**7
REPS = {10: 21, 10**3: 21, 10**5: 11, 10**6: 9, 10**7: 7}
QUICK_REPS = 5
SLOW_REPS = 3
SLOW_SECONDS = 1.0
VERY_SLOW_SECONDS = 5.0

GRID = {
    "_confusion_matrix": [("uint8", "2"), ("uint8", "10"), ("int32", "2"), ("int32", "10"), ("int32", "1000"),
                          ("int64", "2"), ("int64", "10"), ("int64", "1000"), ("int64", "wide10")],
    "_precision": [("int64", "10")],
    "_recall": [("int64", "10")],
    "_f1_score": [("uint8", "10"), ("int32", "10"), ("int64", "2"), ("int64", "10"), ("int64", "1000"),
                  ("int64", "wide10")],
    "_binary_precision_reqs": [("bool", "0/1"), ("int64", "0/1")],
    "_binary_recall_reqs": [("bool", "0/1"), ("int64", "0/1")],
    "_binary_f1_score_reqs": [("bool", "0/1"), ("int32", "0/1"), ("int64", "0/1")],
    "_unique": [("uint8", "10"), ("int32", "10"), ("int32", "1000"), ("int64", "2"), ("int64", "10"),
                ("int64", "1000"), ("int64", "1000000"), ("int64", "wide10"), ("int64", "distinct")],
}

CM = "_confusion_matrix"

# Inputs laid out otherwise, at 10^7 only: each beside ours on contiguous
# copies of the same inputs, timed in the same rounds.
LAYOUT_GRID = [(CM, "int64", "10", "fortran"), ("_f1_score", "int64", "10", "fortran"),
               ("_binary_f1_score_reqs", "int64", "0/1", "fortran"), (CM, "uint8", "10", "stepped")]

F1 = "_f1_score"

# Cases beyond the grid, with the peers they are timed against (None: all
# that apply). 30,000 labels make a 7.2 GB table: ours alone, as no peer's
# check against it would fit in memory.
EXTRA = [
    (Case(CM, "int64", "10", 10**6), None),
    (Case(F1, "int64", "10", 10**6), None),
    (Case(CM, "int64", "5000", 10**3), None),
    (Case(CM, "int64", "30000", 10), set()),
    (Case(F1, "int64", "10000", 10**6), {"sklearn", "copy"}),
    (Case(F1, "int64", "100000", 10**6), {"sklearn", "copy"}),
]

TARGETS = [
    Target("`_confusion_matrix`, int64, 10 labels", Case(CM, "int64", "10", BIG), "numpy", "faster", 10),
    Target("`_confusion_matrix`, int64, 10 labels", Case(CM, "int64", "10", BIG), "sklearn", "faster", 30),
    Target("`_confusion_matrix`, int64, 10 labels", Case(CM, "int64", "10", BIG), "copy", "at most", 1.5),
    Target("`_confusion_matrix`, int64, 10 labels", Case(CM, "int64", "10", BIG), "bincount", "faster", 1),
    Target("`_confusion_matrix`, int64, 10 labels, 10^6 elements", Case(CM, "int64", "10", 10**6), "bincount",
           "faster", 1),
    Target("`_confusion_matrix`, uint8, 10 labels", Case(CM, "uint8", "10", BIG), "copy", "at most", 2.0),
    Target("`_confusion_matrix`, int64, 10 labels spread over int64", Case(CM, "int64", "wide10", BIG), "copy",
           "at most", 3.0),
    Target("`_confusion_matrix`, int64, 1000 labels", Case(CM, "int64", "1000", BIG), "numpy", "faster", 5),
    Target("`_confusion_matrix`, int64, 1000 labels, 10^3 elements", Case(CM, "int64", "1000", 10**3), "numpy",
           "faster", 1.5),
    Target("`_confusion_matrix`, int64, 5000 labels, 10^3 elements", Case(CM, "int64", "5000", 10**3), "numpy",
           "faster", 1),
    Target("`_confusion_matrix`, int64, 30,000 labels, 10 elements", Case(CM, "int64", "30000", 10), "clock",
           "under", 1),
    Target("`_f1_score`, int64, 10 labels", Case(F1, "int64", "10", BIG), "sklearn", "faster", 100),
    Target("`_f1_score`, int64, 10 labels", Case(F1, "int64", "10", BIG), "copy", "at most", 1.5),
    Target("`_f1_score`, int64, 10 labels, 10^6 elements", Case(F1, "int64", "10", 10**6), "bincount", "faster",
           1),
    Target("`_f1_score`, int64, 10,000 labels, 10^6 elements", Case(F1, "int64", "10000", 10**6), "sklearn",
           "faster", 10),
    Target("`_binary_f1_score_reqs`, int64", Case("_binary_f1_score_reqs", "int64", "0/1", BIG), "copy",
           "at most", 1.5),
    Target("`_binary_f1_score_reqs`, bool", Case("_binary_f1_score_reqs", "bool", "0/1", BIG), "copy",
           "at most", 2.0),
    Target("`_confusion_matrix`, int64, 10 labels, F-ordered 10 × 10^6", Case(CM, "int64", "10", BIG, "fortran"),
           "contiguous", "at most", 1.2),
    Target("`_binary_f1_score_reqs`, int64, F-ordered 10 × 10^6",
           Case("_binary_f1_score_reqs", "int64", "0/1", BIG, "fortran"), "contiguous", "at most", 1.2),
    Target("`_unique`, int64, 1000 distinct values", Case("_unique", "int64", "1000", BIG), "pandas", "faster", 1.5),
    Target("`_unique`, int64, 1000 distinct values", Case("_unique", "int64", "1000", BIG), "numpy", "faster", 15),
    Target("`_unique`, int64, drawn from 10^6 distinct values", Case("_unique", "int64", "1000000", BIG), "pandas",
           "faster", 1.5),
    Target("`_unique`, int64, all values distinct", Case("_unique", "int64", "distinct", BIG), "set", "at most",
           1.3),
]
SMALL_SIZE = 10


def small_case(function: str) -> Case:
    return Case(function, "int64", "0/1" if cases.family(function) == "binary" else "3", SMALL_SIZE)


SMALL_TARGETS = [Target(f"small call `{f}`: 10 elements, 3 labels" if cases.family(f) != "binary"
                        else f"small call `{f}`: 10 elements", small_case(f), "numpy", "faster", 3)
                 for f in cases.FUNCTIONS]

# Peak memory: (function, dtype, labels, who[, elements]), at 10^7 elements
# unless given; ours rows are held to the bound, the others show what the
# peers need for the same counts.
MEMORY = [
    (CM, "int64", "10", ("ours", "numpy", "sklearn", "copy")),
    (CM, "uint8", "10", ("ours", "copy")),
    (CM, "int64", "1000", ("ours", "numpy")),
    (CM, "int64", "wide10", ("ours",)),
    ("_precision", "int64", "10", ("ours",)),
    ("_recall", "int64", "10", ("ours",)),
    ("_f1_score", "int64", "10", ("ours", "numpy", "sklearn")),
    ("_binary_precision_reqs", "int64", "0/1", ("ours",)),
    ("_binary_recall_reqs", "int64", "0/1", ("ours",)),
    ("_binary_f1_score_reqs", "int64", "0/1", ("ours", "numpy", "copy")),
    ("_binary_f1_score_reqs", "bool", "0/1", ("ours", "numpy", "copy")),
    ("_unique", "int64", "1000", ("ours", "numpy", "pandas", "copy")),
    ("_unique", "int64", "distinct", ("ours", "set")),
    (F1, "int64", "100000", ("ours",)),
    (CM, "int64", "30000", ("ours",), 10),
]
# What another Python thread gets during one call, at 10^7 elements.
STALLS = [Case(CM, "int64", "10", BIG), Case(F1, "int64", "10", BIG), Case("_binary_f1_score_reqs", "int64", "0/1", BIG),
          Case("_unique", "int64", "1000", BIG)]
STALL_REPS = 7

README = os.path.join(HERE, os.pardir, "README.md")
# The README's figures lie between these lines; a full run writes them anew.
README_START = "<!-- Figures of the last full `make bench`, written by bench/run.py: edit the wording there. -->"
README_END = "<!-- End of the benchmark's figures. -->"

QUICK_MEMORY = [(row[0], row[1], row[2], ("ours",)) + row[4:] for row in MEMORY if row[2] != "distinct"]
# A probe whose table may reach this many bytes runs alone, after the others.
ALONE_BYTES = 1 << 30


def plan(quick: bool, only: set | None):
    """(timing cases with the peers to run, None meaning all; small-call cases; memory cases)."""
    keep = (lambda f: True) if not only else (lambda f: f in only)
    if quick:
        peers_of = {}
        for t in TARGETS:
            peers = peers_of.setdefault(t.case, {"copy"} if t.peer != "clock" else set())
            if t.peer != "clock":
                peers.add(t.peer)
        timing = [(c, peers) for c, peers in peers_of.items() if keep(c.function)]
        memory_plan = [m for m in QUICK_MEMORY if keep(m[0])]
    else:
        timing = [(Case(f, d, l, n), None) for n in SIZES for f, grid in GRID.items() for d, l in grid if keep(f)]
        timing += [(Case(f, d, l, BIG, layout), None) for f, d, l, layout in LAYOUT_GRID if keep(f)]
        timing += [(c, peers) for c, peers in EXTRA if keep(c.function)]
        memory_plan = [m for m in MEMORY if keep(m[0])]
    small = [small_case(f) for f in cases.FUNCTIONS if keep(f)]
    return timing, small, memory_plan


def limit_threads():
    try:
        import threadpoolctl
    except ImportError:
        return None, None
    limiter = threadpoolctl.threadpool_limits(1)
    return limiter, threadpoolctl.threadpool_info()


def git_revision() -> str:
    try:
        revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True,
                                  text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "src"], cwd=HERE, capture_output=True,
                               text=True).stdout.strip()
        return revision + (" with uncommitted changes in src/" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version_of(module: str) -> str:
    try:
        return __import__(module).__version__
    except ImportError:
        return "not installed"


def environment_lines(pools) -> list:
    lines = [f"- machine: {cpu_model()}, {os.cpu_count()} cores "
             f"({len(os.sched_getaffinity(0))} usable), load average at start {os.getloadavg()[0]:.2f}",
             f"- Python {platform.python_version()}, NumPy {np.__version__}, pandas {version_of('pandas')}, "
             f"scikit-learn {version_of('sklearn')}; _kestrix_ext at {git_revision()}"]
    for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        value = os.environ.get(variable)
        lines.append(f"- {variable}: {'unset' if value is None else repr(value) + ' (a forced kernel)'}")
    if pools is None:
        lines.append("- BLAS kernel: unknown (threadpoolctl is not installed); thread pools limited only "
                     "through OPENBLAS_NUM_THREADS / OMP_NUM_THREADS = 1")
    else:
        blas = [p for p in pools if p.get("user_api") == "blas"]
        for p in blas:
            lines.append(f"- BLAS kernel that ran: {p.get('internal_api')} {p.get('version')}, "
                         f"core type {p.get('architecture', 'unknown')}, {p.get('num_threads')} thread(s)")
        if not blas:
            lines.append("- BLAS kernel: none loaded")
        others = [f"{p.get('internal_api')} ({p.get('num_threads')} thread(s))" for p in pools
                  if p.get("user_api") != "blas"]
        if others:
            lines.append("- other thread pools: " + ", ".join(others))
    lines.append("- NumPy's integer `a @ p` runs NumPy's own loop, not BLAS; the kernel is recorded all the same")
    return lines


def run_memory(memory_plan, progress) -> list:
    jobs = []
    for function, dtype, labels, names, *size in memory_plan:
        case = Case(function, dtype, labels, size[0] if size else BIG)
        for name in names:
            jobs.append((case, name))
    # Two probes at a time: each is its own process, and the peak of one does
    # not depend on the others. Those whose bound reaches a gigabyte run one
    # by one after them, beside nothing else that is big.
    alone = [job for job in jobs if (report.memory_bound(job[0], 0) or 0) >= ALONE_BYTES]
    shared = [job for job in jobs if job not in alone]
    measured = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        measured.update(zip(shared, pool.map(lambda job: memory.measure(*job), shared)))
    for job in alone:
        measured[job] = memory.measure(*job)
    rows = []
    for case, name in jobs:
        result = measured[(case, name)]
        row = {"case": case, "contender": name, "display": cases.contender(case.function, name).display
               if name != "ours" else "ours", **result}
        if result["available"]:
            row["bound"] = report.memory_bound(case, result["input_bytes"])
            progress(f"memory {case.describe()} {name}: {result['above_kib'] / 1024:.1f} MiB above inputs")
        else:
            row["bound"] = None
            progress(f"memory {case.describe()} {name}: not available")
        rows.append(row)
    return rows


def write_readme_figures(lines: list) -> None:
    with open(README) as f:
        text = f.read()
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        raise SystemExit(f"README.md has no lines {README_START!r} ... {README_END!r} to write the figures between")
    wrapped = []
    for line in lines:
        bullet = line.startswith("- ")
        wrapped.append(textwrap.fill(line, 79, subsequent_indent="  " if bullet else "", break_long_words=False,
                                     break_on_hyphens=False) if line else "")
    text = text[:start + len(README_START)] + "\n" + "\n".join(wrapped) + "\n" + text[end:]
    with open(README, "w") as f:
        f.write(text)


def describe_result(result) -> str:
    if not result.available:
        return f"{result.case.describe()}: not available"
    ours = result.timings["ours"]
    parts = [f"ours {report.ns_per_element(ours.median, result.case.size):.3g} ns/el"]
    for name, t in result.timings.items():
        if name == "ours":
            continue
        if name in report.FLOORS:
            parts.append(f"{name} ×{t.ours_over:.2f} (ours÷it)")
        else:
            parts.append(f"{name} ×{t.speedup:.2f}")
    return f"{result.case.describe()}: " + ", ".join(parts)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help=f"only the cases that the targets name (10^7 elements and a few smaller ones), "
                             f"{QUICK_REPS} repetitions, the small calls, the thread probes and ours alone in "
                             "the memory probes")
    parser.add_argument("--only", action="append", metavar="NAME",
                        help="only this function (repeatable, or comma-separated; the leading _ is optional)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    parser.add_argument("--out", help="where results.md and the plot go (default: bench/ for a full run, "
                                      "bench/out/ for --quick or --only)")
    args = parser.parse_args(argv)

    only = None
    if args.only:
        only = {("_" + n.lstrip("_")) for item in args.only for n in item.split(",") if n}
        unknown = only - set(cases.FUNCTIONS)
        if unknown:
            parser.error(f"no such function: {', '.join(sorted(unknown))}; one of {', '.join(cases.FUNCTIONS)}")
    partial = args.quick or only is not None
    out = args.out or (os.path.join(HERE, "out") if partial else HERE)
    os.makedirs(out, exist_ok=True)
    raw_dir = os.path.join(HERE, "out")
    os.makedirs(raw_dir, exist_ok=True)

    limiter, pools = limit_threads()
    began = time.perf_counter()

    def progress(text):
        print(f"[{time.perf_counter() - began:6.1f}s] {text}", flush=True)

    missing = [f for f in cases.FUNCTIONS if (only is None or f in only) and not cases.available(f)]
    for f in missing:
        progress(f"{f} raises NotImplementedError: reported as not available")

    timing_plan, small_plan, memory_plan = plan(args.quick, only)
    cases.warm_up(sorted({c.function for c, _ in timing_plan} | {c.function for c in small_plan}))
    results = {}
    for case, names in timing_plan:
        reps = QUICK_REPS if args.quick else REPS[case.size]
        result = cases.run_case(case, names=names, reps=reps, slow_reps=SLOW_REPS, slow_seconds=SLOW_SECONDS,
                                very_slow_seconds=VERY_SLOW_SECONDS)
        results[case] = result
        progress(describe_result(result))
    small_results = {}
    for case in small_plan:
        small_results[case] = cases.run_case(case, names={"numpy"}, reps=9 if args.quick else 15, min_sample=0.02)
        progress("small call " + describe_result(small_results[case]))
    stalls = []
    for case in STALLS:
        if only is None or case.function in only:
            stalls.append(threads.measure(case, STALL_REPS))
            progress(f"threads {case.describe()}: another thread waited {stalls[-1].stall * 1e3:.1f} ms "
                     f"of a {stalls[-1].call * 1e3:.1f} ms call")
    memory_rows = [] if args.no_memory else run_memory(memory_plan, progress)
    elapsed = time.perf_counter() - began

    plot_name = "time_per_element.png"
    plotted = report.plot(results, os.path.join(out, plot_name))
    targets = [t for t in TARGETS if t.case in results] + [t for t in SMALL_TARGETS if t.case in small_results]
    mode = "quick (the target cases only)" if args.quick else "full"
    if only:
        mode += ", only " + ", ".join(sorted(only))

    lines = ["# `_kestrix_ext` benchmark", "",
             f"Written by `bench/run.py` ({mode}) on {datetime.date.today().isoformat()}, "
             f"{elapsed / 60:.1f} minutes. Regenerate with `make bench`.", ""]
    lines += environment_lines(pools)
    lines += ["", "## How it is measured", "",
              "- Every figure is a median over repeated runs in one process, on one thread. Each round calls "
              "ours and every peer once, in an order that moves on by one each round; a ratio is the median "
              "over rounds of the two times taken in the same round, never a ratio of separate medians.",
              f"- Repetitions: {'%d at 10^7' % QUICK_REPS if args.quick else ', '.join(f'{v} at {report.size_label(k)}' for k, v in REPS.items())}; "
              f"a peer whose first call took {SLOW_SECONDS:g} s or more (scikit-learn and some others at 10^7) "
              f"runs only {SLOW_REPS} rounds, and one whose first call took {VERY_SLOW_SECONDS:g} s or more "
              "(`np.unique` on 10^7 distinct values) only one. Calls shorter than 2 ms are repeated within a "
              "sample.",
              "- Before timing, every peer's result is checked once against ours (same counts; for "
              "scikit-learn's scores, the same ratios computed from our counts).",
              "- Inputs: labels sorted; actual values drawn uniformly from the labels, predictions equal to the "
              "actual value 70% of the time and drawn from the labels otherwise. \"10 wide\": 10 labels drawn "
              "from the whole int64 range. \"all distinct\": 10^7 different int64 values spread over the range. "
              "Binary inputs: 0/1 (False/True).",
              "- \"ours max ÷ min\": the spread of our own samples in the case, a gauge of how noisy it was.",
              "- Copy floor: `np.copy` of each value array (the module copies them before it counts). "
              "\"ours ÷ it\" is our time over the floor; elsewhere \"it ÷ ours\" is how many times faster ours is.",
              "- `np.bincount(a*n + p)` gives the counts only for the labels 0 .. n-1, so it runs only on the "
              "rows whose labels are a count (not on \"10 wide\"); the product is taken in the inputs' type "
              "when n² - 1 fits it, else in intp. Many-labels rows (5000, 30,000, 10,000 and 100,000 labels) "
              "come beside the grid; 30,000 labels make a 7.2 GB table, timed for ours alone.",
              "- `np.copy` allocates through glibc: a copy of 32 MiB or more always lands in a fresh mapping "
              "and pays its page faults, as the module's own copies of that size do; a smaller one may land in "
              "freed heap memory that is already resident, which lowers the floor at 10^3 and 10^5 and for the "
              "1-byte types at 10^7. The module's two copies of a pair below 32 MiB share one malloc block; "
              "once glibc has freed such a block it serves blocks up to that size from its heap, so after a "
              "call of ours the floor's 10 MB copies (uint8, bool at 10^7) come back resident and cost about "
              "a third of a first copy.",
              "- Other layouts (10^7 only): both value arrays F-ordered with 10 rows, or every other element "
              "of arrays twice as long. Each such row times ours beside ours on C-ordered copies of the same "
              "inputs (made once, untimed) and beside the copy floor of those inputs.",
              "- Peak memory: a fresh process per row makes the inputs (in chunks, so no temporary outlives "
              "them), calls the function once on small inputs, returns the heap's free pages (malloc_trim), resets VmHWM (/proc/self/clear_refs), then "
              "reads VmHWM before and after one call at 10^7 elements (or the size the row gives). The bound "
              "for ours: one copy of each input, the result's counts (labels² × 8 bytes for "
              "`_confusion_matrix`, labels × 2 or 3 × 8 bytes for the per-label functions, none for the binary "
              "ones) and 1 MiB; a second table, a product array or bool maps would exceed it. Probes whose "
              "bound reaches 1 GiB run alone.",
              ]
    if missing:
        lines.append("- Not available yet (they raise NotImplementedError): "
                     + ", ".join(f"`{f}`" for f in missing) + ".")
    lines += ["", "## Targets", ""]
    lines += report.targets_table(targets, results, small_results, memory_rows)
    if plotted:
        lines += ["", f"![time per element]({plot_name})"]
    lines += ["", "## Time per element at each size"]
    lines += report.timing_tables(results)
    if small_results:
        lines += ["", "## Small calls: 10 elements, 3 labels (0/1 for the binary functions), int64", ""]
        lines += report.small_call_table(small_results)
    if stalls:
        lines += ["", "## Other Python threads during a call", "",
                  "Another thread stamps the clock as fast as it can while one call runs, with the switch interval "
                  f"at {threads.SWITCH_INTERVAL * 1e3:g} ms; its longest wait is the stretch in which the call "
                  f"held the interpreter lock: the copies of the inputs. Medians of {STALL_REPS} calls.", ""]
        lines += report.stall_table(stalls)
    if memory_rows:
        lines += ["", "## Peak memory above the inputs", ""]
        lines += report.memory_table(memory_rows)
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(raw_dir, "results.json"), "w") as f:
        json.dump({"results": [r.as_dict() for r in results.values()],
                   "small": [r.as_dict() for r in small_results.values()],
                   "memory": [{**row, "case": row["case"].as_dict()} for row in memory_rows],
                   "threads": [{"case": st.case.as_dict(), "call": st.call, "stall": st.stall} for st in stalls]},
                  f, indent=1)
    print()
    print(text)
    print(f"wrote {os.path.join(out, 'results.md')}" + (f" and {os.path.join(out, plot_name)}" if plotted else ""))
    if not partial:
        heading = (f"The last full run ({datetime.date.today().isoformat()}, {elapsed / 60:.1f} minutes; "
                   "`bench/results.md` has every figure):")
        write_readme_figures(report.readme_speed(results, small_results, stalls, heading))
        print(f"wrote the figures in {os.path.normpath(README)}")
    del limiter
    return 0


if __name__ == "__main__":
    sys.exit(main())
