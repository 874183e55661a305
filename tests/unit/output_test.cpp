// The mode's standard output without a daemon: the bounded queue of lines, and the writer on
// the kinds of descriptor standard output can be (pipe, FIFO, socket, terminal, file, device)
// while nobody reads them, once they are read, and when they fail.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tolvane/main_loop.hpp>
#include <tolvane/timer.hpp>

#include "../../tool/output.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using namespace std::chrono_literals;

TEST(LineQueue, DropsWhatDoesNotFitAndCountsItOnceHalfIsWritten)
{
    // Lines of 20 bytes with their newline, in a queue of 100.
    line_queue queue(100);
    auto line = [](int i) { return "line " + std::to_string(i) + std::string(13, '.'); };
    for (int i = 0; i < 5; i++)
    {
        EXPECT_TRUE(queue.push(line(i))) << i;
    }
    EXPECT_EQ(queue.pending().size(), 100U);
    // Full: this one and every line after it go, even a short one that would fit.
    EXPECT_FALSE(queue.push(line(5)));
    queue.consume(20);
    EXPECT_FALSE(queue.push("x"));
    EXPECT_EQ(queue.dropped(), 2U);

    // Half written: the count comes where the dropped lines would have been, then new lines.
    queue.consume(40);
    EXPECT_EQ(queue.dropped(), 0U);
    EXPECT_TRUE(queue.push("y"));
    const std::string expected = line(3) + "\n" + line(4) + "\n" + droppedLine(2) + "\ny\n";
    EXPECT_EQ(std::string{queue.pending()}, expected);

    // What is consumed in pieces comes out whole.
    std::string out;
    while (!queue.empty())
    {
        out += queue.pending().substr(0, 7);
        queue.consume(7);
    }
    EXPECT_EQ(out, expected);
}

TEST(LineQueue, ALineLongerThanHalfTheQueueIsWrittenCutAndSaysSo)
{
    line_queue queue(128);
    EXPECT_TRUE(queue.push(std::string(200, 'a')));
    EXPECT_EQ(queue.dropped(), 0U);
    const std::string cut{queue.pending()};
    EXPECT_EQ(cut.size(), 64U) << cut;
    const std::string marker = " [cut: " + std::to_string(200 - (63 - 26)) + " bytes left out]\n";
    EXPECT_EQ(cut, std::string(63 - 26, 'a') + marker);
    // Half the queue at most: another such line fits beside it, once.
    EXPECT_TRUE(queue.push(std::string(1000, 'b')));
    EXPECT_FALSE(queue.push("c"));
}

TEST(LineQueue, ACutLineKeepsItsUtf8Whole)
{
    struct cut_case
    {
        std::string text;
        std::size_t most;
        std::string expected;
    };
    const std::string e = "\xc3\xa9"; // é, two bytes
    auto repeat = [](const std::string &text, int times)
    {
        std::string result;
        for (int i = 0; i < times; ++i)
        {
            result += text;
        }
        return result;
    };
    const std::vector<cut_case> cases{
        {"short", 40, "short"},
        {std::string(40, 'x'), 40, std::string(40, 'x')},
        // 25 bytes of marker leave 15 of 60: the eighth é would be split, so it goes whole.
        {repeat(e, 30), 40, repeat(e, 7) + " [cut: 46 bytes left out]"},
        {std::string(50, 'x'), 10, " [cut: 50 bytes left out]"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto cut = cutLine(c.text, c.most);
        EXPECT_EQ(cut, c.expected);
    }
}

TEST(LineQueue, TheCountLineSaysHowManyAndWhy)
{
    EXPECT_EQ(droppedLine(1), "Dropped: 1 line, output was not read");
    EXPECT_EQ(droppedLine(1234), "Dropped: 1234 lines, output was not read");
}

namespace
{
    // One descriptor for the writer and the other end for the test, which reads it.
    struct channel
    {
        std::string kind;
        int write_end = -1;
        int read_end = -1;

        channel() = default;
        channel(const channel &) = delete;
        channel &operator=(const channel &) = delete;
        ~channel()
        {
            closeReader();
            if (write_end >= 0)
            {
                close(write_end);
            }
        }

        void closeReader()
        {
            if (read_end >= 0)
            {
                close(read_end);
                read_end = -1;
            }
        }

        // Reads what is there without waiting; false once the writer's side is closed.
        void readAvailable(std::string &into) const
        {
            char buffer[65536];
            ssize_t n = 0;
            while ((n = read(read_end, buffer, sizeof buffer)) > 0)
            {
                into.append(buffer, static_cast<std::size_t>(n));
            }
        }
    };

    test_support::temporary_directory &fifo_dir()
    {
        static test_support::temporary_directory dir{"output-test"};
        return dir;
    }

    // The writer's end is blocking, as a shell hands it over; the reader's is not.
    std::unique_ptr<channel> makeChannel(const std::string &kind)
    {
        auto c = std::make_unique<channel>();
        c->kind = kind;
        int ends[2] = {-1, -1};
        if (kind == "pipe")
        {
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
            c->read_end = ends[0];
            c->write_end = ends[1];
            // One page, as a small pipe fills after a few lines.
            EXPECT_GT(fcntl(c->write_end, F_SETPIPE_SZ, 4096), 0);
        }
        else if (kind == "fifo")
        {
            static int counter = 0;
            const std::string path = fifo_dir() / ("fifo-" + std::to_string(counter++));
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            c->read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            c->write_end = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GT(fcntl(c->write_end, F_SETPIPE_SZ, 4096), 0);
        }
        else if (kind == "socket")
        {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            c->read_end = ends[0];
            c->write_end = ends[1];
            int size = 4096;
            setsockopt(c->write_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        else if (kind == "terminal")
        {
            c->read_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(c->read_end, 0);
            EXPECT_EQ(grantpt(c->read_end), 0);
            EXPECT_EQ(unlockpt(c->read_end), 0);
            c->write_end = open(ptsname(c->read_end), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            // Bytes as they are: no newline turned into two, no echo.
            termios raw{};
            tcgetattr(c->write_end, &raw);
            cfmakeraw(&raw);
            tcsetattr(c->write_end, TCSANOW, &raw);
        }
        else if (kind == "terminal master")
        {
            // A terminal's master side is not opened anew (that would make a new terminal):
            // it is written only once poll says it takes more.
            c->write_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(c->write_end, 0);
            EXPECT_EQ(grantpt(c->write_end), 0);
            EXPECT_EQ(unlockpt(c->write_end), 0);
            c->read_end = open(ptsname(c->write_end), O_RDONLY | O_NOCTTY | O_CLOEXEC);
            termios raw{};
            tcgetattr(c->read_end, &raw);
            cfmakeraw(&raw);
            tcsetattr(c->read_end, TCSANOW, &raw);
        }
        fcntl(c->read_end, F_SETFL, fcntl(c->read_end, F_GETFL) | O_NONBLOCK);
        EXPECT_GE(c->write_end, 0) << kind;
        return c;
    }

    // Runs the loop, reading the channel at every tick, until done holds or the limit passes.
    bool pump(const pipewire::main_loop &loop, const channel &c, std::string &read,
              const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        bool finished = false;
        pipewire::timer tick(loop,
                             [&]
                             {
                                 if (c.read_end >= 0)
                                 {
                                     c.readAvailable(read);
                                 }
                                 finished = done();
                                 if (finished || std::chrono::steady_clock::now() > until)
                                 {
                                     loop.quit();
                                 }
                             });
        tick.start(0ms, 2ms);
        loop.run();
        return finished;
    }

    std::string numbered(int i)
    {
        return "Added  : line " + std::to_string(i);
    }

    struct failures
    {
        std::vector<int> errors;
        std::function<void(int)> record()
        {
            return [this](int error) { errors.push_back(error); };
        }
    };
} // namespace

class LineOutput : public ::testing::TestWithParam<std::string>
{
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(LineOutput, NeverWaitsForAReaderAndWritesEverythingOnceRead)
{
    // Made before the writer, so that it outlives the writer's attachment however the test ends.
    pipewire::main_loop loop;
    auto c = makeChannel(GetParam());
    const int flags_before = fcntl(c->write_end, F_GETFL);
    failures failed;
    line_output out(c->write_end, line_queue::default_capacity, failed.record());

    // Far more than the descriptor holds: every call returns at once, the rest is queued.
    const int count = 3000;
    std::string expected;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
    {
        out.line(numbered(i));
        expected += numbered(i) + "\n";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_GT(out.queued(), 0U) << "the descriptor took everything: the test shows nothing";
    // The descriptor is shared with the shell: its flags stay as they were.
    EXPECT_EQ(fcntl(c->write_end, F_GETFL), flags_before);

    // Once read, the loop writes the rest in order as the descriptor takes it.
    out.attach(loop);
    std::string read;
    EXPECT_TRUE(pump(loop, *c, read, [&] { return read.size() >= expected.size(); }))
        << read.size() << " of " << expected.size();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(out.queued(), 0U);

    // A line later goes out at once.
    out.line("Removed: last");
    EXPECT_TRUE(pump(loop, *c, read, [&] { return read.size() > expected.size(); }));
    EXPECT_EQ(read.substr(expected.size()), "Removed: last\n");
    out.detach();
    EXPECT_TRUE(failed.errors.empty());
    EXPECT_EQ(fcntl(c->write_end, F_GETFL), flags_before);
}

TEST_P(LineOutput, DropsLinesBeyondItsBoundAndSaysHowManyOnceOutputFlows)
{
    pipewire::main_loop loop;
    auto c = makeChannel(GetParam());
    failures failed;
    line_output out(c->write_end, 16384, failed.record());

    const int count = 5000;
    for (int i = 0; i < count; i++)
    {
        out.line(numbered(i));
    }
    EXPECT_LE(out.queued(), 16384U);

    out.attach(loop);
    std::string read;
    std::optional<std::uint64_t> dropped;
    pump(loop, *c, read,
         [&]
         {
             for (const auto &line : test_support::lines(read))
             {
                 if (line.rfind("Dropped: ", 0) == 0)
                 {
                     dropped = std::stoull(line.substr(9));
                     return true;
                 }
             }
             return false;
         });
    out.line(numbered(count));
    pump(loop, *c, read, [&] { return read.find(numbered(count) + "\n") != std::string::npos; });
    out.detach();

    // The lines that came are whole and in order, the count stands where the gap is, and
    // together they account for every line.
    ASSERT_TRUE(dropped) << read;
    auto lines = test_support::lines(read);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), numbered(count));
    int next = 0;
    bool gap = false;
    for (const auto &line : lines)
    {
        if (line.rfind("Dropped: ", 0) == 0)
        {
            EXPECT_FALSE(gap) << "a second count line";
            EXPECT_EQ(line, droppedLine(*dropped));
            next += static_cast<int>(*dropped);
            gap = true;
            continue;
        }
        EXPECT_EQ(line, numbered(next));
        next++;
    }
    EXPECT_EQ(next, count + 1);
    EXPECT_TRUE(failed.errors.empty());
}

TEST_P(LineOutput, AReaderThatGoesAwayEndsTheWritingWithOneFailure)
{
    pipewire::main_loop loop;
    auto c = makeChannel(GetParam());
    failures failed;
    line_output out(c->write_end, line_queue::default_capacity, failed.record());
    out.attach(loop);
    for (int i = 0; i < 2000; i++)
    {
        out.line(numbered(i));
    }
    c->closeReader();

    // Seen on the loop, with lines queued or without.
    std::string unused;
    EXPECT_TRUE(pump(loop, *c, unused, [&] { return out.failed(); }));
    for (int i = 0; i < 10; i++)
    {
        out.line(numbered(i));
    }
    pump(
        loop, *c, unused, [] { return false; }, 50ms);
    out.detach();
    ASSERT_EQ(failed.errors.size(), 1U);
    EXPECT_TRUE(failed.errors[0] == EPIPE || failed.errors[0] == EIO || failed.errors[0] == ECONNRESET)
        << failed.errors[0];
    EXPECT_EQ(out.queued(), 0U);
}

TEST_P(LineOutput, AtTheEndWaitsForAReaderOnlyAsLongAsAsked)
{
    pipewire::main_loop loop;
    auto c = makeChannel(GetParam());
    failures failed;
    line_output out(c->write_end, line_queue::default_capacity, failed.record());
    out.attach(loop);
    // Lines until the descriptor takes no more.
    std::string expected;
    for (int i = 0; out.queued() == 0 && i < 100000; i++)
    {
        out.line(numbered(i));
        expected += numbered(i) + "\n";
    }
    ASSERT_GT(out.queued(), 0U);

    // A reader that comes a little later gets everything before the end.
    std::string read;
    std::thread reader(
        [&]
        {
            std::this_thread::sleep_for(100ms);
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (read.size() < expected.size() && std::chrono::steady_clock::now() < until)
            {
                c->readAvailable(read);
                std::this_thread::sleep_for(1ms);
            }
        });
    out.detach(20s);
    const bool drained = out.queued() == 0;
    reader.join();
    EXPECT_TRUE(drained);
    EXPECT_EQ(read, expected);

    // With nobody reading, the end comes all the same.
    // More than a terminal moves on by itself meanwhile.
    for (int i = 0; out.queued() < 65536 && i < 200000; i++)
    {
        out.line(numbered(i));
    }
    out.detach(10ms);
    EXPECT_GT(out.queued(), 0U);
    EXPECT_TRUE(failed.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LineOutput,
                         testing::Values("pipe", "fifo", "socket", "terminal", "terminal master"),
                         [](const testing::TestParamInfo<std::string> &info)
                         {
                             auto name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(LineOutputFile, WritesARegularFileAtOnce)
{
    test_support::temporary_directory dir{"output-file"};
    const std::string path = dir / "out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    failures failed;
    {
        line_output out(fd, 64, failed.record());
        std::string expected;
        for (int i = 0; i < 100; i++)
        {
            // Far beyond the bound, and nothing is dropped: a file never makes one wait.
            out.line(numbered(i));
            expected += numbered(i) + "\n";
            ASSERT_EQ(test_support::read_file(path), expected);
        }
    }
    close(fd);
    EXPECT_TRUE(failed.errors.empty());
}

TEST(LineOutputFile, AFullDeviceOrAClosedOutputFailsOnceAndStaysQuiet)
{
    struct failing_case
    {
        const char *what;
        const char *path; // opened read-only when flags say so
        int flags;
        int error;
    };
    const std::vector<failing_case> cases{
        {"a full device", "/dev/full", O_WRONLY, ENOSPC},
        {"a descriptor not open for writing", "/dev/null", O_RDONLY, EBADF},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        const int fd = open(c.path, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        failures failed;
        {
            pipewire::main_loop loop;
            line_output out(fd, line_queue::default_capacity, failed.record());
            out.attach(loop);
            for (int i = 0; i < 5; i++)
            {
                out.line(numbered(i));
            }
            EXPECT_TRUE(out.failed());
            out.detach();
        }
        close(fd);
        EXPECT_EQ(failed.errors, std::vector<int>{c.error});
    }
    // A descriptor that is not open at all.
    failures failed;
    line_output out(1000, line_queue::default_capacity, failed.record());
    out.line("x");
    EXPECT_EQ(failed.errors, std::vector<int>{EBADF});
}

TEST(WriteAll, WritesEverythingOrSaysWhy)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(writeAll(ends[1], "a\nb\n"), 0);
    char buffer[8] = {};
    EXPECT_EQ(read(ends[0], buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "a\nb\n");
    close(ends[0]);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeAll(ends[1], "c\n"), EPIPE);
    close(ends[1]);

    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(writeAll(full, "d\n"), ENOSPC);
    close(full);
    EXPECT_EQ(writeFailure(ENOSPC), "Cannot write to standard output: No space left on device");
}
