#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <tolvane/io_source.hpp>
#include <tolvane/main_loop.hpp>

line_queue::line_queue(std::size_t capacity) : m_capacity(capacity) {}

void line_queue::resumeIfDrained()
{
    if (m_dropping && m_bytes.size() - m_head <= m_capacity / 2)
    {
        // The count takes the place of the lines it stands for, so it always fits.
        m_dropping = false;
        const std::string count = droppedLine(m_dropped) + '\n';
        m_bytes += count;
        m_dropped = 0;
    }
}

std::string cutLine(std::string_view text, std::size_t most)
{
    if (text.size() <= most)
    {
        return std::string{text};
    }
    auto marker = [&text](std::size_t kept)
    { return " [cut: " + std::to_string(text.size() - kept) + " bytes left out]"; };
    // The marker's length depends on the count it gives; two rounds settle it.
    std::size_t kept = 0;
    for (int round = 0; round < 2; ++round)
    {
        const std::size_t room = marker(kept).size();
        kept = most > room ? most - room : 0;
    }
    // Not inside a UTF-8 sequence: the cut line stays valid text.
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0U) == 0x80U)
    {
        --kept;
    }
    return std::string{text.substr(0, kept)} + marker(kept);
}

bool line_queue::push(std::string_view text)
{
    if (text.size() + 1 > m_capacity / 2)
    {
        // A line that could never be queued whole is written cut, once there is room for it.
        const std::string cut = cutLine(text, m_capacity / 2 > 0 ? m_capacity / 2 - 1 : 0);
        return pushWhole(cut);
    }
    return pushWhole(text);
}

bool line_queue::pushWhole(std::string_view text)
{
    resumeIfDrained();
    if (m_dropping || m_bytes.size() - m_head + text.size() + 1 > m_capacity)
    {
        m_dropping = true;
        ++m_dropped;
        return false;
    }
    m_bytes.append(text);
    m_bytes += '\n';
    return true;
}

std::string_view line_queue::pending() const
{
    return std::string_view{m_bytes}.substr(m_head);
}

void line_queue::consume(std::size_t count)
{
    m_head += std::min(count, m_bytes.size() - m_head);
    if (m_head == m_bytes.size())
    {
        m_bytes.clear();
        m_head = 0;
    }
    else if (m_head >= 65536 && m_head >= m_bytes.size() / 2)
    {
        // Moves the rest to the front now and then, not at every write.
        m_bytes.erase(0, m_head);
        m_head = 0;
    }
    resumeIfDrained();
}

void line_queue::clear()
{
    m_bytes.clear();
    m_head = 0;
    m_dropped = 0;
    m_dropping = false;
}

std::string droppedLine(std::uint64_t count)
{
    return "Dropped: " + std::to_string(count) + (count == 1 ? " line" : " lines") + ", output was not read";
}

int writeAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                return errno;
            }
            // Someone else made the descriptor non-blocking: wait for it as a blocking one would.
            pollfd ready{fd, POLLOUT, 0};
            static_cast<void>(::poll(&ready, 1, -1));
            continue;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string writeFailure(int error)
{
    return std::string{"Cannot write to standard output: "} + std::strerror(error);
}

namespace
{
    // How the lines reach the descriptor.
    enum class method : std::uint8_t
    {
        direct,  // write(): a regular file, or a device no loop can wait on (/dev/null, /dev/full)
        own,     // write() on a non-blocking description of its own
        socket,  // send() with MSG_DONTWAIT
        guarded, // write() of a little once poll() says the descriptor takes some (see chunk)
    };

    // Whether a loop can wait on the descriptor: epoll refuses regular files and devices
    // without a poll operation.
    bool pollable(int fd)
    {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0)
        {
            return false;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        const bool added = epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
        close(epoll);
        return added;
    }

    // Opening a pseudo-terminal's master side anew would make a new terminal; a terminal's
    // other side, or a real one, opens as itself.
    bool terminalThatReopensAsItself(int fd)
    {
        unsigned int number = 0;
        return isatty(fd) != 0 && ioctl(fd, TIOCGPTN, &number) != 0;
    }
} // namespace

struct line_output::impl
{
    int fd;
    line_queue queue;
    std::function<void(int)> on_failure;
    bool prepared = false;
    bool failed = false;
    method how = method::direct;
    int target = -1; // what is written to: fd, or own
    int own = -1;    // the description opened for the tool alone, if any
    bool waitable = false;
    // What a guarded descriptor takes without waiting once poll() has said it is writable: a
    // pipe has a free page then, a terminal room for one byte.
    std::size_t chunk = 1;
    const pipewire::main_loop *loop = nullptr;
    std::optional<pipewire::io_source> source;
    // A call deferred to the loop runs only while this lives.
    std::shared_ptr<impl *> self = std::make_shared<impl *>(this);

    impl(int fd, std::size_t capacity, std::function<void(int)> on_failure)
        : fd(fd), queue(capacity), on_failure(std::move(on_failure))
    {
    }

    ~impl()
    {
        source.reset();
        if (own >= 0)
        {
            close(own);
        }
    }

    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    void prepare()
    {
        if (prepared)
        {
            return;
        }
        prepared = true;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
        {
            fail(errno);
            return;
        }
        if ((flags & O_ACCMODE) == O_RDONLY)
        {
            // Not open for writing (main puts /dev/null, read-only, where standard output was
            // closed); a description of its own must not give more than that.
            fail(EBADF);
            return;
        }
        struct stat status
        {
        };
        if (fstat(fd, &status) != 0)
        {
            fail(errno);
            return;
        }
        target = fd;
        if (S_ISSOCK(status.st_mode))
        {
            how = method::socket;
        }
        else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && terminalThatReopensAsItself(fd)))
        {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            how = own >= 0 ? method::own : method::guarded;
            target = own >= 0 ? own : fd;
            chunk = S_ISFIFO(status.st_mode) ? PIPE_BUF : 1;
        }
        else
        {
            how = method::guarded;
        }
        waitable = pollable(target);
        if (!waitable && how == method::guarded)
        {
            // Nothing can wait on it, and a device like /dev/null takes every write at once.
            how = method::direct;
        }
    }

    void fail(int error)
    {
        if (failed)
        {
            return;
        }
        failed = true;
        queue.clear();
        if (source)
        {
            // Not from inside its own handler: the loop ends it at its next turn.
            loop->defer(
                [alive = std::weak_ptr<impl *>(self)]
                {
                    if (auto me = alive.lock())
                    {
                        (*me)->source.reset();
                    }
                });
        }
        on_failure(error);
    }

    // One write of what is queued; the bytes taken, or nothing when the descriptor takes
    // nothing now (errno tells whether it failed).
    std::optional<std::size_t> writeSome()
    {
        std::string_view bytes = queue.pending();
        ssize_t written = -1;
        switch (how)
        {
        case method::socket:
            written = send(target, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case method::guarded:
        {
            pollfd ready{target, POLLOUT, 0};
            const int polled = poll(&ready, 1, 0);
            if (polled == 1 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            {
                // The other side is gone: a write might wait for good instead of failing.
                errno = EPIPE;
                return std::nullopt;
            }
            if (polled != 1 || (ready.revents & POLLOUT) == 0)
            {
                errno = polled < 0 ? errno : EAGAIN;
                return std::nullopt;
            }
            written = write(target, bytes.data(), std::min(bytes.size(), chunk));
            break;
        }
        case method::direct:
        case method::own:
            written = write(target, bytes.data(), bytes.size());
            break;
        }
        if (written <= 0)
        {
            if (written == 0)
            {
                errno = EAGAIN;
            }
            return std::nullopt;
        }
        return static_cast<std::size_t>(written);
    }

    // Writes what the descriptor takes now.
    void flush()
    {
        while (!failed && !queue.empty())
        {
            auto written = writeSome();
            if (written)
            {
                queue.consume(*written);
                continue;
            }
            if (errno == EINTR)
            {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                fail(errno);
            }
            break;
        }
        updateWatch();
    }

    // The loop waits for the descriptor to take more only while lines are queued. The source
    // stays while attached, so an error or hangup (the reader went) is seen without a line.
    void updateWatch()
    {
        if (!loop || !waitable || failed)
        {
            return;
        }
        if (!source)
        {
            source.emplace(*loop, target, 0, [this](std::uint32_t events) { ready(events); });
        }
        source->set_mask(queue.empty() ? 0 : pipewire::io_source::writable);
    }

    void ready(std::uint32_t events)
    {
        if (failed)
        {
            return;
        }
        const bool broken = (events & (pipewire::io_source::error | pipewire::io_source::hangup)) != 0;
        const std::size_t before = queue.pending().size();
        flush();
        if (broken && !failed && (queue.empty() || queue.pending().size() == before))
        {
            // Reported whatever the mask, and for as long as it lasts: the reader is gone.
            fail(EPIPE);
        }
    }
};

namespace
{
    void reportFailure(int error)
    {
        // Standard error may be as stuck as the output: what it takes now, and no more.
        writeWithin(STDERR_FILENO, writeFailure(error) + "; the lines that follow are not written", {});
    }
} // namespace

line_output::line_output(int fd, std::size_t capacity)
    : m_impl(std::make_unique<impl>(fd, capacity, &reportFailure))
{
}

line_output::line_output(int fd, std::size_t capacity, std::function<void(int)> on_failure)
    : m_impl(std::make_unique<impl>(fd, capacity, std::move(on_failure)))
{
}

line_output::~line_output() = default;

void line_output::line(std::string_view text)
{
    m_impl->prepare();
    if (m_impl->failed)
    {
        return;
    }
    m_impl->queue.push(text);
    m_impl->flush();
}

void line_output::attach(const pipewire::main_loop &loop)
{
    m_impl->prepare();
    m_impl->loop = &loop;
    m_impl->flush();
}

void line_output::detach(std::chrono::milliseconds linger)
{
    m_impl->source.reset();
    m_impl->loop = nullptr;
    const auto until = std::chrono::steady_clock::now() + linger;
    m_impl->flush();
    while (!m_impl->failed && !m_impl->queue.empty() && m_impl->waitable)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            break;
        }
        pollfd ready{m_impl->target, POLLOUT, 0};
        static_cast<void>(poll(&ready, 1, static_cast<int>(left.count())));
        m_impl->flush();
    }
}

bool line_output::failed() const
{
    return m_impl->failed;
}

std::size_t line_output::queued() const
{
    return m_impl->queue.pending().size();
}

void writeWithin(int fd, std::string_view text, std::chrono::milliseconds linger)
{
    line_output out{fd, line_queue::default_capacity, [](int) {}};
    out.line(text);
    out.detach(linger);
}
