// A program that cannot be started: the harness says which and why, and signals nothing. A
// failed fork must not leave a pid of -1 behind, which kill() takes for every process on the
// machine. The fork failures come from a preloaded library (tests/preload/fork_fails.cpp) that
// also refuses and records any kill() that would reach more than one process; the cases that
// need it run in a process of their own: this executable again, with the library, or
// tolvane-session.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::private_session;
using test_support::read_file;
using testing::HasSubstr;

namespace
{
    // Set for this executable when it runs again as the test program of a case below.
    const char *const inner_variable = "TOLVANE_START_FAILURE_INNER";

    struct preloaded_run
    {
        std::optional<int> status; // none: still running after a minute
        std::string output;        // standard output and error
        std::string refused;       // the kill() calls the library refused
    };

    // Runs argv with the library, which makes fork fail as rule says.
    preloaded_run run_preloaded(const std::string &rule, const std::vector<std::string> &argv)
    {
        const test_support::temporary_directory scratch("fork-fails");
        const char *asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> full{
            "env", "LD_PRELOAD=" TOLVANE_FORK_FAILS_LIBRARY, "TOLVANE_FORK_FAILS=" + rule,
            "TOLVANE_REFUSED_KILLS=" + scratch / "refused", std::string(inner_variable) + "=1",
            // A sanitized program wants its runtime loaded first, and the library comes before it.
            "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"};
        full.insert(full.end(), argv.begin(), argv.end());
        child_process program(full, scratch / "program");
        preloaded_run run;
        run.status = program.wait(60s);
        run.output = program.out() + program.err();
        run.refused = read_file(scratch / "refused");
        return run;
    }

    // The cases that run as this executable again: they start what they test in a process
    // whose forks fail.
    class Preloaded : public testing::Test
    {
      protected:
        void SetUp() override
        {
            if (std::getenv(inner_variable) == nullptr)
            {
                GTEST_SKIP() << "run by StartFailure.ForkFailsSaysWhyAndSignalsNothing";
            }
            // Signal 0 to this process's group only checks; the library refuses and records it,
            // which shows that it is loaded.
            errno = 0;
            ASSERT_EQ(::kill(0, 0), -1) << "the library that makes fork fail is not loaded";
            ASSERT_EQ(errno, EPERM);
        }
    };

    const std::string cannot_fork = std::strerror(EAGAIN);
} // namespace

TEST_F(Preloaded, DISABLED_ChildProcess)
{
    // Started while forks still succeed, like a player a test holds: with a child running, a
    // waitpid() for pid -1 finds nothing ended.
    child_process player({"sleep", "8"});
    try
    {
        child_process child({"true"});
        ADD_FAILURE() << "a child process was made without a process, its pid " << child.pid();
        // As a test ends what it started.
        child.stop();
    }
    catch (const std::runtime_error &error)
    {
        EXPECT_THAT(error.what(), HasSubstr("true"));
        EXPECT_THAT(error.what(), HasSubstr(cannot_fork));
    }
}

TEST_F(Preloaded, DISABLED_SessionSupervisor)
{
    try
    {
        private_session session("nofork");
        ADD_FAILURE() << "a session started with its supervisor " << session.supervisor();
    }
    catch (const std::runtime_error &error)
    {
        EXPECT_THAT(error.what(), HasSubstr("supervisor"));
        EXPECT_THAT(error.what(), HasSubstr(cannot_fork));
    }
}

TEST_F(Preloaded, DISABLED_SessionDaemon)
{
    try
    {
        private_session session("nofork");
        ADD_FAILURE() << "a session started whose supervisor cannot fork";
    }
    catch (const std::runtime_error &error)
    {
        EXPECT_THAT(error.what(), HasSubstr("dbus"));
        EXPECT_THAT(error.what(), HasSubstr(cannot_fork));
    }
}

TEST(StartFailure, ForkFailsSaysWhyAndSignalsNothing)
{
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct
    {
        std::string name;
        std::string rule; // TOLVANE_FORK_FAILS
    } cases[] = {
        {"ChildProcess", "self:1"},
        {"SessionSupervisor", "self:0"},
        {"SessionDaemon", "copies:0"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        auto run = run_preloaded(
            c.rule, {self, "--gtest_also_run_disabled_tests", "--gtest_filter=Preloaded.DISABLED_" + c.name});
        ASSERT_TRUE(run.status) << run.output;
        EXPECT_EQ(*run.status, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test")) << run.output;
        // The probe in SetUp, and nothing else.
        EXPECT_EQ(run.refused, "kill 0 0\n") << run.output;
    }

    // tolvane-session starts its session (one fork), then cannot start the command.
    auto run = run_preloaded("self:1", {TOLVANE_SESSION_PROGRAM, "--", "true"});
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_EQ(*run.status, 125) << run.output;
    EXPECT_THAT(run.output, HasSubstr("tolvane-session: cannot start true: " + cannot_fork));
    EXPECT_EQ(run.refused, "");
}

namespace
{
    // Programs that exist and cannot run, and one that does not exist.
    class unrunnable
    {
        test_support::temporary_directory m_dir{"unrunnable"};

      public:
        unrunnable()
        {
            std::ofstream(m_dir / "not-executable") << "#!/bin/sh\nexit 0\n";
            chmod((m_dir / "not-executable").c_str(), 0644);
            // A folder passes the X_OK test of a search in PATH; exec refuses it.
            std::filesystem::create_directory(m_dir / "dbus-daemon");
        }
        [[nodiscard]] const std::string &dir() const { return m_dir.path(); }
        [[nodiscard]] std::string missing() const { return m_dir / "no-such-program"; }
        [[nodiscard]] std::string not_executable() const { return m_dir / "not-executable"; }
    };
} // namespace

TEST(StartFailure, ChildProcessThatCannotRunSaysWhichAndWhy)
{
    const unrunnable programs;
    struct
    {
        std::string program;
        int error;
    } cases[] = {
        {programs.missing(), ENOENT},
        {"tolvane-no-such-program-in-path", ENOENT},
        {programs.not_executable(), EACCES},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.program);
        try
        {
            child_process child({c.program, "an-argument"});
            ADD_FAILURE() << "started, pid " << child.pid() << ", status " << child.wait(5s).value_or(-1);
        }
        catch (const std::runtime_error &error)
        {
            EXPECT_THAT(error.what(), HasSubstr("cannot run " + c.program + ": " + std::strerror(c.error)));
        }
    }
}

TEST(StartFailure, TolvaneSessionExitsAsAShellWouldWhenTheCommandCannotRun)
{
    const unrunnable programs;
    struct
    {
        std::string program;
        int error;
        int status;
    } cases[] = {
        {programs.missing(), ENOENT, 127},
        {programs.not_executable(), EACCES, 126},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.program);
        child_process session({TOLVANE_SESSION_PROGRAM, "--", c.program});
        const auto status = session.wait(60s);
        ASSERT_TRUE(status) << session.err();
        EXPECT_EQ(*status, c.status) << session.err();
        EXPECT_EQ(session.err(),
                  "tolvane-session: cannot run " + c.program + ": " + std::strerror(c.error) + "\n");
    }
}

TEST(StartFailure, SessionNamesTheDaemonThatCannotRun)
{
    const unrunnable programs;
    // The session looks its daemons up in PATH.
    struct path_in_front
    {
        const std::string saved = std::getenv("PATH");
        explicit path_in_front(const std::string &dir) { setenv("PATH", (dir + ":" + saved).c_str(), 1); }
        ~path_in_front() { setenv("PATH", saved.c_str(), 1); }
    } path(programs.dir());
    try
    {
        private_session session("norun");
        ADD_FAILURE() << "a session started with " << programs.dir() << "/dbus-daemon for its bus";
    }
    catch (const std::runtime_error &error)
    {
        EXPECT_THAT(error.what(), HasSubstr("dbus"));
        EXPECT_THAT(error.what(),
                    HasSubstr("cannot run " + programs.dir() + "/dbus-daemon: " + std::strerror(EACCES)));
    }
}
