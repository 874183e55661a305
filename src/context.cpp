#include <tolvane/context.hpp>
#include <tolvane/main_loop.hpp>

#include <csignal>
#include <memory>

#include <pthread.h>

#include <pipewire/context.h>

#include "fatal.hpp"

namespace pipewire
{
    struct context::impl
    {
        pw_context *context = nullptr;
    };

    namespace
    {
        // Blocks every signal but the synchronous faults in the calling thread while it lives,
        // then restores the mask. Threads started meanwhile inherit the blocked mask, so a
        // process signal is never taken by one of them: it stays for the program's own threads
        // and for a signal_source's descriptor, which only sees it while every thread blocks
        // it. The faults stay open so that a crash in such a thread still reports (a blocked
        // fault kills without running any handler).
        class signals_blocked
        {
            sigset_t m_saved{};

          public:
            signals_blocked()
            {
                sigset_t all;
                sigfillset(&all);
                for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
                {
                    sigdelset(&all, fault);
                }
                pthread_sigmask(SIG_BLOCK, &all, &m_saved);
            }
            ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }
            signals_blocked(const signals_blocked &) = delete;
            signals_blocked &operator=(const signals_blocked &) = delete;
        };
    } // namespace

    context::context(main_loop &loop) : m_loop(&loop), m_impl(std::make_unique<impl>())
    {
        {
            // libpipewire starts the data loop's thread here.
            const signals_blocked blocked;
            m_impl->context = pw_context_new(loop.get(), nullptr, 0);
        }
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
