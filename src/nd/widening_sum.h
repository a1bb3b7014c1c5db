// Exact signed 128-bit sums of integer elements and of their wrapping
// products, over runs of memory that may repeat or step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "nd/cpu.h"

namespace kx::nd {

using Int128 = __int128;

// How a stored element is read before it is multiplied or summed: as its
// value, or as 1 for any non-zero element and 0 otherwise.
enum class Reading { value, truth };

template <Reading R, class T>
inline T read_element(T stored) noexcept {
    if constexpr (R == Reading::truth)
        return static_cast<T>(stored != 0);
    else
        return stored;
}

// The low bits of the exact product, as T. Narrow operands would be promoted
// to int, where 65535 * 65535 overflows, and signed overflow is undefined, so
// the product is formed in an unsigned type at least as wide as unsigned int.
template <class T>
inline T wrapping_product(T a, T b) noexcept {
    using U = std::make_unsigned_t<T>;
    using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
    return static_cast<T>(static_cast<U>(static_cast<Wide>(static_cast<U>(a)) * static_cast<Wide>(static_cast<U>(b))));
}

// A sum of at most `chunk` elements, kept in machine words that no such sum
// can overflow, so the loop that fills it is plain wrapping adds that the
// compiler vectorises. Elements narrower than 64 bits are widened into a word
// of twice their width; 64-bit elements are split into 32-bit halves summed
// in separate words, signed ones offset by 2^63 to make them unsigned first.
template <class T>
class ChunkSum {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using U = std::make_unsigned_t<T>;
    static constexpr bool split = sizeof(T) == 8;
    static constexpr bool is_signed = std::is_signed_v<T>;
    using Word = std::conditional_t<sizeof(T) == 1, std::uint16_t,
                                    std::conditional_t<sizeof(T) == 2, std::uint32_t, std::uint64_t>>;
    using SignedWord = std::make_signed_t<Word>;
    // The sign- or zero-extension of an element into a word.
    using Extended = std::conditional_t<is_signed, SignedWord, Word>;
    static constexpr U offset = is_signed ? U{1} << 63 : U{0};

public:
    // 8-bit: 256 * 255 and 256 * -128 fit 16 bits; 16-bit: 65536 * 65535 and
    // 65536 * -32768 fit 32 bits; wider words have room to spare.
    static constexpr std::uint64_t chunk = sizeof(T) == 1 ? 256 : std::uint64_t{1} << 16;

    void add(T x) noexcept {
        if constexpr (split) {
            U u = static_cast<U>(static_cast<U>(x) ^ offset);
            low_ += u & 0xffffffffu;
            high_ += u >> 32;
        } else {
            low_ = static_cast<Word>(low_ + static_cast<Word>(static_cast<Extended>(x)));
        }
    }

    // The exact total of the `count` elements added.
    Int128 total(std::uint64_t count) const noexcept {
        if constexpr (split) {
            Int128 sum = (static_cast<Int128>(high_) << 32) + static_cast<Int128>(low_);
            if constexpr (is_signed) sum -= static_cast<Int128>(count) << 63;
            return sum;
        } else if constexpr (is_signed) {
            (void)count;
            return static_cast<Int128>(static_cast<SignedWord>(low_));
        } else {
            (void)count;
            return static_cast<Int128>(low_);
        }
    }

private:
    Word low_ = 0;
    Word high_ = 0;
};

// Exact sum of load(k) for k in [0, n).
template <class T, class Load>
inline Int128 sum_run(std::uint64_t n, Load load) noexcept {
    Int128 total = 0;
    for (std::uint64_t start = 0; start < n; start += ChunkSum<T>::chunk) {
        const std::uint64_t m = std::min(ChunkSum<T>::chunk, n - start);
        ChunkSum<T> part;
        for (std::uint64_t k = 0; k < m; ++k) part.add(load(start + k));
        total += part.total(m);
    }
    return total;
}

// Exact sum of the n elements first[0], first[stride], ...
template <class T, Reading R>
Int128 strided_sum_loop(const T* first, std::int64_t stride, std::uint64_t n) noexcept {
    if (n == 0) return 0;
    if (stride == 1 || n == 1) return sum_run<T>(n, [first](std::uint64_t k) { return read_element<R>(first[k]); });
    if (stride == 0) return static_cast<Int128>(read_element<R>(*first)) * static_cast<Int128>(n);
    return sum_run<T>(n, [first, stride](std::uint64_t k) {
        return read_element<R>(first[static_cast<std::int64_t>(k) * stride]);
    });
}

// Exact sum of the n wrapping products left[k * left_stride] * right[k * right_stride].
template <class T, Reading R>
Int128 strided_product_sum_loop(const T* left, std::int64_t left_stride, const T* right, std::int64_t right_stride,
                                std::uint64_t n) noexcept {
    if (n == 0) return 0;
    if (n == 1) left_stride = right_stride = 0;
    if (left_stride == 0 && right_stride == 0)
        return static_cast<Int128>(wrapping_product(read_element<R>(*left), read_element<R>(*right))) *
               static_cast<Int128>(n);
    if (left_stride == 0) {
        const T x = read_element<R>(*left);
        if (right_stride == 1)
            return sum_run<T>(n, [x, right](std::uint64_t k) { return wrapping_product(x, read_element<R>(right[k])); });
    }
    if (right_stride == 0) {
        const T y = read_element<R>(*right);
        if (left_stride == 1)
            return sum_run<T>(n, [y, left](std::uint64_t k) { return wrapping_product(read_element<R>(left[k]), y); });
    }
    if (left_stride == 1 && right_stride == 1)
        return sum_run<T>(n, [left, right](std::uint64_t k) {
            return wrapping_product(read_element<R>(left[k]), read_element<R>(right[k]));
        });
    return sum_run<T>(n, [=](std::uint64_t k) {
        const auto i = static_cast<std::int64_t>(k);
        return wrapping_product(read_element<R>(left[i * left_stride]), read_element<R>(right[i * right_stride]));
    });
}

// The sum of the products and, where asked for, of either operand.
struct RunSums {
    Int128 product = 0;
    Int128 left = 0;
    Int128 right = 0;
};

// All wanted sums of two runs of n elements in one pass over memory.
template <class T, Reading R, bool WantLeft, bool WantRight>
RunSums fused_run_sums_loop(const T* left, const T* right, std::uint64_t n) noexcept {
    RunSums sums;
    for (std::uint64_t start = 0; start < n; start += ChunkSum<T>::chunk) {
        const std::uint64_t m = std::min(ChunkSum<T>::chunk, n - start);
        const T* a = left + start;
        const T* b = right + start;
        ChunkSum<T> product, left_part, right_part;
        for (std::uint64_t k = 0; k < m; ++k) {
            const T x = read_element<R>(a[k]);
            const T y = read_element<R>(b[k]);
            product.add(wrapping_product(x, y));
            if constexpr (WantLeft) left_part.add(x);
            if constexpr (WantRight) right_part.add(y);
        }
        sums.product += product.total(m);
        if constexpr (WantLeft) sums.left += left_part.total(m);
        if constexpr (WantRight) sums.right += right_part.total(m);
    }
    return sums;
}

// The entry points: each loop above, built for the widest vectors the
// machine has.

template <class T, Reading R = Reading::value>
Int128 strided_sum(const T* first, std::int64_t stride, std::uint64_t n) noexcept {
    return run_widest([=] { return strided_sum_loop<T, R>(first, stride, n); });
}

template <class T, Reading R = Reading::value>
Int128 strided_product_sum(const T* left, std::int64_t left_stride, const T* right, std::int64_t right_stride,
                           std::uint64_t n) noexcept {
    return run_widest([=] { return strided_product_sum_loop<T, R>(left, left_stride, right, right_stride, n); });
}

template <class T, Reading R, bool WantLeft, bool WantRight>
RunSums fused_run_sums(const T* left, const T* right, std::uint64_t n) noexcept {
    return run_widest([=] { return fused_run_sums_loop<T, R, WantLeft, WantRight>(left, right, n); });
}

}  // namespace kx::nd
