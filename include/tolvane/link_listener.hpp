#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "export.hpp"
#include "link.hpp"
#include "listener.hpp"
#include "object_listener.hpp"

namespace pipewire
{
    /// The events of a bound link, each a slot of link_listener.
    enum class link_event : std::uint8_t
    {
        info = 0,      ///< a new description: change_mask names the fields that changed
        state = 1,     ///< the state changed: the new one, and the error text in the error state
        error = 2,     ///< the daemon refused a request on this link
        removed = 3,   ///< the link went away, or the connection did
        described = 4, ///< a new description read in place (link_info_view), valid during the call
    };

    /// A bound link's events: each description the daemon sends from now on (link::info() keeps
    /// the first), each change of its state with the error text the daemon gives (empty outside
    /// PW_LINK_STATE_ERROR), the errors the daemon reports about the link, and its removal. To
    /// follow a link until it is negotiated, read link::state() (kept current from binding on) and
    /// then take the state events: both run on the loop thread, so nothing falls between them.
    ///
    /// Each description comes to two slots, each only when it has a callback: info as an owned
    /// link_info, whose properties are copied into a spa::dict, and described as a
    /// link_info_view read in place, valid only during the call (copy() keeps it). A listener
    /// that only reads a few properties takes described and copies nothing.
    struct TOLVANE_EXPORT link_events
    {
        using object = link;           ///< The bound object listened to.
        using event_type = link_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type =
            event_handler<event<link_event::info, void(const link_info &)>,
                          event<link_event::state, void(pw_link_state state, const std::string &error)>,
                          error_event<link_event::error>, removed_event<link_event::removed>,
                          event<link_event::described, void(const link_info_view &)>>;
    };

    extern template class object_listener<link_events>;
    /// Delivers a bound link's events to callbacks (see object_listener and link_events).
    using link_listener = object_listener<link_events>;
} // namespace pipewire
