#pragma once

#include <functional>
#include <memory>

#include "error.hpp"
#include "export.hpp"

namespace pipewire
{
    class main_loop;

    /// Handles a process signal (SIGINT, SIGTERM, SIGHUP, ...) on a main loop: once the
    /// signal arrives its handler runs inside main_loop::run(), on the loop's thread, as any
    /// other event does; so it may do anything a handler may, such as quit the loop.
    ///
    /// The loop receives the signal through a descriptor, which only works while no thread of
    /// the process takes the signal the ordinary way. The source blocks the signal in the
    /// thread that makes it, and every context blocks the signals (all but the synchronous
    /// faults: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) in the threads it
    /// starts, whichever of the two is made first. Threads the program starts itself inherit
    /// the mask of the thread that starts them: start them after the source, or block the
    /// signal in them.
    ///
    /// Make and destroy the source on the loop's thread; the loop must outlive it. Several
    /// sources may handle one signal: the signal stays blocked in that thread while any of
    /// them lives (each signal is read by one of them). Once the last one made on the thread
    /// is destroyed, the signal is unblocked again there if it was not blocked before the
    /// first, so a signal that arrives later, or is still pending, gets its usual action
    /// (which, for SIGTERM, ends the process). The handler must not throw.
    class TOLVANE_EXPORT signal_source
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

        explicit signal_source(std::unique_ptr<impl> made);

      public:
        /// If the loop cannot add the source (no descriptor left) the constructor writes
        /// "Failed to add signal_source" to standard error and exits the process.
        signal_source(const main_loop &loop, int signal, std::function<void(int signal)> handler);
        /// Adds the source as the constructor does, without exiting: the source, or an error
        /// carrying the result code libpipewire gave (such as -EMFILE when no descriptor is
        /// left for its signalfd, or -EINVAL for a number that is no signal). After a failure
        /// the thread's mask is as it was.
        [[nodiscard]] static result<signal_source> create(const main_loop &loop, int signal,
                                                          std::function<void(int signal)> handler);
        /// Moving keeps the source and its handler: the loop holds neither object's address.
        /// A moved-from source may only be destroyed; it no longer counts for the signal.
        signal_source(signal_source &&other) noexcept;
        ~signal_source();

        signal_source(const signal_source &) = delete;
        signal_source &operator=(const signal_source &) = delete;
        signal_source &operator=(signal_source &&) = delete;

        /// The signal number the source handles.
        [[nodiscard]] int signal() const;
    };
} // namespace pipewire
