#include <tolvane/listener.hpp>
#include <tolvane/proxy.hpp>

#include "bind.hpp"

#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pipewire/proxy.h>
#include <spa/utils/defs.h>

namespace pipewire
{
    struct proxy::impl
    {
        // Null once libpipewire has destroyed the proxy on its own (its core disconnected).
        pw_proxy *proxy = nullptr;
        pw_core *connection = nullptr;
        // The handle's registration on the proxy's own events. Unlike a listener's it needs no
        // second hook to hear the proxy's destruction, which it hears itself: it leaves the
        // list then, before libpipewire frees the proxy. A handle is kept for each object
        // bound, and a listener would cost as much again as the rest of it.
        detail::owned_hook hook;
        // The daemon removed the object, or the core disconnected: libpipewire 0.3 keeps the
        // proxy (the handle still frees it) but a request on it after a disconnect would
        // reach a closed connection and crash.
        bool removed = false;

        // One table for every handle, which libpipewire only reads.
        [[gnu::visibility("hidden")]] static const pw_proxy_events events;
    };

    const pw_proxy_events proxy::impl::events = []
    {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.destroy = [](void *data)
        {
            auto *self = static_cast<impl *>(data);
            self->proxy = nullptr;
            self->hook.remove();
        };
        events.removed = [](void *data) { static_cast<impl *>(data)->removed = true; };
        return events;
    }();

    proxy::proxy(pw_proxy *raw) : m_impl(std::make_unique<impl>())
    {
        m_impl->proxy = raw;
        if (!raw)
        {
            return;
        }
        pw_proxy_add_listener(raw, &m_impl->hook.hook, &impl::events, m_impl.get());
        m_impl->hook.added();
    }

    proxy::proxy(pw_proxy *raw, pw_core *connection) : proxy(raw)
    {
        m_impl->connection = connection;
    }

    proxy::proxy(proxy &&other) noexcept = default;

    proxy &proxy::operator=(proxy &&other) noexcept
    {
        if (this != &other)
        {
            destroy();
            m_impl = std::move(other.m_impl);
        }
        return *this;
    }

    proxy::~proxy()
    {
        destroy();
    }

    void proxy::destroy()
    {
        if (!m_impl || !m_impl->proxy)
        {
            return;
        }
        auto *raw = std::exchange(m_impl->proxy, nullptr);
        m_impl->hook.remove();
        pw_proxy_destroy(raw);
    }

    std::uint32_t proxy::id() const
    {
        return m_impl && m_impl->proxy ? pw_proxy_get_bound_id(m_impl->proxy) : SPA_ID_INVALID;
    }

    std::string proxy::type() const
    {
        if (!m_impl || !m_impl->proxy)
        {
            return {};
        }
        const char *name = pw_proxy_get_type(m_impl->proxy, nullptr);
        return name ? name : "";
    }

    std::uint32_t proxy::version() const
    {
        std::uint32_t version = 0;
        if (m_impl && m_impl->proxy)
        {
            pw_proxy_get_type(m_impl->proxy, &version);
        }
        return version;
    }

    pw_proxy *proxy::get() const
    {
        return m_impl ? m_impl->proxy : nullptr;
    }

    pw_core *proxy::connection() const
    {
        return m_impl && m_impl->proxy ? m_impl->connection : nullptr;
    }

    bool proxy::removed() const
    {
        // libpipewire removes no proxy when the daemon goes away; only its core is told.
        return !m_impl || !m_impl->proxy || m_impl->removed || detail::connection_broken(m_impl->connection);
    }

    std::future<result<proxy>> proxy::bind(pw_proxy *raw)
    {
        return bind(raw, nullptr);
    }

    std::future<result<proxy>> proxy::bind(pw_proxy *raw, pw_core *connection)
    {
        struct state
        {
            // Owned here until the result is read; the result, or an abandoned request,
            // destroys it. Null once handed on, or once something else destroyed it.
            pw_proxy *raw = nullptr;
            pipewire::listener registration;
            pw_proxy_events events{};
            // The first answer counts: a bound event, or an error with its report.
            bool settled = false;
            std::optional<error> failure;
            // libpipewire destroyed the proxy (or its creator did) before the result was read.
            bool destroyed = false;
            // The object or the connection went away after the answer; the handle must know.
            bool removed = false;

            state() = default;
            state(const state &) = delete;
            state &operator=(const state &) = delete;

            // A future dropped unread takes its proxy along (and with it an object this
            // client created, such as a link), so an unread request leaks nothing.
            ~state()
            {
                registration.destroy();
                if (raw && !destroyed)
                {
                    pw_proxy_destroy(raw);
                }
            }
        };

        if (!raw)
        {
            std::promise<result<proxy>> promise;
            promise.set_value(tl::unexpected(error{0, -EINVAL, "no proxy to bind"}));
            return promise.get_future();
        }

        auto s = std::make_shared<state>();
        s->raw = raw;
        s->events.version = PW_VERSION_PROXY_EVENTS;
        s->events.bound = [](void *data, std::uint32_t) { static_cast<state *>(data)->settled = true; };
        s->events.error = [](void *data, int seq, int res, const char *message)
        {
            auto *self = static_cast<state *>(data);
            if (!self->settled)
            {
                self->settled = true;
                self->failure.emplace(seq, res, message);
            }
        };
        s->events.destroy = [](void *data) { static_cast<state *>(data)->destroyed = true; };
        s->events.removed = [](void *data) { static_cast<state *>(data)->removed = true; };
        s->registration.add(raw,
                            [&](spa_hook *hook) { pw_proxy_add_listener(raw, hook, &s->events, s.get()); });

        return std::async(
            std::launch::deferred,
            [s, connection]() -> result<proxy>
            {
                // Events after this point are the owner's business, and so is the proxy.
                s->registration.destroy();
                auto *raw = std::exchange(s->raw, nullptr);
                if (s->destroyed)
                {
                    return tl::unexpected(error{0, -EPIPE, "the proxy was destroyed before it was bound"});
                }
                // The proxy owns the answer or nothing does. libpipewire keeps a proxy until it is
                // destroyed, even past the disconnect of its core, so a refused one is freed here.
                std::optional<error> refused = s->failure;
                if (!s->settled)
                {
                    // Only the loop delivers the answer, and this runs on the loop's thread: an
                    // answer that has not arrived by now (no round trip ran, or the connection
                    // broke) never will, so waiting would hang for good.
                    refused.emplace(0, -EPIPE, detail::read_too_early);
                }
                if (refused)
                {
                    pw_proxy_destroy(raw);
                    return tl::unexpected(std::move(*refused));
                }
                proxy bound{raw, connection};
                bound.m_impl->removed = s->removed;
                return bound;
            });
    }

    pending<proxy> proxy::bind_later(pw_proxy *raw, pw_core *connection)
    {
        return detail::bind_later<detail::bare_proxy>(raw, connection);
    }
} // namespace pipewire
