/*
 * Turns the registry's C callbacks into calls on typed handler slots. libpipewire passes back the
 * impl record as data, and the callbacks find the handler through it: a new object fires a global
 * record, a removed one fires its id. The record must therefore outlive the hook.
 */
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cstdint>
#include <memory>

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/hook.h>

namespace pipewire
{
    struct registry_listener::impl
    {
        handler_type handler;
        pw_registry_events events{};
    };

    registry_listener::handler_type &registry_listener::handler()
    {
        return m_impl->handler;
    }

    registry_listener::registry_listener(const registry &registry) : m_impl(std::make_unique<impl>())
    {
        m_impl->events.version = PW_VERSION_REGISTRY_EVENTS;

        // Captures nothing, as a C function pointer requires; all state comes in through data.
        m_impl->events.global = [](void *data, std::uint32_t id, std::uint32_t permissions, const char *type,
                                   std::uint32_t version, const spa_dict *props)
        {
            auto &handler = static_cast<impl *>(data)->handler;
            // spa::dict copies the entries into its own map. Null props give an empty dict and a
            // null type an empty string.
            global record{
                id, version, permissions, props ? spa::dict{props} : spa::dict{}, type ? type : "",
            };
            handler.at<registry_event::global>().fire(record);
        };

        // Only the id is delivered, so a handler that needs more about the object has to remember
        // it from the global event.
        m_impl->events.global_remove = [](void *data, std::uint32_t id)
        { static_cast<impl *>(data)->handler.at<registry_event::global_removed>().fire(id); };

        // Runs after the table is filled. The last argument is the pointer that both callbacks
        // cast back to impl.
        add(reinterpret_cast<pw_proxy *>(registry.get()), [&](spa_hook *hook)
            { pw_registry_add_listener(registry.get(), hook, &m_impl->events, m_impl.get()); });
    }

    // Moves the pointer, not the record, so the addresses given to libpipewire stay valid.
    registry_listener::registry_listener(registry_listener &&other) noexcept = default;

    // The hook goes first, then the slots: no event can reach a freed slot.
    registry_listener::~registry_listener()
    {
        destroy();
        m_impl.reset();
    }
} // namespace pipewire
