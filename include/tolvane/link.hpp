#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <pipewire/link.h>

#include "export.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"

namespace pipewire
{
    struct link_info
    {
        std::uint32_t id{};
        std::uint32_t input_port_id{};
        std::uint32_t input_node_id{};
        std::uint32_t output_port_id{};
        std::uint32_t output_node_id{};
        std::uint64_t change_mask{};
        spa::dict props;
        pw_link_state state{};
    };

    // A bound link with its first description. Destroying it destroys the proxy, and with
    // it a link this client created.
    class TOLVANE_EXPORT link final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        using raw_type = pw_link;
        static const std::string type;
        static const std::uint32_t version;

        link(proxy &&base, link_info info);
        link(link &&other) noexcept;
        link &operator=(link &&other) noexcept;
        ~link() override;

        // The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const link_info &info() const;
        [[nodiscard]] pw_link *get() const;

        [[nodiscard]] static std::future<result<link>> bind(pw_link *raw);
    };
} // namespace pipewire
