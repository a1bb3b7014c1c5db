// Internal failures: a C++ exception that carries a message to the call
// boundary. The report on standard error is written where the failure starts,
// before anything unwinds, so that its backtrace shows the real cause.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace kx::py {

class InternalFailure final : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes the report (and, for the first failure of the process, the hint on
// how to get a backtrace), then throws InternalFailure. Safe without the
// interpreter lock: it touches no Python object.
[[noreturn]] void fail(const char* message, std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

}  // namespace kx::py
