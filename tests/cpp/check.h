// The checks of the standalone C++ tests: each failure is counted and shown
// with its line, and the program's exit status says whether any failed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>

namespace checks {

inline int failures = 0;

inline void check(bool ok, const std::string& what, std::source_location where = std::source_location::current()) {
    if (ok) return;
    ++failures;
    if (failures <= 50) std::fprintf(stderr, "FAIL line %u: %s\n", static_cast<unsigned>(where.line()), what.c_str());
}

// The exit status of main: 0 when every check passed.
inline int finish(const char* what) {
    if (failures != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all %s checks passed\n", what);
    return 0;
}

// The exit status that tests/test_native_units.py reports as a skip, with the
// last line of the program's standard output as the reason.
inline constexpr int skip_status = 77;

// Ends the program as skipped: for a test that needs more of the machine than
// it has. A check that failed before still fails the program.
[[noreturn]] inline void skip(const std::string& reason) {
    if (failures != 0) {
        std::fprintf(stderr, "%d check(s) failed before the skip\n", failures);
        std::exit(1);
    }
    std::printf("skipped: %s\n", reason.c_str());
    std::fflush(stdout);
    std::exit(skip_status);
}

}  // namespace checks
