#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "device.hpp"
#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a device_listener: each enumerator names the slot that on() sets.
    enum class device_event : std::uint8_t
    {
        info = 0,    ///< a new description: change_mask names the fields that changed
        param = 1,   ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,   ///< the daemon refused a request on this device
        removed = 3, ///< the device went away, or the connection did
    };

    /// Delivers a bound device's events to callbacks, on the loop thread: each description the
    /// daemon sends from now on (device::info() keeps the one its binding had), the values of the
    /// parameters asked for (device::subscribe_params, device::params), the errors the daemon
    /// reports about the device, and its removal.
    ///
    /// Registered from construction to destruction or destroy(), or until the device's proxy is
    /// destroyed: a listener that outlives its device receives nothing more, and one made from a
    /// device that is gone (removed()) receives nothing.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the listener or
    /// the device.
    class TOLVANE_EXPORT device_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type =
            event_handler<event<device_event::info, void(const device_info &)>,
                          event<device_event::param, void(int seq, std::uint32_t id, std::uint32_t index,
                                                          std::uint32_t next, const spa::pod &)>,
                          event<device_event::error, void(const error &)>,
                          event<device_event::removed, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the device's events at once; a device that is gone gives a listener that
        /// receives nothing.
        explicit device_listener(const device &device);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        device_listener(device_listener &&other) noexcept;
        ~device_listener() override;

        device_listener &operator=(device_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <device_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
