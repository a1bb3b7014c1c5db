// Per-thread hash keys for KeyTable: 16 bytes from the operating system's
// random source, drawn on a thread's first table and stepped for each table.
#include "hash/key_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kx::hash {
namespace {

bool fill_from_getrandom(unsigned char* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

bool fill_from_urandom(unsigned char* out, std::size_t n) noexcept {
    int fd;
    do fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    return got == n;
}

// A bijective 64-bit finaliser: every input bit reaches every output bit.
std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

struct ThreadKeys {
    HashKeys keys;
    bool ready;
};

thread_local ThreadKeys thread_keys = {{0, 0}, false};

// Without any random source the keys are still unlikely to repeat across
// threads and runs: clocks, the stack and this thread's storage all differ.
HashKeys keys_from_clock_and_addresses() noexcept {
    timespec wall{};
    timespec mono{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    int on_stack = 0;
    const std::uint64_t sources[] = {
        static_cast<std::uint64_t>(wall.tv_sec),
        static_cast<std::uint64_t>(wall.tv_nsec),
        static_cast<std::uint64_t>(mono.tv_sec),
        static_cast<std::uint64_t>(mono.tv_nsec),
        reinterpret_cast<std::uintptr_t>(&on_stack),
        reinterpret_cast<std::uintptr_t>(&thread_keys),
        static_cast<std::uint64_t>(::pthread_self()),
        static_cast<std::uint64_t>(::getpid()),
    };
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (const std::uint64_t v : sources) state = mix64(state ^ v);
    return HashKeys{mix64(state ^ 1), mix64(state ^ 2)};
}

void init_hash_keys(HashKeys& keys) noexcept {
    unsigned char bytes[sizeof(std::uint64_t) * 2];
    if (fill_from_getrandom(bytes, sizeof bytes) || fill_from_urandom(bytes, sizeof bytes)) {
        std::memcpy(&keys.key0, bytes, sizeof keys.key0);
        std::memcpy(&keys.key1, bytes + sizeof keys.key0, sizeof keys.key1);
        return;
    }
    keys = keys_from_clock_and_addresses();
}

}  // namespace

HashKeys thread_hash_keys() noexcept {
    ThreadKeys& mine = thread_keys;
    if (!mine.ready) [[unlikely]] {
        init_hash_keys(mine.keys);
        mine.ready = true;
    }
    const HashKeys copy = mine.keys;
    ++mine.keys.key0;
    return copy;
}

}  // namespace kx::hash
