"""Values made to collide under an unkeyed hash (multiples of a large power of
two) cost no more than random values: the hash tables are keyed."""
import statistics
import time

import numpy as np
import pytest

import _kestrix_ext as kx

from conftest import timing

pytestmark = timing

N = 1_000_000
REPEATS = 7
BOUND = 3.0  # crafted over random, median of interleaved runs


def median_ratio(crafted, random, repeats):
    times = {crafted: [], random: []}
    for i in range(repeats):
        for call in (crafted, random) if i % 2 == 0 else (random, crafted):
            start = time.perf_counter()
            call()
            times[call].append(time.perf_counter() - start)
    return statistics.median(times[crafted]) / statistics.median(times[random])


def assert_no_flooding(make):
    """`make(size)` gives the crafted and the random call for inputs of that size."""
    # A table that degrades to one chain is quadratic: a tenth of the size
    # shows that in well under a minute, where the full size would take hours.
    early = median_ratio(*make(N // 10), 3)
    assert early < 10 * BOUND, f"crafted values took {early:.1f} times as long at {N // 10} values"
    ratio = median_ratio(*make(N), REPEATS)
    assert ratio < BOUND, f"crafted values took {ratio:.2f} times as long as random ones"


def random_distinct(rng, count):
    values = np.unique(rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, count, dtype=np.int64))
    assert values.size == count
    return rng.permutation(values)


@pytest.mark.parametrize("shift", [20, 32])
@pytest.mark.parametrize("distinct", ["all", 4096])
def test_unique_of_colliding_values(shift, distinct):

    def make(size):
        rng = np.random.default_rng(shift)
        count = size if distinct == "all" else distinct
        index = rng.permutation(size) if distinct == "all" else rng.integers(0, count, size)
        crafted = (rng.permutation(count).astype(np.int64) << shift)[index]
        random = random_distinct(rng, count)[index]
        return (lambda: kx._unique(crafted)), (lambda: kx._unique(random))

    assert_no_flooding(make)


@pytest.mark.parametrize("shift", [20, 32])
def test_confusion_matrix_over_colliding_labels(shift):
    def make(size):
        rng = np.random.default_rng(shift)
        crafted_labels = rng.permutation(1000).astype(np.int64) << shift
        random_labels = random_distinct(rng, 1000)
        ia, ip = rng.integers(0, 1000, size), rng.integers(0, 1000, size)
        crafted = (crafted_labels[ia], crafted_labels[ip], crafted_labels)
        random = (random_labels[ia], random_labels[ip], random_labels)
        return (lambda: kx._confusion_matrix(*crafted)), (lambda: kx._confusion_matrix(*random))

    assert_no_flooding(make)
