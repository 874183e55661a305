#pragma once

// The two ways this library ends the program.

namespace pipewire::detail
{
    // Start-up failures end the program in an orderly way: the message goes to standard
    // error and the process exits with status 1 (no abort, no core dump).
    [[noreturn]] void fatal(const char *message);

    // A caller broke a precondition that holds in every build type: writes the text a failed
    // assert() writes ("prog: file:line: function: Assertion `expression' failed.") to
    // standard error and aborts.
    [[noreturn]] void assertion_failed(const char *expression, const char *file, unsigned int line,
                                       const char *function) noexcept;
} // namespace pipewire::detail

#define TOLVANE_REQUIRE(expr)                                                                                \
    (static_cast<bool>(expr)                                                                                 \
         ? void(0)                                                                                           \
         : ::pipewire::detail::assertion_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
