#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "node.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a node_listener: each enumerator names the slot that on() sets.
    enum class node_event : std::uint8_t
    {
        info = 0,    ///< a new description: change_mask names the fields that changed
        param = 1,   ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,   ///< the daemon refused a request on this node
        removed = 3, ///< the node went away, or the connection did
    };

    /// Delivers a bound node's events to callbacks, on the loop thread: each description the daemon
    /// sends from now on (node::info() keeps the one its binding had), the values of the parameters
    /// asked for (node::subscribe_params, node::params, pw_node_enum_params), the errors the daemon
    /// reports about the node, and its removal. Registered from construction to destruction or
    /// destroy(), or until the node's proxy is destroyed: a listener that outlives its node receives
    /// nothing more. A listener made from a node that is gone receives nothing.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the listener or
    /// the node.
    class TOLVANE_EXPORT node_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type =
            event_handler<event<node_event::info, void(const node_info &)>,
                          event<node_event::param, void(int seq, std::uint32_t id, std::uint32_t index,
                                                        std::uint32_t next, const spa::pod &)>,
                          event<node_event::error, void(const error &)>, event<node_event::removed, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the node's events at once; a node that is gone gives a listener that
        /// receives nothing.
        explicit node_listener(const node &node);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        node_listener(node_listener &&other) noexcept;
        ~node_listener() override;

        node_listener &operator=(node_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <node_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
