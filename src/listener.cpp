#include <tolvane/listener.hpp>

#include <spa/utils/hook.h>

namespace pipewire
{
    struct listener::impl
    {
        spa_hook hook{};
    };

    listener::listener() : m_impl(std::make_unique<impl>())
    {
        spa_zero(m_impl->hook);
    }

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

    spa_hook *listener::get() const
    {
        return m_impl ? &m_impl->hook : nullptr;
    }

    void listener::added()
    {
        if (m_impl)
        {
            // Adding a hook clears it, so this is set afterwards. libpipewire's own removal
            // leaves the link pointing into the list, which may be freed next.
            m_impl->hook.removed = [](spa_hook *hook) { spa_zero(hook->link); };
        }
    }

    void listener::destroy()
    {
        if (!m_impl)
        {
            return;
        }
        // An all-zero hook is linked nowhere. Clearing it after removal makes a second
        // destroy() harmless: removing a hook twice would corrupt the list it was in.
        if (spa_list_is_initialized(&m_impl->hook.link))
        {
            spa_hook_remove(&m_impl->hook);
            spa_zero(m_impl->hook);
        }
    }
} // namespace pipewire
