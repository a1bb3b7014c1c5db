// KeyTable: keyed open-addressing map (key -> uint64) and set over 1-, 2-, 4-
// and 8-byte unsigned keys, for kernels that run without the interpreter lock.
//
// Design and invariants
// ---------------------
// Keys are unsigned integers of their own width; signed inputs are cast to the
// unsigned type of the same width, so equality is bit equality at that width.
//
// Hashed layout (2-, 4- and 8-byte keys; 2-byte keys only for the map):
//  * Capacity is a power of two, at least min_capacity; `mask_` = capacity - 1.
//    No storage at all is `mask_ == 0`, and then `count_ == limit_ == 0`.
//  * `keys_` holds capacity slots of Key. A slot holds a key in stored form,
//    key ^ top bit of the width, and 0 means vacant. That keeps zero-filled
//    memory (calloc, fresh mappings) a valid empty array. The one key whose
//    stored form is 0, the width's most negative signed value and a rare
//    label, lives beside the array in the side slot (`side_present_`,
//    `side_value_`) and is not counted in `count_`.
//  * A map has `values_`, parallel to `keys_`: values_[i] belongs to keys_[i]
//    and is indeterminate while that slot is vacant. A set has no values.
//  * The slots fall into groups of `window` slots, and the top bits of a
//    key's hash pick its group. Linear probing runs from the first slot of
//    that group, a new key going into the first vacant slot. Nothing is ever
//    erased, so each stored key sits in the run of occupied slots that starts
//    at its group: a probe that meets a vacant slot has proved the key absent.
//  * A probe reads its whole group at once and branches once on what it held
//    (see look()). A group never straddles the end of the array, nor a cache
//    line of an array aligned to one (as large arrays are). Only runs longer
//    than a group are walked slot by slot, wrapping at the end.
//  * `count_ <= limit_ = capacity - capacity / 4 < capacity`: every probe
//    meets a vacant slot, and runs stay short.
//  * Growth at least doubles the capacity and is done in full on new arrays
//    before the old ones are let go, so an allocation that throws
//    std::bad_alloc leaves the table exactly as it was. Because groups follow
//    the top bits of the hash, the keys of the old array, taken in slot
//    order, land in the new one in nearly the same order: growth streams
//    through both arrays instead of scattering into the new one. (Keys taken
//    in slot order and put into a table of the same or smaller capacity
//    would crowd into its first groups; nothing here does that.)
//  * The hash is a folded 64x64->128 multiply, keyed with the table's
//    HashKeys: a key set built to collide under a fixed hash does not collide
//    here, and structured keys (multiples of a large power of two, runs of
//    small integers, keys apart only in their high bits) spread like random
//    ones.
//
// Direct layout: 1-byte keys use a 256-bit presence bitmap (and, for the map,
// 256 values) held inline; 2-byte sets use a 65536-bit bitmap allocated on the
// first insert. Neither hashes, and reserve() does nothing for them.
//
// A hashed set can also be driven by hashes taken ahead of time: hash(key),
// then prefetch_hashed(h) some keys early and insert_hashed(key, h), for
// callers that walk many keys through a table too big for the cache. A hash
// stays valid while the table grows.
//
// Every table is move-only and owns its storage; a moved-from table is empty
// and usable. A pointer returned by find() stays valid until the next insert.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "nd/buffer.h"

namespace kx::hash {

struct HashKeys {
    std::uint64_t key0;
    std::uint64_t key1;
};

// A copy of the calling thread's pair; the thread's key0 then steps by one so
// that no two tables made on one thread share keys. The pair is drawn from the
// operating system's random source on the thread's first call.
HashKeys thread_hash_keys() noexcept;

template <class Key>
concept TableKey = std::same_as<Key, std::uint8_t> || std::same_as<Key, std::uint16_t> ||
                   std::same_as<Key, std::uint32_t> || std::same_as<Key, std::uint64_t>;

template <class Value>
concept TableValue = std::same_as<Value, void> || std::same_as<Value, std::uint64_t>;

namespace detail {

__extension__ using u128 = unsigned __int128;

inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const u128 product = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Constants with well-spread bits (fractional parts of the golden ratio and of
// pi). The first whitens key1 before it becomes a multiplier; the second is
// the fixed, odd multiplier of the outer fold, which scatters the structure a
// single fold leaves in runs of consecutive keys.
inline constexpr std::uint64_t golden = 0x9e3779b97f4a7c15;
inline constexpr std::uint64_t pi_bits = 0x243f6a8885a308d3;

template <class T>
std::size_t bytes_for(std::size_t count) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes)) throw std::bad_alloc();
    return bytes;
}

}  // namespace detail

template <class Key, class Value = void>
    requires TableKey<Key> && TableValue<Value>
class KeyTable {
    static constexpr bool is_map = !std::is_void_v<Value>;
    static constexpr Key vacant = 0;
    static constexpr Key top_bit = static_cast<Key>(Key{1} << (8 * sizeof(Key) - 1));
    static constexpr std::size_t min_capacity = 16;
    // At most this many keys can ever live in the array; the side slot takes the
    // one more. A reserve beyond it would only waste memory.
    static constexpr std::uint64_t max_array_keys = std::numeric_limits<Key>::max();

public:
    explicit KeyTable(HashKeys keys) noexcept
        : seed0_(keys.key0), seed1_((keys.key1 ^ detail::golden) | 1) {}

    KeyTable(KeyTable&& other) noexcept
        : keys_(std::move(other.keys_)),
          values_(std::move(other.values_)),
          mask_(std::exchange(other.mask_, 0)),
          group_shift_(std::exchange(other.group_shift_, no_groups)),
          count_(std::exchange(other.count_, 0)),
          limit_(std::exchange(other.limit_, 0)),
          seed0_(other.seed0_),
          seed1_(other.seed1_),
          side_present_(std::exchange(other.side_present_, false)),
          side_value_(other.side_value_) {}

    KeyTable& operator=(KeyTable&& other) noexcept {
        if (this != &other) {
            keys_ = std::move(other.keys_);
            values_ = std::move(other.values_);
            mask_ = std::exchange(other.mask_, 0);
            group_shift_ = std::exchange(other.group_shift_, no_groups);
            count_ = std::exchange(other.count_, 0);
            limit_ = std::exchange(other.limit_, 0);
            seed0_ = other.seed0_;
            seed1_ = other.seed1_;
            side_present_ = std::exchange(other.side_present_, false);
            side_value_ = other.side_value_;
        }
        return *this;
    }

    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() = default;

    std::size_t size() const noexcept { return count_ + (side_present_ ? 1 : 0); }

    // Room for n keys in all, so that inserting up to n keys never rehashes.
    void reserve(std::size_t n) {
        const std::uint64_t wanted = n < max_array_keys ? n : max_array_keys;
        if (wanted <= limit_) return;
        rehash(capacity_for(static_cast<std::size_t>(wanted)));
    }

    const std::uint64_t* find(Key key) const noexcept
        requires is_map
    {
        const Key s = stored(key);
        if (s == vacant) [[unlikely]]
            return side_present_ ? &side_value_ : nullptr;
        if (count_ == 0) return nullptr;
        const std::size_t start = group_start(mix(s));
        const Nearby near = look(s, start);
        if (near.matches != 0) [[likely]]
            return values() + start + std::countr_zero(near.matches);
        if (near.vacants != 0) return nullptr;
        const std::size_t i = probe(s, start + window);
        return keys()[i] == s ? values() + i : nullptr;
    }

    // The previous value when the key was present (and is now replaced).
    std::optional<std::uint64_t> insert(Key key, std::uint64_t value)
        requires is_map
    {
        const Key s = stored(key);
        if (s == vacant) [[unlikely]] {
            std::optional<std::uint64_t> previous;
            if (side_present_) previous = side_value_;
            side_present_ = true;
            side_value_ = value;
            return previous;
        }
        if (mask_ == 0) [[unlikely]]
            grow();
        const std::uint64_t h = mix(s);
        std::size_t i = locate(s, h);
        if (keys()[i] == s) return std::exchange(values()[i], value);
        if (count_ == limit_) [[unlikely]] {
            grow();
            i = locate(s, h);
        }
        keys()[i] = s;
        values()[i] = value;
        ++count_;
        return std::nullopt;
    }

    bool contains(Key key) const noexcept
        requires(!is_map)
    {
        const Key s = stored(key);
        if (s == vacant) [[unlikely]]
            return side_present_;
        if (count_ == 0) return false;
        const std::size_t start = group_start(mix(s));
        const Nearby near = look(s, start);
        if (near.matches != 0) [[likely]]
            return true;
        if (near.vacants != 0) return false;
        return keys()[probe(s, start + window)] == s;
    }

    // The hash that insert_hashed() takes for this key.
    std::uint64_t hash(Key key) const noexcept { return mix(stored(key)); }

    // A hint that the key of hash h is about to be inserted: its group starts
    // on its way into the cache, ready to be written. Nothing changes.
    void prefetch_hashed(std::uint64_t h) const noexcept {
        if (mask_ != 0) __builtin_prefetch(keys() + group_start(h), 1);
    }

    // True when the key was not there before.
    bool insert(Key key)
        requires(!is_map)
    {
        return insert_hashed(key, hash(key));
    }

    // insert() for a key whose hash(key) is h.
    bool insert_hashed(Key key, std::uint64_t h)
        requires(!is_map)
    {
        const Key s = stored(key);
        if (s == vacant) [[unlikely]]
            return !std::exchange(side_present_, true);
        if (mask_ == 0) [[unlikely]]
            grow();
        const std::size_t start = group_start(h);
        const Nearby near = look(s, start);
        if (near.matches != 0) [[likely]]
            return false;
        std::size_t i = start + static_cast<std::size_t>(std::countr_zero(near.vacants));
        if (near.vacants == 0) [[unlikely]] {
            i = probe(s, start + window);
            if (keys()[i] == s) return false;
        }
        if (count_ == limit_) [[unlikely]] {
            grow();
            i = locate(s, h);
        }
        keys()[i] = s;
        ++count_;
        return true;
    }

    // The key must be absent: it is not looked for, and a second copy of a
    // present key would be counted twice.
    void insert_new(Key key)
        requires(!is_map)
    {
        const Key s = stored(key);
        if (s == vacant) [[unlikely]] {
            side_present_ = true;
            return;
        }
        if (count_ == limit_) [[unlikely]]
            grow();
        const std::size_t i = locate(s, mix(s));
        keys()[i] = s;
        ++count_;
    }

private:
    static Key stored(Key key) noexcept { return static_cast<Key>(key ^ top_bit); }

    static constexpr std::size_t limit_for(std::size_t capacity) noexcept {
        return capacity - capacity / 4;
    }

    static std::size_t capacity_for(std::size_t n) {
        std::size_t capacity = min_capacity;
        while (limit_for(capacity) < n) {
            if (capacity > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
            capacity *= 2;
        }
        return capacity;
    }

    // Two folds: the top bits of a single one follow runs and strides of keys
    // too closely for about one multiplier in five, and the thread's tables
    // all share their multiplier.
    std::uint64_t mix(Key s) const noexcept {
        return detail::fold(detail::fold(s ^ seed0_, seed1_), detail::pi_bits);
    }

    // A present key is nearly always in its own group, and a vacant slot
    // nearly always turns up there for an absent one. Reading the group whole
    // and branching once on what it held keeps probes free of mispredictions
    // when run lengths differ from key to key.
    static constexpr std::size_t window = 4;
    static_assert(min_capacity % window == 0 && (window & (window - 1)) == 0);
    // The shift of a table without storage; group_start() is never asked then.
    static constexpr int no_groups = 63;

    // The first slot of the group that the top bits of h pick.
    static std::size_t group_start(std::uint64_t h, int shift) noexcept {
        return static_cast<std::size_t>(h >> shift) * window;
    }
    std::size_t group_start(std::uint64_t h) const noexcept { return group_start(h, group_shift_); }

    static int group_shift_for(std::size_t capacity) noexcept {
        return 64 - std::countr_zero(capacity / window);
    }

    // Bit w stands for slot start + w. A slot holding s is the answer wherever
    // it is: s is never past the first vacant slot of its run.
    struct Nearby {
        unsigned matches;
        unsigned vacants;
    };

    Nearby look(Key s, std::size_t start) const noexcept {
        const Key* group = keys() + start;
        unsigned matches = 0;
        unsigned vacants = 0;
#pragma GCC unroll 8
        for (std::size_t w = 0; w < window; ++w) {
            matches |= static_cast<unsigned>(group[w] == s) << w;
            vacants |= static_cast<unsigned>(group[w] == vacant) << w;
        }
        return {matches, vacants};
    }

    // Walks on from `from`, past a group that held neither s nor a vacant slot.
    std::size_t probe(Key s, std::size_t from) const noexcept {
        const Key* slots = keys();
        std::size_t i = from & mask_;
        while (slots[i] != s && slots[i] != vacant) i = (i + 1) & mask_;
        return i;
    }

    // The slot holding s, or the vacant slot that ends its run. Needs storage.
    std::size_t locate(Key s, std::uint64_t h) const noexcept {
        const std::size_t start = group_start(h);
        const Nearby near = look(s, start);
        if (near.matches != 0) return start + std::countr_zero(near.matches);
        if (near.vacants != 0) return start + std::countr_zero(near.vacants);
        return probe(s, start + window);
    }

    Key* keys() const noexcept { return keys_.template as<Key>(); }
    std::uint64_t* values() const noexcept { return values_.template as<std::uint64_t>(); }

    void grow() {
        if (mask_ == 0) {
            rehash(min_capacity);
            return;
        }
        const std::size_t capacity = mask_ + 1;
        if (capacity > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
        rehash(capacity * 2);
    }

    // Builds the new arrays completely before touching this table. The old
    // slots are read in order, and their keys go to nearly the same relative
    // places in the new array, so both are walked front to back.
    void rehash(std::size_t capacity) {
        nd::Buffer new_keys = nd::Buffer::allocate(detail::bytes_for<Key>(capacity), true);
        nd::Buffer new_values;
        if constexpr (is_map)
            new_values = nd::Buffer::allocate(detail::bytes_for<std::uint64_t>(capacity), false);
        const std::size_t new_mask = capacity - 1;
        const int new_shift = group_shift_for(capacity);
        Key* to_keys = new_keys.as<Key>();
        std::uint64_t* to_values = new_values.as<std::uint64_t>();
        const Key* from_keys = keys();
        const std::uint64_t* from_values = values();
        const std::size_t old_capacity = mask_ == 0 ? 0 : mask_ + 1;
        for (std::size_t j = 0; j < old_capacity; ++j) {
            const Key s = from_keys[j];
            if (s == vacant) continue;
            std::size_t i = group_start(mix(s), new_shift);
            while (to_keys[i] != vacant) i = (i + 1) & new_mask;
            to_keys[i] = s;
            if constexpr (is_map) to_values[i] = from_values[j];
        }
        keys_ = std::move(new_keys);
        values_ = std::move(new_values);
        mask_ = new_mask;
        group_shift_ = new_shift;
        limit_ = limit_for(capacity);
    }

    nd::Buffer keys_;
    nd::Buffer values_;  // maps only
    std::size_t mask_ = 0;
    int group_shift_ = no_groups;  // 64 - log2(capacity / window)
    std::size_t count_ = 0;  // keys in the array; the side slot is apart
    std::size_t limit_ = 0;  // count_ may reach this; one more key grows first
    std::uint64_t seed0_;
    std::uint64_t seed1_;  // odd
    bool side_present_ = false;
    std::uint64_t side_value_ = 0;
};

// 1-byte keys: the key is its own slot.
template <class Value>
    requires TableValue<Value>
class KeyTable<std::uint8_t, Value> {
    static constexpr bool is_map = !std::is_void_v<Value>;
    struct NoValues {};
    using Values = std::conditional_t<is_map, std::uint64_t[256], NoValues>;

public:
    explicit KeyTable(HashKeys) noexcept {}

    KeyTable(KeyTable&& other) noexcept { take(other); }

    KeyTable& operator=(KeyTable&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() = default;

    std::size_t size() const noexcept { return count_; }

    void reserve(std::size_t) noexcept {}

    const std::uint64_t* find(std::uint8_t key) const noexcept
        requires is_map
    {
        return present(key) ? &values_[key] : nullptr;
    }

    std::optional<std::uint64_t> insert(std::uint8_t key, std::uint64_t value) noexcept
        requires is_map
    {
        std::optional<std::uint64_t> previous;
        if (present(key))
            previous = values_[key];
        else
            mark(key);
        values_[key] = value;
        return previous;
    }

    bool contains(std::uint8_t key) const noexcept
        requires(!is_map)
    {
        return present(key);
    }

    bool insert(std::uint8_t key) noexcept
        requires(!is_map)
    {
        if (present(key)) return false;
        mark(key);
        return true;
    }

    void insert_new(std::uint8_t key) noexcept
        requires(!is_map)
    {
        mark(key);
    }

private:
    bool present(std::uint8_t key) const noexcept { return (present_[key >> 6] >> (key & 63)) & 1; }

    void mark(std::uint8_t key) noexcept {
        present_[key >> 6] |= std::uint64_t{1} << (key & 63);
        ++count_;
    }

    void take(KeyTable& other) noexcept {
        for (int w = 0; w < 4; ++w) present_[w] = std::exchange(other.present_[w], 0);
        if constexpr (is_map)
            for (int k = 0; k < 256; ++k) values_[k] = other.values_[k];
        count_ = std::exchange(other.count_, 0);
    }

    std::uint64_t present_[4] = {};
    [[no_unique_address]] Values values_ = {};
    std::size_t count_ = 0;
};

// 2-byte set: one bit per possible key, 8 KiB, allocated on the first insert.
template <>
class KeyTable<std::uint16_t, void> {
    static constexpr std::size_t words = 65536 / 64;

public:
    explicit KeyTable(HashKeys) noexcept {}

    KeyTable(KeyTable&& other) noexcept
        : bits_(std::move(other.bits_)), count_(std::exchange(other.count_, 0)) {}

    KeyTable& operator=(KeyTable&& other) noexcept {
        if (this != &other) {
            bits_ = std::move(other.bits_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }

    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() = default;

    std::size_t size() const noexcept { return count_; }

    void reserve(std::size_t) noexcept {}

    bool contains(std::uint16_t key) const noexcept {
        const std::uint64_t* w = bits_.as<std::uint64_t>();
        return w != nullptr && ((w[key >> 6] >> (key & 63)) & 1);
    }

    bool insert(std::uint16_t key) {
        std::uint64_t& word = word_of(key);
        const std::uint64_t bit = std::uint64_t{1} << (key & 63);
        if (word & bit) return false;
        word |= bit;
        ++count_;
        return true;
    }

    void insert_new(std::uint16_t key) {
        word_of(key) |= std::uint64_t{1} << (key & 63);
        ++count_;
    }

private:
    std::uint64_t& word_of(std::uint16_t key) {
        if (bits_.data() == nullptr) [[unlikely]]
            bits_ = nd::Buffer::allocate(words * sizeof(std::uint64_t), true);
        return bits_.as<std::uint64_t>()[key >> 6];
    }

    nd::Buffer bits_;
    std::size_t count_ = 0;
};

}  // namespace kx::hash
