/*
 * Watches a file descriptor on a main loop and passes its events to a handler. The constructor
 * registers a heap-held impl with the loop, dispatch() gets that pointer back, and the destructor
 * ends the registration through the saved loop pointer, so the loop must outlive the source.
 */
#include <tolvane/io_source.hpp>
#include <tolvane/main_loop.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include <pipewire/loop.h>
#include <spa/support/loop.h>

#include "fatal.hpp"

namespace pipewire
{
    // Equal bit values let masks and events pass between caller and loop without translation.
    static_assert(io_source::readable == SPA_IO_IN && io_source::writable == SPA_IO_OUT &&
                  io_source::error == SPA_IO_ERR && io_source::hangup == SPA_IO_HUP);

    struct io_source::impl
    {
        pw_loop *loop = nullptr;
        spa_source *source = nullptr;
        handler function;
        std::uint32_t mask = 0;
        int fd = -1;

        // noexcept turns an exception from the handler into std::terminate instead of letting it
        // unwind through C code.
        static void dispatch(void *data, int, std::uint32_t events) noexcept
        {
            static_cast<impl *>(data)->function(events);
        }
    };

    io_source::io_source(const main_loop &loop, int fd, std::uint32_t mask, handler function)
        : m_impl(std::make_unique<impl>())
    {
        m_impl->loop = loop.get();
        m_impl->function = std::move(function);
        m_impl->mask = mask;
        m_impl->fd = fd;
        // close = false: the descriptor stays the caller's.
        m_impl->source = pw_loop_add_io(m_impl->loop, fd, mask, false, &impl::dispatch, m_impl.get());
        if (!m_impl->source)
        {
            detail::fatal("Failed to add io_source");
        }
    }

    io_source::~io_source()
    {
        pw_loop_destroy_source(m_impl->loop, m_impl->source);
    }

    void io_source::set_mask(std::uint32_t mask)
    {
        // An unchanged mask costs no call to the loop.
        if (mask == m_impl->mask)
        {
            return;
        }
        m_impl->mask = mask;
        pw_loop_update_io(m_impl->loop, m_impl->source, mask);
    }

    std::uint32_t io_source::mask() const
    {
        return m_impl->mask;
    }

    int io_source::fd() const
    {
        return m_impl->fd;
    }
} // namespace pipewire
