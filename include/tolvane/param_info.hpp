#pragma once

#include <cstdint>

namespace pipewire
{
    /// One entry of an object's parameter list (node_info, port_info and device_info carry
    /// them): the parameter's id (enum spa_param_type) and its SPA_PARAM_INFO flags.
    struct param_info
    {
        std::uint32_t id{};
        std::uint32_t flags{};
    };
} // namespace pipewire
