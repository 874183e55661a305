#include <tolvane/main_loop.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pipewire/loop.h>
#include <pipewire/main-loop.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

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
        // Counts the quit() calls, so that run_until sees one made while it runs.
        std::atomic<std::uint64_t> quits{0};
        // The thread inside run() or run_until() now; none outside them (a default id, which
        // the atomic's default initialisation makes).
        std::atomic<std::thread::id> runner;

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        ~impl()
        {
            if (deferred_event)
            {
                pw_loop_destroy_source(pw_main_loop_get_loop(main_loop), deferred_event);
            }
            if (main_loop)
            {
                pw_main_loop_destroy(main_loop);
            }
        }

        // The loop and its event, or the result code libpipewire gave for what it could not make.
        static result<std::unique_ptr<impl>> make()
        {
            std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
            auto made = std::make_unique<impl>();
            // libpipewire sets errno when it makes nothing; a stale value must not pass for it.
            errno = 0;
            made->main_loop = pw_main_loop_new(nullptr);
            if (!made->main_loop)
            {
                return failure(errno, "could not create the loop");
            }
            errno = 0;
            made->deferred_event =
                pw_loop_add_event(pw_main_loop_get_loop(made->main_loop), &impl::run_deferred, made.get());
            if (!made->deferred_event)
            {
                return failure(errno, "could not add the loop's event");
            }
            return made;
        }

        static std::unique_ptr<impl> made_or_exit()
        {
            auto made = make();
            if (!made)
            {
                detail::fatal("Failed to create main_loop");
            }
            return std::move(*made);
        }

        static tl::unexpected<error> failure(int code, const char *what)
        {
            const int res = code ? -code : -EIO;
            return tl::unexpected(
                error{0, res, std::string{"Failed to create main_loop: "} + what + ": " + spa_strerror(res)});
        }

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

    main_loop::main_loop() : main_loop(impl::made_or_exit()) {}

    main_loop::main_loop(std::unique_ptr<impl> made) : m_impl(std::move(made)) {}

    result<main_loop> main_loop::create()
    {
        auto made = impl::make();
        if (!made)
        {
            return tl::unexpected(std::move(made.error()));
        }
        return main_loop{std::move(*made)};
    }

    main_loop::main_loop(main_loop &&other) noexcept = default;

    main_loop::~main_loop() = default;

    namespace
    {
        // Marks the calling thread as the one inside the loop, for as long as it runs it
        // (nested runs are on the same thread; the outer mark comes back after them).
        class running
        {
            std::atomic<std::thread::id> &m_runner;
            std::thread::id m_before;

          public:
            explicit running(std::atomic<std::thread::id> &runner)
                : m_runner(runner), m_before(runner.exchange(std::this_thread::get_id()))
            {
            }
            ~running() { m_runner.store(m_before); }
            running(const running &) = delete;
            running &operator=(const running &) = delete;
        };
    } // namespace

    void main_loop::run() const
    {
        running mark{m_impl->runner};
        pw_main_loop_run(m_impl->main_loop);
    }

    bool main_loop::runs_here() const
    {
        return m_impl->runner.load() == std::this_thread::get_id();
    }

    void main_loop::quit() const
    {
        m_impl->quits.fetch_add(1);
        pw_main_loop_quit(m_impl->main_loop);
    }

    run_result main_loop::run_until(const std::function<bool()> &done,
                                    std::chrono::milliseconds timeout) const
    {
        if (done())
        {
            return run_result::held;
        }
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + (timeout.count() > 0 ? timeout : std::chrono::milliseconds{});
        const auto quits = m_impl->quits.load();
        auto *loop = get();

        // As pw_main_loop_run does, but one round at a time, each waiting at most until the
        // deadline: rounded up, so that the last wait does not end just short of it and spin.
        running mark{m_impl->runner};
        pw_loop_enter(loop);
        run_result ended = run_result::timed_out;
        for (;;)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            pw_loop_iterate(loop, left <= 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX));
            if (done())
            {
                ended = run_result::held;
                break;
            }
            if (m_impl->quits.load() != quits)
            {
                ended = run_result::quit;
                break;
            }
            if (clock::now() >= deadline)
            {
                break;
            }
        }
        pw_loop_leave(loop);
        return ended;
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
