// The checks of the standalone C++ tests: each failure is counted and shown
// with its line, and the program's exit status says whether any failed.
#pragma once

#include <cstdio>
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

}  // namespace checks
