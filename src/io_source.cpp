/*
 * Watches a file descriptor on a PipeWire main loop and calls a handler with the events that
 * occur. The constructor and create() share one factory and differ in failure: the first ends the
 * program, the second returns the error. The loop holds a raw pointer to the heap-allocated impl,
 * so an io_source can be moved while its watch is active, and destroying the impl removes the
 * watch.
 */
#include <tolvane/io_source.hpp>
#include <tolvane/main_loop.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/loop.h>
#include <spa/support/loop.h>
#include <spa/utils/result.h>

#include "fatal.hpp"

namespace pipewire
{
    // Masks and events pass between the caller and libpipewire without translation, which is right
    // only while these values agree.
    static_assert(io_source::readable == SPA_IO_IN && io_source::writable == SPA_IO_OUT &&
                  io_source::error == SPA_IO_ERR && io_source::hangup == SPA_IO_HUP);

    struct io_source::impl
    {
        pw_loop *loop = nullptr;
        spa_source *source = nullptr;
        handler function;
        std::uint32_t mask = 0;
        int fd = -1;

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        ~impl()
        {
            // Null when adding the watch failed; there is nothing to remove then. The loop must
            // still exist here.
            if (source)
            {
                pw_loop_destroy_source(loop, source);
            }
        }

        // The watch, or the result code libpipewire gave for adding none.
        static result<std::unique_ptr<impl>> make(const main_loop &on, int fd, std::uint32_t mask,
                                                  handler function)
        {
            auto made = std::make_unique<impl>();
            made->loop = on.get();
            // Stored before the watch is added, so the impl is complete by the time the loop can
            // call dispatch.
            made->function = std::move(function);
            made->mask = mask;
            made->fd = fd;
            // libpipewire sets errno when it adds nothing; a stale value must not pass for it.
            errno = 0;
            // close = false: the descriptor stays the caller's.
            made->source = pw_loop_add_io(made->loop, fd, mask, false, &impl::dispatch, made.get());
            if (!made->source)
            {
                // Read before any other call can change errno. If it is still 0, -EIO stands in,
                // so the error never carries a code that means success.
                const int res = errno ? -errno : -EIO;
                return tl::unexpected(
                    pipewire::error{0, res, std::string{"Failed to add io_source: "} + spa_strerror(res)});
            }
            return made;
        }

        // Called by the loop with the impl as data. Being noexcept, it ends the program if the
        // handler throws, so no exception passes through the C code of the loop.
        static void dispatch(void *data, int, std::uint32_t events) noexcept
        {
            static_cast<impl *>(data)->function(events);
        }
    };

    io_source::io_source(const main_loop &loop, int fd, std::uint32_t mask, handler function)
    {
        auto made = impl::make(loop, fd, mask, std::move(function));
        if (!made)
        {
            // Does not return, so the dereference below is reached only with a valid impl.
            detail::fatal("Failed to add io_source");
        }
        m_impl = std::move(*made);
    }

    io_source::io_source(std::unique_ptr<impl> made) : m_impl(std::move(made)) {}

    result<io_source> io_source::create(const main_loop &loop, int fd, std::uint32_t mask, handler function)
    {
        auto made = impl::make(loop, fd, mask, std::move(function));
        if (!made)
        {
            return tl::unexpected(std::move(made.error()));
        }
        return io_source{std::move(*made)};
    }

    // Moves the pointer and leaves the impl where it is, as the loop's data pointer requires. The
    // source of the move has no impl afterwards, so its other methods must not be called.
    io_source::io_source(io_source &&other) noexcept = default;

    io_source::~io_source() = default;

    void io_source::set_mask(std::uint32_t mask)
    {
        // An unchanged mask skips the call into the loop.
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
