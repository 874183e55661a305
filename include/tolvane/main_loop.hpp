#pragma once

#include <functional>
#include <memory>

#include "export.hpp"

struct pw_loop;
struct pw_main_loop;

namespace pipewire
{
    // Owns a libpipewire main loop. The first main_loop of the process initialises
    // libpipewire (once; it is never de-initialised). If the loop cannot be created the
    // constructor writes "Failed to create main_loop" to standard error and exits the process.
    //
    // Every callback of this library runs inside run(), on the thread that called it.
    class TOLVANE_EXPORT main_loop
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        main_loop();
        ~main_loop();

        main_loop(const main_loop &) = delete;
        main_loop &operator=(const main_loop &) = delete;

        // Dispatches events on the calling thread until quit() is called. run() may be
        // entered again from a callback; a quit ends the innermost run and every enclosing
        // run returns as soon as control comes back to it, so callers loop on their own
        // condition.
        void run() const;
        // Asks the running loop to return once the current callback has finished.
        void quit() const;

        // Queues a call to run inside run(), on the loop's thread, at the loop's next turn
        // (never inside this call, even when made from a handler): calls run in the order
        // they were queued, each once. Safe from any thread; it never blocks on the loop.
        // Calls still queued when the loop is destroyed are dropped unrun. The call must not
        // throw.
        void defer(std::function<void()> call) const;

        [[nodiscard]] pw_loop *get() const;
        [[nodiscard]] pw_main_loop *get_main_loop() const;
    };
} // namespace pipewire
