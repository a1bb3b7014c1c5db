// Owned raw memory for copies and count tables. Large blocks come straight
// from mmap, aligned to 2 MiB and advised for huge pages: fresh small pages
// cost far more to fault in than the copy that fills them. The two copies of
// a pair may share one block, which the C allocator keeps for the next call.
#pragma once

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kx::nd {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t small_page_bytes = 4096;
// Below this a block comes from malloc; from it up, from its own mapping.
// A mapping smaller than a huge page holds none and faults in small pages as
// malloc's fresh memory does, while malloc may hand back memory that is
// resident already. Larger blocks stay mapped: glibc keeps them resident
// between calls only after the process has freed a larger block, and
// otherwise trims or maps them afresh in small pages, which fault in at half
// the speed of huge pages (bench/buffer_reuse.cpp).
// AddressSanitizer guards only what malloc hands out, so under it every block
// comes from malloc and every overrun of a copy or table is caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t mapped_threshold = SIZE_MAX;
#else
inline constexpr std::size_t mapped_threshold = huge_page_bytes;
#endif

// The two copies of a pair share one block from malloc when the larger one
// would be mapped by itself and the block stays below 32 MiB. glibc raises
// its mmap threshold to the size of each mapped block it frees, up to
// 32 MiB, and its trim threshold to twice that: two copies freed as two
// blocks leave a heap top as large as that trim threshold and are trimmed,
// freed as one block they stay, and once glibc has freed one block of the
// pair's size, later calls get it back resident (bench/compare_builds.py).
// Smaller pairs stay apart: malloc often keeps such copies resident as they
// are, and a block larger than any the process has freed costs a call or two
// of fresh memory first. Larger ones too, as glibc maps every block above
// 32 MiB afresh in small pages. Under AddressSanitizer every pair shares a
// block, so that the poisoned stretches between the parts are checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t shared_threshold = 0;
inline constexpr std::size_t shared_limit = SIZE_MAX;
#else
inline constexpr std::size_t shared_threshold = mapped_threshold;
inline constexpr std::size_t shared_limit = std::size_t{32} << 20;
#endif

// A shared block starts with its owner count, and each of its parts starts
// a multiple of this many bytes into it, so that a part is aligned as the
// block is. Under AddressSanitizer a poisoned stretch also lies before each
// part, so that an overrun of either one is caught as it would be in a block
// of its own.
inline constexpr std::size_t line_bytes = 64;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t shared_gap_bytes = line_bytes;
#else
inline constexpr std::size_t shared_gap_bytes = 0;
#endif

// Thrown when memory cannot be had; the call boundary turns it into
// MemoryError once everything the call owned has unwound.
class AllocationError final : public std::bad_alloc {
public:
    explicit AllocationError(std::size_t bytes) noexcept : bytes_(bytes) {}
    const char* what() const noexcept override { return "memory allocation failed"; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_;
};

// A move-only block of bytes.
class Buffer {
public:
    Buffer() noexcept = default;

    // Zeroed memory on request; mapped blocks are zero already.
    static Buffer allocate(std::size_t bytes, bool zeroed) {
        Buffer b;
        if (bytes == 0) return b;
        if (bytes >= mapped_threshold) return map(bytes);
        void* p = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
        if (p == nullptr) throw AllocationError(bytes);
        b.data_ = p;
        b.bytes_ = bytes;
        return b;
    }

    // Room for `first` and for `second` bytes, not zeroed, as two buffers
    // that may share one block, which then goes with the last of them.
    static std::pair<Buffer, Buffer> allocate_shared(std::size_t first, std::size_t second) {
        const std::size_t first_at = line_bytes + shared_gap_bytes;
        const std::size_t first_end = first_at + first;
        const std::size_t second_at = round_up(first_end, line_bytes) + shared_gap_bytes;
        const std::size_t total = second_at + second;
        const bool wraps = first_end < first || second_at < first_end || total < second;
        if (first == 0 || second == 0 || std::max(first, second) < shared_threshold || wraps || total >= shared_limit)
            return {allocate(first, false), allocate(second, false)};
        auto* base = static_cast<char*>(std::malloc(total));
        if (base == nullptr) throw AllocationError(total);
        advise_huge_pages(base, total);
        auto* header = new (base) SharedBlock{2};
        poison(base + sizeof(SharedBlock), first_at - sizeof(SharedBlock));
        poison(base + first_end, second_at - first_end);
        std::pair<Buffer, Buffer> parts;
        parts.first.adopt_part(header, base + first_at, first);
        parts.second.adopt_part(header, base + second_at, second);
        return parts;
    }

    // A zero-filled block in a mapping of its own, whatever its size.
    static Buffer map(std::size_t bytes) {
        Buffer b;
        if (bytes == 0) return b;
        // Whole small pages only: the huge pages cover what they can from the
        // aligned start, and no tail of a huge page is taken beyond the block.
        std::size_t rounded = round_up(bytes, small_page_bytes);
        if (rounded < bytes || rounded + huge_page_bytes < rounded) throw AllocationError(bytes);
        void* mapped = map_aligned(rounded);
        if (mapped == nullptr) throw AllocationError(bytes);
        b.data_ = mapped;
        b.bytes_ = bytes;
        b.mapped_ = rounded;
        return b;
    }

    // Room for `bytes` in all, keeping the first size() bytes; the block may
    // move. A mapped block is moved by the kernel, page tables and all, so
    // its pages are neither copied nor faulted in again. On a failure the
    // block is left as it was.
    void reallocate(std::size_t bytes) {
        if (bytes <= bytes_) return;
        if (mapped_ != 0) {
            if (bytes <= mapped_) {
                bytes_ = bytes;
                return;
            }
            std::size_t rounded = round_up(bytes, huge_page_bytes);
            void* target = rounded < bytes ? nullptr : map_aligned(rounded);
            if (target != nullptr) {
                void* moved = ::mremap(data_, mapped_, rounded, MREMAP_MAYMOVE | MREMAP_FIXED, target);
                if (moved != MAP_FAILED) {
                    ::madvise(moved, rounded, MADV_HUGEPAGE);
                    data_ = moved;
                    bytes_ = bytes;
                    mapped_ = rounded;
                    return;
                }
                ::munmap(target, rounded);
            }
        }
        Buffer bigger = allocate(bytes, false);
        if (bytes_ > 0) std::memcpy(bigger.data_, data_, bytes_);
        *this = std::move(bigger);
    }

    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)),
          mapped_(std::exchange(other.mapped_, 0)),
          shared_(std::exchange(other.shared_, nullptr)) {}

    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
            shared_ = std::exchange(other.shared_, nullptr);
        }
        return *this;
    }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return bytes_; }

    template <class T>
    T* as() const noexcept { return static_cast<T*>(data_); }

    void release() noexcept {
        if (data_ == nullptr) return;
        if (shared_ != nullptr) {
            if (--shared_->owners == 0) std::free(shared_);
        } else if (mapped_ != 0) {
            ::munmap(data_, mapped_);
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        bytes_ = 0;
        mapped_ = 0;
        shared_ = nullptr;
    }

private:
    // The start of a shared block. Both owners belong to one call on one
    // thread, so the count needs no atomics.
    struct SharedBlock {
        unsigned owners;
    };
    static_assert(sizeof(SharedBlock) <= line_bytes);

    void adopt_part(SharedBlock* block, char* data, std::size_t bytes) noexcept {
        data_ = data;
        bytes_ = bytes;
        shared_ = block;
    }

    // Fresh memory in the block, as the first calls get it, then faults in
    // huge pages where whole ones fit, while memory that the heap hands back
    // resident stays as it is.
    static void advise_huge_pages(void* block, std::size_t bytes) noexcept {
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = round_up(start, huge_page_bytes);
        const std::uintptr_t last = (start + bytes) & ~(huge_page_bytes - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }

    static void poison([[maybe_unused]] const char* from, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(from, bytes);
#endif
    }

    // A fresh mapping of `rounded` bytes starting on a 2 MiB boundary, so that
    // whole huge pages back it; null when the system has no room.
    static void* map_aligned(std::size_t rounded) noexcept {
        std::size_t span = rounded + huge_page_bytes;
        if (span < rounded) return nullptr;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        auto base = reinterpret_cast<std::uintptr_t>(raw);
        std::uintptr_t aligned = round_up(base, huge_page_bytes);
        if (aligned > base) ::munmap(raw, aligned - base);
        std::uintptr_t tail = aligned + rounded;
        std::uintptr_t end = base + span;
        if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
        ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }

    static constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept {
        return (n + to - 1) & ~(to - 1);
    }

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t mapped_ = 0;         // length of the mapping, 0 for a malloc block or a part
    SharedBlock* shared_ = nullptr;  // the block that this buffer is a part of, if any
};


}  // namespace kx::nd
