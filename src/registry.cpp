#include <tolvane/registry.hpp>

#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/result.h>

#include "bind.hpp"
#include "fatal.hpp"

namespace pipewire
{
    struct registry::impl
    {
        pw_registry *registry = nullptr;
    };

    registry::registry(core &core) : m_core(core), m_impl(std::make_unique<impl>())
    {
        m_impl->registry = pw_core_get_registry(core.get(), PW_VERSION_REGISTRY, 0);
        if (!m_impl->registry)
        {
            detail::fatal("Failed to get registry");
        }
    }

    registry::registry(core &core, pw_registry *raw) : m_core(core), m_impl(std::make_unique<impl>())
    {
        m_impl->registry = raw;
    }

    result<registry> registry::create(core &core)
    {
        if (!core.connected())
        {
            return tl::unexpected(
                error{0, -EPIPE, "Failed to get registry: the connection to the daemon is broken"});
        }
        // libpipewire sets errno when it makes no proxy; a stale value must not pass for it.
        errno = 0;
        auto *raw = pw_core_get_registry(core.get(), PW_VERSION_REGISTRY, 0);
        if (!raw)
        {
            const int res = errno ? -errno : -EIO;
            return tl::unexpected(error{0, res, std::string{"Failed to get registry: "} + spa_strerror(res)});
        }
        return registry{core, raw};
    }

    registry::registry(registry &&other) noexcept = default;

    std::future<result<void>> registry::destroy(std::uint32_t global_id)
    {
        if (!m_core.connected())
        {
            return detail::refused(-EPIPE, "the connection to the daemon is broken");
        }
        auto *raw = reinterpret_cast<pw_proxy *>(m_impl->registry);
        return detail::answer_of(raw, pw_registry_destroy(m_impl->registry, global_id));
    }

    pending<void> registry::destroy(std::uint32_t global_id, std::function<void(result<void>)> callback)
    {
        auto answer =
            !m_core.connected()
                ? pending<void>{result<void>{
                      tl::unexpected(error{0, -EPIPE, "the connection to the daemon is broken"})}}
                : detail::answer_later(reinterpret_cast<pw_proxy *>(m_impl->registry),
                                       pw_registry_destroy(m_impl->registry, global_id), m_core.get());
        if (callback)
        {
            answer.then(std::move(callback));
        }
        return answer;
    }

    registry::~registry()
    {
        if (m_impl)
        {
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_impl->registry));
        }
    }

    pw_registry *registry::get() const
    {
        return m_impl->registry;
    }

    core &registry::get_core()
    {
        return m_core;
    }

    result<pw_proxy *> registry::bind_raw(std::uint32_t id, const std::string &type,
                                          std::uint32_t version) const
    {
        // libpipewire sets errno when it builds no proxy; a stale value must not pass for it.
        errno = 0;
        auto *raw = static_cast<pw_proxy *>(pw_registry_bind(m_impl->registry, id, type.c_str(), version, 8));
        if (!raw)
        {
            // With errno at ENOMEM the error carries -ENOMEM; with errno still 0 it carries -EIO,
            // so a failure never shows code 0.
            return tl::unexpected(error{0, errno ? -errno : -EIO, "could not create the proxy to bind"});
        }
        // Non-null means only that the request was made. The daemon's answer comes later as a
        // bound or error event, which proxy::bind listens for.
        return raw;
    }
} // namespace pipewire
