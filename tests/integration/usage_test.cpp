/*
 * Runs the built tool as a child process and checks its exit status, output and error text from
 * the outside. The Usage tests and the first Entry test point the tool at a runtime directory
 * without a daemon, so a connection attempt shows up as an error message. The last test uses the
 * shared session instead and watches for the microphone node to appear and vanish. Most runs go
 * through child_process and finish(); the run with an empty argv needs its own fork and execve.
 */
#include "dump.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::read_file;
using test_support::tool_path;
using testing::HasSubstr;

namespace
{
    // Starts with a space because each test puts the program name directly in front of it.
    const std::string usage_tail = " <target | --list-targets>\n";

    // A runtime directory with no daemon socket in it: a program that tried to connect
    // would fail there, loudly.
    class no_daemon
    {
        test_support::temporary_directory m_dir{"nodaemon"};

      public:
        [[nodiscard]] const std::string &dir() const { return m_dir.path(); }

        // argv run with only this directory to find a daemon in.
        [[nodiscard]] std::vector<std::string> command(const std::vector<std::string> &argv) const
        {
            // Both PipeWire variables are unset because either could lead the client to a daemon
            // outside this directory. env then replaces itself with argv, so the exit status seen
            // is that of the command.
            std::vector<std::string> full{
                "env", "-u", "PIPEWIRE_REMOTE", "-u", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + dir()};
            full.insert(full.end(), argv.begin(), argv.end());
            return full;
        }
    };

    struct outcome
    {
        std::optional<int> status; // none: still running after the timeout
        std::string out;
        std::string err;
    };

    // Waits first and collects the output afterwards, so a finished child's text is complete. On a
    // timeout the status is empty, which compares unequal to 1, so a hanging tool fails the status
    // checks.
    outcome finish(child_process &child, std::chrono::milliseconds timeout = 10s)
    {
        auto status = child.wait(timeout);
        return {status, child.out(), child.err()};
    }

    std::vector<std::string> tool_with(const std::vector<std::string> &arguments)
    {
        std::vector<std::string> argv{tool_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // A dump that yields no count is treated as zero microphones.
    bool microphone_exists()
    {
        return test_support::dumped_count(
                   test_support::objects_of("Node", "node.name", test_support::microphone_name))
                   .value_or(0) > 0;
    }
} // namespace

TEST(Usage, IsPrintedForAnyArgumentCountButOneWithoutTouchingTheDaemon)
{
    const no_daemon nowhere;
    // The list {"", ""} shows that the number of arguments decides, not whether they hold any
    // text.
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {"--list-targets", "extra"},
        {"--list-targets", "--list-targets"},
        {"some-app", "--list-targets"},
        {"", ""},
        {"a", "b", "c"},
    };

    for (const auto &arguments : argument_lists)
    {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        child_process tool(nowhere.command(tool_with(arguments)));
        auto result = finish(tool);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Usage: " + tool_path() + usage_tail);
        // A connection attempt would have written "Failed to connect core" here.
        EXPECT_EQ(result.err, "");
    }
}

TEST(Usage, ShowsTheProgramNameExactlyAsInvoked)
{
    const no_daemon nowhere;
    // A relative path with a directory part, through a link with another name.
    ASSERT_EQ(mkdir((nowhere.dir() + "/bin").c_str(), 0700), 0);
    // A relative link target would be resolved from bin, so tool_path() has to be absolute here.
    ASSERT_EQ(symlink(tool_path().c_str(), (nowhere.dir() + "/bin/renamed tool").c_str()), 0);

    struct invocation
    {
        const char *what;
        std::vector<std::string> argv;
        std::string program_name;
    };
    // The word after the script becomes $0 and the next one $1, so paths need no quoting inside
    // the script. exec replaces the shell, leaving the tool's own exit status. The last case needs
    // bash because exec -a is not part of POSIX sh.
    const std::vector<invocation> invocations = {
        {"a relative path",
         {"sh", "-c", "cd \"$1\" && exec './bin/renamed tool'", "sh", nowhere.dir()},
         "./bin/renamed tool"},
        {"a path that is walked through",
         {"sh", "-c", "cd \"$1\" && exec 'bin/../bin/renamed tool'", "sh", nowhere.dir()},
         "bin/../bin/renamed tool"},
        {"a name that is no path at all",
         {"bash", "-c", "exec -a 'any name' \"$1\"", "bash", tool_path()},
         "any name"},
    };

    for (const auto &call : invocations)
    {
        SCOPED_TRACE(call.what);
        child_process tool(nowhere.command(call.argv));
        auto result = finish(tool);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Usage: " + call.program_name + usage_tail);
        EXPECT_EQ(result.err, "");
    }
}

TEST(Usage, IsPrintedWhenTheProgramIsStartedWithoutAnyArguments)
{
    // Not even a program name: the kernel may hand over argc 0 or an empty argv[0].
    const no_daemon nowhere;
    // All strings are built before the fork, so the child only makes system calls.
    const std::string out_path = nowhere.dir() + "/out";
    const std::string err_path = nowhere.dir() + "/err";
    const std::string tool = tool_path();
    const std::string runtime = "XDG_RUNTIME_DIR=" + nowhere.dir();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // With just the terminator, argc is 0. The environment holds a single variable, so no
        // PipeWire setting is inherited.
        char *argv[] = {nullptr};
        char *envp[] = {const_cast<char *>(runtime.c_str()), nullptr};
        execve(tool.c_str(), argv, envp);
        // Reached only if execve fails; 127 then fails the status check below. _exit keeps the
        // child from running the test program's exit handlers or flushing its copied buffers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The program name is empty, so two spaces follow the colon.
    EXPECT_EQ(read_file(out_path), "Usage: " + usage_tail);
    EXPECT_EQ(read_file(err_path), "");
}

TEST(Entry, FailsAtOnceInEitherModeWhenNoDaemonRuns)
{
    const no_daemon nowhere;

    for (const auto &argument : {"--list-targets", "some-app"})
    {
        SCOPED_TRACE(argument);
        child_process tool(nowhere.command(tool_with({argument})));
        auto result = finish(tool);

        // An orderly exit with status 1: not a hang, and not a signal such as an abort.
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr("Failed to connect core"));
        EXPECT_EQ(result.out, "");
    }
}

TEST(Entry, TakesEverySingleArgumentButListTargetsAsATarget)
{
    test_support::shared_session();
    test_support::require_program("jq", "jq");
    // A microphone already present would satisfy the wait in the loop before the tool had done
    // anything.
    ASSERT_FALSE(microphone_exists());

    // Near misses in case, spacing and dashes, then an option-like word and an empty string: only
    // an exact match selects the listing.
    for (const auto &argument :
         {"--LIST-TARGETS", "--list-targets ", " --list-targets", "list-targets", "-h", ""})
    {
        SCOPED_TRACE(std::string{"argument '"} + argument + "'");
        // Runs without the no_daemon wrapper, since this test needs a daemon to connect to.
        child_process tool(tool_with({argument}));

        // The microphone mode creates its microphone and keeps running; a listing would
        // have ended by now.
        EXPECT_TRUE(test_support::wait_until(microphone_exists)) << tool.err();
        EXPECT_TRUE(tool.running());
        EXPECT_THAT(tool.out(), testing::Not(HasSubstr("Usage:")));

        // The node must be gone before the next round, or that round would find this one's
        // microphone.
        tool.stop();
        // The microphone belongs to the tool's connection and goes with it.
        ASSERT_TRUE(test_support::wait_until([] { return !microphone_exists(); }));
    }
}
