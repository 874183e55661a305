#pragma once

#include <cstdint>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "object_listener.hpp"
#include "port.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a bound port, each a slot of port_listener.
    enum class port_event : std::uint8_t
    {
        info = 0,      ///< a new description: change_mask names the fields that changed
        param = 1,     ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,     ///< the daemon refused a request on this port
        removed = 3,   ///< the port went away, or the connection did
        described = 4, ///< a new description read in place (port_info_view), valid during the call
    };

    /// A bound port's events: each description the daemon sends from now on (port::info() keeps
    /// the one its binding had), the values of the parameters asked for (port::subscribe_params,
    /// port::params), the errors the daemon reports about the port, and its removal.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}.
    ///
    /// Each description comes to two slots, each only when it has a callback: info as an owned
    /// port_info, whose properties are copied into a spa::dict, and described as a
    /// port_info_view read in place, valid only during the call (copy() keeps it). A listener
    /// that only reads a few properties takes described and copies nothing.
    struct TOLVANE_EXPORT port_events
    {
        using object = port;           ///< The bound object listened to.
        using event_type = port_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type =
            event_handler<event<port_event::info, void(const port_info &)>, param_event<port_event::param>,
                          error_event<port_event::error>, removed_event<port_event::removed>,
                          event<port_event::described, void(const port_info_view &)>>;
    };

    extern template class object_listener<port_events>;
    /// Delivers a bound port's events to callbacks (see object_listener and port_events).
    using port_listener = object_listener<port_events>;
} // namespace pipewire
