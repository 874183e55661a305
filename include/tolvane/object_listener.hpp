#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// The slots that the kinds' listeners share, one signature each: a parameter's value (the
    /// kinds with parameters), the daemon's error about the object and its removal (every kind).
    template <auto E>
    using param_event =
        event<E, void(int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next, const spa::pod &)>;
    /// The daemon's error about the object (a request it refused).
    template <auto E> using error_event = event<E, void(const error &)>;
    /// The object went away, or the connection did.
    template <auto E> using removed_event = event<E, void()>;

    /// Delivers a bound object's events to callbacks, on the loop thread. Kind is a kind's public
    /// events struct (node_events and so on), which names the object and its slots:
    ///   using object = node;  using event_type = node_event;  using handler_type = event_handler<...>;
    /// The kinds' listeners are this template under their own names (node_listener), each
    /// instantiated once, in the kind's source; the C side (which events table, how it is filled)
    /// stays there too.
    ///
    /// Registered from construction to destruction or destroy(), or until the object's proxy is
    /// destroyed: a listener that outlives its object receives nothing more, and one made from an
    /// object that is gone (removed()) receives nothing. A callback may call on() for its own slot
    /// (the running call finishes on the old function) and may destroy the listener or the object.
    template <typename Kind> class TOLVANE_EXPORT object_listener : public listener
    {
      public:
        using object_type = typename Kind::object;        ///< The bound object listened to.
        using event_type = typename Kind::event_type;     ///< The events, naming the slots.
        using handler_type = typename Kind::handler_type; ///< The slots, one per event.

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the object's proxy at once; nothing is registered for an object that is
        /// gone. The listener may outlive the object.
        explicit object_listener(const object_type &object);
        /// Takes over the other's registration and slots; the other then owns nothing.
        object_listener(object_listener &&other) noexcept;
        /// Ends the registration first, then frees the slots: no event reaches a freed slot.
        ~object_listener() override;

        object_listener &operator=(object_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <event_type E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
