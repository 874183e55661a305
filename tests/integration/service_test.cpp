// The systemd user unit template as cmake --install writes it, judged by systemd itself:
// systemd-analyze accepts it for instances of awkward targets, systemd's own reading of its
// ExecStart= line is the tool of the install with the target as one argument, and the tool
// started with that command line keeps the virtual microphone for a target with spaces on the
// private session until it is stopped.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace
{
    // One entry of the build's CMake cache.
    std::string cached(const std::string &key)
    {
        std::ifstream cache(std::string{TOLVANE_BINARY_DIR} + "/CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
        {
            if (line.rfind(key + ":", 0) == 0)
            {
                return line.substr(line.find('=') + 1);
            }
        }
        return {};
    }

    // Targets whose characters unit names escape or a command line could misread.
    const std::vector<std::string> awkward_targets{
        "svc-player one",       // a dash and spaces
        "-svc-player",          // a leading dash, which the tool could take for an option
        "svc\\player",          // a backslash, the escape character of unit names
        "svc/player",           // a slash, which unit names write as a dash
        "svc \"player\" 'one'", // quotes, which group words in ExecStart=
        "100% svc",             // a percent sign, which starts a specifier
    };

    // The systemd program, which runs the user manager too.
    std::string systemd_program()
    {
        for (const char *path : {"/usr/lib/systemd/systemd", "/lib/systemd/systemd"})
        {
            if (access(path, X_OK) == 0)
            {
                return path;
            }
        }
        return {};
    }

    // systemd in test mode (systemd --test --user --unit=NAME): it loads the unit and what it
    // needs as the user manager would, starts nothing, and dumps them (in ASCII with
    // SYSTEMD_UTF8=0), each command line quoted for a POSIX shell. It refuses test mode to
    // root, so root runs it as nobody, on unit folders that nobody can read. Its own errors go
    // to the console.
    class systemd_test_mode
    {
        temporary_directory m_units{"units"};
        temporary_directory m_runtime{"runtime"};
        std::string m_as_user;

      public:
        systemd_test_mode()
        {
            using fs::perms;
            fs::permissions(m_units.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                                perms::others_read | perms::others_exec);
            if (geteuid() == 0)
            {
                const uid_t nobody = 65534;
                EXPECT_EQ(chown(m_runtime.path().c_str(), nobody, nobody), 0) << m_runtime.path();
                m_as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
            }
        }

        // Puts a unit file where it reads units, beside the system's own folders.
        void add(const std::string &unit) const
        {
            const auto copy = m_units / fs::path(unit).filename().string();
            fs::copy_file(unit, copy);
            using fs::perms;
            fs::permissions(copy,
                            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
        }

        [[nodiscard]] command_result dump(const std::string &unit) const
        {
            return run(m_as_user + "env -i SYSTEMD_UTF8=0 HOME=/nonexistent XDG_RUNTIME_DIR=" +
                       shell_quoted(m_runtime.path()) + " SYSTEMD_UNIT_PATH=" +
                       shell_quoted(m_units.path() + ":") + " " + shell_quoted(systemd_program()) +
                       " --test --user --no-pager --unit=" + shell_quoted(unit) + " 2>&1");
        }

        // The command of a unit's ExecStart=, word by word, read back by the shell.
        [[nodiscard]] std::vector<std::string> exec_start(const std::string &instance) const
        {
            const auto dumped = dump(instance);
            EXPECT_EQ(dumped.status, 0) << dumped.out;
            const auto &out = dumped.out;
            const auto unit_at = out.find("\t-> Unit " + instance + ":\n");
            const auto next_unit =
                unit_at == std::string::npos ? unit_at : out.find("\t-> Unit ", unit_at + 1);
            const std::string key = "\t\t-> ExecStart:\n\t\t\tCommand Line: ";
            const auto command_at = unit_at == std::string::npos ? unit_at : out.find(key, unit_at);
            if (command_at == std::string::npos || command_at > next_unit)
            {
                ADD_FAILURE() << "systemd shows no ExecStart= for " << instance << ":\n"
                              << out.substr(0, 4000);
                return {};
            }
            const auto start = command_at + key.size();
            const auto line = out.substr(start, out.find('\n', start) - start);
            return lines(
                output_of("sh -c 'eval \"set -- $1\" && printf \"%s\\n\" \"$@\"' sh " + shell_quoted(line)));
        }
    };

    // The unit installed with the build's own cmake into a fresh prefix, with the tool and the
    // manual page beside it.
    class UserService : public microphone_test
    {
      protected:
        static inline std::optional<temporary_directory> prefix;
        static inline std::string install_log;
        static inline int install_status = -1;

        static void SetUpTestSuite()
        {
            prefix.emplace("service");
            auto result =
                run(shell_quoted(cached("CMAKE_COMMAND")) + " --install " + shell_quoted(TOLVANE_BINARY_DIR) +
                    " --prefix " + shell_quoted(prefix->path()) + " 2>&1");
            install_status = result.status;
            install_log = result.out;
        }

        static void TearDownTestSuite() { prefix.reset(); }

        void SetUp() override
        {
            ASSERT_NO_FATAL_FAILURE(microphone_test::SetUp());
            ASSERT_EQ(install_status, 0) << install_log;
            ASSERT_NO_FATAL_FAILURE(require_program("systemd-escape", "systemd"));
        }

        // Where the install put the template; it must be there exactly once.
        static std::string unit_path()
        {
            std::vector<std::string> found;
            for (const auto &entry : fs::recursive_directory_iterator(prefix->path()))
            {
                if (entry.path().filename() == "tolvane@.service")
                {
                    found.push_back(entry.path().string());
                }
            }
            EXPECT_EQ(found.size(), 1U) << "tolvane@.service installed " << found.size() << " times";
            return found.empty() ? std::string{} : found.front();
        }

        // The directory that holds man1/tolvane.1 in the install.
        static std::string installed_manual_dir()
        {
            for (const auto &entry : fs::recursive_directory_iterator(prefix->path()))
            {
                if (entry.path().filename() == "tolvane.1")
                {
                    return entry.path().parent_path().parent_path().string();
                }
            }
            ADD_FAILURE() << "the install holds no tolvane.1";
            return prefix->path();
        }

        // The name of the instance of a template unit for a target, as systemd-escape makes it.
        static std::string instance_of(const std::string &template_name, const std::string &target)
        {
            return trimmed(output_of("systemd-escape --template=" + shell_quoted(template_name) + " -- " +
                                     shell_quoted(target)));
        }

        // The command line the unit should start: the tool of its own install and the target.
        static std::vector<std::string> expected_command(const std::string &target)
        {
            return {prefix->path() + "/" + cached("CMAKE_INSTALL_BINDIR") + "/tolvane", target};
        }
    };

    // verify loads the instance as the user manager would, checks that its command exists and
    // that its Documentation= manual page is found (both the installed ones), and prints what
    // it finds wrong, some of that (an unknown value, say) without failing.
    TEST_F(UserService, PassesSystemdAnalyzeVerifyForAwkwardTargets)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("systemd-analyze", "systemd"));
        ASSERT_NO_FATAL_FAILURE(require_program("man", "man-db"));
        const auto unit = unit_path();
        ASSERT_FALSE(unit.empty());
        for (const auto &target : awkward_targets)
        {
            const auto instance = fs::path(unit).parent_path() / instance_of("tolvane@.service", target);
            auto verified =
                run("MANPATH=" + shell_quoted(installed_manual_dir()) + " systemd-analyze verify --user " +
                    shell_quoted(instance.string()) + " 2>&1");
            EXPECT_EQ(verified.status, 0) << target << ": " << verified.out;
            EXPECT_EQ(verified.out, "") << target;
        }
    }

    TEST_F(UserService, SystemdReadsTheToolWithTheTargetAsOneArgument)
    {
        ASSERT_FALSE(systemd_program().empty()) << "systemd is missing: install the Debian package systemd";
        if (geteuid() == 0)
        {
            ASSERT_NO_FATAL_FAILURE(require_program("setpriv", "util-linux"));
        }
        const systemd_test_mode systemd;
        // Its manager needs a cgroup hierarchy even in test mode; a root or container without
        // one at /sys/fs/cgroup has no manager to ask.
        if (systemd.dump("basic.target").status != 0)
        {
            GTEST_SKIP() << "systemd --test --user cannot make its manager here (no cgroup hierarchy at "
                            "/sys/fs/cgroup?); offline, only it shows the command line a unit runs";
        }
        const auto unit = unit_path();
        ASSERT_FALSE(unit.empty());
        systemd.add(unit);
        for (const auto &target : awkward_targets)
        {
            EXPECT_EQ(systemd.exec_start(instance_of("tolvane@.service", target)), expected_command(target))
                << target;
        }
    }

    TEST_F(UserService, CommandKeepsTheMicrophoneForATargetWithSpacesUntilStopped)
    {
        // The command systemd reads for the first of the awkward targets (checked above): a
        // target that reached the tool still escaped, or split in two, would link nothing or
        // only print the usage line.
        const std::string &target = awkward_targets.front();
        auto argv = expected_command(target);
        if (!TOLVANE_SELF_CONTAINED_TOOL)
        {
            // The installed tool links the library of its install, in a prefix the loader
            // does not search.
            argv.insert(argv.begin(),
                        {"env", "LD_LIBRARY_PATH=" + prefix->path() + "/" + cached("CMAKE_INSTALL_LIBDIR")});
        }

        auto player = play(target, "Service Player", tone_file(440, 30));
        auto other = play("svc-player two", "Other Player", tone_file(1200, 30));
        child_process service(argv);

        graph g;
        ASSERT_TRUE(graph_reaches(
            g,
            [&](const graph &seen)
            {
                auto mic = seen.node_named(microphone_name);
                auto stream = seen.node_named(target);
                // The other stream's ports too: only then does "none of its links" mean something.
                auto unrelated = seen.node_named("svc-player two");
                if (!has_microphone(seen) || !mic || !stream || !unrelated ||
                    seen.ports_of(unrelated->id, true).empty())
                {
                    return false;
                }
                return seen.links_into(mic->id).size() == seen.ports_of(stream->id, true).size() &&
                       !seen.ports_of(stream->id, true).empty();
            },
            std::chrono::seconds(20)))
            << "the tool said: " << service.out() << service.err();
        auto mic = g.node_named(microphone_name);
        auto stream = g.node_named(target);
        auto unrelated = g.node_named("svc-player two");
        ASSERT_TRUE(mic && stream && unrelated) << describe(g);
        // Every link into the microphone comes from the target's stream, none from the other.
        for (const auto &link : g.links_into(mic->id))
        {
            ASSERT_TRUE(g.ports.count(link.output_port)) << describe(g);
            EXPECT_EQ(g.ports.at(link.output_port).node, stream->id) << describe(g);
        }
        EXPECT_EQ(g.links_into(mic->id).size(), g.ports_of(stream->id, true).size()) << describe(g);

        // The journal reads the service's output as it comes, not at exit: the lines are there
        // while it runs.
        EXPECT_TRUE(wait_for_output(service, target,
                                    [&](const mode_output &out) {
                                        return was_added(out, microphone_name) && was_added(out, target) &&
                                               !out.links.empty();
                                    }))
            << service.out();
        EXPECT_TRUE(service.running()) << service.err();

        // systemctl stop sends SIGTERM. Ending by it (or with status 0) is a clean stop, which
        // leaves the unit inactive rather than failed, and is not restarted.
        const int status = service.stop(SIGTERM);
        EXPECT_TRUE(status == 128 + SIGTERM || status == 0)
            << "exit status " << status << "; " << service.err();
        graph after;
        EXPECT_TRUE(
            graph_reaches(after, [](const graph &seen) { return !seen.node_named(microphone_name); }));
    }
} // namespace
