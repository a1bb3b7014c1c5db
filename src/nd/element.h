// The element types that arrays hold beyond the plain integers, and the
// unsigned keys that hash tables store them under. Free of Python.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kx {

// NumPy's bool, one byte that may hold any value; a distinct type so that
// kernels can single it out with `if constexpr`.
enum class Bool8 : std::uint8_t {};

// The unsigned type of an element's width: the key of its hash tables.
template <class T>
using KeyOf = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, Bool8>, std::uint8_t, T>>;

// The key a value is stored and looked up under: bools by their truth value,
// so that any non-zero byte is the one key 1.
template <class T>
inline KeyOf<T> key_of(T value) noexcept {
    if constexpr (std::is_same_v<T, Bool8>)
        return static_cast<std::uint8_t>(value) != 0 ? 1 : 0;
    else
        return static_cast<KeyOf<T>>(value);
}

}  // namespace kx
