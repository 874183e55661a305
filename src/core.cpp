#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/link.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>

#include <cerrno>
#include <optional>
#include <string>

#include <pipewire/core.h>
#include <pipewire/properties.h>

#include "fatal.hpp"

namespace pipewire
{
    struct core::impl
    {
        pw_core *core = nullptr;
        // Set once libpipewire reports that the connection is gone; no answer can come after
        // that, so round trips stop waiting.
        bool broken = false;
        std::optional<core_listener> watcher;
    };

    core::core(context &ctx) : m_context(&ctx), m_impl(std::make_unique<impl>())
    {
        m_impl->core = pw_context_connect(ctx.get(), nullptr, 0);
        if (!m_impl->core)
        {
            detail::fatal("Failed to connect core");
        }

        m_impl->watcher.emplace(*this);
        m_impl->watcher->on<core_event::error>(
            [this](std::uint32_t id, int, int res, const std::string &)
            {
                if (id == PW_ID_CORE && res == -EPIPE)
                {
                    m_impl->broken = true;
                    m_context->get_loop()->quit();
                }
            });
    }

    core::~core()
    {
        // The watcher's hook lives in the core's listener list: take it out before the core
        // (and the list) goes away.
        m_impl->watcher.reset();
        pw_core_disconnect(m_impl->core);
    }

    int core::sync(int seq)
    {
        return pw_core_sync(m_impl->core, PW_ID_CORE, seq);
    }

    void core::update(update_strategy strategy)
    {
        switch (strategy)
        {
        case update_strategy::sync:
            update<update_strategy::sync>();
            break;
        case update_strategy::none:
            update<update_strategy::none>();
            break;
        }
    }

    void core::round_trip()
    {
        if (m_impl->broken)
        {
            return;
        }

        bool done = false;
        const int pending = sync(0);
        if (pending < 0)
        {
            // The request could not even be sent: there is no connection to wait on.
            m_impl->broken = true;
            return;
        }

        auto *loop = m_context->get_loop();
        auto listener = listen<core_listener>();
        listener.on<core_event::done>(
            [&done, pending, loop](std::uint32_t id, int seq)
            {
                if (id == PW_ID_CORE && seq == pending)
                {
                    done = true;
                    loop->quit();
                }
            });

        // A quit meant for another (nested or enclosing) wait also returns from run(), so
        // each wait loops on its own flag.
        while (!done && !m_impl->broken)
        {
            loop->run();
        }
    }

    bool core::connected() const
    {
        return !m_impl->broken;
    }

    pw_proxy *core::create_object(const std::string &factory_name, const properties &props,
                                  const std::string &type, std::uint32_t version) const
    {
        // The caller reads errno when no proxy comes back; a stale value must not pass for it.
        errno = 0;
        return static_cast<pw_proxy *>(pw_core_create_object(m_impl->core, factory_name.c_str(), type.c_str(),
                                                             version, &props.get()->dict, 8));
    }

    template <>
    std::future<result<link>> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                                        update_strategy strategy)
    {
        properties props{
            {"link.input.port", std::to_string(input_port)},
            {"link.output.port", std::to_string(output_port)},
        };
        return create<link>("link-factory", props, link::type, link::version, strategy);
    }

    pw_core *core::get() const
    {
        return m_impl->core;
    }

    context *core::get_context()
    {
        return m_context;
    }
} // namespace pipewire
