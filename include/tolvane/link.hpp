#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <pipewire/link.h>

#include "export.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"

struct pw_core;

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
        /// The daemon's reason, in PW_LINK_STATE_ERROR.
        std::string error;
    };

    /// Where a link's negotiation stands: PW_LINK_STATE_ERROR with the daemon's reason, or a
    /// state on the way to PW_LINK_STATE_PAUSED (negotiated, idle) and PW_LINK_STATE_ACTIVE.
    struct link_state
    {
        pw_link_state state{};
        std::string error;
    };

    /// A bound link with its first description (info(), never updated) and its current state
    /// (state(), kept current from binding on). Destroying it destroys the proxy, and with it
    /// a link this client created.
    class TOLVANE_EXPORT link final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        using raw_type = pw_link;
        static const std::string type;
        static const std::uint32_t version;

        /// The state starts as the description's; bind() passes on the latest one it saw.
        link(proxy &&base, link_info info);
        link(proxy &&base, link_info info, link_state current);
        link(link &&other) noexcept;
        link &operator=(link &&other) noexcept;
        ~link() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const link_info &info() const;
        [[nodiscard]] pw_link *get() const;
        /// The latest state the daemon reported, updated on the loop thread as each description
        /// arrives (before any link_listener hears of it). A link created with
        /// update_strategy::none may still be negotiating when its result is read: follow it
        /// with a link_listener's state event.
        [[nodiscard]] link_state state() const;

        [[nodiscard]] static std::future<result<link>> bind(pw_link *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<link>> bind(pw_link *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<link> bind_later(pw_link *raw, pw_core *connection);

        /// A listener for this link's events (link_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }
    };
} // namespace pipewire
