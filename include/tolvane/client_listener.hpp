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
        info = 0,    ///< a new description: change_mask names the fields that changed
        error = 1,   ///< the daemon refused a request on this client
        removed = 2, ///< the client went away, or the connection did
    };

    /// A bound client's events: each description the daemon sends from now on (client::info()
    /// keeps the one its binding had, a change of properties comes here), the errors the daemon
    /// reports about the client, and its removal.
    struct TOLVANE_EXPORT client_events
    {
        using object = client;           ///< The bound object listened to.
        using event_type = client_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type =
            event_handler<event<client_event::info, void(const client_info &)>,
                          error_event<client_event::error>, removed_event<client_event::removed>>;
    };

    extern template class object_listener<client_events>;
    /// Delivers a bound client's events to callbacks (see object_listener and client_events).
    using client_listener = object_listener<client_events>;
} // namespace pipewire
