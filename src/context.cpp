#include <tolvane/context.hpp>
#include <tolvane/main_loop.hpp>

#include <memory>

#include <pipewire/context.h>

#include "fatal.hpp"

namespace pipewire
{
    struct context::impl
    {
        pw_context *context = nullptr;
    };

    context::context(main_loop &loop) : m_loop(&loop), m_impl(std::make_unique<impl>())
    {
        m_impl->context = pw_context_new(loop.get(), nullptr, 0);
        if (!m_impl->context)
        {
            detail::fatal("Failed to create context");
        }
    }

    context::~context()
    {
        pw_context_destroy(m_impl->context);
    }

    main_loop *context::get_loop()
    {
        return m_loop;
    }

    pw_context *context::get() const
    {
        return m_impl->context;
    }
} // namespace pipewire
