#include "dump.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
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

    // The tool with that one argument as a shell command, its standard output on a full
    // device and its standard error where the command's output goes.
    std::string shell_command(const no_daemon &nowhere, const std::string &argument)
    {
        std::string command;
        for (const auto &word : nowhere.command(tool_with({argument})))
        {
            command += test_support::shell_quoted(word) + " ";
        }
        return command + "2>&1 >/dev/full";
    }

    // A dump that yields no count is treated as zero microphones.
    bool microphone_exists()
    {
        return test_support::dumped_count(
                   test_support::objects_of("Node", "node.name", test_support::microphone_name))
                   .value_or(0) > 0;
    }

    // Whether the microphone is there and device lists show it as carrying that target.
    bool microphone_described_as(const std::string &description)
    {
        return test_support::dumped_count(
                   test_support::objects_of("Node", "node.name", test_support::microphone_name) +
                   " | select(.info.props[\"node.description\"] == \"" + description + "\")")
                   .value_or(0) == 1;
    }

    // The version the build gives the project, from its project() call.
    std::string project_version()
    {
        const auto lists = read_file(test_support::source_dir() + "/CMakeLists.txt");
        std::smatch match;
        if (!std::regex_search(lists, match, std::regex{R"(project\(tolvane VERSION ([0-9.]+))"}))
        {
            ADD_FAILURE() << "CMakeLists.txt names no project version";
            return {};
        }
        return match[1];
    }
} // namespace

TEST(Usage, IsPrintedForAnyOtherArgumentCountWithoutTouchingTheDaemon)
{
    const no_daemon nowhere;
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {"--list-targets", "extra"},
        {"--list-targets", "--list-targets"},
        {"some-app", "--list-targets"},
        {"", ""},
        {"a", "b", "c"},
        // Only "--" takes a word after it; the options stand alone.
        {"some-app", "--"},
        {"--help", "some-app"},
        {"-h", "-h"},
        {"--version", "--help"},
        {"--", "some-app", "extra"},
        {"--", "--", "--"},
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

TEST(Options, HelpAndVersionAnswerOnStandardOutputAndSucceedWithoutTouchingTheDaemon)
{
    const no_daemon nowhere;
    struct option_case
    {
        std::string option;
        std::string out;
    };
    const std::vector<option_case> cases = {
        {"--help", "Usage: " + tool_path() + usage_tail},
        {"-h", "Usage: " + tool_path() + usage_tail},
        // The CMake project's version, not the library's SONAME.
        {"--version", "tolvane " + project_version() + "\n"},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.option);
        child_process tool(nowhere.command(tool_with({c.option})));
        auto result = finish(tool);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        // A connection attempt would have written "Failed to connect core" here.
        EXPECT_EQ(result.err, "");
    }
}

TEST(Options, FailWhenTheirAnswerCannotBeWritten)
{
    const no_daemon nowhere;
    for (const auto &option : {"--help", "-h", "--version"})
    {
        SCOPED_TRACE(option);
        auto result = test_support::run(shell_command(nowhere, option));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Cannot write to standard output: No space left on device\n");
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
    ASSERT_FALSE(microphone_exists());

    for (const auto &argument : {"--LIST-TARGETS", "--list-targets ", " --list-targets", "list-targets",
                                 "--HELP", "-help", "--h", "--version ", "-v", "--", ""})
    {
        SCOPED_TRACE(std::string{"argument '"} + argument + "'");
        child_process tool(tool_with({argument}));

        // The microphone mode creates its microphone and keeps running; a listing would
        // have ended by now.
        EXPECT_TRUE(test_support::wait_until(microphone_exists)) << tool.err();
        EXPECT_TRUE(tool.running());
        EXPECT_THAT(tool.out(), testing::Not(HasSubstr("Usage:")));

        tool.stop();
        // The microphone belongs to the tool's connection and goes with it.
        ASSERT_TRUE(test_support::wait_until([] { return !microphone_exists(); }));
    }
}

TEST(Entry, TakesTheWordAfterADoubleDashAsTheTargetWhateverItLooksLike)
{
    test_support::shared_session();
    test_support::require_program("jq", "jq");
    test_support::require_program("pw-play", "pipewire-bin");
    test_support::require_program("sox", "sox");
    ASSERT_FALSE(microphone_exists());

    for (const auto &word : {"--help", "-h", "--version", "--list-targets", "--"})
    {
        SCOPED_TRACE(std::string{"-- '"} + word + "'");
        child_process tool(tool_with({"--", word}));

        EXPECT_TRUE(test_support::wait_until(
            [&] { return microphone_described_as("Microphone of " + std::string{word}); }))
            << tool.out() << tool.err();
        EXPECT_TRUE(tool.running());
        EXPECT_THAT(tool.out(), testing::Not(HasSubstr("Usage:")));

        tool.stop();
        ASSERT_TRUE(test_support::wait_until([] { return !microphone_exists(); }));
    }
}

TEST(Entry, LinksAStreamNamedLikeAnOptionWhenItFollowsADoubleDash)
{
    test_support::shared_session();
    for (const auto &[program, package] : std::vector<std::pair<std::string, std::string>>{
             {"jq", "jq"}, {"pw-play", "pipewire-bin"}, {"sox", "sox"}})
    {
        ASSERT_NO_FATAL_FAILURE(test_support::require_program(program, package));
    }
    ASSERT_FALSE(microphone_exists());
    auto player = test_support::play("--help", "Help Player", test_support::tone_file(440, 60));

    child_process tool(tool_with({"--", "--help"}));
    // Both of the stream's channels are linked under the target "--help".
    EXPECT_TRUE(test_support::wait_for_output(tool, "--help",
                                              [](const test_support::mode_output &out) {
                                                  return test_support::was_added(out, "--help") &&
                                                         out.links.size() >= 2;
                                              }))
        << tool.out() << tool.err();
    EXPECT_THAT(tool.out(), HasSubstr("Link   : --help:"));
    EXPECT_TRUE(tool.running());

    tool.stop();
    ASSERT_TRUE(test_support::wait_until([] { return !microphone_exists(); }));
}
