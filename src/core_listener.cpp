/*
 * Turns the C events of a PipeWire core into calls of typed handler slots. The constructor fills a
 * table of captureless lambdas and registers it with the heap-held impl as user data; each lambda
 * casts that pointer back and fires its slot. Strings are copied into std::string on the way, with
 * null becoming empty. Table and slots sit in the impl, so their addresses survive a move of the
 * listener.
 */
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/hook.h>

namespace pipewire
{
    namespace
    {
        std::string text(const char *value)
        {
            return value ? value : "";
        }
    } // namespace

    struct core_listener::impl
    {
        handler_type handler;
        pw_core_events events{};
    };

    core_listener::handler_type &core_listener::handler()
    {
        return m_impl->handler;
    }

    core_listener::core_listener(const core &core) : m_impl(std::make_unique<impl>())
    {
        m_impl->events.version = PW_VERSION_CORE_EVENTS;

        m_impl->events.info = [](void *data, const pw_core_info *info)
        {
            auto &handler = static_cast<impl *>(data)->handler;
            // Null props give an empty dict, so that spa::dict is not handed a null pointer.
            core_info record{
                info->props ? spa::dict{info->props} : spa::dict{},
                info->id,
                info->cookie,
                text(info->name),
                text(info->version),
                text(info->user_name),
                text(info->host_name),
            };
            handler.at<core_event::info>().fire(record);
        };

        m_impl->events.done = [](void *data, std::uint32_t id, int seq)
        { static_cast<impl *>(data)->handler.at<core_event::done>().fire(id, seq); };

        m_impl->events.error = [](void *data, std::uint32_t id, int seq, int res, const char *message)
        {
            // The message becomes a std::string only when a callback is set.
            auto &slot = static_cast<impl *>(data)->handler.at<core_event::error>();
            if (slot)
            {
                slot.fire(id, seq, res, text(message));
            }
        };

        // Registered last, when the table is complete: libpipewire keeps the pointer to it and
        // reads it at each event.
        add(reinterpret_cast<pw_proxy *>(core.get()),
            [&](spa_hook *hook) { pw_core_add_listener(core.get(), hook, &m_impl->events, m_impl.get()); });
    }

    core_listener::core_listener(core_listener &&other) noexcept = default;

    // The hook goes first, then the slots: no event can reach a freed slot.
    core_listener::~core_listener()
    {
        destroy();
        m_impl.reset();
    }
} // namespace pipewire
