/*
 * Runs a handler on a PipeWire main loop after a delay, once or repeatedly. Both the constructor
 * and create() build the state through impl::make; they differ in that one treats failure as fatal
 * and the other returns the error. start() and stop() set the flags and reprogram the loop's timer
 * source, and dispatch() reads those flags on each expiry to decide whether the handler runs.
 */
#include <tolvane/main_loop.hpp>
#include <tolvane/timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/loop.h>
#include <spa/support/loop.h>
#include <spa/utils/result.h>

#include "fatal.hpp"

namespace pipewire
{
    struct timer::impl
    {
        // Borrowed, not owned: the destructor still passes it to libpipewire, so the loop must
        // outlive the timer.
        pw_loop *loop = nullptr;
        spa_source *source = nullptr;
        std::function<void()> handler;
        bool armed = false;
        bool repeating = false;

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        ~impl()
        {
            // Null when make() fails after allocating; the half-built impl is then destroyed with
            // nothing to remove.
            if (source)
            {
                pw_loop_destroy_source(loop, source);
            }
        }

        // The timer's source, or the result code libpipewire gave for adding none.
        static result<std::unique_ptr<impl>> make(const main_loop &on, std::function<void()> handler)
        {
            auto made = std::make_unique<impl>();
            made->loop = on.get();
            made->handler = std::move(handler);
            // libpipewire sets errno when it adds nothing; a stale value must not pass for it.
            errno = 0;
            // The source keeps this raw address for dispatch(). Moving the unique_ptr later leaves
            // the heap object where it is, so the address stays valid.
            made->source = pw_loop_add_timer(made->loop, &impl::dispatch, made.get());
            if (!made->source)
            {
                const int res = errno ? -errno : -EIO;
                return tl::unexpected(
                    error{0, res, std::string{"Failed to add timer: "} + spa_strerror(res)});
            }
            return made;
        }

        static void dispatch(void *data, std::uint64_t) noexcept
        {
            auto *self = static_cast<impl *>(data);
            // A stop() after the kernel counted the tick but before this dispatch leaves it
            // unread; a disarmed timer runs nothing.
            if (!self->armed)
            {
                return;
            }
            // Updated before the handler runs, so a one-shot handler may call start() again; doing
            // it afterwards would overwrite the flag start() had just set.
            self->armed = self->repeating;
            self->handler();
        }

        // Splits a span into whole seconds and the rest: 1500000000 ns gives tv_sec 1 and tv_nsec
        // 500000000. start() clamps negative spans first, as they would give a negative tv_nsec.
        static timespec as_timespec(std::chrono::nanoseconds span)
        {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
            timespec value{};
            value.tv_sec = static_cast<std::time_t>(seconds.count());
            value.tv_nsec = static_cast<long>((span - seconds).count());
            return value;
        }
    };

    timer::timer(const main_loop &loop, std::function<void()> handler)
    {
        auto made = impl::make(loop, std::move(handler));
        if (!made)
        {
            detail::fatal("Failed to add timer");
        }
        m_impl = std::move(*made);
    }

    timer::timer(std::unique_ptr<impl> made) : m_impl(std::move(made)) {}

    result<timer> timer::create(const main_loop &loop, std::function<void()> handler)
    {
        auto made = impl::make(loop, std::move(handler));
        if (!made)
        {
            return tl::unexpected(std::move(made.error()));
        }
        return timer{std::move(*made)};
    }

    timer::timer(timer &&other) noexcept = default;

    timer::~timer() = default;

    void timer::start(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval)
    {
        // A zero expiry disarms a timerfd, so the shortest wait is one nanosecond.
        if (delay.count() <= 0)
        {
            delay = std::chrono::nanoseconds{1};
        }
        // A negative interval counts as zero, which means a single expiry.
        if (interval.count() < 0)
        {
            interval = {};
        }
        auto value = impl::as_timespec(delay);
        auto every = impl::as_timespec(interval);
        m_impl->armed = true;
        m_impl->repeating = interval.count() > 0;
        pw_loop_update_timer(m_impl->loop, m_impl->source, &value, &every, false);
    }

    void timer::stop()
    {
        m_impl->armed = false;
        m_impl->repeating = false;
        pw_loop_update_timer(m_impl->loop, m_impl->source, nullptr, nullptr, false);
    }

    // Already false inside a one-shot's handler, unless that handler has called start() again.
    bool timer::armed() const
    {
        return m_impl->armed;
    }
} // namespace pipewire
