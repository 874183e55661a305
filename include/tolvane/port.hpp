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
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"

struct pw_core;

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

    /// A bound port with the newest description the daemon had sent when its binding was read (never
    /// updated after that; a port_listener receives the later ones).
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

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const port_info &info() const;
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

        [[nodiscard]] static std::future<result<port>> bind(pw_port *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<port>> bind(pw_port *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<port> bind_later(pw_port *raw, pw_core *connection);
    };
} // namespace pipewire
