#include <tolvane/client.hpp>
#include <tolvane/client_listener.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"

namespace pipewire
{
    struct client::impl
    {
        pw_client *client = nullptr;
        client_info info;
    };

    const std::string client::type = PW_TYPE_INTERFACE_Client;
    const std::uint32_t client::version = PW_VERSION_CLIENT;

    client::client(proxy &&base, client_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        m_impl->client = reinterpret_cast<pw_client *>(proxy::get());
    }

    client::client(client &&other) noexcept = default;
    client &client::operator=(client &&other) noexcept = default;
    client::~client() = default;

    const client_info &client::info() const
    {
        return m_impl->info;
    }

    // Null once libpipewire has destroyed the proxy on its own (the core disconnected).
    pw_client *client::get() const
    {
        return proxy::get() ? m_impl->client : nullptr;
    }

    namespace
    {
        struct client_kind
        {
            using object = client;
            using c_events = pw_client_events;

            static void add_listener(pw_client *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_client_add_listener(raw, hook, events, data);
            }
            static pw_client_info *merge(pw_client_info *info, const pw_client_info *update)
            {
                return pw_client_info_merge(info, update, false);
            }
            static void free(pw_client_info *info) { pw_client_info_free(info); }
            static client_info convert(const pw_client_info &info)
            {
                return client_info{
                    detail::convert_props(info.props),
                    info.id,
                    info.change_mask,
                };
            }
        };
    } // namespace

    std::future<result<client>> client::bind(pw_client *raw)
    {
        return detail::bind<detail::first_info<client_kind>>(raw);
    }

    std::future<result<client>> client::bind(pw_client *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<client_kind>>(raw, connection);
    }

    pending<client> client::bind_later(pw_client *raw, pw_core *connection)
    {
        return detail::bind_later<detail::first_info<client_kind>>(raw, connection);
    }

    struct client_listener::impl : detail::live_events<client_kind, handler_type>
    {
        using events_base = detail::live_events<client_kind, handler_type>;
    };

    client_listener::handler_type &client_listener::handler()
    {
        return m_impl->handler;
    }

    client_listener::client_listener(const client &client) : m_impl(std::make_unique<impl>())
    {
        m_impl->events.version = PW_VERSION_CLIENT_EVENTS;
        m_impl->events.info =
            detail::forward_info<client_event::info, client_kind, impl::events_base, pw_client_info>;
        detail::listen_live<client_event>(*this, *m_impl, client.removed() ? nullptr : client.get());
    }

    client_listener::client_listener(client_listener &&other) noexcept = default;

    // The hooks go first, then the slots: no event can reach a freed slot.
    client_listener::~client_listener()
    {
        destroy();
        m_impl.reset();
    }
} // namespace pipewire
