#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/port.h>

#include "export.hpp"
#include "param_info.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    struct port_info
    {
        std::uint32_t id{};
        pw_direction direction{};
        std::uint64_t change_mask{};
        spa::dict props;
        std::vector<param_info> params;
    };

    // A bound port with the description the daemon sent when it was bound (never updated).
    class TOLVANE_EXPORT port final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        using raw_type = pw_port;
        static const std::string type;
        static const std::uint32_t version;

        port(proxy &&base, port_info info);
        port(port &&other) noexcept;
        port &operator=(port &&other) noexcept;
        ~port() override;

        // The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const port_info &info() const;
        [[nodiscard]] pw_port *get() const;

        // As node::params: run a round trip before reading the future.
        [[nodiscard]] std::future<std::map<std::uint32_t, spa::pod>> params() const;

        [[nodiscard]] static std::future<result<port>> bind(pw_port *raw);
    };
} // namespace pipewire
