/*
 * Delivers a POSIX signal as an ordinary loop callback, so the handler is not limited to
 * async-signal-safe functions. The constructor notes whether the signal was already blocked before
 * the loop blocks it, and the destructor uses that note to restore the thread's mask.
 */
#include <tolvane/main_loop.hpp>
#include <tolvane/signal_source.hpp>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>

#include <pthread.h>

#include <pipewire/loop.h>
#include <spa/support/loop.h>

#include "fatal.hpp"

namespace pipewire
{
    struct signal_source::impl
    {
        pw_loop *loop = nullptr;
        spa_source *source = nullptr;
        std::function<void(int)> handler;
        int signal = 0;
        pthread_t thread{};
        bool was_blocked = false;

        // The caller is C code, which an exception must not unwind through: noexcept ends the
        // program instead. An empty handler ends the same way, by std::bad_function_call.
        static void dispatch(void *data, int signal) noexcept { static_cast<impl *>(data)->handler(signal); }
    };

    signal_source::signal_source(const main_loop &loop, int signal, std::function<void(int signal)> handler)
        : m_impl(std::make_unique<impl>())
    {
        m_impl->loop = loop.get();
        m_impl->handler = std::move(handler);
        m_impl->signal = signal;
        m_impl->thread = pthread_self();
        sigset_t current;
        sigemptyset(&current);
        // A null new set changes nothing and only reads the mask. It has to come before
        // pw_loop_add_signal, after which the signal would look blocked in any case.
        pthread_sigmask(SIG_SETMASK, nullptr, &current);
        m_impl->was_blocked = sigismember(&current, signal) == 1;
        // Blocks the signal in this thread and reads it from a signalfd.
        m_impl->source = pw_loop_add_signal(m_impl->loop, signal, &impl::dispatch, m_impl.get());
        if (!m_impl->source)
        {
            detail::fatal("Failed to add signal_source");
        }
    }

    signal_source::~signal_source()
    {
        pw_loop_destroy_source(m_impl->loop, m_impl->source);
        // Signal masks belong to a thread, so a destructor on another thread leaves the mask
        // alone. So does one whose signal was blocked beforehand.
        if (!m_impl->was_blocked && pthread_equal(m_impl->thread, pthread_self()))
        {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, m_impl->signal);
            // A signal still pending is delivered now, with its normal disposition.
            pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
        }
    }

    int signal_source::signal() const
    {
        return m_impl->signal;
    }
} // namespace pipewire
