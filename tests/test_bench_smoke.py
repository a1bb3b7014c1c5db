"""bench/'s harness on tiny inputs, so that it keeps running: every peer
agrees with us, the report renders, a memory probe answers. Skipped where
pandas or scikit-learn is not installed (the benchmark installs them)."""
import os
import sys

import numpy as np
import pytest

pytest.importorskip("pandas")
pytest.importorskip("sklearn")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))

import cases  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
import run  # noqa: E402
import threads  # noqa: E402

TINY = 300

# One case per function, between them every kind of input the benchmark draws.
SMOKE = [("_confusion_matrix", "uint8", "10"), ("_precision", "int64", "wide10"), ("_recall", "int32", "1000"),
         ("_f1_score", "int64", "2"), ("_binary_precision_reqs", "bool", "0/1"),
         ("_binary_recall_reqs", "int32", "0/1"), ("_binary_f1_score_reqs", "int64", "0/1"),
         ("_unique", "int64", "distinct"), ("_confusion_matrix", "int64", "10", "fortran"),
         ("_binary_f1_score_reqs", "uint8", "0/1", "stepped")]


@pytest.fixture(scope="module")
def results():
    out = {}
    for spec in SMOKE:
        case = cases.Case(*spec[:3], TINY, *spec[3:])
        out[case] = cases.run_case(case, reps=2, min_sample=1e-5)
    return out


def test_every_peer_agrees_with_us_and_is_timed(results):
    for case, result in results.items():
        if not result.available:
            assert not cases.available(case.function), case
            continue
        names = [c.name for c in cases.contenders(case.function, case.layout) if c.applies(case)]
        assert list(result.timings) == names
        for name, timing in result.timings.items():
            assert timing.reps == 2 and timing.median > 0
            assert (timing.speedup is None) == (name == "ours") and (timing.ours_over is None) == (name == "ours")


def test_a_peer_with_other_counts_is_caught():
    case = cases.Case("_confusion_matrix", "int64", "10", TINY)
    a, p, labels = cases.make_inputs(case)
    right = cases.numpy_confusion_matrix(a, p, labels).astype(np.uint64)
    wrong = right.copy()
    wrong[0, 0] += 1
    with pytest.raises(AssertionError):
        cases.same_counts(right, wrong, case)
    scores = cases.sklearn_scores(a, p, labels)
    counts = np.stack([right.diagonal(), right.sum(0), right.sum(1)], axis=1)
    cases.same_scores(counts, scores, cases.Case("_f1_score", "int64", "10", TINY))
    counts[0, 0] += 1
    with pytest.raises(AssertionError):
        cases.same_scores(counts, scores, cases.Case("_f1_score", "int64", "10", TINY))


def test_inputs_are_what_the_case_names():
    a, p, labels = cases.make_inputs(cases.Case("_f1_score", "int64", "wide10", 5000))
    assert labels.size == 10 and (np.diff(labels) > 0).all() and labels.min() < -2**60 and labels.max() > 2**60
    assert set(np.unique(a)) <= set(labels) and set(np.unique(p)) <= set(labels)
    (d,) = cases.make_inputs(cases.Case("_unique", "int64", "distinct", 5000))
    assert np.unique(d).size == d.size
    a, p, _ = cases.make_inputs(cases.Case("_confusion_matrix", "int64", "10", 5000, "fortran"))
    assert a.shape == p.shape == (10, 500) and a.flags.f_contiguous and not a.flags.c_contiguous
    a, p = cases.make_inputs(cases.Case("_binary_f1_score_reqs", "uint8", "0/1", 5000, "stepped"))
    assert a.shape == p.shape == (5000,) and a.strides == p.strides == (2,)


def test_every_target_case_is_in_the_full_run():
    timing, small, _ = run.plan(quick=False, only=None)
    planned = {case for case, _ in timing}
    assert all(t.case in planned for t in run.TARGETS)
    assert {t.case for t in run.SMALL_TARGETS} == set(small)
    quick, _, _ = run.plan(quick=True, only={"_unique"})
    assert {c.function for c, _ in quick} == {"_unique"}


def test_tables_render(results):
    lines = report.timing_tables(results)
    assert sum(line.startswith("### ") for line in lines) == len(cases.FUNCTIONS)
    assert all(line.count("|") == lines[i - 1].count("|") for i, line in enumerate(lines) if line.startswith("| ")
               and lines[i - 1].startswith("|"))


def test_plot_is_drawn(tmp_path):
    pytest.importorskip("matplotlib")
    sized = {}
    for size in (TINY, 3 * TINY):
        case = cases.Case("_confusion_matrix", "int64", "10", size)
        sized[case] = cases.run_case(case, reps=1, min_sample=1e-5)
    assert report.plot(sized, str(tmp_path / "plot.png"))
    assert (tmp_path / "plot.png").stat().st_size > 0


def test_memory_probe_answers():
    measured = memory.measure(cases.Case("_confusion_matrix", "int64", "10", 2000), "copy")
    assert measured["available"] and measured["above_kib"] >= 0 and measured["input_bytes"] == 2 * 2000 * 8 + 80


def test_readme_figures_render_from_cases_of_every_full_run():
    timing, small, _ = run.plan(quick=False, only=None)
    planned = {case for case, _ in timing}
    assert set(report.README_CASES) <= planned and report.README_CASES[0] in run.STALLS
    # Tiny runs of the same functions and peers stand in for the full run's.
    results = {}
    for case in report.README_CASES:
        tiny = cases.Case(case.function, case.dtype, case.labels, TINY)
        results[case] = cases.run_case(tiny, reps=1, min_sample=1e-5)
    small_results = {c: cases.run_case(c, names={"numpy"}, reps=1, min_sample=1e-5) for c in small}
    stall = threads.measure(cases.Case("_confusion_matrix", "int64", "10", 10**5), reps=1)
    stall.case = report.README_CASES[0]
    lines = report.readme_speed(results, small_results, [stall], "heading")
    assert lines[0] == "heading" and all("times" in line for line in lines if line.startswith("- "))
    assert 0 < stall.stall <= stall.call
    assert report.stall_table([stall])[2].startswith("| `_confusion_matrix` | int64 | 10 | 10^7 |")


def test_calls_under_the_copy_floor_are_named():
    def timed(function, size, ours_over, layout="contiguous"):
        case = cases.Case(function, "int64", "0/1", size, layout)
        copy = cases.Timing("copy", "copy floor", 1, [1.0], speedup=1 / ours_over, ours_over=ours_over)
        return case, cases.CaseResult(case, True, {"copy": copy})

    results = dict([timed("_binary_recall_reqs", 10**3, 0.9), timed("_confusion_matrix", 10**3, 1.3),
                    timed("_binary_precision_reqs", 10**3, 0.5), timed("_unique", 10**7, 1.0),
                    timed("_confusion_matrix", 10**7, 0.95, "stepped")])
    assert report.under_the_floor(results) == (
        "At 10^3 elements `_binary_precision_reqs` and `_binary_recall_reqs` cost 0.50 to 0.90 times the copy "
        "floor; at 10^7 elements (every other element of 2n) `_confusion_matrix` cost 0.95 times the copy floor; "
        "every other call timed beside it cost at least the floor.")
    at_least = {case: r for case, r in results.items() if r.timings["copy"].ours_over >= 1}
    assert report.under_the_floor(at_least) == "No call cost less than the copy floor."
