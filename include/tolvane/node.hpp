#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pipewire/node.h>

#include "export.hpp"
#include "param_info.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"

struct pw_core;

namespace pipewire
{
    /// A node's description, as the daemon sends it (pw_node_info).
    struct node_info
    {
        std::uint32_t id{};               ///< its global id
        std::uint32_t max_input_ports{};  ///< the most input ports it can have
        std::uint32_t max_output_ports{}; ///< the most output ports it can have
        std::uint32_t n_input_ports{};    ///< the input ports it has
        std::uint32_t n_output_ports{};   ///< the output ports it has
        spa::dict props;                  ///< its properties, such as node.name and media.class
        pw_node_state state{};            ///< its state: PW_NODE_STATE_RUNNING, _IDLE, _SUSPENDED, ...
        std::string error;                ///< the daemon's reason, in PW_NODE_STATE_ERROR
        std::uint64_t change_mask{};      ///< the fields the description changed (PW_NODE_CHANGE_MASK_*)
        std::vector<param_info> params;   ///< the parameters it has
    };

    /// A node's description read in place: the fields of node_info, with the properties, the
    /// error and the parameter list as views into the message libpipewire delivered. Valid only
    /// while the callback that receives it runs (see registry::describe); copy() keeps it.
    struct node_info_view
    {
        std::uint32_t id{};               ///< its global id
        std::uint32_t max_input_ports{};  ///< the most input ports it can have
        std::uint32_t max_output_ports{}; ///< the most output ports it can have
        std::uint32_t n_input_ports{};    ///< the input ports it has
        std::uint32_t n_output_ports{};   ///< the output ports it has
        spa::dict_view props;             ///< its properties, such as node.name and media.class
        pw_node_state state{};            ///< its state: PW_NODE_STATE_RUNNING, _IDLE, _SUSPENDED, ...
        std::string_view error;           ///< the daemon's reason, in PW_NODE_STATE_ERROR
        std::uint64_t change_mask{};      ///< the fields the description changed (PW_NODE_CHANGE_MASK_*)
        param_list params;                ///< the parameters it has

        /// The same description, owned.
        [[nodiscard]] TOLVANE_EXPORT node_info copy() const;
    };

    /// A bound node with the newest description the daemon had sent when its binding was read (never
    /// updated after that; a node_listener receives the later ones).
    class TOLVANE_EXPORT node final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_node;
        /// The type the registry announces a node with (PW_TYPE_INTERFACE_Node).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_NODE).
        static const std::uint32_t version;
        /// Its description read in place (registry::describe).
        using info_view = node_info_view;

        /// Wraps a confirmed proxy with its description; bind() makes nodes this way.
        node(proxy &&base, node_info info);
        /// Takes over the other node, which may then only be destroyed or assigned to.
        node(node &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other node.
        node &operator=(node &&other) noexcept;
        ~node() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const node_info &info() const;
        /// The libpipewire node, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_node *get() const;

        /// Asks for the first value of every parameter the description lists. The future
        /// yields what has arrived when it is read: run a round trip in between. A removed()
        /// node is not asked and yields an empty map.
        [[nodiscard]] std::future<std::map<std::uint32_t, spa::pod>> params();
        /// Sends a parameter, then a sync on the node. The daemon answers a parameter only when
        /// it refuses it: the deferred result is that error, with the daemon's message, or
        /// success once the sync's done has come without one. Read it after a round trip (or
        /// on a later done): read before the done has been dispatched, it is an error
        /// (-EPIPE), never a wait. Sends nothing, and yields an error, once removed() or for a
        /// POD handle that holds no POD. The future may be dropped unread; param is only read.
        std::future<result<void>> set_param(std::uint32_t id, const spa::pod &param);
        /// As set_param above, with the answer handed to callback when it arrives (see pending),
        /// on the loop's thread: keep the pending while it waits. A request that cannot be sent
        /// is answered at once, inside this call. An empty callback leaves the answer in the
        /// pending, to be read with take().
        [[nodiscard]] pending<void> set_param(std::uint32_t id, const spa::pod &param,
                                              std::function<void(result<void>)> callback);
        /// Asks the daemon to send the current value of each listed parameter (SPA_PARAM_Props
        /// and so on) now, and again whenever it changes, as param events to this node's
        /// listeners (node_listener), until the node goes. A new call replaces the list; an
        /// empty list ends the subscription. Returns at once; does nothing once removed().
        void subscribe_params(const std::vector<std::uint32_t> &ids);

        /// A listener for this node's events (node_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// Waits for the proxy's confirmation and the first description; read it after a
        /// round trip (registry::bind with update_strategy::sync does one).
        [[nodiscard]] static std::future<result<node>> bind(pw_node *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<node>> bind(pw_node *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<node> bind_later(pw_node *raw, pw_core *connection);
        /// Reads a fresh proxy's first description and lets the proxy go (registry::describe
        /// makes the proxy; see there).
        [[nodiscard]] static pending<void> describe(pw_node *raw, pw_core *connection,
                                                    std::function<void(const node_info_view &)> read);
    };
} // namespace pipewire
