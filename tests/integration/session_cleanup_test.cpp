// A test program that ends without running its destructors (a ctest timeout's SIGKILL, a CI
// runner's SIGTERM, a Ctrl-C) must leave nothing behind: not the session's bus, daemon and
// session manager, nor a tool it had started. The test runs this same executable as the
// "test program" (the disabled test below), ends it with a signal, and looks for survivors.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session.hpp"
#include "text.hpp"

using test_support::child_process;
using test_support::private_session;
using test_support::read_file;
using test_support::wait_until;

namespace
{
    const char *const report_variable = "TOLVANE_CLEANUP_REPORT";

    pid_t pid_in(const std::string &path)
    {
        auto text = read_file(path);
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    // Running, and not a zombie waiting for its new parent to reap it.
    bool alive(pid_t pid)
    {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // Every live process on the machine whose environment points at the runtime directory:
    // whatever the session or its users started, whichever pid files it may have missed.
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
    // Its output beside the report, which the killing test removes.
    const std::string report_dir = std::string(report).substr(0, std::string(report).rfind('/'));
    child_process tool({test_support::tool_path(), "cleanup-nothing-plays"}, report_dir + "/tool");
    ASSERT_TRUE(wait_until([&] { return tool.out().find("Added  : tolvane-rurozez") != std::string::npos; }))
        << tool.err();
    {
        std::ofstream out(report);
        out << session.dir() << "\n" << tool.pid() << "\n";
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
}

TEST(SessionCleanup, LeavesNothingWhenTheTestProgramIsKilled)
{
    for (int signal : {SIGKILL, SIGTERM, SIGINT})
    {
        SCOPED_TRACE(strsignal(signal));
        char pattern[] = "/tmp/tolvane-cleanup-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string report = std::string(pattern) + "/report";

        setenv(report_variable, report.c_str(), 1);
        child_process program({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=SessionCleanup.DISABLED_HoldsASessionAndAToolUntilKilled"});
        unsetenv(report_variable);
        const bool ready = wait_until(
            [&]
            {
                auto text = read_file(report);
                return std::count(text.begin(), text.end(), '\n') == 2;
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(ready) << "the test program did not start its session and tool:\n"
                           << program.out() << program.err();

        std::istringstream lines(read_file(report));
        std::string dir;
        pid_t tool = -1;
        lines >> dir >> tool;
        const std::string runtime = dir + "/run";
        std::vector<pid_t> started{tool};
        for (const char *name : {"supervisor", "dbus", "pipewire", "wireplumber"})
        {
            started.push_back(pid_in(dir + "/" + name + ".pid"));
        }
        for (pid_t pid : started)
        {
            ASSERT_TRUE(alive(pid)) << "process " << pid << " was not running before the kill";
        }
        // The bus, the daemon, the session manager and the tool at least.
        ASSERT_GE(processes_of(runtime).size(), 4U);

        ASSERT_EQ(::kill(program.pid(), signal), 0);
        ASSERT_TRUE(program.wait(std::chrono::seconds(10))) << "the test program outlived the signal";

        EXPECT_TRUE(wait_until(
            [&]
            {
                for (pid_t pid : started)
                {
                    if (alive(pid))
                    {
                        return false;
                    }
                }
                return processes_of(runtime).empty();
            },
            std::chrono::seconds(15)))
            << processes_of(runtime).size() << " processes of the session are still running";
        EXPECT_TRUE(wait_until([&] { return ::access(dir.c_str(), F_OK) != 0; }, std::chrono::seconds(5)))
            << dir << " is still there";

        // Should the test fail, what it found goes too.
        for (pid_t pid : processes_of(runtime))
        {
            ::kill(pid, SIGKILL);
        }
        test_support::run("rm -rf '" + std::string(pattern) + "' '" + dir + "'");
    }
}
