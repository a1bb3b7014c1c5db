// Owned n-dimensional arrays, growable element vectors and zero-filled count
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

// Room for `count` elements of `width` bytes; "capacity overflow" when the
// byte size does not fit the address range.
inline Buffer allocate_elements(std::uint64_t count, std::size_t width, bool zeroed) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, width, &bytes))
        py::fail("capacity overflow");
    return Buffer::allocate(bytes, zeroed);
}

// A row-major array of the given shape with uninitialised elements.
template <class T>
WorkArray<T> new_work_array(std::vector<std::uint64_t> shape) {
    WorkArray<T> array;
    array.shape = std::move(shape);
    array.strides = row_major_strides(array.shape);
    array.storage = allocate_elements(array.size(), sizeof(T), false);
    array.origin = array.storage.template as<T>();
    return array;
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

// A zero-filled table of unsigned 64-bit counts in C order.
struct CountTable {
    Buffer storage;
    std::uint64_t* origin = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::int64_t row_stride = 0;
    std::int64_t column_stride = 0;

    std::uint64_t& at(std::uint64_t row, std::uint64_t column) noexcept {
        return origin[static_cast<std::int64_t>(row) * row_stride + static_cast<std::int64_t>(column) * column_stride];
    }
};

inline CountTable zero_count_table(std::uint64_t rows, std::uint64_t columns) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows == 0 ? 1 : rows, columns == 0 ? 1 : columns, &cells) ||
        cells > static_cast<std::uint64_t>(INT64_MAX))
        py::fail("array is too big; the product of the non-zero axis lengths overflows");
    CountTable table;
    table.rows = rows;
    table.columns = columns;
    if (rows == 0 || columns == 0) return table;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows * columns, std::uint64_t{8}, &bytes)) py::fail("capacity overflow");
    table.storage = allocate_elements(rows * columns, sizeof(std::uint64_t), true);
    table.origin = table.storage.as<std::uint64_t>();
    table.row_stride = static_cast<std::int64_t>(columns);
    table.column_stride = 1;
    return table;
}

// Sum modulo 2^64 of one row or column of a count table.
inline std::uint64_t sum_uint64_vector(const std::uint64_t* first, std::uint64_t count, std::int64_t stride) noexcept {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) total += first[static_cast<std::int64_t>(i) * stride];
    return total;
}

}  // namespace kx::nd
