#pragma once

namespace pipewire::detail
{
    // Start-up failures end the program in an orderly way: the message goes to standard
    // error and the process exits with status 1 (no abort, no core dump).
    [[noreturn]] void fatal(const char *message);
} // namespace pipewire::detail
