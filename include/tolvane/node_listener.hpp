#pragma once

#include <cstdint>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "node.hpp"
#include "object_listener.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a bound node, each a slot of node_listener.
    enum class node_event : std::uint8_t
    {
        info = 0,      ///< a new description: change_mask names the fields that changed
        param = 1,     ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,     ///< the daemon refused a request on this node
        removed = 3,   ///< the node went away, or the connection did
        described = 4, ///< a new description read in place (node_info_view), valid during the call
    };

    /// A bound node's events: each description the daemon sends from now on (node::info() keeps
    /// the one its binding had), the values of the parameters asked for (node::subscribe_params,
    /// node::params, pw_node_enum_params), the errors the daemon reports about the node, and its
    /// removal.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}.
    ///
    /// Each description comes to two slots, each only when it has a callback: info as an owned
    /// node_info, whose properties are copied into a spa::dict, and described as a
    /// node_info_view read in place, valid only during the call (copy() keeps it). A listener
    /// that only reads a few properties takes described and copies nothing.
    struct TOLVANE_EXPORT node_events
    {
        using object = node;           ///< The bound object listened to.
        using event_type = node_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type =
            event_handler<event<node_event::info, void(const node_info &)>, param_event<node_event::param>,
                          error_event<node_event::error>, removed_event<node_event::removed>,
                          event<node_event::described, void(const node_info_view &)>>;
    };

    extern template class object_listener<node_events>;
    /// Delivers a bound node's events to callbacks (see object_listener and node_events).
    using node_listener = object_listener<node_events>;
} // namespace pipewire
