#pragma once

#include <cstdint>

namespace pipewire
{
    /// One entry of an object's parameter list (node_info, port_info and device_info carry
    /// them): the parameter's id (enum spa_param_type) and its SPA_PARAM_INFO flags.
    struct param_info
    {
        std::uint32_t id{};    ///< the parameter, such as SPA_PARAM_Props
        std::uint32_t flags{}; ///< SPA_PARAM_INFO_READ, SPA_PARAM_INFO_WRITE, SPA_PARAM_INFO_SERIAL
    };
} // namespace pipewire
