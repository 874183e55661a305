#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pipewire/port.h>

#include "export.hpp"
#include "param_info.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"

struct pw_core;

namespace pipewire
{
    /// A port's description, as the daemon sends it (pw_port_info).
    struct port_info
    {
        std::uint32_t id{};             ///< its global id
        pw_direction direction{};       ///< PW_DIRECTION_INPUT or PW_DIRECTION_OUTPUT
        std::uint64_t change_mask{};    ///< the fields the description changed (PW_PORT_CHANGE_MASK_*)
        spa::dict props;                ///< its properties, such as port.name and node.id
        std::vector<param_info> params; ///< the parameters it has
    };

    /// A port's description read in place: the fields of port_info, with the properties and the
    /// parameter list as views into the message libpipewire delivered. Valid only while the
    /// callback that receives it runs (see registry::describe); copy() keeps it.
    struct port_info_view
    {
        std::uint32_t id{};          ///< its global id
        pw_direction direction{};    ///< PW_DIRECTION_INPUT or PW_DIRECTION_OUTPUT
        std::uint64_t change_mask{}; ///< the fields the description changed (PW_PORT_CHANGE_MASK_*)
        spa::dict_view props;        ///< its properties, such as port.name and node.id
        param_list params;           ///< the parameters it has

        /// The same description, owned.
        [[nodiscard]] TOLVANE_EXPORT port_info copy() const;
    };

    /// A bound port with the newest description the daemon had sent when its binding was read (never
    /// updated after that; a port_listener receives the later ones).
    class TOLVANE_EXPORT port final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_port;
        /// The type the registry announces a port with (PW_TYPE_INTERFACE_Port).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_PORT).
        static const std::uint32_t version;
        /// Its description read in place (registry::describe).
        using info_view = port_info_view;

        /// Wraps a confirmed proxy with its description; bind() makes ports this way.
        port(proxy &&base, port_info info);
        /// Takes over the other port, which may then only be destroyed or assigned to.
        port(port &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other port.
        port &operator=(port &&other) noexcept;
        ~port() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const port_info &info() const;
        /// The libpipewire port, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_port *get() const;

        /// As node::params: run a round trip before reading the future.
        [[nodiscard]] std::future<std::map<std::uint32_t, spa::pod>> params() const;
        /// Asks the daemon to send the current value of each listed parameter now, and again
        /// whenever it changes, as param events to this port's listeners (port_listener), until
        /// the port goes. A new call replaces the list; an empty list ends the subscription.
        /// Returns at once; does nothing once removed().
        void subscribe_params(const std::vector<std::uint32_t> &ids);

        /// A listener for this port's events (port_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// Waits for the proxy's confirmation and the first description; read it after a
        /// round trip (registry::bind with update_strategy::sync does one).
        [[nodiscard]] static std::future<result<port>> bind(pw_port *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<port>> bind(pw_port *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<port> bind_later(pw_port *raw, pw_core *connection);
        /// Reads a fresh proxy's first description and lets the proxy go (registry::describe
        /// makes the proxy; see there).
        [[nodiscard]] static pending<void> describe(pw_port *raw, pw_core *connection,
                                                    std::function<void(const port_info_view &)> read);
    };
} // namespace pipewire
