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
    class core;

    /// The daemon's description of itself.
    struct core_info
    {
        spa::dict props;
        std::uint32_t id{};
        std::uint32_t cookie{};
        std::string name;
        std::string version;
        std::string user_name;
        std::string host_name;
    };

    enum class core_event : std::uint8_t
    {
        info = 0,
        done = 1,
        error = 2,
    };

    /// Delivers a core's info, done and error events to callbacks, on the loop thread.
    /// Registered from construction to destruction, or until the core disconnects: a listener
    /// that outlives its core receives nothing more. A callback may call on() for its own slot
    /// (the running call finishes on the old function) and may destroy the listener.
    class TOLVANE_EXPORT core_listener : public listener
    {
      public:
        using handler_type =
            event_handler<event<core_event::info, void(const core_info &)>,
                          event<core_event::done, void(std::uint32_t, int)>,
                          event<core_event::error, void(std::uint32_t, int, int, const std::string &)>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        explicit core_listener(const core &core);
        core_listener(core_listener &&other) noexcept;
        ~core_listener() override;

        core_listener &operator=(core_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot. Allowed inside any callback of this listener, its own included.
        template <core_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
