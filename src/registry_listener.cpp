#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/hook.h>

namespace pipewire
{
    struct registry_listener::impl
    {
        handler_type handler;
        pw_registry_events events{};
        // Expires with the listener: an announcement fires two slots, and the first callback
        // may destroy the listener.
        std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
    };

    registry_listener::handler_type &registry_listener::handler()
    {
        return m_impl->handler;
    }

    registry_listener::registry_listener(const registry &registry) : m_impl(std::make_unique<impl>())
    {
        m_impl->events.version = PW_VERSION_REGISTRY_EVENTS;

        m_impl->events.global = [](void *data, std::uint32_t id, std::uint32_t permissions, const char *type,
                                   std::uint32_t version, const spa_dict *props)
        {
            auto *self = static_cast<impl *>(data);
            const global_view view{
                id,
                version,
                permissions,
                type ? std::string_view{type} : std::string_view{},
                spa::dict_view{props},
            };
            const std::weak_ptr<const bool> alive = self->alive;
            self->handler.at<registry_event::announced>().fire(view);
            // The owned copy is what most of an announcement's cost is: none is made for an
            // empty slot.
            if (!alive.expired() && self->handler.at<registry_event::global>())
            {
                self->handler.at<registry_event::global>().fire(view.copy());
            }
        };

        m_impl->events.global_remove = [](void *data, std::uint32_t id)
        { static_cast<impl *>(data)->handler.at<registry_event::global_removed>().fire(id); };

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
