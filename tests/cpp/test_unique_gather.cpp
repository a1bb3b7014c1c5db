// Checks the gathering of distinct values behind `_unique`: first-appearance
// order over every way the walk can take, bool truth values, and the growth
// of the vector of values.
#include "check.h"
#include "thrown_failures.h"
#include "unique.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <source_location>
#include <string>
#include <unordered_set>
#include <vector>

using kx::Bool8;
using kx::gather_distinct;
using kx::grow_vector;
using kx::nd::ElementVector;

using checks::check;

namespace {

template <class T>
std::vector<T> gathered(const std::vector<T>& values) {
    const ElementVector<T> out = gather_distinct<T>(std::span<const T>(values));
    check(out.length <= out.capacity, "length beyond capacity");
    return {out.elements().begin(), out.elements().end()};
}

// First appearances, the plain way.
template <class T>
std::vector<T> reference(const std::vector<T>& values) {
    std::unordered_set<T> seen;
    std::vector<T> out;
    for (const T v : values)
        if (seen.insert(v).second) out.push_back(v);
    return out;
}

template <class T>
void expect_reference(const std::vector<T>& values, const std::string& name) {
    const std::vector<T> got = gathered(values);
    const std::vector<T> want = reference(values);
    check(got == want, name + ": " + std::to_string(got.size()) + " values, expected " +
                           std::to_string(want.size()) + " in first-appearance order");
}

void test_small_arrays_keep_first_appearance_order() {
    // The 2 x 2 array [[3, 1], [1, 2]]; its copy is row-major whatever the
    // input's layout, so the walk sees 3, 1, 1, 2.
    check(gathered<std::int64_t>({3, 1, 1, 2}) == std::vector<std::int64_t>{3, 1, 2}, "int64 [[3,1],[1,2]]");
    check(gathered<std::uint8_t>({3, 1, 1, 2}) == std::vector<std::uint8_t>{3, 1, 2}, "uint8 [[3,1],[1,2]]");
    check(gathered<std::int16_t>({3, 1, 1, 2}) == std::vector<std::int16_t>{3, 1, 2}, "int16 [[3,1],[1,2]]");
    check(gathered<std::int32_t>({-5, 7, -5, 0}) == std::vector<std::int32_t>{-5, 7, 0}, "int32 with negatives");
    check(gathered<std::int8_t>({-1, 127, -128, -1, 0}) == std::vector<std::int8_t>{-1, 127, -128, 0}, "int8 edges");
    check(gathered<std::int64_t>({}).empty(), "no elements, no values");
    check(gathered<std::int64_t>({42}) == std::vector<std::int64_t>{42}, "one element");

    // The one key that a hashed table keeps beside its array, among others.
    const std::int64_t low = std::numeric_limits<std::int64_t>::min();
    check(gathered<std::int64_t>({0, low, 1, low, 0}) == std::vector<std::int64_t>{0, low, 1}, "int64 minimum");
    const std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t top = std::uint64_t{1} << 63;
    check(gathered<std::uint64_t>({high, top, 0, top, high}) == std::vector<std::uint64_t>{high, top, 0}, "uint64 edges");
}

void test_bools_are_truth_values() {
    auto b = [](std::uint8_t byte) { return static_cast<Bool8>(byte); };
    const std::vector<Bool8> got = gathered<Bool8>({b(2), b(0), b(255), b(1), b(0)});
    check(got.size() == 2 && got[0] == b(1) && got[1] == b(0), "bytes 2, 0, 255, 1, 0 give true then false");
    const std::vector<Bool8> only_true = gathered<Bool8>({b(7), b(1), b(128)});
    check(only_true.size() == 1 && only_true[0] == b(1), "any non-zero byte is the one value true");
    check(gathered<Bool8>({}).empty(), "no bools");
}

// Large inputs send the walk through the cache, the plain probe, the
// prefetching probe, the eightfold growth and back to the cache; each must
// keep the order.
template <class T>
void test_every_walk_matches_the_reference(std::mt19937_64& rng) {
    const std::string name = std::string(sizeof(T) == 8 ? "64" : "32") + "-bit";
    const std::size_t n = 400000;
    auto draw = [&](std::uint64_t range) { return static_cast<T>(rng() % range); };

    std::vector<T> few(n), many(n), all(n), shifted(n), cyclic(n), changing(n), head(n), phases(n);
    for (std::size_t i = 0; i < n; ++i) {
        few[i] = draw(1000);                                   // the cache answers nearly all
        many[i] = draw(200000);                                // the cache gives way to the set
        all[i] = static_cast<T>(rng());                        // nearly every value new
        shifted[i] = static_cast<T>(draw(5000) << (sizeof(T) == 8 ? 40 : 19));  // high bits only
        cyclic[i] = static_cast<T>(i % 70000);                 // new values for a while, then repeats
        changing[i] = i < n / 2 ? draw(50) : static_cast<T>(rng());  // cached, then all new
        head[i] = i < 70000 ? static_cast<T>(rng()) : head[draw(20)];  // all new, then the cache again
        // Repeats, new values and repeats in turn: the walk leaves the cache
        // and comes back to it, more than once.
        phases[i] = (i / 60000) % 2 == 1 ? static_cast<T>(rng()) : static_cast<T>(draw(30) * 977);
    }
    expect_reference(few, name + " 1000 distinct");
    expect_reference(many, name + " 200000 distinct");
    expect_reference(all, name + " all distinct");
    expect_reference(shifted, name + " high bits only");
    expect_reference(cyclic, name + " cyclic");
    expect_reference(changing, name + " few then all new");
    expect_reference(head, name + " distinct head, then a few of its values");
    expect_reference(phases, name + " repeats and new values in turn");

    // Short inputs take the plain walk from the start.
    std::vector<T> small(5000);
    for (T& v : small) v = draw(300);
    expect_reference(small, name + " short");
}

template <class T>
void test_direct_tables_match_the_reference(std::mt19937_64& rng) {
    const std::string name = std::to_string(8 * sizeof(T)) + "-bit direct";
    std::vector<T> values(300000);
    for (T& v : values) v = static_cast<T>(rng());
    expect_reference(values, name + " every key");
    for (T& v : values) v = static_cast<T>(rng() % 37);
    expect_reference(values, name + " 37 keys");
}

void test_grow_vector() {
    ElementVector<std::uint8_t> bytes;
    grow_vector(bytes, 0);
    check(bytes.capacity == 8, "one-byte vectors start at 8");
    grow_vector(bytes, 8);
    check(bytes.capacity == 16, "then double");

    ElementVector<std::int64_t> words;
    grow_vector(words, 0);
    check(words.capacity == 4, "wider vectors start at 4");
    for (std::int64_t i = 0; i < 4; ++i) words.data()[i] = i * 11;
    words.length = 4;
    grow_vector(words, 4);
    check(words.capacity == 8, "then double");
    bool kept = true;
    for (std::int64_t i = 0; i < 4; ++i) kept = kept && words.data()[i] == i * 11;
    check(kept, "growth keeps the contents");

    auto fails_with_overflow = [](auto&& grow) {
        try {
            grow();
        } catch (const kx::py::InternalFailure& failure) {
            return failure.message() == "capacity overflow";
        }
        return false;
    };
    ElementVector<std::int64_t> full;
    check(fails_with_overflow([&] { grow_vector(full, std::numeric_limits<std::uint64_t>::max()); }),
          "length + 1 beyond 64 bits");
    check(full.capacity == 0 && full.data() == nullptr, "a failed growth leaves the vector as it was");
    ElementVector<std::int64_t> huge;
    huge.capacity = std::uint64_t{1} << 62;  // twice that in bytes is past 64 bits
    check(fails_with_overflow([&] { grow_vector(huge, huge.capacity); }), "bytes beyond 64 bits");
    ElementVector<std::uint8_t> widest;
    widest.capacity = (std::uint64_t{1} << 63) + 1;
    check(fails_with_overflow([&] { grow_vector(widest, widest.capacity); }), "doubling beyond 64 bits");
}

}  // namespace

int main() {
    std::mt19937_64 rng(20240917);
    test_small_arrays_keep_first_appearance_order();
    test_bools_are_truth_values();
    test_every_walk_matches_the_reference<std::int64_t>(rng);
    test_every_walk_matches_the_reference<std::uint32_t>(rng);
    test_direct_tables_match_the_reference<std::uint8_t>(rng);
    test_direct_tables_match_the_reference<std::int16_t>(rng);
    test_grow_vector();

    return checks::finish("gathering");
}
