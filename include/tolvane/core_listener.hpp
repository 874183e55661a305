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
        spa::dict props;        ///< its properties, such as core.name and cpu.max-align
        std::uint32_t id{};     ///< the core object's id (PW_ID_CORE)
        std::uint32_t cookie{}; ///< a random number that tells this run of the daemon from others
        std::string name;       ///< its name, such as pipewire-0
        std::string version;    ///< its version, such as 0.3.65
        std::string user_name;  ///< the user it runs as
        std::string host_name;  ///< the host it runs on
    };

    /// The events of a core_listener: each enumerator names the slot that on() sets.
    enum class core_event : std::uint8_t
    {
        info = 0,  ///< (the description) the daemon described itself
        done = 1,  ///< (id, seq) the daemon has handled everything sent before the sync seq
        error = 2, ///< (id, seq, res, message) the daemon reports an error about object id
    };

    /// Delivers a core's info, done and error events to callbacks, under the rules of event;
    /// made with core::listen<core_listener>(). Registered from construction to destruction, or
    /// until the core disconnects: a listener that outlives its core receives nothing more.
    class TOLVANE_EXPORT core_listener : public listener
    {
      public:
        /// The slots, one per event, each with the arguments its callback takes.
        using handler_type =
            event_handler<event<core_event::info, void(const core_info &)>,
                          event<core_event::done, void(std::uint32_t, int)>,
                          event<core_event::error, void(std::uint32_t, int, int, const std::string &)>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;
        handler_type &handler();

      public:
        /// Registers on the core's events at once.
        explicit core_listener(const core &core);
        /// Takes over the other listener's registration and callbacks; the other then receives
        /// nothing.
        core_listener(core_listener &&other) noexcept;
        ~core_listener() override;

        core_listener &operator=(core_listener &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot (see event for the rules).
        template <core_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            handler().template at<E>().set(std::move(callback));
        }
    };
} // namespace pipewire
