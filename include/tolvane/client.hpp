#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <pipewire/client.h>

#include "export.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"

struct pw_core;

namespace pipewire
{
    /// A client's description, as the daemon sends it (pw_client_info).
    struct client_info
    {
        spa::dict props;             ///< its properties, such as application.name and pipewire.sec.pid
        std::uint32_t id{};          ///< its global id
        std::uint64_t change_mask{}; ///< the fields the description changed (PW_CLIENT_CHANGE_MASK_*)
    };

    /// A client's description read in place: the fields of client_info, with the properties as
    /// a view into the message libpipewire delivered. Valid only while the callback that
    /// receives it runs (see registry::describe); copy() keeps it.
    struct client_info_view
    {
        spa::dict_view props;        ///< its properties, such as application.name and pipewire.sec.pid
        std::uint32_t id{};          ///< its global id
        std::uint64_t change_mask{}; ///< the fields the description changed (PW_CLIENT_CHANGE_MASK_*)

        /// The same description, owned.
        [[nodiscard]] TOLVANE_EXPORT client_info copy() const;
    };

    /// A bound client (a connection to the daemon, this program's own or another's) with the newest
    /// description the daemon had sent when its binding was read (never updated after that; a
    /// client_listener receives the later ones).
    class TOLVANE_EXPORT client final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_client;
        /// The type the registry announces a client with (PW_TYPE_INTERFACE_Client).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_CLIENT).
        static const std::uint32_t version;
        /// Its description read in place (registry::describe).
        using info_view = client_info_view;

        /// Wraps a confirmed proxy with its description; bind() makes clients this way.
        client(proxy &&base, client_info info);
        /// Takes over the other client, which may then only be destroyed or assigned to.
        client(client &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other client.
        client &operator=(client &&other) noexcept;
        ~client() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const client_info &info() const;
        /// The libpipewire client, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_client *get() const;

        /// Waits for the proxy's confirmation and the first description; read it after a
        /// round trip (registry::bind with update_strategy::sync does one).
        [[nodiscard]] static std::future<result<client>> bind(pw_client *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<client>> bind(pw_client *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<client> bind_later(pw_client *raw, pw_core *connection);
        /// Reads a fresh proxy's first description and lets the proxy go (registry::describe
        /// makes the proxy; see there).
        [[nodiscard]] static pending<void> describe(pw_client *raw, pw_core *connection,
                                                    std::function<void(const client_info_view &)> read);

        /// A listener for this client's events (client_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }
    };
} // namespace pipewire
