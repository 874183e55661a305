#pragma once

#include <memory>

#include "export.hpp"

struct pw_context;

namespace pipewire
{
    class main_loop;

    // Owns a libpipewire context on a main loop, which must outlive it. If the context
    // cannot be created the constructor writes "Failed to create context" to standard error
    // and exits the process.
    class TOLVANE_EXPORT context
    {
        main_loop *m_loop;

        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        explicit context(main_loop &loop);
        ~context();

        context(const context &) = delete;
        context &operator=(const context &) = delete;

        [[nodiscard]] main_loop *get_loop();
        [[nodiscard]] pw_context *get() const;
    };
} // namespace pipewire
