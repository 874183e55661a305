/*
 * Registers an event source with the loop and gives it the address of the stored function, which
 * signal() then has the loop call. The loop must outlive this object, whose destructor removes the
 * source.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <pipewire/loop.h>

#include <tolvane/main_loop.hpp>

namespace test_support
{
    // A loop source that runs a function in the loop's dispatch once it has been signalled.
    class loop_event
    {
        pw_loop *m_loop;
        std::function<void()> m_function;
        // Declared last because its initialiser uses both m_loop and m_function.
        spa_source *m_source;

      public:
        loop_event(const pipewire::main_loop &loop, std::function<void()> function)
            : m_loop(loop.get()), m_function(std::move(function)),
              m_source(pw_loop_add_event(
                  m_loop, [](void *data, std::uint64_t) { (*static_cast<std::function<void()> *>(data))(); },
                  &m_function))
        {
        }
        ~loop_event() { pw_loop_destroy_source(m_loop, m_source); }

        // A copy would destroy the same source a second time.
        loop_event(const loop_event &) = delete;
        loop_event &operator=(const loop_event &) = delete;

        void signal() { pw_loop_signal_event(m_loop, m_source); }
    };
} // namespace test_support
