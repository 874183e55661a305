#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "error.hpp"
#include "export.hpp"
#include "link.hpp"
#include "listener.hpp"

namespace pipewire
{
    /// The events of a link_listener: each enumerator names the slot that on() sets.
    enum class link_event : std::uint8_t
    {
        info = 0,    ///< a new description: change_mask names the fields that changed
        state = 1,   ///< the state changed: the new one, and the error text in the error state
        error = 2,   ///< the daemon refused a request on this link
        removed = 3, ///< the link went away, or the connection did
    };

    /// Delivers a bound link's events to callbacks, on the loop thread: each description the
    /// daemon sends from now on (link::info() keeps the first), each change of its state with
    /// the error text the daemon gives (empty outside PW_LINK_STATE_ERROR), the errors the
    /// daemon reports about the link, and its removal. To follow a link until it is
    /// negotiated, read link::state() (kept current from binding on) and then take the state
    /// events: both run on the loop thread, so nothing falls between them.
    ///
    /// Registered from construction to destruction or destroy(), or until the link's proxy is
    /// destroyed: a listener that outlives its link receives nothing more, and one made from a
    /// link that is gone (removed()) receives nothing. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the
    /// listener or the link.
    class TOLVANE_EXPORT link_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type =
            event_handler<event<link_event::info, void(const link_info &)>,
                          event<link_event::state, void(pw_link_state state, const std::string &error)>,
                          event<link_event::error, void(const error &)>, event<link_event::removed, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the link's events at once; a link that is gone gives a listener that
        /// receives nothing.
        explicit link_listener(const link &link);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        link_listener(link_listener &&other) noexcept;
        ~link_listener() override;

        link_listener &operator=(link_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <link_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
