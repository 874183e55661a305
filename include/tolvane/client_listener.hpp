#pragma once

#include <cstdint>

#include "client.hpp"
#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "object_listener.hpp"

namespace pipewire
{
    /// The events of a bound client, each a slot of client_listener.
    enum class client_event : std::uint8_t
    {
        info = 0,      ///< a new description: change_mask names the fields that changed
        error = 1,     ///< the daemon refused a request on this client
        removed = 2,   ///< the client went away, or the connection did
        described = 3, ///< a new description read in place (client_info_view), valid during the call
    };

    /// A bound client's events: each description the daemon sends from now on (client::info()
    /// keeps the one its binding had, a change of properties comes here), the errors the daemon
    /// reports about the client, and its removal.
    ///
    /// Each description comes to two slots, each only when it has a callback: info as an owned
    /// client_info, whose properties are copied into a spa::dict, and described as a
    /// client_info_view read in place, valid only during the call (copy() keeps it). A listener
    /// that only reads a few properties takes described and copies nothing.
    struct TOLVANE_EXPORT client_events
    {
        using object = client;           ///< The bound object listened to.
        using event_type = client_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type =
            event_handler<event<client_event::info, void(const client_info &)>,
                          error_event<client_event::error>, removed_event<client_event::removed>,
                          event<client_event::described, void(const client_info_view &)>>;
    };

    extern template class object_listener<client_events>;
    /// Delivers a bound client's events to callbacks (see object_listener and client_events).
    using client_listener = object_listener<client_events>;
} // namespace pipewire
