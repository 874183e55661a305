#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "port.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The events of a port_listener: each enumerator names the slot that on() sets.
    enum class port_event : std::uint8_t
    {
        info = 0,    ///< a new description: change_mask names the fields that changed
        param = 1,   ///< a parameter's value (seq, id, index, next, the POD)
        error = 2,   ///< the daemon refused a request on this port
        removed = 3, ///< the port went away, or the connection did
    };

    /// Delivers a bound port's events to callbacks, on the loop thread: each description the daemon
    /// sends from now on (port::info() keeps the one its binding had), the values of the parameters
    /// asked for (port::subscribe_params, port::params), the errors the daemon reports about the
    /// port, and its removal.
    ///
    /// Registered from construction to destruction or destroy(), or until the port's proxy is
    /// destroyed: a listener that outlives its port receives nothing more, and one made from a port
    /// that is gone (removed()) receives nothing.
    ///
    /// The POD of a param event views the daemon's message and is valid only during the call; keep a
    /// copy with spa::pod{static_cast<const spa_pod *>(param.get())}. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the listener or
    /// the port.
    class TOLVANE_EXPORT port_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type =
            event_handler<event<port_event::info, void(const port_info &)>,
                          event<port_event::param, void(int seq, std::uint32_t id, std::uint32_t index,
                                                        std::uint32_t next, const spa::pod &)>,
                          event<port_event::error, void(const error &)>, event<port_event::removed, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the port's events at once; a port that is gone gives a listener that
        /// receives nothing.
        explicit port_listener(const port &port);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        port_listener(port_listener &&other) noexcept;
        ~port_listener() override;

        port_listener &operator=(port_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <port_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
