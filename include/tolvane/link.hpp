#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <pipewire/link.h>

#include "export.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"

struct pw_core;

namespace pipewire
{
    /// A link's description, as the daemon sends it (pw_link_info).
    struct link_info
    {
        std::uint32_t id{};             ///< its global id
        std::uint32_t input_port_id{};  ///< the port it feeds
        std::uint32_t input_node_id{};  ///< the node of that port
        std::uint32_t output_port_id{}; ///< the port it takes from
        std::uint32_t output_node_id{}; ///< the node of that port
        std::uint64_t change_mask{};    ///< the fields the description changed (PW_LINK_CHANGE_MASK_*)
        spa::dict props;                ///< its properties, such as link.output.port and link.input.port
        pw_link_state state{};          ///< its negotiation state (see link_state)
        /// The daemon's reason, in PW_LINK_STATE_ERROR.
        std::string error;
    };

    /// A link's description read in place: the fields of link_info, with the properties and the
    /// error as views into the message libpipewire delivered. Valid only while the callback that
    /// receives it runs (see registry::describe); copy() keeps it.
    struct link_info_view
    {
        std::uint32_t id{};             ///< its global id
        std::uint32_t input_port_id{};  ///< the port it feeds
        std::uint32_t input_node_id{};  ///< the node of that port
        std::uint32_t output_port_id{}; ///< the port it takes from
        std::uint32_t output_node_id{}; ///< the node of that port
        std::uint64_t change_mask{};    ///< the fields the description changed (PW_LINK_CHANGE_MASK_*)
        spa::dict_view props;           ///< its properties, such as link.output.port and link.input.port
        pw_link_state state{};          ///< its negotiation state (see link_state)
        std::string_view error;         ///< the daemon's reason, in PW_LINK_STATE_ERROR

        /// The same description, owned.
        [[nodiscard]] TOLVANE_EXPORT link_info copy() const;
    };

    /// Where a link's negotiation stands: PW_LINK_STATE_ERROR with the daemon's reason, or a
    /// state on the way to PW_LINK_STATE_PAUSED (negotiated, idle) and PW_LINK_STATE_ACTIVE.
    struct link_state
    {
        pw_link_state state{}; ///< the state
        std::string error;     ///< the daemon's reason, in PW_LINK_STATE_ERROR; empty otherwise
    };

    /// A bound link with its first description (info(), never updated) and its current state
    /// (state(), kept current from binding on). Destroying it destroys the proxy, and with it
    /// a link this client created.
    class TOLVANE_EXPORT link final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_link;
        /// The type the registry announces a link with (PW_TYPE_INTERFACE_Link).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_LINK).
        static const std::uint32_t version;
        /// Its description read in place (registry::describe).
        using info_view = link_info_view;

        /// The state starts as the description's; bind() passes on the latest one it saw.
        link(proxy &&base, link_info info);
        /// As above, starting from the state current.
        link(proxy &&base, link_info info, link_state current);
        /// Takes over the other link, which may then only be destroyed or assigned to.
        link(link &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other link.
        link &operator=(link &&other) noexcept;
        ~link() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const link_info &info() const;
        /// The libpipewire link, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_link *get() const;
        /// The latest state the daemon reported, updated on the loop thread as each description
        /// arrives (before any link_listener hears of it). A link created with
        /// update_strategy::none may still be negotiating when its result is read: follow it
        /// with a link_listener's state event.
        [[nodiscard]] link_state state() const;

        /// Waits for the proxy's confirmation and the first description; read it after a
        /// round trip (registry::bind with update_strategy::sync does one).
        [[nodiscard]] static std::future<result<link>> bind(pw_link *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<link>> bind(pw_link *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<link> bind_later(pw_link *raw, pw_core *connection);
        /// Reads a fresh proxy's first description and lets the proxy go (registry::describe
        /// makes the proxy; see there).
        [[nodiscard]] static pending<void> describe(pw_link *raw, pw_core *connection,
                                                    std::function<void(const link_info_view &)> read);

        /// A listener for this link's events (link_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }
    };
} // namespace pipewire
