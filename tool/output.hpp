#pragma once

// Standard output that never makes the loop wait. The microphone mode has to go on linking
// while nobody reads its lines (an unread pipe, a terminal paused with Ctrl-S, a slow
// journal), so its lines are queued, bounded, and written when the descriptor takes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pipewire
{
    class main_loop;
} // namespace pipewire

// The bytes of whole lines that wait to be written, at most capacity of them. When a line does
// not fit, it and every later line are dropped and counted until the queue has drained to half
// its capacity; then one line with the count (droppedLine) is queued in their place. A line
// longer than half the capacity, which would never fit then, is cut to that (cutLine).
class line_queue
{
    std::size_t m_capacity;
    std::string m_bytes;
    std::size_t m_head = 0; // how much of m_bytes has been written
    std::uint64_t m_dropped = 0;
    bool m_dropping = false;

    void resumeIfDrained();
    bool pushWhole(std::string_view text);

  public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 20;

    explicit line_queue(std::size_t capacity = default_capacity);

    // Queues text and a newline; false when the line was dropped (it is counted then).
    bool push(std::string_view text);
    // The queued bytes not written yet, oldest first. Valid until the next push or consume.
    [[nodiscard]] std::string_view pending() const;
    // Takes the first count bytes of pending() as written.
    void consume(std::size_t count);
    [[nodiscard]] bool empty() const { return pending().empty(); }
    // Lines dropped and not yet reported by a count line.
    [[nodiscard]] std::uint64_t dropped() const { return m_dropped; }
    // Forgets everything queued and dropped.
    void clear();
};

// text, or when it is longer than most bytes, its start and " [cut: N bytes left out]", most
// bytes in all; never cut inside a UTF-8 sequence.
std::string cutLine(std::string_view text, std::size_t most);

// The line that stands for count lines dropped because the output was not read.
std::string droppedLine(std::uint64_t count);

// Writes all of text to the descriptor, waiting for it as long as it takes. 0, or the errno
// value of the write that failed. For output whose whole point is to be written (a listing).
int writeAll(int fd, std::string_view text);

// The message for standard output that failed with the errno value.
std::string writeFailure(int error);

// Writes text and a newline to the descriptor as line_output does, waiting at most linger for a
// reader that does not take it: for a last message before the process ends.
void writeWithin(int fd, std::string_view text, std::chrono::milliseconds linger);

// Lines for a descriptor that may be shared with other processes (a terminal, a pipe, a
// socket, a file). Its file status flags are never changed, since a terminal's O_NONBLOCK is
// also its shell's: a pipe, FIFO or terminal is written through an open file description of
// its own, opened non-blocking from /proc/self/fd; a socket with send(MSG_DONTWAIT); a regular
// file (or anything a loop cannot wait on) directly. When no description of its own can be
// opened (a terminal's master side, a pipe of another user), each write waits for poll() to
// say the descriptor is writable and is no larger than that promises: PIPE_BUF bytes for a
// pipe, one byte for a terminal. Only another process that fills it in between can make such
// a write wait.
//
// A write error other than a full descriptor ends the writing: one message goes to standard
// error and every later line is dropped. SIGPIPE must be ignored (main does so) for a closed
// pipe to be such an error instead of the end of the process.
//
// Single-threaded: use it on the loop's thread.
class line_output
{
    struct impl;
    std::unique_ptr<impl> m_impl;

  public:
    // Nothing is looked at before the first line or attach, so a global one may be made
    // before main has made sure that fd is open.
    explicit line_output(int fd, std::size_t capacity = line_queue::default_capacity);
    // The same, with on_failure called once, with the errno value, in place of the message.
    line_output(int fd, std::size_t capacity, std::function<void(int error)> on_failure);
    ~line_output();

    line_output(const line_output &) = delete;
    line_output &operator=(const line_output &) = delete;

    // Queues text as one line and writes what the descriptor takes now; never waits.
    void line(std::string_view text);
    // From now on the loop writes what is queued as the descriptor takes it: it waits for the
    // descriptor to become writable only while lines are queued. The loop must outlive the
    // attachment; detach before it goes.
    void attach(const pipewire::main_loop &loop);
    // Stops waiting on the loop. What is queued is written as the descriptor takes it for at
    // most linger (nothing is waited for by default); what is left then is dropped with the
    // process, so a reader that is stuck delays the end by no more than that.
    void detach(std::chrono::milliseconds linger = {});
    // Whether writing ended on an error.
    [[nodiscard]] bool failed() const;
    // How many bytes are queued.
    [[nodiscard]] std::size_t queued() const;
};
