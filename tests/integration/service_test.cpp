// The systemd user unit template as cmake --install writes it: systemd-analyze accepts it,
// and its ExecStart line, expanded for an instance the way systemd expands it, keeps the
// virtual microphone for a target with spaces on the private session until it is stopped.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // The words of an ExecStart= value as systemd splits them: on blanks, with double and
    // single quotes grouping and a backslash taking the next character as it is.
    std::vector<std::string> split_command_line(const std::string &value)
    {
        std::vector<std::string> words;
        std::string word;
        bool in_word = false;
        char quote = 0;
        for (std::size_t i = 0; i < value.size(); ++i)
        {
            char c = value[i];
            if (c == '\\' && i + 1 < value.size())
            {
                word += value[++i];
                in_word = true;
            }
            else if (quote != 0)
            {
                if (c == quote)
                {
                    quote = 0;
                }
                else
                {
                    word += c;
                }
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
                in_word = true;
            }
            else if (c == ' ' || c == '\t')
            {
                if (in_word)
                {
                    words.push_back(word);
                }
                word.clear();
                in_word = false;
            }
            else
            {
                word += c;
                in_word = true;
            }
        }
        EXPECT_EQ(quote, 0) << "unbalanced quotes in " << value;
        if (in_word)
        {
            words.push_back(word);
        }
        return words;
    }

    // Resolves the specifiers of one word for a unit instance, as systemd does after the split:
    // %i is the instance as written, %I the instance unescaped (by systemd-escape, the
    // oracle), %% a percent sign. Any other specifier fails the test, so that a new one in the
    // unit is not run half expanded.
    std::string expand(const std::string &word, const std::string &instance)
    {
        const auto unescaped = trimmed(output_of("systemd-escape --unescape -- " + shell_quoted(instance)));
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i)
        {
            if (word[i] != '%' || i + 1 == word.size())
            {
                out += word[i];
                continue;
            }
            char specifier = word[++i];
            if (specifier == 'I')
            {
                out += unescaped;
            }
            else if (specifier == 'i')
            {
                out += instance;
            }
            else if (specifier == '%')
            {
                out += '%';
            }
            else
            {
                ADD_FAILURE() << "the test does not know the specifier %" << specifier << " in " << word;
            }
        }
        return out;
    }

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

        // The instance part of the unit name systemd-escape makes for a target.
        static std::string instance_for(const std::string &target)
        {
            auto unit =
                trimmed(output_of("systemd-escape --template=tolvane@.service -- " + shell_quoted(target)));
            const std::string head = "tolvane@";
            const std::string tail = ".service";
            EXPECT_EQ(unit.rfind(head, 0), 0U) << unit;
            EXPECT_GT(unit.size(), head.size() + tail.size()) << unit;
            return unit.substr(head.size(), unit.size() - head.size() - tail.size());
        }

        // The unit's ExecStart= command for an instance, word by word.
        static std::vector<std::string> exec_start(const std::string &instance)
        {
            std::ifstream unit(unit_path());
            std::vector<std::string> lines;
            for (std::string line; std::getline(unit, line);)
            {
                if (line.rfind("ExecStart=", 0) == 0)
                {
                    lines.push_back(line.substr(std::string{"ExecStart="}.size()));
                }
            }
            EXPECT_EQ(lines.size(), 1U) << "the unit should start one command";
            if (lines.empty())
            {
                return {};
            }
            std::vector<std::string> argv;
            for (const auto &word : split_command_line(lines.front()))
            {
                argv.push_back(expand(word, instance));
            }
            return argv;
        }
    };

    TEST_F(UserService, PassesSystemdAnalyzeVerifyAsInstalled)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("systemd-analyze", "systemd"));
        ASSERT_NO_FATAL_FAILURE(require_program("man", "man-db"));
        auto unit = unit_path();
        ASSERT_FALSE(unit.empty());
        const auto instance =
            fs::path(unit).parent_path() / ("tolvane@" + instance_for("some player") + ".service");
        // verify checks that the command exists and that its Documentation= manual page is
        // found: both are the installed ones. It prints what it finds wrong, and some of
        // that (an unknown value, say) without failing.
        auto verified = run("MANPATH=" + shell_quoted(installed_manual_dir()) +
                            " systemd-analyze verify --user " + shell_quoted(instance.string()) + " 2>&1");
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_EQ(verified.out, "");
    }

    TEST_F(UserService, ExecStartKeepsTheMicrophoneForATargetWithSpacesUntilStopped)
    {
        // A dash and spaces: the two that unit names escape. A target that reached the tool
        // still escaped, or split in two, would link nothing or only print the usage line.
        const std::string target = "svc-player one";
        const auto instance = instance_for(target);
        auto argv = exec_start(instance);
        ASSERT_EQ(argv.size(), 2U) << "the command and the target, as one argument";
        EXPECT_EQ(argv[0], prefix->path() + "/" + cached("CMAKE_INSTALL_BINDIR") + "/tolvane")
            << "the unit starts the tool of its own install";
        EXPECT_EQ(argv[1], target);

        auto player = play("svc-player one", "Service Player", tone_file(440, 30));
        auto other = play("svc-player two", "Other Player", tone_file(1200, 30));
        child_process service(argv);

        auto g = wait_for_graph(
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
            std::chrono::seconds(20));
        ASSERT_TRUE(has_microphone(g))
            << "no microphone; the tool said: " << service.out() << service.err() << "\n"
            << describe(g);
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
        auto after = wait_for_graph([](const graph &seen) { return !seen.node_named(microphone_name); });
        EXPECT_FALSE(after.node_named(microphone_name)) << describe(after);
    }
} // namespace
