// Owned n-dimensional arrays, growable element vectors and views of count
// tables. Nothing here touches Python: kernels use it without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "nd/buffer.h"
#include "py/failure.h"

namespace kx::nd {

inline constexpr std::size_t max_axes = 32;

// An owned array of one element type, gap-free: its storage holds each of
// its elements exactly once, in the order of some permutation of its axes,
// any of them possibly reversed (copies are row-major, or follow the memory
// order of their input). `origin` and `strides` say where each index lies.
template <class T>
struct WorkArray {
    Buffer storage;
    T* origin = nullptr;                  // the element whose indices are all 0
    std::vector<std::uint64_t> shape;     // one length per axis
    std::vector<std::int64_t> strides;    // per axis, in elements

    std::uint64_t size() const noexcept {
        std::uint64_t n = 1;
        for (std::uint64_t len : shape) n *= len;
        return n;
    }

    // True when storage position k holds the same multi-index here and in
    // `other`, so that the two storages pair element by element.
    bool same_layout(const WorkArray& other) const noexcept {
        if (shape != other.shape) return false;
        for (std::size_t axis = 0; axis < shape.size(); ++axis)
            if (shape[axis] != 1 && strides[axis] != other.strides[axis]) return false;
        return true;
    }

    // The elements in storage order, which is the row-major order of the
    // indices only for a row-major array.
    std::span<const T> elements() const noexcept {
        return {storage.template as<const T>(), static_cast<std::size_t>(size())};
    }
};

// Row-major strides, in elements, of the given shape.
inline std::vector<std::int64_t> row_major_strides(const std::vector<std::uint64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = step;
        step *= static_cast<std::int64_t>(shape[axis] == 0 ? 1 : shape[axis]);
    }
    return strides;
}

// The bytes of `count` elements of `width` bytes; "capacity overflow" when
// they do not fit the address range.
inline std::size_t element_bytes(std::uint64_t count, std::size_t width) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, width, &bytes))
        py::fail("capacity overflow");
    return bytes;
}

// Room for `count` elements of `width` bytes, not zeroed.
inline Buffer allocate_elements(std::uint64_t count, std::size_t width) {
    return Buffer::allocate(element_bytes(count, width), false);
}

// A growable vector of elements of one type; empty vectors own no buffer.
template <class T>
struct ElementVector {
    Buffer storage;
    std::uint64_t capacity = 0;
    std::uint64_t length = 0;

    T* data() const noexcept { return storage.template as<T>(); }
    std::span<const T> elements() const noexcept { return {data(), static_cast<std::size_t>(length)}; }
};

// A table of unsigned 64-bit counts in C order over cells it does not own:
// the zero-filled data of a result array, which outlives every kernel that
// counts into it. Cell (i, j) is origin[i * columns + j]; a table without
// cells has no origin.
struct CountTable {
    std::uint64_t* origin = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;

    static CountTable c_ordered(std::uint64_t* origin, std::uint64_t rows, std::uint64_t columns) noexcept {
        return {rows == 0 || columns == 0 ? nullptr : origin, rows, columns};
    }
};

// The number of cells of a rows x columns table, after the checks that every
// count table passes before any memory is asked for: the product of the axis
// lengths (a length of 0 counting as 1) must fit in 63 bits, and the table's
// bytes in 64.
inline std::uint64_t checked_table_cells(std::uint64_t rows, std::uint64_t columns) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows == 0 ? 1 : rows, columns == 0 ? 1 : columns, &cells) ||
        cells > static_cast<std::uint64_t>(INT64_MAX))
        py::fail("array is too big; the product of the non-zero axis lengths overflows");
    if (rows == 0 || columns == 0) return 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(cells, std::uint64_t{8}, &bytes)) py::fail("capacity overflow");
    return cells;
}

}  // namespace kx::nd
