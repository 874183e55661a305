#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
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
    struct node_info
    {
        std::uint32_t id{};
        std::uint32_t max_input_ports{};
        std::uint32_t max_output_ports{};
        std::uint32_t n_input_ports{};
        std::uint32_t n_output_ports{};
        spa::dict props;
        pw_node_state state{};
        std::string error;
        std::uint64_t change_mask{};
        std::vector<param_info> params;
    };

    /// A bound node with the newest description the daemon had sent when its binding was read (never
    /// updated after that; a node_listener receives the later ones).
    class TOLVANE_EXPORT node final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        using raw_type = pw_node;
        static const std::string type;
        static const std::uint32_t version;

        node(proxy &&base, node_info info);
        node(node &&other) noexcept;
        node &operator=(node &&other) noexcept;
        ~node() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const node_info &info() const;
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

        [[nodiscard]] static std::future<result<node>> bind(pw_node *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<node>> bind(pw_node *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<node> bind_later(pw_node *raw, pw_core *connection);
    };
} // namespace pipewire
