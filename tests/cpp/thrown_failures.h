// Internal failures for a standalone C++ test: the module reports them through
// the binding layer, here they only need to arrive as the exception. Included
// by the one source file of a test program that needs them.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include "py/failure.h"

namespace kx::py {
[[noreturn]] void fail(std::string message, std::source_location) { throw InternalFailure(std::move(message)); }
[[noreturn]] void fail(const char* message, std::source_location where) { fail(std::string(message), where); }
}  // namespace kx::py
