#include <tolvane/listener.hpp>

#include <memory>
#include <utility>

#include <pipewire/proxy.h>
#include <spa/utils/hook.h>

namespace pipewire
{
    struct listener::impl
    {
        // The registration, in the proxy's list of object events (or its proxy events).
        spa_hook hook{};
        // In the proxy's list of proxy events: its destroy ends the registration.
        spa_hook watch{};

        // spa_hook_remove leaves the link pointing into the list it left, which may be freed
        // next; a cleared hook is linked nowhere, so removing it again does nothing. Set on
        // both hooks, this also covers a removal that libpipewire makes itself.
        static void cleared(spa_hook *hook) { spa_zero(*hook); }

        static void remove(spa_hook &hook)
        {
            if (spa_list_is_initialized(&hook.link))
            {
                spa_hook_remove(&hook);
            }
            spa_zero(hook);
        }

        void end()
        {
            remove(hook);
            remove(watch);
        }

        // Hidden: a record nested in an exported class would otherwise export its statics.
        [[gnu::visibility("hidden")]] static const pw_proxy_events watch_events;
    };

    // Only the destroy event: the hooks must be out before libpipewire frees the proxy.
    const pw_proxy_events listener::impl::watch_events = []
    {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.destroy = [](void *data) { static_cast<impl *>(data)->end(); };
        return events;
    }();

    listener::listener() : m_impl(std::make_unique<impl>()) {}

    listener::listener(listener &&other) noexcept = default;

    listener &listener::operator=(listener &&other) noexcept
    {
        if (this != &other)
        {
            destroy();
            m_impl = std::move(other.m_impl);
        }
        return *this;
    }

    listener::~listener()
    {
        destroy();
    }

    spa_hook *listener::prepare()
    {
        if (m_impl)
        {
            m_impl->end();
        }
        else
        {
            m_impl = std::make_unique<impl>();
        }
        return &m_impl->hook;
    }

    void listener::watch(pw_proxy *owner)
    {
        // Adding a hook clears it, so the removal callback is set only now.
        m_impl->hook.removed = impl::cleared;
        if (owner)
        {
            pw_proxy_add_listener(owner, &m_impl->watch, &impl::watch_events, m_impl.get());
            m_impl->watch.removed = impl::cleared;
        }
    }

    spa_hook *listener::get() const
    {
        return m_impl ? &m_impl->hook : nullptr;
    }

    bool listener::registered() const
    {
        return m_impl && spa_list_is_initialized(&m_impl->hook.link);
    }

    void listener::destroy()
    {
        if (m_impl)
        {
            m_impl->end();
        }
    }
} // namespace pipewire
