// A test program that ends without running its destructors (a ctest timeout's SIGKILL) must
// leave nothing behind: not the session's bus, daemon and session manager, nor a tool it had
// started, nor the session's folder. The test runs this same executable as the "test
// program" (the disabled test below), kills it, and looks for survivors.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using test_support::child_process;
using test_support::private_session;
using test_support::read_file;
using test_support::wait_until;

namespace
{
    const char *const report_variable = "TOLVANE_CLEANUP_REPORT";

    // Running, and not a zombie waiting for its new parent to reap it.
    bool alive(pid_t pid)
    {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // Every live process on the machine whose environment points at the runtime directory:
    // whatever the session or its users started.
    std::set<pid_t> processes_of(const std::string &runtime_dir)
    {
        std::set<pid_t> found;
        const std::string wanted = "XDG_RUNTIME_DIR=" + runtime_dir;
        DIR *proc = opendir("/proc");
        if (!proc)
        {
            return found;
        }
        while (const dirent *entry = readdir(proc))
        {
            const std::string name = entry->d_name;
            if (name.find_first_not_of("0123456789") != std::string::npos)
            {
                continue;
            }
            std::istringstream environment(read_file("/proc/" + name + "/environ"));
            std::string variable;
            while (std::getline(environment, variable, '\0'))
            {
                if (variable == wanted && alive(static_cast<pid_t>(std::stol(name))))
                {
                    found.insert(static_cast<pid_t>(std::stol(name)));
                    break;
                }
            }
        }
        closedir(proc);
        return found;
    }
} // namespace

// The test program the test below kills: a private session and the tool in microphone mode
// on it, then it waits to be killed. Runs only when the test below starts it.
TEST(SessionCleanup, DISABLED_HoldsASessionAndAToolUntilKilled)
{
    const char *report = std::getenv(report_variable);
    if (!report)
    {
        GTEST_SKIP() << "started by SessionCleanup.LeavesNothingWhenTheTestProgramIsKilled";
    }
    private_session session("cleanup");
    const std::string report_dir = std::string(report).substr(0, std::string(report).rfind('/'));
    child_process tool({test_support::tool_path(), "cleanup-nothing-plays"}, report_dir + "/tool");
    ASSERT_TRUE(wait_until([&] { return tool.out().find("Added  : tolvane-rurozez") != std::string::npos; }))
        << tool.err();
    {
        std::ofstream out(report + std::string(".part"));
        out << session.dir() << "\n"
            << tool.pid() << "\n"
            << session.supervisor() << "\n"
            << session.daemon_pid() << "\n";
    }
    std::rename((report + std::string(".part")).c_str(), report);
    std::this_thread::sleep_for(std::chrono::minutes(10));
}

TEST(SessionCleanup, LeavesNothingWhenTheTestProgramIsKilled)
{
    const test_support::temporary_directory scratch("cleanup-report");
    const std::string report = scratch / "report";
    setenv(report_variable, report.c_str(), 1);
    child_process program({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                           "--gtest_filter=SessionCleanup.DISABLED_HoldsASessionAndAToolUntilKilled"});
    unsetenv(report_variable);
    ASSERT_TRUE(wait_until([&] { return ::access(report.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
        << "the test program did not start its session and tool:\n"
        << program.out() << program.err();

    std::istringstream lines(read_file(report));
    std::string dir;
    pid_t tool = -1;
    pid_t supervisor = -1;
    pid_t daemon = -1;
    lines >> dir >> tool >> supervisor >> daemon;
    const std::string runtime = dir + "/run";
    for (pid_t pid : {tool, supervisor, daemon})
    {
        ASSERT_TRUE(alive(pid)) << "process " << pid << " was not running before the kill";
    }
    // The bus, the daemon, the session manager and the tool at least.
    ASSERT_GE(processes_of(runtime).size(), 4U);

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    ASSERT_TRUE(program.wait(std::chrono::seconds(10))) << "the test program outlived SIGKILL";

    EXPECT_TRUE(wait_until([&]
                           { return !alive(tool) && !alive(supervisor) && processes_of(runtime).empty(); },
                           std::chrono::seconds(15)))
        << processes_of(runtime).size() << " processes of the session are still running";
    EXPECT_TRUE(wait_until([&] { return ::access(dir.c_str(), F_OK) != 0; }, std::chrono::seconds(5)))
        << dir << " is still there";

    // Should the test fail, what it found goes too.
    for (pid_t pid : processes_of(runtime))
    {
        ::kill(pid, SIGKILL);
    }
    test_support::run("rm -rf " + test_support::shell_quoted(dir));
}
