"""The benchmark's report: the targets table, the timing, small-call and
memory tables as Markdown, and the time-per-element plot."""
from __future__ import annotations

import math
from dataclasses import dataclass

from cases import FUNCTIONS, LAYOUTS, Case, contenders, family, label_count

MIB = 1 << 20

PEER_ORDER = ("numpy", "bincount", "pandas", "sklearn", "set", "contiguous", "copy")
PEER_TITLES = {"numpy": "NumPy idiom", "bincount": "np.bincount(a*n + p)", "pandas": "pandas",
               "sklearn": "scikit-learn", "set": "set(a.tolist())", "contiguous": "ours on contiguous inputs",
               "copy": "copy floor", "clock": "the clock"}
# Peers that bound ours from below: the table shows ours ÷ it for them.
FLOORS = ("contiguous", "copy")
COLOURS = {"ours": "black", "numpy": "tab:blue", "bincount": "tab:cyan", "pandas": "tab:purple",
           "sklearn": "tab:orange", "set": "tab:green", "contiguous": "tab:red", "copy": "tab:gray"}


@dataclass(frozen=True)
class Target:
    what: str
    case: Case
    peer: str      # a contender, or "clock" for a bound in seconds
    kind: str      # "faster": peer time / ours >= bound; "at most": ours / peer <= bound; "under": seconds
    bound: float


def n_label(case: Case) -> str:
    return {"wide10": "10 wide", "distinct": "all distinct", "0/1": "0/1"}.get(case.labels, case.labels)


def size_label(size: int) -> str:
    exponent = math.log10(size)
    return f"10^{exponent:.0f}" if exponent.is_integer() else str(size)


def target_cell(target: Target) -> str:
    if target.kind == "faster":
        return f"at least {target.bound:g} times faster"
    if target.kind == "under":
        return f"under {target.bound:g} s a call"
    return f"at most {target.bound:g} times it"


def judge(target: Target, results: dict) -> tuple[str, str]:
    """(measured, met?) for a timing target."""
    result = results.get(target.case)
    if result is None:
        return "not run", "not run"
    if not result.available:
        return "not available", "not available"
    if target.kind == "under":
        seconds = result.timings["ours"].median
        return f"{seconds * 1e3:.3g} ms", "yes" if seconds < target.bound else "no"
    timing = result.timings.get(target.peer)
    if timing is None:
        return "peer not run", "not run"
    if target.kind == "faster":
        value = timing.speedup
        return f"{value:.2f} times faster", "yes" if value >= target.bound else "no"
    value = timing.ours_over
    return f"{value:.2f} times it", "yes" if value <= target.bound else "no"


# Counts per label in the result of each per-label function.
PER_LABEL_COLUMNS = {"_precision": 2, "_recall": 2, "_f1_score": 3}


def memory_bound(case: Case, input_bytes: int) -> int | None:
    """Copies of the inputs, the result's counts and 1 MiB; none for
    all-distinct values, whose result alone holds every value as a Python int."""
    if case.labels == "distinct":
        return None
    if case.function == "_confusion_matrix":
        counts = label_count(case) ** 2
    else:
        counts = label_count(case) * PER_LABEL_COLUMNS.get(case.function, 0)
    return input_bytes + counts * 8 + MIB


def huge_page_rounding(array_bytes: list) -> int:
    """What rounding every copy of 1 MiB or more up to whole 2 MiB pages adds,
    as the module's large buffers are."""
    page = 2 * MIB
    return sum(-n % page for n in array_bytes if n >= MIB)


def markdown_table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(" --- " for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def targets_table(targets, results, small_results, memory_rows) -> list:
    rows = []
    for t in targets:
        measured, met = judge(t, results if t.case in results else small_results)
        rows.append([t.what, PEER_TITLES.get(t.peer, t.peer), target_cell(t), measured, met])
    for row in memory_rows:
        if row["contender"] != "ours" or row["bound"] is None:
            continue
        case = row["case"]
        what = f"`{case.function}` peak memory, {case.dtype}, {n_label(case)} labels"
        if case.size != 10**7:
            what += f", {size_label(case.size)} elements"
        if not row["available"]:
            rows.append([what, "inputs", "copies + counts + 1 MiB", "not available", "not available"])
            continue
        above = row["above_kib"] * 1024
        measured = f"{above / MIB:.1f} MiB ({above / row['input_bytes']:.2f} times the inputs)"
        over = above - row["bound"]
        if 0 < over <= huge_page_rounding(row["array_bytes"]):
            measured += f"; {over / MIB:.1f} MiB over, less than rounding each copy up to whole 2 MiB pages"
        rows.append([what, "inputs", f"at most {row['bound'] / MIB:.1f} MiB", measured,
                     "yes" if above <= row["bound"] else "no"])
    return markdown_table(["case (10^7 elements unless said)", "against", "target", "measured", "met?"], rows)


def ns_per_element(seconds: float, size: int) -> float:
    return seconds / size * 1e9


def timing_tables(results: dict) -> list:
    lines = []
    by_function = {}
    for case, result in results.items():
        by_function.setdefault(case.function, []).append(result)
    for function, function_results in by_function.items():
        lines += ["", f"### `{function}`", ""]
        if not any(r.available for r in function_results):
            lines.append("Not available yet: it raises NotImplementedError.")
            continue
        own = {c.name for r in function_results for c in contenders(function, r.case.layout)}
        peers = [p for p in PEER_ORDER if p in own and any(p in r.timings for r in function_results)]
        header = ["n", "dtype", "labels", "ours ns/el", "ours max ÷ min"]
        header += [f"{PEER_TITLES[p]} ns/el ({'ours ÷ it' if p in FLOORS else 'it ÷ ours'})" for p in peers]
        header.append("reps")
        rows = []
        for r in function_results:
            dtype = r.case.dtype if r.case.layout == "contiguous" else f"{r.case.dtype}, {LAYOUTS[r.case.layout]}"
            row = [size_label(r.case.size), dtype, n_label(r.case)]
            if not r.available:
                rows.append(row + ["not available", ""] + [""] * len(peers) + [""])
                continue
            ours = r.timings["ours"]
            taken = [x for x in ours.samples if x is not None]
            row.append(f"{ns_per_element(ours.median, r.case.size):.3g}")
            row.append(f"{max(taken) / min(taken):.2f}")
            reps = [str(ours.reps)]
            for p in peers:
                t = r.timings.get(p)
                if t is None:
                    row.append("")
                    continue
                ratio = t.ours_over if p in FLOORS else t.speedup
                row.append(f"{ns_per_element(t.median, r.case.size):.3g} ({ratio:.2f})")
                if t.reps != ours.reps:
                    reps.append(f"{p} {t.reps}")
            row.append(", ".join(reps))
            rows.append(row)
        lines += markdown_table(header, rows)
    return lines


def small_call_table(small_results: dict) -> list:
    rows = []
    for case, r in small_results.items():
        if not r.available:
            rows.append([f"`{case.function}`", "not available", "", ""])
            continue
        ours, numpy = r.timings["ours"], r.timings["numpy"]
        rows.append([f"`{case.function}`", f"{1 / ours.median:,.0f}", f"{1 / numpy.median:,.0f}",
                     f"{numpy.speedup:.2f}"])
    return markdown_table(["function", "ours calls/s", "NumPy idiom calls/s", "ours ÷ NumPy"], rows)


def memory_table(memory_rows: list) -> list:
    rows = []
    for row in memory_rows:
        case = row["case"]
        name = row["display"]
        what = [f"`{case.function}`", case.dtype, n_label(case), size_label(case.size), name]
        if not row["available"]:
            rows.append(what + ["not available", "", ""])
            continue
        above = row["above_kib"] * 1024
        bound = "" if row["bound"] is None or row["contender"] != "ours" else f"{row['bound'] / MIB:.1f}"
        rows.append(what + [f"{above / MIB:.1f}", f"{above / row['input_bytes']:.2f}", bound])
    return markdown_table(["function", "dtype", "labels", "n", "who", "MiB above inputs", "÷ input bytes",
                           "bound MiB"], rows)


PLOT_PANELS = [
    ("_confusion_matrix", "int64", "10", "_confusion_matrix, int64, 10 labels"),
    ("_confusion_matrix", "int64", "1000", "_confusion_matrix, int64, 1000 labels"),
    ("_f1_score", "int64", "10", "_f1_score, int64, 10 labels"),
    ("_binary_f1_score_reqs", "int64", "0/1", "_binary_f1_score_reqs, int64"),
    ("_binary_f1_score_reqs", "bool", "0/1", "_binary_f1_score_reqs, bool"),
    ("_unique", "int64", "1000", "_unique, int64, 1000 values"),
]


def plot(results: dict, path: str) -> bool:
    """Time per element against size, log-log, one panel per main case.
    False when there is nothing to draw over more than one size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = []
    for function, dtype, labels, title in PLOT_PANELS:
        found = sorted((r for c, r in results.items()
                        if (c.function, c.dtype, c.labels, c.layout) == (function, dtype, labels, "contiguous")),
                       key=lambda r: r.case.size)
        if found:
            panels.append((title, found))
    if not panels or all(len(found) < 2 for _, found in panels):
        return False
    columns = 3 if len(panels) > 4 else 2 if len(panels) > 1 else 1
    rows = math.ceil(len(panels) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5.2 * columns, 4.0 * rows), squeeze=False)
    for ax, (title, found) in zip(axes.flat, panels):
        ax.set_title(title, fontsize=10)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("elements")
        ax.set_ylabel("ns per element")
        ax.grid(True, which="major", alpha=0.3)
        ax.grid(True, which="minor", alpha=0.1)
        if not any(r.available for r in found):
            ax.text(0.5, 0.5, "not available yet", transform=ax.transAxes, ha="center", va="center",
                    fontsize=12, color="gray")
            ax.set_xlim(min(r.case.size for r in found) / 2, max(r.case.size for r in found) * 2)
            ax.set_ylim(0.1, 100)
            continue
        names = [n for n in ("ours",) + PEER_ORDER if any(n in r.timings for r in found)]
        for name in names:
            points = [(r.case.size, ns_per_element(r.timings[name].median, r.case.size))
                      for r in found if r.available and name in r.timings]
            xs, ys = zip(*points)
            label = "ours" if name == "ours" else PEER_TITLES[name]
            ax.plot(xs, ys, marker="o", label=label, color=COLOURS[name], linewidth=2.6 if name == "ours" else 1.4,
                    linestyle="--" if name == "copy" else "-", zorder=3 if name == "ours" else 2)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(panels):]:
        ax.set_visible(False)
    fig.suptitle("_kestrix_ext against its peers: median time per element (lower is better)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def stall_table(stalls: list) -> list:
    rows = []
    for s in stalls:
        case = s.case
        rows.append([f"`{case.function}`", case.dtype, n_label(case), size_label(case.size), f"{s.call * 1e3:.1f}",
                     f"{s.stall * 1e3:.1f}", f"{100 * s.share:.0f}%"])
    return markdown_table(["function", "dtype", "labels", "n", "call ms", "other thread's longest wait ms",
                           "share of the call"], rows)


def times(ratio: float) -> str:
    return f"{ratio:.0f}" if ratio >= 10 else f"{ratio:.1f}" if ratio >= 2 else f"{ratio:.2f}"


def compared(speedup: float, peer: str) -> str:
    """How ours compares with a peer, from the peer's time over ours, with its verb."""
    if 0.97 <= speedup < 1.03:
        return f"is about as fast as {peer} (its time ÷ ours: {speedup:.2f})"
    if speedup >= 1:
        return f"is {times(speedup)} times faster than {peer}"
    return f"takes {times(1 / speedup)} times as long as {peer}"


def listed(items: list) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def under_the_floor(results: dict) -> str:
    """Which calls cost less than the copy floor, by size and layout, over
    every case timed beside it: where `np.copy` costs more than the module's
    own copy of the same inputs, the floor bounds nothing."""
    groups = {}
    for case, r in results.items():
        copy = r.timings.get("copy") if r.available else None
        if copy is not None and copy.ours_over < 1:
            groups.setdefault((case.size, case.layout), {}).setdefault(case.function, []).append(copy.ours_over)
    if not groups:
        return "No call cost less than the copy floor."
    parts = []
    for (size, layout), by_function in sorted(groups.items()):
        ratios = [ratio for group in by_function.values() for ratio in group]
        low, high = f"{min(ratios):.2f}", f"{max(ratios):.2f}"
        inputs = "" if layout == "contiguous" else f" ({LAYOUTS[layout]})"
        functions = [f"`{f}`" for f in FUNCTIONS if f in by_function]
        parts.append(f"at {size_label(size)} elements{inputs} {listed(functions)} cost "
                     f"{low if low == high else f'{low} to {high}'} times the copy floor")
    text = "; ".join(parts)
    return text[0].upper() + text[1:] + "; every other call timed beside it cost at least the floor."


# The cases that the README's figures come from, each with the peers it is
# compared with there: 10 labels at 10^7 elements, then many labels.
README_CASES = (Case("_confusion_matrix", "int64", "10", 10**7), Case("_f1_score", "int64", "10", 10**7),
                Case("_binary_f1_score_reqs", "int64", "0/1", 10**7), Case("_unique", "int64", "1000", 10**7),
                Case("_confusion_matrix", "int64", "1000", 10**3), Case("_f1_score", "int64", "10000", 10**6))


def readme_speed(results: dict, small_results: dict, stalls: list, heading: str) -> list:
    """The figures of the README's Speed section, as sentences over the
    cases that every full run times."""
    def timing(case, peer):
        return results[case].timings[peer]

    cm, f1, binary, unique, many, many_f1 = README_CASES
    small = sorted(r.timings["numpy"].speedup for r in small_results.values() if r.available)
    stall = next(s for s in stalls if s.case == cm)
    return [
        heading,
        "",
        "At 10^7 int64 elements with 10 labels:",
        "",
        f"- `_confusion_matrix` {compared(timing(cm, 'numpy').speedup, 'the NumPy idiom')} "
        f"(`np.searchsorted`, then `np.bincount`), "
        f"{compared(timing(cm, 'sklearn').speedup, '`sklearn.metrics.confusion_matrix`')}, and "
        f"{compared(timing(cm, 'bincount').speedup, '`np.bincount(a*n + p)`')}, which writes one temporary "
        f"where the module writes two copies; it costs {timing(cm, 'copy').ours_over:.2f} times the copy floor.",
        f"- `_f1_score` {compared(timing(f1, 'sklearn').speedup, '`precision_recall_fscore_support`')} and "
        f"costs {timing(f1, 'copy').ours_over:.2f} times the copy floor.",
        f"- `_binary_f1_score_reqs` {compared(timing(binary, 'numpy').speedup, '`a @ p` with two sums')}: "
        f"NumPy reads its inputs where they are, the module copies them first "
        f"({timing(binary, 'copy').ours_over:.2f} times the copy floor).",
        f"- `_unique` over 1000 distinct values {compared(timing(unique, 'numpy').speedup, '`np.unique`')} "
        f"and {compared(timing(unique, 'pandas').speedup, '`pd.unique`')}, which reads its input without "
        "copying it.",
        "",
        f"With 1000 labels over 1000 elements, zeroing the n × n result dominates and `_confusion_matrix` "
        f"{compared(timing(many, 'numpy').speedup, 'the NumPy idiom')}, which zeroes one too. The per-label "
        f"functions make no n × n table: with 10^4 labels over 10^6 elements `_f1_score` "
        f"{compared(timing(many_f1, 'sklearn').speedup, 'scikit-learn')}. Small calls (10 elements) "
        f"run {times(small[0])} to {times(small[-1])} times as fast as the NumPy idiom.",
        "",
        under_the_floor(results),
        "",
        f"While a `_confusion_matrix` call at 10^7 int64 elements took {stall.call * 1e3:.0f} ms, another "
        f"Python thread waited {stall.stall * 1e3:.0f} ms of it ({100 * stall.share:.0f}%) in one stretch, "
        "while the inputs were copied; it ran during the counting.",
    ]
