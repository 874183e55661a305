#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "error.hpp"
#include "export.hpp"

namespace pipewire
{
    class main_loop;

    /// Watches a file descriptor on a main loop: the handler runs inside main_loop::run(), on
    /// the loop's thread, whenever the descriptor is ready for one of the events in the mask.
    /// The descriptor stays the caller's: it must stay open while the source lives and is not
    /// closed by it. The loop must outlive the source. A regular file (standard output
    /// redirected to one, say), which the kernel cannot watch, counts as always ready for the
    /// events asked for.
    ///
    /// Make, change and destroy the source on the loop's thread (from a handler, or while the
    /// loop is not running). Its own handler may change its mask but not destroy it:
    /// main_loop::defer can do that right after. The handler must not throw.
    class TOLVANE_EXPORT io_source
    {
      public:
        /// The events of the mask, as the loop reports them.
        static constexpr std::uint32_t readable = 1U << 0; ///< SPA_IO_IN
        static constexpr std::uint32_t writable = 1U << 2; ///< SPA_IO_OUT
        static constexpr std::uint32_t error = 1U << 3;    ///< SPA_IO_ERR, reported whatever the mask
        static constexpr std::uint32_t hangup = 1U << 4;   ///< SPA_IO_HUP, reported whatever the mask

        /// Receives the events that are ready.
        using handler = std::function<void(std::uint32_t events)>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;

        explicit io_source(std::unique_ptr<impl> made);

      public:
        /// Starts watching fd for the events of mask (0 watches nothing until set_mask). If the
        /// loop cannot add the source (a descriptor that is not open, or no memory for the
        /// loop's poll set) the constructor writes "Failed to add io_source" to standard error
        /// and exits the process.
        io_source(const main_loop &loop, int fd, std::uint32_t mask, handler function);
        /// Adds the source as the constructor does, without exiting: the source, or an error
        /// carrying the result code libpipewire gave (such as -EBADF for a descriptor that is
        /// not open).
        [[nodiscard]] static result<io_source> create(const main_loop &loop, int fd, std::uint32_t mask,
                                                      handler function);
        /// Moving keeps the watch and its handler: the loop holds neither object's address. A
        /// moved-from source may only be destroyed.
        io_source(io_source &&other) noexcept;
        ~io_source();

        io_source(const io_source &) = delete;
        io_source &operator=(const io_source &) = delete;
        io_source &operator=(io_source &&) = delete;

        /// Replaces the events watched for, e.g. writable only while output is queued: a
        /// descriptor that can always be written would otherwise wake the loop at every turn.
        void set_mask(std::uint32_t mask);
        /// The events watched for now.
        [[nodiscard]] std::uint32_t mask() const;
        /// The descriptor watched; it stays the caller's, and the source never closes it.
        [[nodiscard]] int fd() const;
    };
} // namespace pipewire
