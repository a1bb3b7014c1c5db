// The distinct values of a run of elements, in order of first appearance:
// the part of `_unique` that runs without the interpreter lock. Free of Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "hash/key_table.h"
#include "nd/array.h"
#include "nd/element.h"
#include "py/failure.h"

namespace kx {

// Makes room for at least one element past `length`: twice the capacity, at
// least length + 1, and never fewer than 8 one-byte or 4 wider elements. The
// contents are kept; on a failure the vector is left as it was.
template <class T>
[[gnu::cold, gnu::noinline]] void grow_vector(nd::ElementVector<T>& vector, std::uint64_t length) {
    constexpr std::uint64_t minimum = sizeof(T) == 1 ? 8 : 4;
    std::uint64_t wanted = 0;
    if (__builtin_add_overflow(length, std::uint64_t{1}, &wanted)) py::fail("capacity overflow");
    if (vector.capacity > std::numeric_limits<std::uint64_t>::max() / 2) py::fail("capacity overflow");
    std::uint64_t capacity = vector.capacity * 2;
    if (capacity < wanted) capacity = wanted;
    if (capacity < minimum) capacity = minimum;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(capacity, sizeof(T), &bytes)) py::fail("capacity overflow");
    vector.storage.reallocate(bytes);
    vector.capacity = capacity;
}

// How many keys a direct table can ever hold; 0 for hashed tables, which
// could always meet one more.
template <class T>
inline constexpr std::uint64_t all_keys = std::is_same_v<T, Bool8> ? 2
                                          : sizeof(T) <= 2         ? std::uint64_t{1} << (8 * sizeof(T))
                                                                   : 0;

namespace gathering {

template <class T>
inline void append(nd::ElementVector<T>& out, T value) {
    if (out.length == out.capacity) [[unlikely]]
        grow_vector(out, out.length);
    out.data()[out.length++] = value;
}

// A direct-mapped cache of keys known to be in the seen-values set, placed by
// a keyed multiply-shift hash: a repeated value is answered with one load and
// one compare from a block that stays in the cache, instead of a probe of the
// set. A slot only ever holds keys already in the set, so a hit is always
// right; a miss proves nothing and asks the set.
template <class Key>
class RecentKeys {
public:
    static constexpr int bits = 15;

    // Every slot starts as `member`, which must already be in the set.
    RecentKeys(hash::HashKeys keys, Key member)
        : storage_(nd::allocate_elements(std::size_t{1} << bits, sizeof(Key))),
          seed0_(keys.key0),
          seed1_(keys.key1 | 1) {
        Key* slots = storage_.as<Key>();
        for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) slots[i] = member;
    }

    Key* slots() const noexcept { return storage_.as<Key>(); }
    std::uint64_t seed0() const noexcept { return seed0_; }
    std::uint64_t seed1() const noexcept { return seed1_; }

private:
    nd::Buffer storage_;
    std::uint64_t seed0_;
    std::uint64_t seed1_;  // odd
};

// What one run of the cached walk saw of repeated values.
struct CacheScore {
    std::size_t hits = 0;       // answered by the cache
    std::size_t conflicts = 0;  // repeats that the cache had lost
};

// A value that the cache did not answer: new, or a repeat the cache had lost.
// Out of line, so that the cached loop keeps its registers.
template <class T, class Table>
[[gnu::noinline]] bool insert_missed(Table& seen, nd::ElementVector<T>& out, KeyOf<T> key) {
    if (!seen.insert(key)) return false;
    append(out, static_cast<T>(key));
    return true;
}

template <class T, class Table>
CacheScore gather_cached(Table& seen, const RecentKeys<KeyOf<T>>& recent, nd::ElementVector<T>& out,
                         std::span<const T> values) {
    using Key = KeyOf<T>;
    Key* const slots = recent.slots();
    const std::uint64_t seed0 = recent.seed0();
    const std::uint64_t seed1 = recent.seed1();
    const std::uint64_t length_before = out.length;
    std::size_t conflicts = 0;
    for (const T element : values) {
        const Key key = key_of(element);
        Key& slot = slots[((static_cast<std::uint64_t>(key) ^ seed0) * seed1) >> (64 - RecentKeys<Key>::bits)];
        if (slot == key) [[likely]]
            continue;
        slot = key;
        if (!insert_missed(seen, out, key)) ++conflicts;
    }
    const std::size_t fresh = static_cast<std::size_t>(out.length - length_before);
    return {values.size() - fresh - conflicts, conflicts};
}

template <class T, class Table>
void gather_plain(Table& seen, nd::ElementVector<T>& out, std::span<const T> values) {
    for (const T element : values) {
        const KeyOf<T> key = key_of(element);
        if (seen.insert(key)) [[unlikely]]
            append(out, static_cast<T>(key));
    }
}

// For a set too big for the cache: each element is hashed `ahead` elements
// before its probe and its group requested then, so that the misses of the
// elements in between overlap. The hashes wait in a ring; they stay valid
// when the set grows in between.
template <class T, class Table>
void gather_prefetching(Table& seen, nd::ElementVector<T>& out, std::span<const T> values) {
    constexpr std::size_t ahead = 32;
    static_assert((ahead & (ahead - 1)) == 0);
    const std::size_t n = values.size();
    if (n <= ahead) return gather_plain(seen, out, values);
    std::uint64_t hashes[ahead];
    for (std::size_t i = 0; i < ahead; ++i) {
        hashes[i] = seen.hash(key_of(values[i]));
        seen.prefetch_hashed(hashes[i]);
    }
    std::size_t i = 0;
    for (; i + ahead < n; ++i) {
        std::uint64_t& pending = hashes[i % ahead];
        const std::uint64_t h = pending;
        pending = seen.hash(key_of(values[i + ahead]));
        seen.prefetch_hashed(pending);
        const KeyOf<T> key = key_of(values[i]);
        if (seen.insert_hashed(key, h)) append(out, static_cast<T>(key));
    }
    for (; i < n; ++i) {
        const KeyOf<T> key = key_of(values[i]);
        if (seen.insert_hashed(key, hashes[i % ahead])) append(out, static_cast<T>(key));
    }
}

// Elements per step of the walk; between steps it picks its next way.
inline constexpr std::size_t step = std::size_t{1} << 14;
// Below this many elements, filling the cache would cost more than it saves.
inline constexpr std::size_t cached_from = std::size_t{1} << 17;
// Sets of at least this many bytes of keys are walked with prefetching.
inline constexpr std::size_t prefetch_from_bytes = std::size_t{1} << 19;

// One- and two-byte values: a direct table, left early once it holds every
// key there is.
template <class T>
void gather_direct(hash::KeyTable<KeyOf<T>>& seen, nd::ElementVector<T>& out, std::span<const T> values) {
    for (const T element : values) {
        const KeyOf<T> key = key_of(element);
        if (!seen.insert(key)) [[likely]]
            continue;
        append(out, static_cast<T>(key));
        if (out.length == all_keys<T>) break;
    }
}

// Wider values: the cache in front of the set for as long as it answers most
// repeats, then the set alone (prefetching once it outgrows the cache) when
// it does not, because most values are new or the cache keeps losing the
// repeated ones. A walk of the set alone that meets mostly repeats tries the
// cache again, waiting twice as long after each try that fails: repeats that
// follow a run of new values are then answered by the cache as they would be
// the other way round. The cache's slots stay right across such returns,
// since the set only grows.
inline constexpr std::size_t longest_wait = 64;  // steps

template <class T>
void gather_hashed(hash::KeyTable<KeyOf<T>>& seen, nd::ElementVector<T>& out, std::span<const T> values) {
    using Key = KeyOf<T>;
    const std::size_t n = values.size();
    std::size_t done = 0;
    bool cached = n >= cached_from;
    std::optional<RecentKeys<Key>> recent;
    std::size_t wait = 0;      // steps with mostly repeats before the cache is tried again
    std::size_t patience = 1;  // the wait after the next failed try
    // While nearly every value is new the set is grown eightfold at a time
    // rather than doubled: that spares most of the rehashing and of the fresh
    // pages that a run of doublings costs. Growth follows what has been seen,
    // so the set never has room for more than eight times its keys.
    std::size_t grow_at = step;
    while (done < n) {
        if (cached && !recent) {
            // Every slot of the cache must hold a key of the set from the start.
            const Key first = key_of(values[done]);
            if (seen.insert(first)) append(out, static_cast<T>(first));
            recent.emplace(hash::thread_hash_keys(), first);
            ++done;
            continue;
        }
        const auto part = values.subspan(done, std::min(step, n - done));
        done += part.size();
        if (cached) {
            const CacheScore score = gather_cached(seen, *recent, out, part);
            if (score.hits < score.conflicts || score.hits + score.conflicts < part.size() / 4) {
                cached = false;
                wait = patience;
                patience = std::min(patience * 2, longest_wait);
            } else {
                patience = 1;
            }
            continue;
        }
        const std::uint64_t length_before = out.length;
        if (seen.size() * sizeof(Key) >= prefetch_from_bytes)
            gather_prefetching(seen, out, part);
        else
            gather_plain(seen, out, part);
        const std::uint64_t fresh = out.length - length_before;
        if (fresh * 8 >= part.size() * 7 && seen.size() >= grow_at) {
            seen.reserve(std::min(seen.size() * 8, n));
            grow_at = seen.size() * 8;
        }
        if (wait > 0 && fresh * 8 < part.size() && --wait == 0) cached = true;
    }
}

}  // namespace gathering

// Every distinct value of `values` once, in order of first appearance; a bool
// is kept as its truth value, 0 or 1. The seen-values set lives for this call
// only, with fresh keys from the thread, and is never iterated, so no result
// depends on the keys.
template <class T>
nd::ElementVector<T> gather_distinct(std::span<const T> values) {
    hash::KeyTable<KeyOf<T>> seen(hash::thread_hash_keys());
    nd::ElementVector<T> out;
    if constexpr (all_keys<T> != 0)
        gathering::gather_direct(seen, out, values);
    else
        gathering::gather_hashed(seen, out, values);
    return out;
}

}  // namespace kx
