/*
 * Drives a main_loop through timers, pipe and file descriptors, deferred calls and signals, and
 * checks which handlers ran and in what order. Sources are built on a loop that outlives them, and
 * their handlers write to local variables that the test reads after run() returns. Since run()
 * goes on until something calls quit(), the tests arm a timer or queue a call that ends it. The
 * signal cases run in forked children, which report back through their exit status.
 */
#include <tolvane/io_source.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/signal_source.hpp>
#include <tolvane/timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using pipewire::io_source;
using pipewire::main_loop;
using pipewire::signal_source;
using pipewire::timer;

namespace
{
    using LoopSources = ::testing::Test;

    // Both ends of a pipe, closed with it.
    struct pipe_pair
    {
        int read_end = -1;
        int write_end = -1;
        pipe_pair()
        {
            int fds[2];
            // With O_NONBLOCK, a read from an empty pipe or a write to a full one returns an error
            // instead of stalling the loop's thread.
            EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
            read_end = fds[0];
            write_end = fds[1];
        }
        ~pipe_pair()
        {
            close(read_end);
            close(write_end);
        }
        // A copy would hold the same two descriptors, and both destructors would close them.
        pipe_pair(const pipe_pair &) = delete;
        pipe_pair &operator=(const pipe_pair &) = delete;
    };
} // namespace

TEST_F(LoopSources, TimersFireInTheOrderOfTheirExpiryAndAOneShotFiresOnce)
{
    main_loop loop;
    std::vector<std::string> fired;

    timer repeating(loop, [&] { fired.emplace_back("tick"); });
    timer once(loop, [&] { fired.emplace_back("once"); });
    timer end(loop, [&] { loop.quit(); });
    // The repeating timer stops itself after three ticks, long before the one-shot is due.
    timer watcher(loop,
                  [&]
                  {
                      if (fired.size() >= 3)
                      {
                          repeating.stop();
                      }
                  });

    // The start order differs from the expiry order on purpose: the one-shot is started first but
    // due last, so firing in start order would fail the test. Ticks come at about 20, 40 and 60
    // ms; the watcher looks every 5 ms and stops them well before 400 ms.
    once.start(400ms);
    repeating.start(20ms, 20ms);
    watcher.start(5ms, 5ms);
    end.start(700ms);
    EXPECT_TRUE(once.armed());
    loop.run();

    // Three ticks and the one-shot make four. A slow machine may let another tick in before the
    // watcher runs, so more are allowed.
    ASSERT_GE(fired.size(), 4U) << "ticks and the one-shot must all have fired";
    EXPECT_EQ(fired.back(), "once");
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "once"), 1) << "the one-shot fired again";
    // Leaves out the last entry, checked above: with four entries, i runs from 0 to 2. Writing i +
    // 1 on the left avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < fired.size(); i++)
    {
        EXPECT_EQ(fired[i], "tick") << "at " << i;
    }
    EXPECT_FALSE(once.armed());
    EXPECT_FALSE(repeating.armed());
}

TEST_F(LoopSources, AStoppedTimerDoesNotFireAndARestartReplacesTheExpiry)
{
    main_loop loop;
    int stopped_runs = 0;
    int stopped_by_handler_runs = 0;
    // The zero time point marks a timer that has not fired; the assertion after the run relies on
    // it.
    std::chrono::steady_clock::time_point rearmed_at{};

    timer stopped(loop, [&] { ++stopped_runs; });
    stopped.start(10ms);
    stopped.stop();

    // Due later than the timer that stops it.
    timer stopped_by_handler(loop, [&] { ++stopped_by_handler_runs; });
    stopped_by_handler.start(200ms);
    timer stopper(loop, [&] { stopped_by_handler.stop(); });
    stopper.start(20ms);

    // Armed far off, then brought near: only the second expiry counts.
    timer rearmed(loop, [&] { rearmed_at = std::chrono::steady_clock::now(); });
    rearmed.start(1h);
    // Taken before the second start, so the measured time includes the whole 30 ms delay and
    // cannot come out shorter through the test's own overhead.
    const auto start = std::chrono::steady_clock::now();
    rearmed.start(30ms);

    timer end(loop, [&] { loop.quit(); });
    // Runs past the 200 ms expiry, so a timer that was not really stopped would have been counted
    // by then.
    end.start(400ms);
    loop.run();

    EXPECT_EQ(stopped_runs, 0);
    EXPECT_EQ(stopped_by_handler_runs, 0);
    ASSERT_NE(rearmed_at, std::chrono::steady_clock::time_point{}) << "the re-armed timer never fired";
    EXPECT_GE(rearmed_at - start, 30ms);
}

TEST_F(LoopSources, AnIoSourceSeesAPipeBecomeWritableAndReadableOnlyForTheEventsAskedFor)
{
    main_loop loop;
    pipe_pair fds;
    std::vector<std::string> seen;

    io_source reader(loop, fds.read_end, io_source::readable,
                     [&](std::uint32_t events)
                     {
                         if (events & io_source::readable)
                         {
                             char byte = 0;
                             EXPECT_EQ(read(fds.read_end, &byte, 1), 1);
                             seen.push_back(std::string("read ") + byte);
                             loop.quit();
                         }
                     });
    // Watches nothing until asked: an empty pipe is always writable.
    io_source writer(loop, fds.write_end, 0,
                     [&](std::uint32_t events)
                     {
                         if (events & io_source::writable)
                         {
                             seen.emplace_back("writable");
                             EXPECT_EQ(write(fds.write_end, "x", 1), 1);
                             // The pipe still has room after one byte, so with the mask left on
                             // the handler could run again and write a second "x".
                             writer.set_mask(0);
                         }
                     });
    EXPECT_EQ(writer.fd(), fds.write_end);

    timer idle(loop, [&] { loop.quit(); });
    // Silence can only be shown by waiting: neither handler should run in these 100 ms, so this
    // timer is what ends the run.
    idle.start(100ms);
    loop.run();
    EXPECT_TRUE(seen.empty()) << "an empty mask and an empty pipe must report nothing, got " << seen.front();

    writer.set_mask(io_source::writable);
    EXPECT_EQ(writer.mask(), io_source::writable);
    timer limit(loop, [&] { loop.quit(); });
    // A bound for failure only. Normally the reader's handler quits the loop as soon as the byte
    // arrives.
    limit.start(5s);
    loop.run();

    // The order is fixed by cause: the byte that makes the read end readable is written in the
    // writable handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"writable", "read x"}));
    EXPECT_EQ(writer.mask(), 0U);
}

TEST_F(LoopSources, ADeferredCallRunsLaterOnTheLoopsThreadInTheOrderOfTheCalls)
{
    main_loop loop;
    std::vector<int> order;
    std::thread::id ran_on;

    loop.defer(
        [&]
        {
            order.push_back(1);
            // Queued from a deferred call: it waits for the next turn, after every call
            // queued before it.
            loop.defer(
                [&]
                {
                    order.push_back(4);
                    loop.quit();
                });
        });
    loop.defer([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "defer ran the call at once";

    std::thread other(
        [&]
        {
            loop.defer(
                [&]
                {
                    order.push_back(3);
                    ran_on = std::this_thread::get_id();
                });
        });
    // Joining before run() puts the third call behind the first two and lets the loop start with
    // all three queued. It also means the thread that made the call has ended, so the call must
    // run on the thread in run().
    other.join();
    loop.run();

    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(LoopSources, AnIoSourceOnARegularFileReportsItWritableWhileAsked)
{
    // Standard output may be a file, which epoll cannot watch: it is always ready.
    main_loop loop;
    char path[] = "/tmp/tolvane-io-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the nameless file usable, and nothing stays in /tmp even if a
    // later check fails.
    unlink(path);
    int writable = 0;
    {
        io_source file(loop, fd, io_source::writable,
                       [&](std::uint32_t events)
                       {
                           if (events & io_source::writable)
                           {
                               ++writable;
                               // The file stays ready, so without this the count would go on
                               // rising until the timer ends the run.
                               file.set_mask(0);
                           }
                       });
        timer end(loop, [&] { loop.quit(); });
        end.start(100ms);
        loop.run();
        EXPECT_EQ(writable, 1) << "once asked, then not again after the mask was emptied";

        file.set_mask(io_source::writable);
        end.start(100ms);
        loop.run();
        EXPECT_EQ(writable, 2);
    }
    // Comes after the inner block, so the source is gone before its descriptor is closed.
    close(fd);
}

namespace
{
    bool blocked_here(int signal)
    {
        sigset_t mask;
        sigemptyset(&mask);
        // With a null new set the call changes nothing and only reads the calling thread's mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return sigismember(&mask, signal) == 1;
    }

    // Which of two sources for one signal goes first.
    enum class first_gone
    {
        older,
        newer,
    };

    // In a child process: two sources for SIGUSR1, one destroyed, then the signal sent to the
    // process. Exits 0 when the remaining source's handler ran and, once it is gone too, the
    // signal is unblocked again as before; 2 when the handler never ran, 3 when the signal
    // stayed blocked after the last source; the signal's own action ends it with SIGUSR1.
    [[noreturn]] void two_sources_child(first_gone gone)
    {
        int status = 2;
        {
            main_loop loop;
            std::optional<signal_source> older;
            std::optional<signal_source> newer;
            int older_runs = 0;
            int newer_runs = 0;
            older.emplace(loop, SIGUSR1, [&](int) { ++older_runs; });
            newer.emplace(loop, SIGUSR1, [&](int) { ++newer_runs; });
            (gone == first_gone::older ? older : newer).reset();

            kill(getpid(), SIGUSR1);
            const int &remaining = gone == first_gone::older ? newer_runs : older_runs;
            loop.run_until([&] { return remaining > 0; }, 5s);
            // The sum also rules out a run of the destroyed source's handler: counts of 1 and 0
            // pass, 1 and 1 do not.
            if (remaining == 1 && older_runs + newer_runs == 1)
            {
                status = 0;
            }
            older.reset();
            newer.reset();
            // Checked only after success, so that 3 does not hide an earlier 2.
            if (status == 0 && blocked_here(SIGUSR1))
            {
                status = 3;
            }
        }
        // Skips the exit handlers and the flushing of buffered output that the child inherited
        // from the test process.
        _exit(status);
    }
} // namespace

TEST_F(LoopSources, ASignalStaysHandledWhileAnySourceForItLives)
{
    // A forked child inherits this mask, so a signal blocked here would make the child's last
    // check fail wrongly.
    ASSERT_FALSE(blocked_here(SIGUSR1)) << "the test expects SIGUSR1 unblocked";
    for (const auto gone : {first_gone::older, first_gone::newer})
    {
        const char *which =
            gone == first_gone::older ? "the older source destroyed" : "the newer source destroyed";
        // Each case gets its own process: a signal that takes its default action ends that child,
        // not the test run.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            two_sources_child(gone);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status))
            << which << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << which;
    }
}
