#pragma once

#include <cstdint>

#include <tolvane/core.hpp>

namespace test_support
{
    // Core events delivered as if the daemon had sent them: they go to every listener of the
    // core, libpipewire's own included, exactly as dispatch would hand them out.
    void inject_done(const pipewire::core &core, std::uint32_t id, int seq);
    void inject_error(const pipewire::core &core, std::uint32_t id, int seq, int res, const char *message);
} // namespace test_support
