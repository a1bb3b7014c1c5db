// Checks that Buffer keeps its contents when it grows across the malloc and
// mapped sizes, and that zeroed blocks are zero.
#include "check.h"
#include "nd/buffer.h"

#include <cstdint>
#include <cstdio>
#include <string>

using kx::nd::Buffer;

using checks::check;

namespace {

void fill(const Buffer& b, std::size_t from, std::size_t to) {
    auto* bytes = b.as<std::uint8_t>();
    for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
}

bool holds_fill(const Buffer& b, std::size_t to) {
    auto* bytes = b.as<std::uint8_t>();
    for (std::size_t i = 0; i < to; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(i * 7 + (i >> 12))) return false;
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

}  // namespace

int main() {
    test_growth_keeps_contents();
    test_zeroed_blocks_are_zero_after_a_used_one();
    return checks::finish("buffer");
}
