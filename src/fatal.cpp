/*
 * Ends the process after writing one line to standard error, either by a regular exit or by an
 * abort.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fatal.hpp"

namespace pipewire::detail
{
    void fatal(const char *message)
    {
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
        // Unlike abort(), exit() runs atexit handlers and static destructors.
        std::exit(EXIT_FAILURE);
    }

    void assertion_failed(const char *expression, const char *file, unsigned int line,
                          const char *function) noexcept
    {
        // program_invocation_short_name is glibc's (from <cerrno>), as is the text's shape.
        std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
                     line, function, expression);
        std::fflush(stderr);
        // Raises SIGABRT without running static destructors.
        std::abort();
    }
} // namespace pipewire::detail
