/*
 * Owns a PipeWire main loop and a queue of calls to run on it. defer() appends a call under a
 * mutex and signals an event source; the loop then dispatches run_deferred(), which takes the
 * whole queue and runs it in order. A failure to create the loop or the event source ends the
 * process, so a constructed object has both.
 */
#include <tolvane/main_loop.hpp>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <pipewire/loop.h>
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
        // Signalled by defer(); its dispatch runs what was queued.
        spa_source *deferred_event = nullptr;
        std::mutex deferred_mutex;
        std::vector<std::function<void()>> deferred;

        static void run_deferred(void *data, std::uint64_t) noexcept
        {
            auto *self = static_cast<impl *>(data);
            std::vector<std::function<void()>> calls;
            {
                const std::lock_guard<std::mutex> lock(self->deferred_mutex);
                // Swapped out so that the lock is released before the calls run; a call that uses
                // defer() would otherwise deadlock on the mutex.
                calls.swap(self->deferred);
            }
            // Calls queued by these wait for the next turn (the event is signalled again).
            for (auto &call : calls)
            {
                call();
            }
        }
    };

    main_loop::main_loop() : m_impl(std::make_unique<impl>())
    {
        std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
        m_impl->main_loop = pw_main_loop_new(nullptr);
        if (!m_impl->main_loop)
        {
            detail::fatal("Failed to create main_loop");
        }
        m_impl->deferred_event = pw_loop_add_event(get(), &impl::run_deferred, m_impl.get());
        if (!m_impl->deferred_event)
        {
            detail::fatal("Failed to create main_loop");
        }
    }

    main_loop::~main_loop()
    {
        // The source belongs to the loop, so it goes while the loop still exists. Calls still
        // queued are dropped without being run.
        pw_loop_destroy_source(get(), m_impl->deferred_event);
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

    void main_loop::defer(std::function<void()> call) const
    {
        {
            // The lock ends before the signal, so the woken loop does not have to wait for it.
            const std::lock_guard<std::mutex> lock(m_impl->deferred_mutex);
            m_impl->deferred.push_back(std::move(call));
        }
        pw_loop_signal_event(get(), m_impl->deferred_event);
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
