#include <tolvane/main_loop.hpp>

#include <memory>
#include <mutex>

#include <pipewire/main-loop.h>
#include <pipewire/pipewire.h>

#include "fatal.hpp"

namespace pipewire
{
    namespace
    {
        // libpipewire is initialised once per process, by the first loop made.
        std::once_flag initialised;
    } // namespace

    struct main_loop::impl
    {
        pw_main_loop *main_loop = nullptr;
    };

    main_loop::main_loop() : m_impl(std::make_unique<impl>())
    {
        std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
        m_impl->main_loop = pw_main_loop_new(nullptr);
        if (!m_impl->main_loop)
        {
            detail::fatal("Failed to create main_loop");
        }
    }

    main_loop::~main_loop()
    {
        pw_main_loop_destroy(m_impl->main_loop);
    }

    void main_loop::run() const
    {
        pw_main_loop_run(m_impl->main_loop);
    }

    void main_loop::quit() const
    {
        pw_main_loop_quit(m_impl->main_loop);
    }

    pw_loop *main_loop::get() const
    {
        return pw_main_loop_get_loop(m_impl->main_loop);
    }

    pw_main_loop *main_loop::get_main_loop() const
    {
        return m_impl->main_loop;
    }
} // namespace pipewire
