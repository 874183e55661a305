// The watchdog against hanging tests: this executable runs itself with its one disabled
// test, which hangs under a short watchdog guarding the shared session, and checks what is
// left once the watchdog has ended it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;

namespace
{
    // Carries the marker's path from the test that starts the child to the destructor inside the
    // child, through the environment.
    constexpr const char *marker_variable = "TOLVANE_TEST_WATCHDOG_MARKER";
    // Each name is also the stem of a pid file in the session's folder, such as pipewire.pid, and
    // the array's size is the number of pids the parent expects back.
    const char *const daemons[] = {"pipewire", "wireplumber", "dbus"};

    // Writes the marker file when static objects are destroyed, which the watchdog's exit
    // must not do.
    struct destruction_marker
    {
        // Does nothing when the variable is unset, so running the disabled test by hand leaves no
        // file.
        ~destruction_marker()
        {
            if (const char *path = std::getenv(marker_variable))
            {
                std::ofstream(path) << "static destructors ran\n";
            }
        }
    };

    // Signal 0 delivers nothing and only asks whether the pid exists. An error other than ESRCH,
    // such as EPERM, means that the process is still there.
    bool gone(pid_t pid)
    {
        if (::kill(pid, 0) != 0)
        {
            return errno == ESRCH;
        }
        // An ended daemon nobody has reaped yet.
        const auto stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the name in parentheses: in "1234 (pipewire) Z 1" the match is
        // at 14 and the Z at 16.
        const auto state = stat.find(") ");
        return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
    }

    // Runs only in the child started below.
    TEST(Watchdog, DISABLED_HangsUnderAWatchdogGuardingTheSharedSession)
    {
        // Constructed before the hang, so an ordinary exit() would run its destructor and leave
        // the marker.
        static destruction_marker marker;
        auto &session = test_support::shared_session();
        std::cout << "session " << session.dir() << "\n";
        for (const char *daemon : daemons)
        {
            std::cout << "pid "
                      << test_support::trimmed(test_support::read_file(session.dir() + "/" + daemon + ".pid"))
                      << "\n";
        }
        // Buffered text would be lost when the process ends without its normal cleanup, and the
        // parent needs these lines.
        std::cout.flush();
        test_support::watchdog watchdog(std::chrono::seconds(2));
        watchdog.guard(session);
        // pause() returns after a handled signal, so it is called again to keep hanging.
        for (;;)
        {
            pause();
        }
    }

    TEST(Watchdog, StopsTheGuardedSessionAndEndsTheProcessWithoutStaticDestructors)
    {
        const test_support::temporary_directory scratch("watchdog");
        const std::string marker = scratch / "marker";
        // The link is resolved here because inside env /proc/self/exe would name env itself. The
        // filter selects the hanging test alone, so the child doesn't start children of its own.
        test_support::child_process child(
            {"env", std::string{marker_variable} + "=" + marker, fs::read_symlink("/proc/self/exe").string(),
             "--gtest_also_run_disabled_tests", "--gtest_filter=Watchdog.DISABLED_*"},
            scratch / "child");
        const auto status = child.wait(std::chrono::seconds(120));
        ASSERT_TRUE(status.has_value()) << "the watchdog did not end the hanging test: " << child.out();
        EXPECT_EQ(*status, EXIT_FAILURE) << child.err();
        EXPECT_THAT(child.err(), testing::HasSubstr(
                                     "Watchdog.DISABLED_HangsUnderAWatchdogGuardingTheSharedSession did not "
                                     "finish within 2 s"));

        std::string session;
        std::vector<pid_t> pids;
        for (const auto &line : test_support::lines(child.out()))
        {
            if (line.rfind("session ", 0) == 0)
            {
                session = line.substr(8);
            }
            else if (line.rfind("pid ", 0) == 0)
            {
                pids.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
            }
        }
        // An empty path doesn't exist, so without this the folder check below would pass with
        // nothing checked.
        ASSERT_FALSE(session.empty()) << child.out() << child.err();
        // With fewer pids the loop below would pass without having looked at every daemon.
        ASSERT_EQ(pids.size(), std::size(daemons)) << child.out();
        for (pid_t pid : pids)
        {
            EXPECT_TRUE(test_support::wait_until([pid] { return gone(pid); }))
                << "daemon " << pid << " still runs";
        }
        EXPECT_FALSE(fs::exists(session)) << "the session's folder is left";
        EXPECT_FALSE(fs::exists(marker)) << "static destructors ran on the watchdog's thread";
    }
} // namespace
