// The copies that the bodies of `_confusion_matrix` and of the per-label
// functions make with the interpreter lock held and move into their kernels.
#pragma once

#include <array>
#include <source_location>

#include "cm.h"
#include "dispatch.h"

namespace kx {

// Copies `actual`, then `pred`, then the labels, with the lock held. A labels
// array that is not contiguous fails at `where`, the body's own location.
template <class T>
CountingInput<T> prepare_counting_input(const std::array<ReadOnlyBorrow, 3>& borrows, std::source_location where) {
    CopiedPair<T> copies = copy_input_pair<T>(borrows[0], borrows[1]);
    CountingInput<T> input{std::move(copies.actual), std::move(copies.pred), {}};
    auto labels = copy_contiguous_to_vector<T>(borrows[2]);
    if (!labels) py::fail("the labels array is not contiguous", where);
    input.labels = std::move(*labels);
    return input;
}

}  // namespace kx
