#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "error.hpp"
#include "export.hpp"

struct pw_loop;
struct pw_main_loop;

namespace pipewire
{
    /// How main_loop::run_until ended.
    enum class run_result : std::uint8_t
    {
        held = 0,      ///< the condition held
        timed_out = 1, ///< the time ran out first
        quit = 2,      ///< quit() was called (from a callback or another thread) first
    };

    /// Owns a libpipewire main loop. The first main_loop of the process initialises
    /// libpipewire (once; it is never de-initialised). If the loop cannot be created the
    /// constructor writes "Failed to create main_loop" to standard error and exits the process;
    /// create() returns the failure instead.
    ///
    /// Every callback of this library runs inside run() or run_until(), on the thread that
    /// called it.
    class TOLVANE_EXPORT main_loop
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

        explicit main_loop(std::unique_ptr<impl> made);

      public:
        main_loop();
        /// Makes the loop as the constructor does, without exiting: the loop, or an error
        /// carrying the result code libpipewire gave (such as -EMFILE when no descriptor is
        /// left for the loop's poll set or its wake-up event).
        [[nodiscard]] static result<main_loop> create();
        /// A loop may be moved until a context is made on it (the context keeps its address);
        /// timers, sources and deferred calls hold the libpipewire loop and follow the move. A
        /// moved-from loop may only be destroyed.
        main_loop(main_loop &&other) noexcept;
        ~main_loop();

        main_loop(const main_loop &) = delete;
        main_loop &operator=(const main_loop &) = delete;
        main_loop &operator=(main_loop &&) = delete;

        /// Dispatches events on the calling thread until quit() is called. run() may be
        /// entered again from a callback; a quit ends the innermost run and every enclosing
        /// run returns as soon as control comes back to it, so callers loop on their own
        /// condition.
        void run() const;
        /// True when the calling thread is inside run() or run_until() of this loop. Safe from
        /// any thread; it never blocks.
        [[nodiscard]] bool runs_here() const;
        /// Asks the running loop to return once the current callback has finished. It may be
        /// called on another thread than the loop's, which then wakes up to return.
        void quit() const;

        /// Dispatches events on the calling thread, as run() does, until done() holds, quit()
        /// is called or the timeout has passed, whichever comes first; done() is checked before
        /// the first round (a condition that holds already returns at once, dispatching
        /// nothing) and after every round of dispatch. With nothing to dispatch the thread
        /// sleeps until the next event or the deadline; a zero timeout dispatches what is ready
        /// once. It may be called from a callback and nests as run() does: a quit() made
        /// inside a nested run (a sync round trip's included, or the core's on losing its
        /// connection) ends this call too, with run_result::quit, so callers that nest loop on
        /// their own condition. A quit() made before the call is not seen by it. done() runs on
        /// this thread and may do what a handler may, except destroy this loop.
        run_result run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) const;

        /// Queues a call to run inside run(), on the loop's thread, at the loop's next turn
        /// (never inside this call, even when made from a handler): calls run in the order
        /// they were queued, each once. Safe from any thread; it never blocks on the loop.
        /// Calls still queued when the loop is destroyed are dropped unrun. The call must not
        /// throw.
        void defer(std::function<void()> call) const;

        /// The loop inside the main loop, for libpipewire calls that take a pw_loop.
        [[nodiscard]] pw_loop *get() const;
        /// The libpipewire main loop, still owned by this object.
        [[nodiscard]] pw_main_loop *get_main_loop() const;
    };
} // namespace pipewire
