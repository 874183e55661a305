#pragma once

#include <memory>

#include "error.hpp"
#include "export.hpp"

struct pw_context;

namespace pipewire
{
    class main_loop;

    /// Owns a libpipewire context on a main loop, which must outlive it. If the context
    /// cannot be created the constructor writes "Failed to create context" to standard error
    /// and exits the process; create() returns the failure instead.
    ///
    /// Making the context starts libpipewire's data thread, which runs the real-time work of
    /// streams and nodes. That thread blocks every signal but the synchronous faults (SIGSEGV,
    /// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), so process signals such as SIGTERM
    /// reach the program's own threads, or a signal_source, and never end the process from
    /// there. The calling thread's own mask is as it was before.
    class TOLVANE_EXPORT context
    {
        main_loop *m_loop;

        struct impl;
        std::unique_ptr<impl> m_impl;

        context(main_loop &loop, std::unique_ptr<impl> made);

      public:
        /// Makes the context on loop, or exits the process (see the class).
        explicit context(main_loop &loop);
        /// Makes the context as the constructor does, without exiting: the context, or an error
        /// carrying the result code libpipewire gave (such as -ENOENT when its configuration
        /// file cannot be found, or -EMFILE when no descriptor is left for the data loop).
        [[nodiscard]] static result<context> create(main_loop &loop);
        /// A context may be moved until a core is made from it (the core keeps its address). A
        /// moved-from context may only be destroyed.
        context(context &&other) noexcept;
        ~context();

        context(const context &) = delete;
        context &operator=(const context &) = delete;
        context &operator=(context &&) = delete;

        /// The loop the context was made on.
        [[nodiscard]] main_loop *get_loop();
        /// The libpipewire context, still owned by this object.
        [[nodiscard]] pw_context *get() const;
    };
} // namespace pipewire
