#include <tolvane/context.hpp>
#include <tolvane/main_loop.hpp>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include <pthread.h>

#include <pipewire/context.h>
#include <spa/utils/result.h>

#include "fatal.hpp"

namespace pipewire
{
    struct context::impl
    {
        pw_context *context = nullptr;

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        ~impl()
        {
            if (context)
            {
                pw_context_destroy(context);
            }
        }

        // The context, or the result code libpipewire gave for making none.
        // Hidden: a record nested in an exported class would otherwise export its statics.
        [[gnu::visibility("hidden")]] static result<std::unique_ptr<impl>> make(main_loop &loop);

        static std::unique_ptr<impl> made_or_exit(main_loop &loop)
        {
            auto made = make(loop);
            if (!made)
            {
                detail::fatal("Failed to create context");
            }
            return std::move(*made);
        }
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

    result<std::unique_ptr<context::impl>> context::impl::make(main_loop &loop)
    {
        auto made = std::make_unique<impl>();
        int code = 0;
        {
            // libpipewire starts the data loop's thread here.
            const signals_blocked blocked;
            // libpipewire sets errno when it makes nothing; a stale value must not pass for it.
            errno = 0;
            made->context = pw_context_new(loop.get(), nullptr, 0);
            code = errno;
        }
        if (!made->context)
        {
            const int res = code ? -code : -EIO;
            return tl::unexpected(
                error{0, res, std::string{"Failed to create context: "} + spa_strerror(res)});
        }
        return made;
    }

    context::context(main_loop &loop) : context(loop, impl::made_or_exit(loop)) {}

    context::context(main_loop &loop, std::unique_ptr<impl> made) : m_loop(&loop), m_impl(std::move(made)) {}

    result<context> context::create(main_loop &loop)
    {
        auto made = impl::make(loop);
        if (!made)
        {
            return tl::unexpected(std::move(made.error()));
        }
        return context{loop, std::move(*made)};
    }

    context::context(context &&other) noexcept = default;

    context::~context() = default;

    main_loop *context::get_loop()
    {
        return m_loop;
    }

    pw_context *context::get() const
    {
        return m_impl->context;
    }
} // namespace pipewire
