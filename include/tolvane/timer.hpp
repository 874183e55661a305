#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "error.hpp"
#include "export.hpp"

namespace pipewire
{
    class main_loop;

    /// A timer on a main loop, made disarmed. Once armed it runs its handler inside
    /// main_loop::run(), on the loop's thread: once after the delay, and then at every
    /// interval if one is given. The loop must outlive the timer.
    ///
    /// Make, arm, stop and destroy the timer on the loop's thread (a handler, its own
    /// included, may arm or stop it, but not destroy it: main_loop::defer can do that right
    /// after). The handler must not throw.
    class TOLVANE_EXPORT timer
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

        explicit timer(std::unique_ptr<impl> made);

      public:
        /// If the loop cannot add the timer (no descriptor left) the constructor writes "Failed
        /// to add timer" to standard error and exits the process.
        timer(const main_loop &loop, std::function<void()> handler);
        /// Adds the timer as the constructor does, without exiting: the timer, or an error
        /// carrying the result code libpipewire gave (such as -EMFILE when no descriptor is
        /// left for its timerfd).
        [[nodiscard]] static result<timer> create(const main_loop &loop, std::function<void()> handler);
        /// Moving keeps the timer as it was (armed or not) and its handler: the loop holds
        /// neither object's address. A moved-from timer may only be destroyed.
        timer(timer &&other) noexcept;
        ~timer();

        timer(const timer &) = delete;
        timer &operator=(const timer &) = delete;
        timer &operator=(timer &&) = delete;

        /// Arms the timer, replacing what it was armed with: first after delay (a zero or
        /// negative delay fires at the loop's next turn), then every interval unless it is zero.
        /// A repeating timer that falls behind runs its handler once for the ticks it missed.
        void start(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval = {});
        /// Disarms the timer; a tick that is due but not yet dispatched does not run.
        void stop();
        /// Whether the handler will run again without another start(): a one-shot timer is
        /// disarmed once its handler has started.
        [[nodiscard]] bool armed() const;
    };
} // namespace pipewire
