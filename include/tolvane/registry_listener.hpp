#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

    /// One object announced by the daemon, read in place: the type and the properties view
    /// libpipewire's memory, so nothing is copied. Valid only during the call it is handed to;
    /// copy() (or the parts taken out of it) keeps it beyond.
    struct global_view
    {
        std::uint32_t id{};          ///< its global id
        std::uint32_t version{};     ///< the interface version the daemon offers for it
        std::uint32_t permissions{}; ///< this client's permissions on it (PW_PERM_R, _W, _X, _M)
        std::string_view type;       ///< its type, such as PipeWire:Interface:Node; empty when none came
        spa::dict_view props;        ///< the properties it was announced with

        /// An owned record of the same object, as registry_event::global hands out.
        [[nodiscard]] global copy() const
        {
            return global{id, version, permissions, props.copy(), std::string{type}};
        }
    };

    /// The events of a registry_listener: each enumerator names the slot that on() sets.
    enum class registry_event : std::uint8_t
    {
        global = 0,         ///< (the global, an owned copy) an object was announced
        global_removed = 1, ///< (its id) an announced object went away
        announced = 2,      ///< (a global_view, valid during the call) an object was announced
    };

    /// Delivers a registry's announcements and removals to callbacks, on the loop thread.
    /// Registered from construction to destruction, or until the registry is destroyed: a
    /// listener that outlives its registry receives nothing more. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the
    /// listener.
    ///
    /// An announcement goes to two slots: registry_event::announced first, as a view of
    /// libpipewire's memory, then registry_event::global, as an owned copy. The copy is made
    /// only while that slot holds a callback, so a listener that reads announcements through
    /// the view alone copies nothing. The second slot is not called when the first callback
    /// destroyed the listener; a callback set for it by the first is called.
    class TOLVANE_EXPORT registry_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type = event_handler<event<registry_event::global, void(const global &)>,
                                           event<registry_event::global_removed, void(std::uint32_t)>,
                                           event<registry_event::announced, void(const global_view &)>>;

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
