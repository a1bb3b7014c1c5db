// Checks that Buffer keeps its contents when it grows across the malloc and
// mapped sizes, that zeroed blocks are zero, and that the two parts of a
// shared block are apart and live until the last of them goes.
#include "check.h"
#include "nd/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

using kx::nd::Buffer;

using checks::check;

namespace {

// `seed` tells the fills of two buffers apart.
void fill(const Buffer& b, std::size_t from, std::size_t to, unsigned seed = 0) {
    auto* bytes = b.as<std::uint8_t>();
    for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12) + seed);
}

bool holds_fill(const Buffer& b, std::size_t to, unsigned seed = 0) {
    auto* bytes = b.as<std::uint8_t>();
    for (std::size_t i = 0; i < to; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(i * 7 + (i >> 12) + seed)) return false;
    return true;
}

void test_growth_keeps_contents() {
    Buffer b = Buffer::allocate(100, false);
    fill(b, 0, 100);
    std::size_t filled = 100;
    // Inside malloc, into a mapping, then mapping to mapping (moved by the
    // kernel), with sizes that are and are not whole huge pages.
    for (std::size_t size : {std::size_t{4000}, std::size_t{3} << 20, (std::size_t{5} << 20) + 123,
                             std::size_t{6} << 20, std::size_t{40} << 20}) {
        b.reallocate(size);
        check(b.size() == size, "size after growth " + std::to_string(size));
        check(holds_fill(b, filled), "contents kept growing to " + std::to_string(size));
        fill(b, filled, size);
        filled = size;
    }
    b.reallocate(10);
    check(b.size() == filled && holds_fill(b, filled), "a smaller request changes nothing");
}

void test_zeroed_blocks_are_zero_after_a_used_one() {
    {
        Buffer a = Buffer::allocate(std::size_t{8} << 20, false);
        fill(a, 0, a.size());
        check(holds_fill(a, a.size()), "a mapped block is writable throughout");
    }
    Buffer zeroed = Buffer::allocate(std::size_t{4} << 20, true);
    bool all_zero = true;
    for (std::size_t i = 0; i < zeroed.size(); ++i) all_zero = all_zero && zeroed.as<std::uint8_t>()[i] == 0;
    check(all_zero, "a zeroed request is zero");
}

// Pairs that share a block and pairs that stay apart (small ones, ones too
// large together, parts of no bytes); either part released first, and a
// part that outgrows its block.
void test_shared_parts_are_apart_and_outlive_each_other() {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {100, 3},  {1, 64},   {63, 65}, {3 * MiB, 5 * MiB + 123}, {1000, 3 * MiB}, {2 * MiB + 1, 2 * MiB - 1},
        {20 * MiB, 20 * MiB + 1}, {0, 1000}, {1000, 0}};
    for (auto [first_bytes, second_bytes] : sizes) {
        const std::string what = std::to_string(first_bytes) + " and " + std::to_string(second_bytes) + " bytes";
        for (bool first_goes_first : {true, false}) {
            auto [first, second] = Buffer::allocate_shared(first_bytes, second_bytes);
            check(first.size() == first_bytes && second.size() == second_bytes, what + ": sizes");
            check((first.data() == nullptr) == (first_bytes == 0) && (second.data() == nullptr) == (second_bytes == 0),
                  what + ": a part of no bytes is empty, the other is not");
            for (const Buffer* part : {&first, &second})
                check(reinterpret_cast<std::uintptr_t>(part->data()) % alignof(std::max_align_t) == 0,
                      what + ": a part is aligned as malloc's blocks are");
            fill(first, 0, first_bytes, 1);
            fill(second, 0, second_bytes, 2);
            check(holds_fill(first, first_bytes, 1) && holds_fill(second, second_bytes, 2),
                  what + ": the parts do not overlap");
            Buffer& going = first_goes_first ? first : second;
            Buffer& staying = first_goes_first ? second : first;
            const std::size_t staying_bytes = staying.size();
            const unsigned staying_seed = first_goes_first ? 2 : 1;
            going.release();
            check(holds_fill(staying, staying_bytes, staying_seed), what + ": a part outlives the other");
            staying.reallocate(staying_bytes + 4 * MiB);
            check(holds_fill(staying, staying_bytes, staying_seed), what + ": a part keeps its contents as it grows");
            fill(staying, staying_bytes, staying.size(), staying_seed);
        }
    }
}

}  // namespace

int main() {
    test_growth_keeps_contents();
    test_zeroed_blocks_are_zero_after_a_used_one();
    test_shared_parts_are_apart_and_outlive_each_other();
    return checks::finish("buffer");
}
