// Hot loops built twice on x86-64: for the baseline instruction set and for
// AVX2, whose wider vectors halve the cost of 64-bit products and sums. The
// machine is asked once which one it can run.
#pragma once

namespace kx::nd {

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

namespace detail {

// Both copies inline the whole loop, so that each is vectorised for its own
// instruction set.
template <class Loop>
[[gnu::flatten]] auto run_baseline(const Loop& loop) noexcept {
    return loop();
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Loop>
[[gnu::target("avx2"), gnu::flatten]] auto run_avx2(const Loop& loop) noexcept {
    return loop();
}
#endif

}  // namespace detail

// Runs loop() built for the widest vectors the machine has.
template <class Loop>
auto run_widest(const Loop& loop) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu_has_avx2()) return detail::run_avx2(loop);
#endif
    return detail::run_baseline(loop);
}

}  // namespace kx::nd
