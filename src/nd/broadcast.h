// NumPy broadcasting of two arrays, and exact sums over owned arrays and over
// the elementwise product of two broadcast arrays, formed without storing it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "nd/widening_sum.h"
#include "py/failure.h"

namespace kx::nd {

namespace detail {

inline std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text = "(";
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (axis > 0) text += ",";
        text += std::to_string(shape[axis]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

[[noreturn]] inline void incompatible_shapes(const std::vector<std::uint64_t>& left,
                                             const std::vector<std::uint64_t>& right) {
    py::fail("operands could not be broadcast together with shapes " + shape_text(left) + " " + shape_text(right) +
             ": incompatible shapes");
}

}  // namespace detail

// The shape two arrays broadcast to: aligned at their last axes, a length of
// 1 gives way to the other length, and the result may hold at most 2^63 - 1
// elements counting only its non-zero lengths. Anything else is an internal
// failure ending in "incompatible shapes".
inline std::vector<std::uint64_t> broadcast_shape(const std::vector<std::uint64_t>& left,
                                                  const std::vector<std::uint64_t>& right) {
    const std::size_t rank = std::max(left.size(), right.size());
    std::vector<std::uint64_t> shape(rank);
    std::uint64_t elements = 1;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::size_t from_end = rank - axis;
        const std::uint64_t l = from_end <= left.size() ? left[left.size() - from_end] : 1;
        const std::uint64_t r = from_end <= right.size() ? right[right.size() - from_end] : 1;
        std::uint64_t length;
        if (l == r || r == 1)
            length = l;
        else if (l == 1)
            length = r;
        else
            detail::incompatible_shapes(left, right);
        if (length != 0 && __builtin_mul_overflow(elements, length, &elements))
            detail::incompatible_shapes(left, right);
        shape[axis] = length;
    }
    if (elements > static_cast<std::uint64_t>(INT64_MAX)) detail::incompatible_shapes(left, right);
    return shape;
}

// K arrays walked together over one shape: per axis the length and each
// array's stride in elements (0 where an array is repeated). Axes of length 1
// are dropped and neighbouring axes that every array crosses as one run of
// memory are merged, so equal row-major operands become a single row.
template <std::size_t K>
struct Walk {
    std::size_t rank = 0;
    std::array<std::uint64_t, max_axes> lengths{};
    std::array<std::array<std::int64_t, max_axes>, K> strides{};
    bool empty = false;

    // Adds an axis outside all those added so far; axes are kept innermost
    // first. Inputs have at most max_axes axes, and so has their broadcast.
    void push_outer(std::uint64_t length, const std::array<std::int64_t, K>& axis_strides) noexcept {
        if (length == 0) empty = true;
        if (length == 1) return;
        if (rank > 0) {
            const std::size_t outer = rank - 1;
            bool mergeable = true;
            for (std::size_t k = 0; k < K; ++k)
                mergeable = mergeable && static_cast<std::uint64_t>(axis_strides[k]) ==
                                             static_cast<std::uint64_t>(strides[k][outer]) * lengths[outer];
            if (mergeable) {
                lengths[outer] *= length;
                return;
            }
        }
        lengths[rank] = length;
        for (std::size_t k = 0; k < K; ++k) strides[k][rank] = axis_strides[k];
        ++rank;
    }

    // Calls row(origins, length, row_strides) once per row along the
    // innermost axis, in row-major order of the outer axes; a walk without
    // axes is one row of one element.
    template <class T, class Row>
    void for_each_row(std::array<const T*, K> at, Row&& row) const {
        if (empty) return;
        std::array<std::int64_t, K> inner{};
        if (rank == 0) {
            row(at, std::uint64_t{1}, inner);
            return;
        }
        for (std::size_t k = 0; k < K; ++k) inner[k] = strides[k][0];
        std::array<std::uint64_t, max_axes> index{};
        for (;;) {
            row(at, lengths[0], inner);
            std::size_t axis = 1;
            for (; axis < rank; ++axis) {
                if (++index[axis] < lengths[axis]) {
                    for (std::size_t k = 0; k < K; ++k) at[k] += strides[k][axis];
                    break;
                }
                for (std::size_t k = 0; k < K; ++k)
                    at[k] -= strides[k][axis] * static_cast<std::int64_t>(lengths[axis] - 1);
                index[axis] = 0;
            }
            if (axis >= rank) return;
        }
    }
};

// The walk of one array over its own shape.
template <class T>
Walk<1> own_walk(const WorkArray<T>& array) noexcept {
    Walk<1> walk;
    for (std::size_t axis = array.shape.size(); axis-- > 0;) walk.push_outer(array.shape[axis], {array.strides[axis]});
    return walk;
}

// The exact sum of all elements of an array, which it takes over and frees.
template <class T, Reading R = Reading::value>
Int128 widening_sum(WorkArray<T> array) noexcept {
    Int128 total = 0;
    own_walk(array).for_each_row(std::array<const T*, 1>{array.origin},
                                 [&](const std::array<const T*, 1>& at, std::uint64_t n, const std::array<std::int64_t, 1>& s) {
                                     total += strided_sum<T, R>(at[0], s[0], n);
                                 });
    return total;
}

// The walk of two arrays over their broadcast shape, each repeated (stride 0)
// along the axes it lacks or has with length 1.
template <class T>
Walk<2> broadcast_walk(const WorkArray<T>& left, const WorkArray<T>& right) {
    const std::vector<std::uint64_t> shape = broadcast_shape(left.shape, right.shape);
    auto stride_of = [&](const WorkArray<T>& array, std::size_t from_end) -> std::int64_t {
        if (from_end > array.shape.size()) return 0;
        const std::size_t axis = array.shape.size() - from_end;
        return array.shape[axis] == 1 ? 0 : array.strides[axis];
    };
    Walk<2> walk;
    for (std::size_t from_end = 1; from_end <= shape.size(); ++from_end)
        walk.push_outer(shape[shape.size() - from_end], {stride_of(left, from_end), stride_of(right, from_end)});
    return walk;
}

// The exact sum over the broadcast shape of left * right, each product taken
// in T and wrapping. No product array is made.
template <class T, Reading R = Reading::value>
Int128 broadcast_product_sum(const WorkArray<T>& left, const WorkArray<T>& right) {
    Int128 total = 0;
    broadcast_walk(left, right).for_each_row(
        std::array<const T*, 2>{left.origin, right.origin},
        [&](const std::array<const T*, 2>& at, std::uint64_t n, const std::array<std::int64_t, 2>& s) {
            total += strided_product_sum<T, R>(at[0], s[0], at[1], s[1], n);
        });
    return total;
}

// The sum of the broadcast product and, where asked for, the sum of either
// array over its own shape. Both arrays are taken over and freed. Two arrays
// of one shape and layout are read in a single pass over their storage: every
// sum is exact, so the order in which the elements come does not matter.
template <class T, Reading R, bool WantLeft, bool WantRight>
RunSums product_and_operand_sums(WorkArray<T> left, WorkArray<T> right) {
    if (left.same_layout(right))
        return fused_run_sums<T, R, WantLeft, WantRight>(left.elements().data(), right.elements().data(), left.size());
    RunSums sums;
    sums.product = broadcast_product_sum<T, R>(left, right);
    if constexpr (WantRight) sums.right = widening_sum<T, R>(std::move(right));
    if constexpr (WantLeft) sums.left = widening_sum<T, R>(std::move(left));
    return sums;
}

}  // namespace kx::nd
