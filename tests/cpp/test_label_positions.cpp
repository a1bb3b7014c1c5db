// Checks that label positions past 32 bits reach the sinks whole for the
// 1-byte types, which take the direct lookup whatever the number of labels.
// 2^32 + 2 labels lie in a fresh mapping that is read but never written
// except at its end, so they cost address space, not memory, and a sink that
// keeps only what it is handed stands in for a result of 2^32 rows. Where the
// system grants no 4 GiB mapping (a limit on address space, or too little
// memory and swap for the kernel's overcommit rule), the test is skipped.
#include "check.h"
#include "thrown_failures.h"
#include "cm.h"

#include <cstdint>
#include <map>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

using kx::Bool8;
using kx::CountingInput;
using checks::check;

namespace {

constexpr std::uint64_t n = (std::uint64_t{1} << 32) + 2;

using Cell = std::pair<std::uint64_t, std::uint64_t>;
using Cells = std::map<Cell, std::uint64_t>;

// Sums what it is handed per (row, column).
struct RecordingSink {
    Cells* cells;

    void add(std::uint64_t i, std::uint64_t j, std::uint64_t count) const { (*cells)[{i, j}] += count; }
};

template <class T>
kx::nd::WorkArray<T> one_axis(const std::vector<T>& values) {
    kx::nd::WorkArray<T> array;
    array.storage = kx::nd::allocate_elements(values.size(), sizeof(T));
    for (std::size_t k = 0; k < values.size(); ++k) array.storage.template as<T>()[k] = values[k];
    array.origin = array.storage.template as<T>();
    array.shape = {values.size()};
    array.strides = {1};
    return array;
}

// n labels, all of them zero bytes but the last two, which are `second_last`
// and `last`.
template <class T>
kx::nd::ElementVector<T> labels_ending_in(T second_last, T last) {
    kx::nd::ElementVector<T> labels;
    try {
        labels.storage = kx::nd::Buffer::map(n * sizeof(T));
    } catch (const kx::nd::AllocationError&) {
        checks::skip("the system grants no mapping of " + std::to_string(n * sizeof(T)) + " bytes for 2^32 + 2 labels");
    }
    labels.capacity = labels.length = n;
    labels.data()[n - 2] = second_last;
    labels.data()[n - 1] = last;
    return labels;
}

// Counts `repeats` times over the pairs and returns what reached the sink.
template <class T>
Cells counted(const std::vector<T>& actual, const std::vector<T>& pred, std::size_t repeats, T second_last, T last) {
    std::vector<T> a, p;
    for (std::size_t r = 0; r < repeats; ++r) {
        a.insert(a.end(), actual.begin(), actual.end());
        p.insert(p.end(), pred.begin(), pred.end());
    }
    Cells cells;
    CountingInput<T> input{one_axis(a), one_axis(p), labels_ending_in(second_last, last)};
    kx::count_label_pairs(std::move(input), RecordingSink{&cells});
    return cells;
}

std::string show(const Cells& cells) {
    std::string out;
    for (const auto& [cell, count] : cells)
        out += " (" + std::to_string(cell.first) + ", " + std::to_string(cell.second) + "): " + std::to_string(count);
    return out.empty() ? " nothing" : out;
}

// Few pairs are counted one by one, many through the byte-pair histogram.
constexpr std::size_t few = 1;
constexpr std::size_t many = 20000;  // 120,000 pairs of the integer types, 80,000 of bool

// Labels 0 ... 0, 1, 2: 0 at 2^32 - 1, 1 at 2^32, 2 at 2^32 + 1; 3 is no label.
template <class T>
void test_integer_positions_past_32_bits(const std::string& name) {
    const std::vector<T> actual{0, 1, 2, 3, 1, 2};
    const std::vector<T> pred{0, 1, 2, 1, 2, 3};
    const std::uint64_t zero = n - 3, one = n - 2, two = n - 1;
    for (std::size_t repeats : {few, many}) {
        const Cells got = counted<T>(actual, pred, repeats, 1, 2);
        const Cells want{{{zero, zero}, repeats}, {{one, one}, repeats}, {{two, two}, repeats}, {{one, two}, repeats}};
        check(got == want, name + " x" + std::to_string(repeats) + ":" + show(got) + "; want" + show(want));
    }
}

// Labels false ... false, true: false at 2^32, true at 2^32 + 1; any
// non-zero byte is true.
void test_bool_positions_past_32_bits() {
    const Bool8 f{0}, t{1}, other{7};
    const std::vector<Bool8> actual{f, t, other, f};
    const std::vector<Bool8> pred{f, t, t, t};
    const std::uint64_t no = n - 2, yes = n - 1;
    for (std::size_t repeats : {few, many}) {
        const Cells got = counted<Bool8>(actual, pred, repeats, f, t);
        const Cells want{{{no, no}, repeats}, {{yes, yes}, 2 * repeats}, {{no, yes}, repeats}};
        check(got == want, "bool x" + std::to_string(repeats) + ":" + show(got) + "; want" + show(want));
    }
}

}  // namespace

int main() {
    test_integer_positions_past_32_bits<std::int8_t>("int8");
    test_integer_positions_past_32_bits<std::uint8_t>("uint8");
    test_bool_positions_past_32_bits();
    return checks::finish("label position");
}
