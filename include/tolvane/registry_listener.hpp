#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "export.hpp"
#include "listener.hpp"
#include "spa/dict.hpp"

namespace pipewire
{
    class registry;

    /// One object announced by the daemon.
    struct global
    {
        std::uint32_t id{};          ///< its global id
        std::uint32_t version{};     ///< the interface version the daemon offers for it
        std::uint32_t permissions{}; ///< this client's permissions on it (PW_PERM_R, _W, _X, _M)
        spa::dict props;             ///< the properties it was announced with
        std::string type;            ///< its type, such as PipeWire:Interface:Node (node::type)
    };

    /// The events of a registry_listener: each enumerator names the slot that on() sets.
    enum class registry_event : std::uint8_t
    {
        global = 0,         ///< (the global) an object was announced
        global_removed = 1, ///< (its id) an announced object went away
    };

    /// Delivers a registry's announcements and removals to callbacks, on the loop thread.
    /// Registered from construction to destruction, or until the registry is destroyed: a
    /// listener that outlives its registry receives nothing more. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the
    /// listener.
    class TOLVANE_EXPORT registry_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type = event_handler<event<registry_event::global, void(const global &)>,
                                           event<registry_event::global_removed, void(std::uint32_t)>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the registry's events at once.
        explicit registry_listener(const registry &registry);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        registry_listener(registry_listener &&other) noexcept;
        ~registry_listener() override;

        registry_listener &operator=(registry_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <registry_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
