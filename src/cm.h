// The label-to-position map and the confusion-matrix kernel, shared with the
// per-label counts: the part that runs without the interpreter lock. Free of
// Python.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "hash/key_table.h"
#include "nd/array.h"
#include "nd/element.h"

namespace kx {

// What a multiclass body moves into its kernel; the kernel owns it from then on.
template <class T>
struct CountingInput {
    nd::WorkArray<T> actual;
    nd::WorkArray<T> pred;
    nd::ElementVector<T> labels;
};

template <class T>
using LabelMap = hash::KeyTable<KeyOf<T>, std::uint64_t>;

// Maps each distinct label to its last position in `labels`.
template <class T>
LabelMap<T> build_label_map(std::span<const T> labels) {
    LabelMap<T> map(hash::thread_hash_keys());
    if (labels.empty()) return map;
    map.reserve(labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) map.insert(key_of(labels[k]), k);
    return map;
}

// ---- label lookups ----------------------------------------------------------
//
// The kernel asks one question per value: which row or column does it count
// in? Each lookup answers with a position below n, or n itself for a value
// that is no label. Which lookup serves is chosen per call from the labels:
// a direct table when their values span a small range (always for 1-byte
// types), a collision-free multiplicative hash for a few labels spread wide,
// and the keyed label map otherwise. Each hands the counting loops a small
// by-value view, so that what a lookup reads stays in registers and no count
// stored through a uint64 pointer can make the compiler load it again.

// Positions indexed by the value's distance from the smallest label. One slot
// past the range answers "no label", and every distance is clamped onto it,
// so a lookup takes no branch. Positions and that mark, n, are stored as
// `Position`, which must hold n.
template <class T, class Position>
class DirectLookup {
public:
    DirectLookup(std::span<const T> labels, KeyOf<T> base, std::uint64_t span, std::uint64_t n)
        : base_(base), limit_(span + 1) {
        slots_ = nd::allocate_elements(span + 2, sizeof(Position));
        Position* slot = slots_.as<Position>();
        std::fill(slot, slot + span + 2, static_cast<Position>(n));
        if constexpr (std::is_same_v<T, Bool8>) {
            // Bools are keyed by their truth value: every non-zero byte is true.
            for (std::size_t k = 0; k < labels.size(); ++k) slot[key_of(labels[k])] = static_cast<Position>(k);
            std::fill(slot + 2, slot + 256, slot[1]);
        } else {
            for (std::size_t k = 0; k < labels.size(); ++k)
                slot[static_cast<KeyOf<T>>(static_cast<KeyOf<T>>(labels[k]) - base)] = static_cast<Position>(k);
        }
    }

    struct View {
        const Position* slots;
        KeyOf<T> base;
        std::uint64_t limit;

        std::uint64_t operator()(T value) const noexcept {
            const std::uint64_t d = static_cast<KeyOf<T>>(static_cast<KeyOf<T>>(value) - base);
            return slots[d < limit ? d : limit];
        }
    };

    View view() const noexcept { return {slots_.as<const Position>(), base_, limit_}; }

private:
    nd::Buffer slots_;
    KeyOf<T> base_;
    std::uint64_t limit_;
};

// A few labels spread over a wide range: a multiplier, drawn from the
// thread's hash keys, that sends each distinct label to its own slot. Every
// slot holds some label's key, so one comparison decides membership.
template <class T>
class SpreadLookup {
public:
    static constexpr std::size_t max_labels = 64;

    // Empty when no collision-free multiplier turned up in a few draws.
    static std::optional<SpreadLookup> build(std::span<const T> labels, std::uint64_t n) {
        int bits = 4;
        while ((std::uint64_t{1} << bits) < 2 * labels.size() * labels.size()) ++bits;
        hash::HashKeys keys = hash::thread_hash_keys();
        std::uint64_t seed = keys.key0 ^ (keys.key1 << 1);
        for (int attempt = 0; attempt < 16; ++attempt) {
            seed = seed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
            SpreadLookup lookup(bits, seed | 1, n, key_of(labels[0]));
            if (lookup.place_all(labels)) return lookup;
        }
        return std::nullopt;
    }

    struct View {
        const KeyOf<T>* keys;
        const std::uint32_t* positions;
        std::uint64_t multiplier;
        int shift;
        std::uint64_t absent;

        std::uint64_t operator()(T value) const noexcept {
            const KeyOf<T> key = key_of(value);
            const std::size_t slot = slot_of(key, multiplier, shift);
            return keys[slot] == key ? positions[slot] : absent;
        }
    };

    View view() const noexcept {
        return {keys_.as<const KeyOf<T>>(), positions_.as<const std::uint32_t>(), multiplier_, shift_, absent_};
    }

private:
    SpreadLookup(int bits, std::uint64_t multiplier, std::uint64_t n, KeyOf<T> filler)
        : multiplier_(multiplier), shift_(64 - bits), absent_(n) {
        const std::size_t slots = std::size_t{1} << bits;
        keys_ = nd::Buffer::allocate(slots * sizeof(KeyOf<T>), false);
        positions_ = nd::Buffer::allocate(slots * sizeof(std::uint32_t), false);
        std::fill(keys_.as<KeyOf<T>>(), keys_.as<KeyOf<T>>() + slots, filler);
        std::fill(positions_.as<std::uint32_t>(), positions_.as<std::uint32_t>() + slots, static_cast<std::uint32_t>(n));
    }

    static std::size_t slot_of(KeyOf<T> key, std::uint64_t multiplier, int shift) noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * multiplier) >> shift);
    }

    // Later positions replace earlier ones, so a repeated label keeps its last.
    bool place_all(std::span<const T> labels) {
        KeyOf<T>* keys = keys_.as<KeyOf<T>>();
        std::uint32_t* positions = positions_.as<std::uint32_t>();
        for (std::size_t k = 0; k < labels.size(); ++k) {
            const KeyOf<T> key = key_of(labels[k]);
            const std::size_t slot = slot_of(key, multiplier_, shift_);
            if (positions[slot] != absent_ && keys[slot] != key) return false;
            keys[slot] = key;
            positions[slot] = static_cast<std::uint32_t>(k);
        }
        return true;
    }

    nd::Buffer keys_;
    nd::Buffer positions_;
    std::uint64_t multiplier_;
    int shift_;
    std::uint64_t absent_;
};

// The general case: the keyed label map.
template <class T>
class MapLookup {
public:
    MapLookup(std::span<const T> labels, std::uint64_t n) : map_(build_label_map<T>(labels)), absent_(n) {}

    struct View {
        const LabelMap<T>* map;
        std::uint64_t absent;

        std::uint64_t operator()(T value) const noexcept {
            const std::uint64_t* position = map->find(key_of(value));
            return position != nullptr ? *position : absent;
        }
    };

    View view() const noexcept { return {&map_, absent_}; }

private:
    LabelMap<T> map_;
    std::uint64_t absent_;
};

// ---- where the counts go ----------------------------------------------------
//
// The counting loops find each pair's positions (i, j), both labels, and hand
// them to a sink. Sinks write into a zero-filled result array that the body
// made with the lock held; the kernel owns none of it.

// The n x n confusion matrix: pairs at (i, j) count in cell (i, j).
struct MatrixSink {
    std::uint64_t* cells;
    std::uint64_t n;

    void add(std::uint64_t i, std::uint64_t j, std::uint64_t count) const noexcept { cells[i * n + j] += count; }
};

// Per-label sums of the confusion matrix, counted without it, into the rows
// of a result of Width columns: column 0 counts the pairs at (i, i), column
// `Predicted` of row j those at (any, j), column `Actual` of row i those at
// (i, any); 0 leaves that sum out.
template <std::uint64_t Width, std::uint64_t Predicted, std::uint64_t Actual>
struct LabelSumSink {
    std::uint64_t* rows;

    void add(std::uint64_t i, std::uint64_t j, std::uint64_t count) const noexcept {
        rows[i * Width] += i == j ? count : 0;
        if constexpr (Predicted != 0) rows[j * Width + Predicted] += count;
        if constexpr (Actual != 0) rows[i * Width + Actual] += count;
    }
};

// ---- counting ---------------------------------------------------------------

// The counting loops read the copies this far ahead of the pair they count:
// left to itself, the hardware fetches them too late for a loop that does
// this much per element, and counting runs at a third of the read speed.
inline constexpr std::size_t prefetch_bytes = 8192;

template <class T>
inline void prefetch_pair(const T* actual, const T* pred, std::size_t k) noexcept {
    __builtin_prefetch(actual + k + prefetch_bytes / sizeof(T));
    __builtin_prefetch(pred + k + prefetch_bytes / sizeof(T));
}

// Many labels: each pair whose values are both labels goes to the sink.
template <class T, class View, class Sink>
[[gnu::always_inline]] inline void count_pair(T a, T p, View lookup, std::uint64_t n, Sink sink) noexcept {
    const std::uint64_t i = lookup(a);
    if (i == n) return;
    const std::uint64_t j = lookup(p);
    if (j == n) return;
    sink.add(i, j, 1);
}

template <class T, class View, class Sink>
void count_pairs(const T* actual, const T* pred, std::size_t pairs, View lookup, std::uint64_t n, Sink sink) {
    constexpr std::size_t ahead = prefetch_bytes / sizeof(T);
    std::size_t k = 0;
    for (; k + ahead + 8 <= pairs; k += 8) {
        prefetch_pair(actual, pred, k);
        for (std::size_t u = k; u < k + 8; ++u) count_pair(actual[u], pred[u], lookup, n, sink);
    }
    for (; k < pairs; ++k) count_pair(actual[k], pred[k], lookup, n, sink);
}

// Few labels: every pair is counted without a branch into one of four
// scratch tables with a spare row and column for values that are no label;
// four tables keep repeated increments of one cell from waiting on each
// other. The label part of their sum goes to the sink.
inline constexpr std::uint64_t scratch_labels = 64;

// Pairs k to k + 3, one to each table; everything by value, so that the loop
// keeps it in registers.
template <class T, class View>
[[gnu::always_inline]] inline void count_four(std::uint64_t* __restrict s, std::size_t block, const T* actual,
                                              const T* pred, View lookup, std::uint64_t w) noexcept {
    ++s[lookup(actual[0]) * w + lookup(pred[0])];
    ++s[block + lookup(actual[1]) * w + lookup(pred[1])];
    ++s[2 * block + lookup(actual[2]) * w + lookup(pred[2])];
    ++s[3 * block + lookup(actual[3]) * w + lookup(pred[3])];
}

template <class T, class View, class Sink>
void count_into_scratch(const T* actual, const T* pred, std::size_t pairs, View lookup, std::uint64_t n,
                        Sink sink) {
    const std::uint64_t w = n + 1;
    const std::size_t block = static_cast<std::size_t>(w * w);
    nd::Buffer scratch = nd::Buffer::allocate(4 * block * sizeof(std::uint64_t), true);
    std::uint64_t* s = scratch.as<std::uint64_t>();
    constexpr std::size_t ahead = prefetch_bytes / sizeof(T);
    std::size_t k = 0;
    for (; k + ahead + 8 <= pairs; k += 8) {
        prefetch_pair(actual, pred, k);
        count_four(s, block, actual + k, pred + k, lookup, w);
        count_four(s, block, actual + k + 4, pred + k + 4, lookup, w);
    }
    for (; k + 4 <= pairs; k += 4) count_four(s, block, actual + k, pred + k, lookup, w);
    for (; k < pairs; ++k) ++s[lookup(actual[k]) * w + lookup(pred[k])];
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::size_t c = static_cast<std::size_t>(i * w + j);
            const std::uint64_t count = s[c] + s[block + c] + s[2 * block + c] + s[3 * block + c];
            if (count != 0) sink.add(i, j, count);
        }
}

template <class T, class View, class Sink>
void count_labelled(const T* actual, const T* pred, std::size_t pairs, View lookup, std::uint64_t n, Sink sink) {
    if (n <= scratch_labels)
        count_into_scratch(actual, pred, pairs, lookup, n, sink);
    else
        count_pairs(actual, pred, pairs, lookup, n, sink);
}

// 1-byte values: a joint histogram of the byte pairs needs no lookup per
// pair; it is folded into the sink once per chunk. Two histograms keep
// repeated increments apart, and a chunk is short enough that no 32-bit
// counter can wrap.
inline constexpr std::size_t byte_pair_threshold = std::size_t{1} << 16;

template <class T, class View, class Sink>
void count_byte_pairs(const T* actual, const T* pred, std::size_t pairs, View lookup, std::uint64_t n, Sink sink) {
    static_assert(sizeof(T) == 1);
    constexpr std::size_t cells = 1 << 16;
    constexpr std::size_t chunk = std::size_t{1} << 30;
    nd::Buffer histograms = nd::Buffer::allocate(2 * cells * sizeof(std::uint32_t), true);
    std::uint32_t* __restrict h = histograms.as<std::uint32_t>();
    const auto* a = reinterpret_cast<const std::uint8_t*>(actual);
    const auto* p = reinterpret_cast<const std::uint8_t*>(pred);
    std::uint64_t position[256];
    for (std::size_t v = 0; v < 256; ++v) {
        std::uint8_t byte = static_cast<std::uint8_t>(v);
        T value;
        std::memcpy(&value, &byte, 1);
        position[v] = lookup(value);
    }
    for (std::size_t start = 0; start < pairs; start += chunk) {
        const std::size_t end = std::min(pairs, start + chunk);
        std::size_t k = start;
        for (; k + 4 <= end; k += 4) {
            ++h[(a[k] << 8) | p[k]];
            ++h[cells + ((a[k + 1] << 8) | p[k + 1])];
            ++h[(a[k + 2] << 8) | p[k + 2]];
            ++h[cells + ((a[k + 3] << 8) | p[k + 3])];
        }
        for (; k < end; ++k) ++h[(a[k] << 8) | p[k]];
        for (std::size_t x = 0; x < 256; ++x) {
            if (position[x] == n) continue;
            for (std::size_t y = 0; y < 256; ++y) {
                if (position[y] == n) continue;
                const std::size_t c = (x << 8) | y;
                const std::uint64_t count = std::uint64_t{h[c]} + h[cells + c];
                if (count != 0) sink.add(position[x], position[y], count);
            }
        }
        std::fill(h, h + 2 * cells, 0u);
    }
}

// The smallest label and the width of the range the labels span, in T's order.
template <class T>
std::pair<KeyOf<T>, std::uint64_t> label_range(std::span<const T> labels) noexcept {
    T low = labels[0], high = labels[0];
    for (T v : labels) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    return {static_cast<KeyOf<T>>(low), static_cast<KeyOf<T>>(static_cast<KeyOf<T>>(high) - static_cast<KeyOf<T>>(low))};
}

// Counts the pairs (actual[k], pred[k]) over the shorter input, in row-major
// order, whose values are both labels, handing their positions to the sink.
// Runs without the interpreter lock on copies that it owns and frees.
template <class T, class Sink>
void count_label_pairs(CountingInput<T> input, Sink sink) {
    const std::uint64_t n = input.labels.length;
    if (n == 0) return;
    const auto labels = input.labels.elements();
    const T* actual = input.actual.elements().data();
    const T* pred = input.pred.elements().data();
    const std::size_t pairs = std::min(input.actual.elements().size(), input.pred.elements().size());

    // 1-byte values always take the direct lookup, whatever n: at most 257
    // slots, so their positions are stored in 64 bits. The wider types' direct
    // and spread tables store them in 32 bits, to keep large tables small, and
    // leave n beyond that to the keyed map.
    if constexpr (sizeof(T) == 1) {
        const auto [base, span] = std::is_same_v<T, Bool8> ? std::pair<KeyOf<T>, std::uint64_t>{0, 255}
                                                              : label_range(labels);
        const DirectLookup<T, std::uint64_t> lookup(labels, base, span, n);
        if (pairs >= byte_pair_threshold)
            count_byte_pairs(actual, pred, pairs, lookup.view(), n, sink);
        else
            count_labelled(actual, pred, pairs, lookup.view(), n, sink);
    } else {
        if (n < std::numeric_limits<std::uint32_t>::max()) {
            const auto [base, span] = label_range(labels);
            // A direct table pays for itself when it is small beside the work.
            const std::uint64_t affordable = std::max<std::uint64_t>(1024, (pairs + n) / 4);
            if (span < std::min<std::uint64_t>(affordable, std::uint64_t{1} << 22)) {
                const DirectLookup<T, std::uint32_t> lookup(labels, base, span, n);
                return count_labelled(actual, pred, pairs, lookup.view(), n, sink);
            }
            if (n <= SpreadLookup<T>::max_labels) {
                if (auto spread = SpreadLookup<T>::build(labels, n))
                    return count_labelled(actual, pred, pairs, spread->view(), n, sink);
            }
        }
        const MapLookup<T> lookup(labels, n);
        count_labelled(actual, pred, pairs, lookup.view(), n, sink);
    }
}

// The n x n confusion matrix over the labels, counted into `table`: zero-filled
// cells that the caller owns. A label listed twice counts at its last position.
template <class T>
void confusion_matrix_kernel(CountingInput<T> input, nd::CountTable table) {
    count_label_pairs(std::move(input), MatrixSink{table.origin, table.rows});
}

}  // namespace kx
