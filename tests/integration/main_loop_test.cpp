#include <tolvane/context.hpp>
#include <tolvane/io_source.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/signal_source.hpp>
#include <tolvane/timer.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/context.h>
#include <pipewire/loop.h>
#include <pipewire/pipewire.h>

#include "loop_event.hpp"

using namespace std::chrono_literals;
using pipewire::context;
using pipewire::io_source;
using pipewire::main_loop;
using pipewire::run_result;
using pipewire::signal_source;
using pipewire::timer;

namespace
{
    // Counts over the whole process and is not reset between tests.
    int init_calls = 0;
} // namespace

// Stands in for libpipewire's pw_init for every caller in this process (the library's calls
// resolve to the executable's definition first), counts the call and hands it on.
extern "C" void pw_init(int *argc, char **argv[])
{
    ++init_calls;
    using init_function = void (*)(int *, char ***);
    // RTLD_NEXT skips this definition and finds the library's; a plain call to pw_init here would
    // recurse.
    static auto *real = reinterpret_cast<init_function>(dlsym(RTLD_NEXT, "pw_init"));
    real(argc, argv);
}

namespace
{
    using test_support::loop_event;

    // A run that never returns would hang the program; ctest's timeout ends it.
    using MainLoop = ::testing::Test;
} // namespace

TEST_F(MainLoop, ASecondMainLoopDoesNotInitialiseTheLibraryAgain)
{
    main_loop first;
    EXPECT_EQ(init_calls, 1);
    main_loop second;
    EXPECT_EQ(init_calls, 1);
}

TEST_F(MainLoop, AQuitFromACallbackEndsTheRunThatDispatchedItOnceTheCallbackHasFinished)
{
    main_loop loop;
    int calls = 0;
    bool finished = false;
    loop_event stop(loop,
                    [&]
                    {
                        ++calls;
                        loop.quit();
                        // Set after quit, so it stays false if quit does not return to the
                        // callback.
                        finished = true;
                    });

    stop.signal();
    loop.run();

    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);
}

TEST_F(MainLoop, AQuitInANestedRunEndsTheEnclosingRunTooAndRunningAgainResumes)
{
    main_loop loop;
    int quits = 0;
    bool nested_returned = false;
    bool resumed = false;

    loop_event inner(loop,
                     [&]
                     {
                         ++quits;
                         loop.quit();
                     });
    loop_event outer(loop,
                     [&]
                     {
                         // Signalled from within the outer callback, so the nested run dispatches
                         // it and its single quit has to end both runs.
                         inner.signal();
                         loop.run();
                         nested_returned = true;
                     });
    loop_event resume(loop,
                      [&]
                      {
                          resumed = true;
                          loop.quit();
                      });

    outer.signal();
    loop.run();
    EXPECT_TRUE(nested_returned);
    EXPECT_EQ(quits, 1) << "the enclosing run must return without a quit of its own";

    // If the earlier quit still held, this run would return before the callback and leave resumed
    // false.
    resume.signal();
    loop.run();
    EXPECT_TRUE(resumed);
}

TEST_F(MainLoop, AContextIsCreatedOnTheLoopItWasGiven)
{
    main_loop loop;
    context ctx(loop);

    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(ctx.get_loop(), &loop);
    // Asks libpipewire itself, where the check above only compares the wrapper's address.
    EXPECT_EQ(pw_context_get_main_loop(ctx.get()), loop.get());
}

namespace
{
    // Runs body in a child process: its exit status, or 128 + the signal that ended it.
    int in_child(const std::function<int()> &body)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            _exit(body());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
        {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Lowers this process's descriptor limit to the lowest free number, so that no further
    // descriptor can be made.
    bool no_descriptor_left()
    {
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0)
        {
            return false;
        }
        close(lowest);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        return setrlimit(RLIMIT_NOFILE, &limit) == 0 && open("/dev/null", O_RDONLY) < 0;
    }

    bool blocked_here(int signal)
    {
        sigset_t mask;
        sigemptyset(&mask);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return sigismember(&mask, signal) == 1;
    }

    // The errno value of a failed result as an exit status: 0 when it did not fail, 1 when
    // the error carries no negative code.
    template <typename T> int code_of(const pipewire::result<T> &made)
    {
        if (made)
        {
            return 0;
        }
        return made.error().res() < 0 ? -made.error().res() : 1;
    }

    // The code of what make() returns with no descriptor left: 200 when none could be left. The
    // limit comes back before the result goes, for the sanitizers' runtime needs descriptors
    // to check a destructor's call.
    template <typename Make> int code_with_no_descriptor_left(Make make)
    {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        if (!no_descriptor_left())
        {
            return 200;
        }
        const auto made = make();
        setrlimit(RLIMIT_NOFILE, &saved);
        return code_of(made);
    }

    struct failure_case
    {
        const char *name;
        // Runs in a child whose loop exists (so libpipewire is initialised) and returns the
        // code of the factory's failure; 200 when the case could not be set up.
        std::function<int(main_loop &)> provoke;
        int expected;
    };

    void PrintTo(const failure_case &c, std::ostream *out)
    {
        *out << c.name;
    }

    class Factory : public ::testing::TestWithParam<failure_case>
    {
    };
} // namespace

TEST_P(Factory, ReturnsLibpipewiresErrorWhereTheConstructorWouldExit)
{
    const auto &c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // With no descriptor left, UBSan cannot check a virtual call (it reports the error's
    // destructor as a call on an object of another type); the plain build runs these cases.
    if (c.expected == EMFILE)
    {
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    }
#endif
    const int status = in_child(
        [&]
        {
            // The child leaves without tearing the loop down: PipeWire 1.6 asserts when it
            // destroys a loop on which the making of a source failed.
            main_loop loop;
            _exit(c.provoke(loop));
            return 0;
        });
    EXPECT_EQ(status, c.expected) << c.name << ": the child exits with the errno value of the error ("
                                  << c.expected << " is " << strerrordesc_np(c.expected) << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Factory,
    ::testing::Values(
        failure_case{"main_loop",
                     [](main_loop &)
                     { return code_with_no_descriptor_left([] { return main_loop::create(); }); },
                     EMFILE},
        failure_case{"timer",
                     [](main_loop &loop)
                     { return code_with_no_descriptor_left([&] { return timer::create(loop, [] {}); }); },
                     EMFILE},
        failure_case{"signal_source",
                     [](main_loop &loop)
                     {
                         if (blocked_here(SIGUSR2))
                         {
                             return 200;
                         }
                         const int code = code_with_no_descriptor_left(
                             [&] { return signal_source::create(loop, SIGUSR2, [](int) {}); });
                         // A source that was never made leaves the signal as it was.
                         return blocked_here(SIGUSR2) ? 100 : code;
                     },
                     EMFILE},
        failure_case{"io_source on a closed descriptor",
                     [](main_loop &loop)
                     {
                         const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                         close(fd);
                         return code_of(
                             io_source::create(loop, fd, io_source::readable, [](std::uint32_t) {}));
                     },
                     EBADF},
        failure_case{"context with no descriptor left",
                     [](main_loop &loop)
                     { return code_with_no_descriptor_left([&] { return context::create(loop); }); },
                     EMFILE}),
    [](const ::testing::TestParamInfo<failure_case> &info)
    {
        std::string name = info.param.name;
        for (char &ch : name)
        {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST_F(MainLoop, WhatTheFactoriesMakeWorksAndMovesWithItsHandlers)
{
    auto made = main_loop::create();
    ASSERT_TRUE(made) << made.error().what();
    // Moved before anything is made on it, as the header allows.
    main_loop loop = std::move(*made);

    auto ctx = context::create(loop);
    ASSERT_TRUE(ctx) << ctx.error().what();
    EXPECT_EQ(ctx->get_loop(), &loop);
    EXPECT_EQ(pw_context_get_main_loop(ctx->get()), loop.get());

    int ticks = 0;
    auto first = timer::create(loop, [&] { ++ticks; });
    ASSERT_TRUE(first) << first.error().what();
    first->start(10ms);
    // Armed, then moved: the move keeps the expiry and the handler.
    timer ticking = std::move(*first);
    EXPECT_TRUE(ticking.armed());

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    int readable = 0;
    auto watch = io_source::create(loop, fds[0], io_source::readable,
                                   [&](std::uint32_t events)
                                   {
                                       char byte = 0;
                                       if ((events & io_source::readable) && read(fds[0], &byte, 1) == 1)
                                       {
                                           ++readable;
                                       }
                                   });
    ASSERT_TRUE(watch) << watch.error().what();
    io_source watching = std::move(*watch);
    ASSERT_EQ(write(fds[1], "x", 1), 1);

    EXPECT_EQ(loop.run_until([&] { return ticks == 1 && readable == 1; }, 10s), run_result::held);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(MainLoop, AMadeSignalSourceHandlesItsSignalAndTheLastOneGoneUnblocksIt)
{
    const int status = in_child(
        [&]
        {
            main_loop loop;
            int handled = 0;
            auto made = signal_source::create(loop, SIGUSR2, [&](int) { ++handled; });
            if (!made)
            {
                return 2;
            }
            std::optional<signal_source> source{std::move(*made)};
            kill(getpid(), SIGUSR2);
            if (loop.run_until([&] { return handled > 0; }, 5s) != run_result::held)
            {
                return 3;
            }
            source.reset();
            return blocked_here(SIGUSR2) ? 4 : 0;
        });
    EXPECT_EQ(status, 0) << "2: not made, 3: not handled, 4: still blocked, 140: killed by the signal";
}

TEST_F(MainLoop, RunUntilWithNothingToDispatchSleepsUntilTheDeadline)
{
    main_loop loop;
    int checks = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run_until(
                  [&]
                  {
                      ++checks;
                      return false;
                  },
                  300ms),
              run_result::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Once before the first round and after each: a loop that spun would check thousands of
    // times.
    EXPECT_LE(checks, 4);

    // A zero timeout dispatches what is ready, once, and does not wait.
    bool ran = false;
    loop.defer([&] { ran = true; });
    EXPECT_EQ(loop.run_until([&] { return false; }, 0ms), run_result::timed_out);
    EXPECT_TRUE(ran);
}

TEST_F(MainLoop, RunUntilEndsOnTheConditionOrAQuitWhicheverComesFirst)
{
    main_loop loop;
    bool condition = false;
    int calls = 0;
    timer hold(loop, [&] { condition = true; });
    timer quit(loop, [&] { loop.quit(); });

    // A condition that holds already: nothing is dispatched.
    loop.defer([&] { ++calls; });
    EXPECT_EQ(loop.run_until([] { return true; }, 10s), run_result::held);
    EXPECT_EQ(calls, 0);

    // Set by a handler: checked after the round that ran it, with no quit.
    hold.start(20ms);
    EXPECT_EQ(loop.run_until([&] { return condition; }, 10s), run_result::held);
    EXPECT_EQ(calls, 1);

    // A quit from a callback ends it with the condition unmet.
    condition = false;
    quit.start(20ms);
    EXPECT_EQ(loop.run_until([&] { return condition; }, 10s), run_result::quit);

    // So does one from another thread, and one in a nested run, which ends both.
    std::thread other(
        [&]
        {
            std::this_thread::sleep_for(20ms);
            loop.quit();
        });
    EXPECT_EQ(loop.run_until([&] { return condition; }, 10s), run_result::quit);
    other.join();

    bool nested_returned = false;
    loop.defer(
        [&]
        {
            quit.start(10ms);
            loop.run();
            nested_returned = true;
        });
    EXPECT_EQ(loop.run_until([&] { return condition; }, 10s), run_result::quit);
    EXPECT_TRUE(nested_returned);

    // A quit made before the call is not this call's.
    loop.quit();
    EXPECT_EQ(loop.run_until([&] { return condition; }, 50ms), run_result::timed_out);
}

TEST_F(MainLoop, RunUntilNestedInARunLeavesTheEnclosingRunToItsOwnQuit)
{
    main_loop loop;
    run_result inner = run_result::quit;
    bool flag = false;
    timer set(loop, [&] { flag = true; });
    loop.defer(
        [&]
        {
            set.start(10ms);
            inner = loop.run_until([&] { return flag; }, 10s);
            // The enclosing run goes on until its own quit.
            loop.defer([&] { loop.quit(); });
        });
    loop.run();
    EXPECT_EQ(inner, run_result::held);
}
