#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "client.hpp"
#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"

namespace pipewire
{
    /// The events of a client_listener: each enumerator names the slot that on() sets.
    enum class client_event : std::uint8_t
    {
        info = 0,    ///< a new description: change_mask names the fields that changed
        error = 1,   ///< the daemon refused a request on this client
        removed = 2, ///< the client went away, or the connection did
    };

    /// Delivers a bound client's events to callbacks, on the loop thread: each description the
    /// daemon sends from now on (client::info() keeps the one its binding had, a change of
    /// properties comes here), the errors the daemon reports about the client, and its removal.
    ///
    /// Registered from construction to destruction or destroy(), or until the client's proxy is
    /// destroyed: a listener that outlives its client receives nothing more, and one made from a
    /// client that is gone (removed()) receives nothing. A callback may call on() for its own slot
    /// (the running call finishes on the old function) and may destroy the listener or the client.
    class TOLVANE_EXPORT client_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type = event_handler<event<client_event::info, void(const client_info &)>,
                                           event<client_event::error, void(const error &)>,
                                           event<client_event::removed, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the client's events at once; a client that is gone gives a listener that
        /// receives nothing.
        explicit client_listener(const client &client);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        client_listener(client_listener &&other) noexcept;
        ~client_listener() override;

        client_listener &operator=(client_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <client_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
