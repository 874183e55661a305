#pragma once

#include <cstdint>

#include "device.hpp"
#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "object_listener.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a bound device, each a slot of device_listener.
    enum class device_event : std::uint8_t
    {
        info = 0,      ///< a new description: change_mask names the fields that changed
        param = 1,     ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,     ///< the daemon refused a request on this device
        removed = 3,   ///< the device went away, or the connection did
        described = 4, ///< a new description read in place (device_info_view), valid during the call
    };

    /// A bound device's events: each description the daemon sends from now on (device::info()
    /// keeps the one its binding had), the values of the parameters asked for
    /// (device::subscribe_params, device::params), the errors the daemon reports about the device,
    /// and its removal.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}.
    ///
    /// Each description comes to two slots, each only when it has a callback: info as an owned
    /// device_info, whose properties are copied into a spa::dict, and described as a
    /// device_info_view read in place, valid only during the call (copy() keeps it). A listener
    /// that only reads a few properties takes described and copies nothing.
    struct TOLVANE_EXPORT device_events
    {
        using object = device;           ///< The bound object listened to.
        using event_type = device_event; ///< The events, naming the slots.
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type = event_handler<event<device_event::info, void(const device_info &)>,
                                           param_event<device_event::param>, error_event<device_event::error>,
                                           removed_event<device_event::removed>,
                                           event<device_event::described, void(const device_info_view &)>>;
    };

    extern template class object_listener<device_events>;
    /// Delivers a bound device's events to callbacks (see object_listener and device_events).
    using device_listener = object_listener<device_events>;
} // namespace pipewire
