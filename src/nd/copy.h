// Gap-free copies of strided memory: where a copy keeps each element, in
// row-major order or in the memory order of its input, and the walk that
// fills it. Nothing here touches Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "nd/array.h"

namespace kx::nd {

// How a copy is made: the walk over the input's bytes, outermost axis first,
// from the element it starts at; and the copy's shape, the element of its
// storage that holds index (0, ..., 0) and its strides, in elements.
struct CopyPlan {
    std::ptrdiff_t start = 0;  // bytes from the input's data pointer to the walk's first element
    int rank = 0;
    std::ptrdiff_t lengths[max_axes] = {};
    std::ptrdiff_t steps[max_axes] = {};
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    std::uint64_t origin = 0;
};

// Walks the input in row-major order of its indices; the copy is C-ordered.
// At most max_axes axes.
inline CopyPlan row_major_plan(int rank, const std::ptrdiff_t* lengths, const std::ptrdiff_t* byte_strides) {
    CopyPlan plan;
    plan.rank = rank;
    plan.shape.resize(static_cast<std::size_t>(rank));
    for (int axis = 0; axis < rank; ++axis) {
        plan.lengths[axis] = lengths[axis];
        plan.steps[axis] = byte_strides[axis];
        plan.shape[static_cast<std::size_t>(axis)] = static_cast<std::uint64_t>(lengths[axis]);
    }
    plan.strides = row_major_strides(plan.shape);
    return plan;
}

// Walks the input in the order its memory runs: the axis of the longest step
// outermost, every axis forward in memory. The copy keeps that order, so its
// storage is the input's elements as they lie, gaps closed. Two inputs of one
// shape and one stride per axis get the same plan, and their copies pair
// element by element. At most max_axes axes.
inline CopyPlan memory_order_plan(int rank, const std::ptrdiff_t* lengths, const std::ptrdiff_t* byte_strides) {
    for (int axis = 0; axis < rank; ++axis)
        if (lengths[axis] == 0) return row_major_plan(rank, lengths, byte_strides);
    CopyPlan plan;
    plan.shape.resize(static_cast<std::size_t>(rank));
    plan.strides.assign(static_cast<std::size_t>(rank), 0);
    int axes[max_axes];
    std::ptrdiff_t forward[max_axes];
    for (int axis = 0; axis < rank; ++axis) {
        const std::ptrdiff_t length = lengths[axis], stride = byte_strides[axis];
        plan.shape[static_cast<std::size_t>(axis)] = static_cast<std::uint64_t>(length);
        forward[axis] = stride < 0 ? -stride : stride;
        if (length == 1) continue;
        // A negative step is walked from the axis's far end, so that memory
        // is read forward; the copy stores that axis reversed to match.
        if (stride < 0) plan.start += (length - 1) * stride;
        axes[plan.rank++] = axis;
    }
    // Repeated axes (step 0) go outermost, so that the rows stay runs over
    // distinct elements; ties keep the order of the indices.
    auto outer_key = [&](int axis) {
        return forward[axis] == 0 ? std::numeric_limits<std::ptrdiff_t>::max() : forward[axis];
    };
    std::stable_sort(axes, axes + plan.rank, [&](int a, int b) { return outer_key(a) > outer_key(b); });
    std::int64_t step = 1;
    for (int k = plan.rank; k-- > 0;) {
        const int axis = axes[k];
        const std::ptrdiff_t length = lengths[axis];
        plan.lengths[k] = length;
        plan.steps[k] = forward[axis];
        const bool reversed = byte_strides[axis] < 0;
        plan.strides[static_cast<std::size_t>(axis)] = reversed ? -step : step;
        if (reversed) plan.origin += static_cast<std::uint64_t>(length - 1) * static_cast<std::uint64_t>(step);
        step *= length;
    }
    return plan;
}

namespace detail {

template <std::size_t Width>
inline void copy_row(char* out, const char* in, std::ptrdiff_t count, std::ptrdiff_t stride) noexcept {
    if (stride == static_cast<std::ptrdiff_t>(Width)) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * Width);
        return;
    }
    // Four loads ahead of their stores: each element is a load and a store of
    // its own, and unrolled they overlap rather than wait on one another.
    std::ptrdiff_t i = 0;
    for (; i + 4 <= count; i += 4) {
        char e[4][Width];
        for (int k = 0; k < 4; ++k) std::memcpy(e[k], in + k * stride, Width);
        std::memcpy(out, e, 4 * Width);
        in += 4 * stride;
        out += 4 * Width;
    }
    for (; i < count; ++i, in += stride, out += Width) std::memcpy(out, in, Width);
}

// `lengths` and `steps` innermost axis first; rank at least 1. An odometer
// over the outer axes; each step copies one row along the innermost axis, so
// the output is written in order.
template <std::size_t Width>
void copy_strided_width(char* out, const char* in, int rank, const std::ptrdiff_t* lengths,
                        const std::ptrdiff_t* steps) noexcept {
    const std::ptrdiff_t row = lengths[0];
    std::ptrdiff_t index[max_axes] = {};
    for (;;) {
        copy_row<Width>(out, in, row, steps[0]);
        out += row * static_cast<std::ptrdiff_t>(Width);
        int axis = 1;
        for (; axis < rank; ++axis) {
            if (++index[axis] < lengths[axis]) {
                in += steps[axis];
                break;
            }
            in -= steps[axis] * (lengths[axis] - 1);
            index[axis] = 0;
        }
        if (axis >= rank) return;
    }
}

}  // namespace detail

// Writes the elements of `width` bytes (1, 2, 4 or 8) that the walk visits
// to `out`, one after the other; the walk has no axis of length 0.
inline void copy_strided(char* out, std::size_t width, const char* data, int rank, const std::ptrdiff_t* lengths,
                         const std::ptrdiff_t* byte_strides) noexcept {
    // Axes of length 1 are dropped, and an axis whose step spans exactly the
    // run of the axes inside it is merged into them: a gap-free walk becomes
    // one block copy, and every row is as long as the layout allows.
    std::ptrdiff_t inner_lengths[max_axes];
    std::ptrdiff_t inner_steps[max_axes];
    int kept = 0;
    for (int axis = rank; axis-- > 0;) {
        if (lengths[axis] == 1) continue;
        if (kept > 0 && byte_strides[axis] == inner_steps[kept - 1] * inner_lengths[kept - 1]) {
            inner_lengths[kept - 1] *= lengths[axis];
            continue;
        }
        inner_lengths[kept] = lengths[axis];
        inner_steps[kept] = byte_strides[axis];
        ++kept;
    }
    if (kept == 0) {
        std::memcpy(out, data, width);
        return;
    }
    if (kept == 1 && inner_steps[0] == static_cast<std::ptrdiff_t>(width)) {
        std::memcpy(out, data, static_cast<std::size_t>(inner_lengths[0]) * width);
        return;
    }
    switch (width) {
        case 1: return detail::copy_strided_width<1>(out, data, kept, inner_lengths, inner_steps);
        case 2: return detail::copy_strided_width<2>(out, data, kept, inner_lengths, inner_steps);
        case 4: return detail::copy_strided_width<4>(out, data, kept, inner_lengths, inner_steps);
        default: return detail::copy_strided_width<8>(out, data, kept, inner_lengths, inner_steps);
    }
}

namespace detail {

// A copy laid out as `plan` says, with no storage yet.
template <class T>
WorkArray<T> shaped_by_plan(const CopyPlan& plan) {
    WorkArray<T> copy;
    copy.shape = plan.shape;
    copy.strides = plan.strides;
    return copy;
}

// Fills `copy` from the input whose data pointer is `data`, once its storage
// has room for all its elements.
template <class T>
void fill_by_plan(WorkArray<T>& copy, const char* data, const CopyPlan& plan) noexcept {
    copy.origin = copy.storage.template as<T>() + plan.origin;
    if (copy.size() != 0)
        copy_strided(static_cast<char*>(copy.storage.data()), sizeof(T), data + plan.start, plan.rank,
                     plan.lengths, plan.steps);
}

}  // namespace detail

// The copy that `plan` describes of the input whose data pointer is `data`.
template <class T>
WorkArray<T> copy_by_plan(const char* data, const CopyPlan& plan) {
    WorkArray<T> copy = detail::shaped_by_plan<T>(plan);
    copy.storage = allocate_elements(copy.size(), sizeof(T));
    detail::fill_by_plan(copy, data, plan);
    return copy;
}

// Copies of two inputs, the first made first, in one block that they share:
// the copies of a call's pair of inputs live and go together.
template <class T>
std::pair<WorkArray<T>, WorkArray<T>> copy_pair_by_plans(const char* first, const CopyPlan& first_plan,
                                                         const char* second, const CopyPlan& second_plan) {
    std::pair<WorkArray<T>, WorkArray<T>> copies{detail::shaped_by_plan<T>(first_plan),
                                                 detail::shaped_by_plan<T>(second_plan)};
    std::tie(copies.first.storage, copies.second.storage) = Buffer::allocate_shared(
        element_bytes(copies.first.size(), sizeof(T)), element_bytes(copies.second.size(), sizeof(T)));
    detail::fill_by_plan(copies.first, first, first_plan);
    detail::fill_by_plan(copies.second, second, second_plan);
    return copies;
}

}  // namespace kx::nd
