#include <tolvane/listener.hpp>
#include <tolvane/proxy.hpp>

#include <cerrno>
#include <optional>

#include <pipewire/proxy.h>
#include <spa/utils/defs.h>
#include <spa/utils/hook.h>

namespace pipewire
{
    namespace
    {
        // libpipewire 0.3 frees a destroyed proxy without unlinking the hooks of its object
        // listeners (node, port, ... events). Cleaning the list first unlinks them while the
        // list still exists; those registered through listener::added() then know they are
        // out and are not unlinked again from freed memory.
        void release(pw_proxy *raw)
        {
            spa_hook_list_clean(pw_proxy_get_object_listeners(raw));
            pw_proxy_destroy(raw);
        }
    } // namespace

    struct proxy::impl
    {
        pw_proxy *proxy = nullptr;
        // Tells the handle when libpipewire destroys the proxy on its own, so the handle never
        // destroys a freed proxy, and when the remote object is gone.
        spa_hook hook{};
        pw_proxy_events events{};
        // The daemon removed the object, or the core disconnected: libpipewire 0.3 keeps the
        // proxy (the handle still frees it) but a request on it after a disconnect would
        // reach a closed connection and crash.
        bool removed = false;

        void forget()
        {
            if (spa_list_is_initialized(&hook.link))
            {
                spa_hook_remove(&hook);
                spa_zero(hook);
            }
            proxy = nullptr;
        }
    };

    proxy::proxy(pw_proxy *raw) : m_impl(std::make_unique<impl>())
    {
        m_impl->proxy = raw;
        if (!raw)
        {
            return;
        }
        m_impl->events.version = PW_VERSION_PROXY_EVENTS;
        m_impl->events.destroy = [](void *data) { static_cast<impl *>(data)->forget(); };
        m_impl->events.removed = [](void *data) { static_cast<impl *>(data)->removed = true; };
        pw_proxy_add_listener(raw, &m_impl->hook, &m_impl->events, m_impl.get());
        m_impl->hook.removed = [](spa_hook *hook) { spa_zero(hook->link); };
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
        auto *raw = m_impl->proxy;
        m_impl->forget();
        release(raw);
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

    bool proxy::removed() const
    {
        return !m_impl || !m_impl->proxy || m_impl->removed;
    }

    std::future<result<proxy>> proxy::bind(pw_proxy *raw)
    {
        struct state
        {
            pipewire::listener listener;
            pw_proxy_events events;
            std::promise<void> settled;
            std::optional<error> failure;
            bool is_settled;
            // libpipewire destroyed the proxy (or its creator did) before the result was read.
            bool destroyed;
            // The object or the connection went away after the answer; the handle must know.
            bool removed;

            // The first answer wins: a promise may be set only once, and setting it again
            // would throw inside a C callback.
            void settle()
            {
                if (!is_settled)
                {
                    is_settled = true;
                    settled.set_value();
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
        s->events.version = PW_VERSION_PROXY_EVENTS;
        s->events.bound = [](void *data, std::uint32_t) { static_cast<state *>(data)->settle(); };
        s->events.error = [](void *data, int seq, int res, const char *message)
        {
            auto *self = static_cast<state *>(data);
            if (!self->is_settled)
            {
                self->failure.emplace(seq, res, message);
                self->settle();
            }
        };
        // libpipewire frees a destroyed proxy without unlinking its hooks: take this one out.
        s->events.destroy = [](void *data)
        {
            auto *self = static_cast<state *>(data);
            self->destroyed = true;
            self->listener.destroy();
        };
        s->events.removed = [](void *data) { static_cast<state *>(data)->removed = true; };
        pw_proxy_add_listener(raw, s->listener.get(), &s->events, s.get());
        s->listener.added();

        return std::async(
            std::launch::deferred,
            [s, raw]() -> result<proxy>
            {
                // Events after this point are the owner's business.
                s->listener.destroy();
                if (s->destroyed)
                {
                    return tl::unexpected(error{0, -EPIPE, "the proxy was destroyed before it was bound"});
                }
                // The proxy owns the answer or nothing does. libpipewire keeps a proxy until it is
                // destroyed, even past the disconnect of its core, so a refused one is freed here.
                std::optional<error> refused = s->failure;
                if (!s->is_settled)
                {
                    // Only the loop delivers the answer, and this runs on the loop's thread: an
                    // answer that has not arrived by now (no round trip ran, or the connection
                    // broke) never will, so waiting would hang for good.
                    refused.emplace(0, -EPIPE, "the daemon did not answer the request");
                }
                if (refused)
                {
                    release(raw);
                    return tl::unexpected(std::move(*refused));
                }
                proxy bound{raw};
                bound.m_impl->removed = s->removed;
                return bound;
            });
    }
} // namespace pipewire
