// Checks the copies of strided memory: every index of the input lands where
// the copy's origin and strides say, in row-major and in memory order, for
// views with reversed, stepped, repeated and length-1 axes; a memory-order
// copy of a gap-free input is its memory as it lies.
#include "check.h"
#include "nd/copy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <source_location>
#include <string>
#include <vector>

namespace kx::py {
[[noreturn]] void fail(const char* message, std::source_location) { throw InternalFailure(message); }
[[noreturn]] void fail(std::string message, std::source_location) { throw InternalFailure(std::move(message)); }
}  // namespace kx::py

using checks::check;
using kx::nd::CopyPlan;

namespace {

// A view over `base`: per axis a length and a byte stride, starting at
// `offset` bytes into it.
struct View {
    std::vector<std::ptrdiff_t> lengths;
    std::vector<std::ptrdiff_t> strides;
    std::ptrdiff_t offset = 0;
};

std::string describe(const View& v) {
    std::string text = "shape (";
    for (auto n : v.lengths) text += std::to_string(n) + ",";
    text += ") strides (";
    for (auto s : v.strides) text += std::to_string(s) + ",";
    return text + ")";
}

// Calls visit(index) for every multi-index in row-major order.
template <class Visit>
void for_each_index(const std::vector<std::ptrdiff_t>& lengths, Visit visit) {
    for (auto n : lengths)
        if (n == 0) return;
    std::vector<std::ptrdiff_t> index(lengths.size(), 0);
    for (;;) {
        visit(index);
        std::size_t axis = lengths.size();
        while (axis > 0) {
            --axis;
            if (++index[axis] < lengths[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
        if (lengths.empty()) return;
    }
}

// The copy holds every element once, and the element at each index is the
// input's element at that index.
template <class T>
void check_copy(const std::vector<T>& base, const View& v, const kx::nd::WorkArray<T>& copy, const char* which) {
    const char* data = reinterpret_cast<const char*>(base.data()) + v.offset;
    const std::string what = std::string(which) + " " + describe(v);
    check(copy.shape.size() == v.lengths.size(), what + ": rank");
    const std::uint64_t n = copy.size();
    std::vector<bool> seen(n, false);
    bool placed = true, distinct = true, inside = true;
    for_each_index(v.lengths, [&](const std::vector<std::ptrdiff_t>& index) {
        std::ptrdiff_t at = 0, byte = 0;
        for (std::size_t axis = 0; axis < index.size(); ++axis) {
            at += index[axis] * copy.strides[axis];
            byte += index[axis] * v.strides[axis];
        }
        const std::ptrdiff_t position = (copy.origin - copy.storage.template as<T>()) + at;
        if (position < 0 || static_cast<std::uint64_t>(position) >= n) {
            inside = false;
            return;
        }
        if (seen[static_cast<std::size_t>(position)]) distinct = false;
        seen[static_cast<std::size_t>(position)] = true;
        T expected;
        std::memcpy(&expected, data + byte, sizeof(T));
        if (copy.origin[at] != expected) placed = false;
    });
    check(inside, what + ": an index lies outside the storage");
    check(distinct, what + ": two indices share a storage position");
    check(placed, what + ": an element is not at its index");
    check(copy.elements().size() == n && copy.elements().data() == copy.storage.template as<T>(),
          what + ": elements() is the storage");
}

// The walks visit the same multi-index at each storage position in two
// arrays of one shape and one stride per axis.
void check_pairing(const View& v) {
    std::vector<std::uint32_t> left(1 << 16), right(1 << 16);
    std::iota(left.begin(), left.end(), 0u);
    for (std::size_t k = 0; k < right.size(); ++k) right[k] = static_cast<std::uint32_t>(k * 3 + 1);
    const CopyPlan plan = kx::nd::memory_order_plan(static_cast<int>(v.lengths.size()), v.lengths.data(), v.strides.data());
    auto [a, b] = kx::nd::copy_pair_by_plans<std::uint32_t>(reinterpret_cast<const char*>(left.data()) + v.offset, plan,
                                                            reinterpret_cast<const char*>(right.data()) + v.offset, plan);
    bool paired = a.same_layout(b);
    for (std::size_t k = 0; k < a.elements().size(); ++k) paired = paired && b.elements()[k] == a.elements()[k] * 3 + 1;
    check(paired, "memory-order copies pair by position: " + describe(v));
}

void check_both_plans(const std::vector<std::uint32_t>& base, const View& v) {
    const int rank = static_cast<int>(v.lengths.size());
    const char* data = reinterpret_cast<const char*>(base.data()) + v.offset;
    const CopyPlan row_major = kx::nd::row_major_plan(rank, v.lengths.data(), v.strides.data());
    const CopyPlan memory_order = kx::nd::memory_order_plan(rank, v.lengths.data(), v.strides.data());
    check_copy(base, v, kx::nd::copy_by_plan<std::uint32_t>(data, row_major), "row-major");
    check_copy(base, v, kx::nd::copy_by_plan<std::uint32_t>(data, memory_order), "memory order");
    // Two plans in one shared block, as the copies of a pair of inputs of
    // different layouts are made.
    auto [first, second] = kx::nd::copy_pair_by_plans<std::uint32_t>(data, row_major, data, memory_order);
    check_copy(base, v, first, "row-major, first of a pair");
    check_copy(base, v, second, "memory order, second of a pair");
    check_pairing(v);
}

// The layouts NumPy makes, for elements of 4 bytes in a base of 4096.
void test_named_layouts() {
    std::vector<std::uint32_t> base(4096);
    std::iota(base.begin(), base.end(), 0u);
    const std::vector<View> views = {
        {{}, {}, 40},                                  // 0-d
        {{7}, {4}, 0},                                 // contiguous
        {{7}, {-4}, 24},                               // reversed
        {{5}, {12}, 0},                                // stepped
        {{5}, {0}, 8},                                 // repeated
        {{3, 4}, {16, 4}, 0},                          // C order
        {{3, 4}, {4, 12}, 0},                          // F order
        {{3, 4}, {-16, 4}, 32},                        // rows reversed
        {{3, 4}, {4, -12}, 36},                        // F order, columns reversed
        {{3, 4}, {-4, -12}, 44},                       // F order, both reversed
        {{3, 1, 4}, {4, 999, 12}, 0},                  // a length-1 axis with a meaningless stride
        {{3, 4}, {32, 8}, 0},                          // stepped on both axes
        {{3, 4}, {8, 48}, 4},                          // F order of a stepped view
        {{2, 3, 4}, {4, 32, 8}, 0},                    // axes permuted
        {{2, 3, 4}, {-48, 4, 12}, 48},                 // permuted with a reversal
        {{3, 4}, {0, 4}, 0},                           // broadcast rows
        {{3, 4}, {4, 0}, 0},                           // broadcast columns
        {{2, 3, 4}, {0, -4, 0}, 8},                    // repeated and reversed
        {{0, 4}, {16, 4}, 0},                          // empty
        {{4, 0, 3}, {4, 48, 16}, 0},                   // empty in the middle
        {{2, 2}, {4, 4}, 0},                           // overlapping: equal steps
    };
    for (const View& v : views) check_both_plans(base, v);
}

// A gap-free input in any axis order and direction is copied in memory order
// as its memory lies: one block copy.
void test_gap_free_inputs_copy_as_their_memory() {
    std::vector<std::uint16_t> base(24);
    std::iota(base.begin(), base.end(), std::uint16_t{100});
    const std::vector<View> views = {
        {{2, 3, 4}, {24, 8, 2}, 0}, {{2, 3, 4}, {2, 4, 12}, 0}, {{4, 3, 2}, {2, 8, 24}, 0},
        {{2, 3, 4}, {-24, 8, -2}, 30}, {{3, 2, 4}, {8, 24, 2}, 0},
    };
    for (const View& v : views) {
        const CopyPlan plan =
            kx::nd::memory_order_plan(static_cast<int>(v.lengths.size()), v.lengths.data(), v.strides.data());
        auto copy = kx::nd::copy_by_plan<std::uint16_t>(reinterpret_cast<const char*>(base.data()) + v.offset, plan);
        check(std::memcmp(copy.storage.data(), base.data(), sizeof(std::uint16_t) * base.size()) == 0,
              "a gap-free input is copied as it lies: " + describe(v));
    }
}

// Random views of up to 5 axes: lengths 0 to 4, steps of either sign,
// repeated axes, and bases wide enough for any of them.
void test_random_views() {
    std::mt19937_64 rng(12);
    std::vector<std::uint32_t> base(1 << 16);
    for (auto& x : base) x = static_cast<std::uint32_t>(rng());
    for (int trial = 0; trial < 3000; ++trial) {
        View v;
        const int rank = static_cast<int>(rng() % 6);
        std::ptrdiff_t low = 0, high = 0;
        for (int axis = 0; axis < rank; ++axis) {
            const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(rng() % 5);
            const std::ptrdiff_t step = (static_cast<std::ptrdiff_t>(rng() % 9) - 4) * 4 * (1 + static_cast<std::ptrdiff_t>(rng() % 3));
            v.lengths.push_back(length);
            v.strides.push_back(step);
            if (length > 0) (step < 0 ? low : high) += (length - 1) * step;
        }
        v.offset = 4 * 8192 - low;
        (void)high;
        check_both_plans(base, v);
    }
}

// Rows of every width and a remainder of every length behind the unrolled
// strided copy.
void test_strided_rows_of_every_width() {
    std::vector<std::uint64_t> base(512);
    for (std::size_t k = 0; k < base.size(); ++k) base[k] = k * 0x0101010101010101ull + 7;
    for (std::ptrdiff_t length = 1; length <= 9; ++length)
        for (std::ptrdiff_t step : {2, 3, -2, 0}) {
            const std::ptrdiff_t offset = step < 0 ? 8 * 100 : 0;
            for (std::size_t width : {1, 2, 4, 8}) {
                std::vector<char> out(length * width);
                const char* data = reinterpret_cast<const char*>(base.data()) + offset;
                const std::ptrdiff_t bytes = step * static_cast<std::ptrdiff_t>(width);
                kx::nd::copy_strided(out.data(), width, data, 1, &length, &bytes);
                bool same = true;
                for (std::ptrdiff_t i = 0; i < length; ++i)
                    same = same && std::memcmp(out.data() + i * static_cast<std::ptrdiff_t>(width), data + i * bytes, width) == 0;
                check(same, "row of " + std::to_string(length) + " elements of " + std::to_string(width) +
                                " bytes, step " + std::to_string(step));
            }
        }
}

}  // namespace

int main() {
    test_named_layouts();
    test_gap_free_inputs_copy_as_their_memory();
    test_random_views();
    test_strided_rows_of_every_width();
    return checks::finish("copy");
}
