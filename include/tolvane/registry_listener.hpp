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
        std::uint32_t id{};
        std::uint32_t version{};
        std::uint32_t permissions{};
        spa::dict props;
        std::string type;
    };

    enum class registry_event : std::uint8_t
    {
        global = 0,
        global_removed = 1,
    };

    /// Delivers a registry's announcements and removals to callbacks, on the loop thread.
    /// Registered from construction to destruction, or until the registry is destroyed: a
    /// listener that outlives its registry receives nothing more. A callback may call on() for
    /// its own slot (the running call finishes on the old function) and may destroy the
    /// listener.
    class TOLVANE_EXPORT registry_listener : public listener
    {
      public:
        using handler_type = event_handler<event<registry_event::global, void(const global &)>,
                                           event<registry_event::global_removed, void(std::uint32_t)>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        explicit registry_listener(const registry &registry);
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
