// The label-to-position map and the confusion-matrix kernel, shared with the
// per-label counts.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dispatch.h"
#include "hash/key_table.h"
#include "nd/array.h"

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

// Counts the pairs (actual[k], pred[k]) over the shorter input, in row-major
// order, into an n x n table over the labels. Runs without the interpreter
// lock on copies that it owns and frees.
template <class T>
nd::CountTable confusion_matrix_kernel(CountingInput<T> input) {
    const std::uint64_t n = input.labels.length;
    nd::CountTable table = nd::zero_count_table(n, n);
    LabelMap<T> map = build_label_map<T>(input.labels.elements());
    input.labels = {};
    if (map.size() == 0) return table;
    auto actual = input.actual.elements();
    auto pred = input.pred.elements();
    const std::size_t pairs = std::min(actual.size(), pred.size());
    std::uint64_t* cells = table.origin;
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::uint64_t* row = map.find(key_of(actual[k]));
        if (row == nullptr) continue;
        const std::uint64_t* column = map.find(key_of(pred[k]));
        if (column == nullptr) continue;
        ++cells[*row * n + *column];
    }
    return table;
}

}  // namespace kx
