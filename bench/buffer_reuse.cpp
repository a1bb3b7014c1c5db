// Where mid-size blocks should come from: the module's own fresh mappings or
// the C allocator. Times the memory pattern of a call (two copies filled by
// memcpy and read once, a zero-filled table, all freed) in a loop of calls,
// with both kinds of block side by side in one process.
//
//   g++ -std=c++20 -O2 -I src bench/buffer_reuse.cpp -o build/buffer_reuse -pthread
//   build/buffer_reuse
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "nd/buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = std::size_t{1} << 20;

// A block of either kind: `mapped` a fresh mapping as the module makes them
// (aligned to 2 MiB, advised for huge pages), the other plain malloc (calloc
// when zeroed).
struct Block {
    kx::nd::Buffer buffer;
    void* heap = nullptr;
    Block(std::size_t bytes, bool zeroed, bool mapped) {
        if (mapped) {
            buffer = kx::nd::Buffer::map(bytes);
        } else {
            heap = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
            if (heap == nullptr) std::abort();
        }
    }
    ~Block() { std::free(heap); }
    void* data() const { return heap != nullptr ? heap : buffer.data(); }
};

std::uint64_t sink = 0;

// One call: copies of both inputs, a table of `table` zeroed bytes, one read
// of the copies counting into the table; freed as the kernel frees them.
void call(const std::vector<char>& actual, const std::vector<char>& pred, std::size_t table, bool mapped) {
    const std::size_t bytes = actual.size();
    Block a(bytes, false, mapped);
    std::memcpy(a.data(), actual.data(), bytes);
    Block p(bytes, false, mapped);
    std::memcpy(p.data(), pred.data(), bytes);
    Block t(table, true, mapped);
    auto* cells = static_cast<std::uint64_t*>(t.data());
    const auto* x = static_cast<const std::uint64_t*>(a.data());
    const auto* y = static_cast<const std::uint64_t*>(p.data());
    const std::size_t n = bytes / 8, width = table / 8;
    for (std::size_t k = 0; k < n; ++k) ++cells[(x[k] ^ y[k]) % width];
    sink += cells[0];
}

// Seconds per call over `calls` calls.
double loop(const std::vector<char>& actual, const std::vector<char>& pred, std::size_t table, bool mapped,
            int calls) {
    const auto start = Clock::now();
    for (int c = 0; c < calls; ++c) call(actual, pred, table, mapped);
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of `calls` calls of each kind, alternating; the median over rounds
// of the two times taken in the same round.
void measure(const char* pattern, std::size_t copy_bytes, std::size_t table_bytes, int calls, int rounds,
             bool between_sizes = false) {
    std::vector<char> actual(copy_bytes), pred(copy_bytes);
    for (std::size_t i = 0; i < copy_bytes; ++i) actual[i] = static_cast<char>(i * 7), pred[i] = static_cast<char>(i * 13);
    std::vector<char> small_a(copy_bytes / 8), small_p(copy_bytes / 8);
    std::vector<double> ratios, heap_ms, mapped_ms;
    for (int r = 0; r < rounds; ++r) {
        double times[2];
        for (int kind = 0; kind < 2; ++kind) {
            const bool mapped = ((kind + r) % 2) == 0;
            double t;
            if (between_sizes) {
                // Calls of two sizes in turn, as a loop over mixed batches is.
                const auto start = Clock::now();
                for (int c = 0; c < calls; ++c) {
                    call(actual, pred, table_bytes, mapped);
                    call(small_a, small_p, table_bytes, mapped);
                }
                t = std::chrono::duration<double>(Clock::now() - start).count() / calls;
            } else {
                t = loop(actual, pred, table_bytes, mapped, calls);
            }
            times[mapped ? 1 : 0] = t;
        }
        heap_ms.push_back(times[0] * 1e3);
        mapped_ms.push_back(times[1] * 1e3);
        ratios.push_back(times[0] / times[1]);
    }
    std::printf("%-34s copies %5.1f MiB  table %6.2f MiB   malloc %7.3f ms  mapped %7.3f ms  malloc/mapped %.2f\n",
                pattern, copy_bytes / double(MiB), table_bytes / double(MiB), median(heap_ms), median(mapped_ms),
                median(ratios));
}

}  // namespace

int main() {
    const int calls = 20, rounds = 9;
    for (std::size_t kib : {1024, 1536, 1984, 2048, 3072, 4096, 8192, 16384, 32768})
        measure("same size, small table", kib * 1024, 4096, calls, rounds);
    for (std::size_t mib : {1, 4, 8, 16, 32})
        measure("same size, table as large", mib * MiB / 4, mib * MiB, calls, rounds);
    for (std::size_t mib : {2, 8, 16})
        measure("two sizes in turn (n and n/8)", mib * MiB, 4096, calls, rounds, true);
    // A thread of its own allocates from an arena of its own.
    for (std::size_t mib : {2, 8, 16}) {
        std::thread worker([&] { measure("on a second thread", mib * MiB, 4096, calls, rounds); });
        worker.join();
    }
    // Where the dynamic threshold is fixed (an M_MMAP_THRESHOLD or
    // MALLOC_MMAP_THRESHOLD_ setting), glibc maps every block above it, with
    // no advice for huge pages.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    for (std::size_t mib : {2, 8, 16})
        measure("mmap threshold fixed at 128 KiB", mib * MiB, 4096, calls, rounds);
    return sink == 42 ? 1 : 0;
}
