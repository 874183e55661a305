#include <tolvane/context.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/signal_source.hpp>
#include <tolvane/timer.hpp>

#include <cctype>
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using pipewire::context;
using pipewire::main_loop;
using pipewire::signal_source;
using pipewire::timer;

namespace
{
    enum class order
    {
        context_first,
        source_first,
    };

    struct signal_case
    {
        int signal;
        order made;
    };

    std::string describe(const signal_case &c);
    void PrintTo(const signal_case &c, std::ostream *out)
    {
        *out << describe(c);
    }

    std::string describe(const signal_case &c)
    {
        return std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT") +
               (c.made == order::context_first ? ", context first" : ", source first");
    }

    // In a child process: makes the loop, the context and the signal source in the given
    // order, sends the process the signal and runs the loop. Exits 0 when the handler ran on
    // the loop's thread, 3 when it ran elsewhere, 2 when it never ran; the signal's own action
    // ends it with the signal.
    [[noreturn]] void child(const signal_case &c)
    {
        const pthread_t loop_thread = pthread_self();
        int status = 2;
        {
            main_loop loop;
            std::optional<context> ctx;
            std::optional<signal_source> source;
            auto handler = [&](int signal)
            {
                status = signal == c.signal && pthread_equal(pthread_self(), loop_thread) ? 0 : 3;
                loop.quit();
            };
            if (c.made == order::context_first)
            {
                ctx.emplace(loop);
                source.emplace(loop, c.signal, handler);
            }
            else
            {
                source.emplace(loop, c.signal, handler);
                ctx.emplace(loop);
            }
            timer limit(loop, [&] { loop.quit(); });
            limit.start(5s);
            // To the process, not to this thread: any thread that leaves it unblocked may take it.
            kill(getpid(), c.signal);
            loop.run();
            // The source stays until the process ends: a second signal must not end it either.
            _exit(status);
        }
    }

    class SignalSource : public ::testing::Test, public ::testing::WithParamInterface<signal_case>
    {
    };
} // namespace

TEST_P(SignalSource, RunsItsHandlerOnTheLoopWhateverTheOrderTheContextIsMadeIn)
{
    const auto c = GetParam();
    for (int run = 0; run < 5; run++)
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            child(c);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << describe(c) << ": ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " in run " << run;
        EXPECT_EQ(WEXITSTATUS(status), 0) << describe(c) << " in run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, SignalSource,
                         ::testing::Values(signal_case{SIGTERM, order::context_first},
                                           signal_case{SIGTERM, order::source_first},
                                           signal_case{SIGINT, order::context_first}),
                         [](const ::testing::TestParamInfo<signal_case> &info)
                         {
                             std::string name = describe(info.param);
                             for (char &ch : name)
                             {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(SignalSourceMask, AContextLeavesTheCallersSignalMaskAsItWas)
{
    sigset_t before;
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        main_loop loop;
        context ctx(loop);
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
    }
    for (int signal = 1; signal < SIGRTMIN; signal++)
    {
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << "signal " << signal;
    }
}
