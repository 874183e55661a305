// The tool under valgrind against a private session: no invalid reads or writes, no use of
// uninitialised memory, and no memory of its own definitely lost, in both modes. Allocations
// that libpipewire itself keeps until exit are listed in tests/valgrind.supp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "dump.hpp"
#include "graph.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "text.hpp"

using test_support::child_process;
using test_support::dumped_count;
using test_support::objects_of;
using test_support::private_session;
using test_support::read_file;
using test_support::run;
using test_support::wait_until;

namespace
{
    // The name the player gives its node and the tool is told to look for. The pattern for two
    // links in the microphone test spells it out again, so the two must change together.
    constexpr const char *stream_name = "valgrind-tone";

    // A program under valgrind, with its arguments.
    std::vector<std::string> valgrind_running(const std::string &log, const std::vector<std::string> &program)
    {
        // A definite leak counts as an error here, so it raises the number in valgrind's ERROR
        // SUMMARY as a bad read would, and that line is what expect_clean checks. Any error also
        // turns the exit status into 1.
        std::vector<std::string> argv{"valgrind",
                                      "--error-exitcode=1",
                                      "--leak-check=full",
                                      "--errors-for-leak-kinds=definite",
                                      "--show-leak-kinds=definite",
                                      "--num-callers=30",
                                      "--suppressions=" + test_support::source_dir() + "/tests/valgrind.supp",
                                      "--log-file=" + log};
        // The program goes last because valgrind takes the first word that is not an option as the
        // program, and everything after it as that program's own arguments.
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    std::vector<std::string> under_valgrind(const std::string &log, const std::vector<std::string> &tool_args)
    {
        std::vector<std::string> program{test_support::tool_path()};
        program.insert(program.end(), tool_args.begin(), tool_args.end());
        return valgrind_running(log, program);
    }

    // Joins the words into one command line for run(), which takes a string and not a list. Each
    // word is quoted on its own, so a path with spaces stays one argument; the result starts with
    // a blank.
    std::string shell_words(const std::vector<std::string> &argv)
    {
        std::string out;
        for (const auto &arg : argv)
        {
            out += " " + test_support::shell_quoted(arg);
        }
        return out;
    }

    // Valgrind writes its summary last; a log without one means it never got there.
    void expect_clean(const std::string &log_path)
    {
        const auto log = read_file(log_path);
        EXPECT_NE(log.find("HEAP SUMMARY"), std::string::npos) << log;
        std::smatch errors;
        // A fatal check, because errors[1] below is only there after a match. The group also
        // accepts commas, so a count such as 1,024 is read whole and reported as not "0".
        ASSERT_TRUE(std::regex_search(log, errors, std::regex("ERROR SUMMARY: ([0-9,]+) errors"))) << log;
        EXPECT_EQ(errors[1], "0") << log;
    }

    // How many nodes of that name the session has; none when pw-dump failed.
    std::optional<std::size_t> nodes_named(const std::string &name)
    {
        // The tests compare this with a number, and an empty optional equals no number. A failed
        // dump therefore counts as "not yet" and wait_until tries again.
        return dumped_count(objects_of("Node", "node.name", name));
    }

    class UnderValgrind : public ::testing::Test
    {
      protected:
        // A fresh session per test: one of them ends its daemon.
        private_session session{"valgrind"};
        // Built from the session's directory, so it has to stay declared after session: members
        // are initialised in the order of their declaration.
        std::string tone = session.dir() + "/tone.wav";

        void SetUp() override
        {
            test_support::require_program("valgrind", "valgrind");
            test_support::require_program("sox", "sox");
            test_support::require_program("pw-play", "pipewire-bin");
            test_support::require_program("jq", "jq");
            // Long enough to outlast the slowest run under valgrind; the player is ended after each test.
            ASSERT_EQ(run("sox -n -r 16000 -c 2 -b 16 '" + tone + "' synth 120 sine 440 2>&1").status, 0);
        }

        // A stereo playback stream for the tool to find, announced before this returns.
        child_process play()
        {
            // The node name set here is what nodes_named looks for; each test polls for it next.
            // The stream belongs to the returned child_process, so the test keeps that in a
            // variable to its end.
            return child_process({"pw-play",
                                  std::string{"--properties={ node.name = \""} + stream_name +
                                      "\" application.name = \"" + stream_name + "\" }",
                                  tone},
                                 session.dir() + "/player");
        }
    };

    TEST_F(UnderValgrind, ListingTargetsHasNoErrorsAndLeaksNothing)
    {
        auto player = play();
        // The listing has to find the stream already there, so the tool starts only once the
        // session shows exactly one node of that name.
        ASSERT_TRUE(wait_until([] { return nodes_named(stream_name) == 1U; }));

        const std::string log = session.dir() + "/list.valgrind";
        // The status is the tool's own when valgrind finds nothing and 1 when it does, so 0 here
        // speaks for both.
        auto listed = run(shell_words(under_valgrind(log, {"--list-targets"})));
        EXPECT_EQ(listed.status, 0) << read_file(log);
        // The whole output is compared: the one player is the only target, and any further line
        // fails the test.
        EXPECT_EQ(listed.out, std::string{stream_name} + "\n");
        expect_clean(log);
    }

    TEST_F(UnderValgrind, MicrophoneModeLinksAStreamWithoutErrors)
    {
        auto player = play();
        ASSERT_TRUE(wait_until([] { return nodes_named(stream_name) == 1U; }));

        const std::string log = session.dir() + "/microphone.valgrind";
        child_process tool(under_valgrind(log, {stream_name}), session.dir() + "/tool");
        // One link for each of the two channels of the tone. The ids differ between runs, hence
        // the digits, and the middle group lets other lines come between the two links.
        const std::regex two_links(
            "Link   : valgrind-tone:[0-9]+ -> [0-9]+\n(.*\n)*Link   : valgrind-tone:[0-9]+ -> [0-9]+\n");
        EXPECT_TRUE(wait_until(
            [&]
            {
                return tool.out().find("Added  : tolvane-rurozez\n") != std::string::npos &&
                       std::regex_search(tool.out(), two_links);
            },
            std::chrono::seconds(90), std::chrono::milliseconds(100)))
            << tool.out() << tool.err() << read_file(log);
        // If the tool had already ended, the status below would not be the signal's. For SIGTERM,
        // which is 15, that status is 128 + 15 = 143.
        ASSERT_TRUE(tool.running()) << tool.err() << read_file(log);

        // The mode runs until a signal ends it, without running exit handlers; valgrind still
        // writes its full summary, and the signal's status is passed on.
        EXPECT_EQ(tool.stop(SIGTERM), 128 + SIGTERM);
        expect_clean(log);
    }

    TEST_F(UnderValgrind, MicrophoneModeLeaksNothingWhenTheDaemonGoesAway)
    {
        auto player = play();
        ASSERT_TRUE(wait_until([] { return nodes_named(stream_name) == 1U; }));

        const std::string log = session.dir() + "/lost.valgrind";
        child_process tool(under_valgrind(log, {stream_name}), session.dir() + "/tool");
        // The daemon may go only after a first link is reported; otherwise the test would not
        // cover the release of objects that are in use.
        EXPECT_TRUE(wait_until([&] { return tool.out().find("Link   : ") != std::string::npos; },
                               std::chrono::seconds(90), std::chrono::milliseconds(100)))
            << tool.out() << tool.err() << read_file(log);

        // Losing the connection is the one way the mode ends by itself: it releases its
        // objects and exits through the normal exit path, so every leak shows.
        session.kill_daemon();
        auto status = tool.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value()) << tool.err() << read_file(log);
        // Valgrind's own error status is 1 as well, so this alone does not tell a lost connection
        // from a memory error. The message and the log checked next do.
        EXPECT_EQ(*status, 1) << tool.err() << read_file(log);
        EXPECT_NE(tool.err().find("Connection to the PipeWire daemon lost"), std::string::npos) << tool.err();
        expect_clean(log);
    }

#ifdef TOLVANE_EXAMPLES_DIR
    // Bursts of eight playback streams, each there until the daemon has announced them all
    // and then gone at once, while the program under test follows.
    void churn(int rounds)
    {
        // Three rounds make 24 streams, churn-0-0 to churn-2-7. The burst lives in the loop body,
        // so its eight streams go at the end of a round, before the next eight are made.
        for (int round = 0; round < rounds; ++round)
        {
            std::vector<std::string> names;
            for (int i = 0; i < 8; ++i)
            {
                names.push_back("churn-" + std::to_string(round) + "-" + std::to_string(i));
            }
            test_support::playback_streams burst{names};
            // Only the last name is polled. The count must be exactly 1, so a stream of the same
            // name left from an earlier call would hold this up too.
            EXPECT_TRUE(wait_until([&] { return nodes_named(names.back()) == 1U; }));
        }
    }

    TEST_F(UnderValgrind, TheGraphExamplesHaveNoErrorsAndLeakNothingWhileStreamsComeAndGo)
    {
        test_support::require_program("pactl", "pulseaudio-utils");
        auto player = play();
        ASSERT_TRUE(wait_until([] { return nodes_named(stream_name) == 1U; }));
        // Stays for the whole test, so every example in the table runs with this sink present;
        // auto-route is told to use it.
        test_support::null_sink other{"valgrind-sink", 2, "front-left,front-right"};
        ASSERT_TRUE(wait_until([] { return nodes_named("valgrind-sink") == 1U; }));

        const std::string dir = TOLVANE_EXAMPLES_DIR;
        const std::string wav = session.dir() + "/recorded.wav";
        // Makes a condition that holds once the example's output contains the text. The text is
        // captured by copy, since the condition is called long after the table row was built.
        const auto prints = [](const std::string &text)
        { return [text](child_process &example) { return example.out().find(text) != std::string::npos; }; };
        // Makes a condition on the graph instead of the output: both channels linked, so exactly
        // two links. A snapshot that could not be taken gives false, and the poll goes on.
        const auto links_into = [](const std::string &from, const std::string &to)
        {
            return [from, to](child_process &)
            {
                const auto g = test_support::snapshot();
                return g && g->links_between(from, to) == 2;
            };
        };
        // One example to run: its command line, the sign that it is at work, and whether it
        // finishes alone or has to be stopped by a signal.
        struct run_case
        {
            std::vector<std::string> argv;
            std::function<bool(child_process &)> under_way;
            bool ends_by_itself;
        };
        for (const auto &item : std::vector<run_case>{
                 {{dir + "/who-plays"}, prints(std::string{" "} + stream_name + "  "), false},
                 {{dir + "/auto-route", "valgrind-sink"}, links_into(stream_name, "valgrind-sink"), false},
                 {{dir + "/peak-meter", stream_name}, prints(" dB\n"), false},
                 {{dir + "/peak-meter", "test-sink"}, prints(" dB\n"), false},
                 {{dir + "/app-record", stream_name, "4", wav}, links_into(stream_name, "app-record"), true},
             })
        {
            // The last argument is part of the trace because peak-meter runs twice, once on the
            // stream and once on test-sink. For who-plays, which has no arguments, the path simply
            // appears twice.
            SCOPED_TRACE(item.argv[0] + " " + item.argv.back());
            // Every row uses the same log name, so expect_clean has to read it before the next row
            // starts.
            const std::string log = session.dir() + "/example.valgrind";
            child_process example(valgrind_running(log, item.argv), session.dir() + "/example");
            ASSERT_TRUE(wait_until([&] { return item.under_way(example); }, std::chrono::seconds(90),
                                   std::chrono::milliseconds(100)))
                << example.out() << example.err() << read_file(log);
            // The streams come and go only after the example is seen working, so it meets them as
            // changes and not as part of its first view of the graph.
            churn(3);
            if (item.ends_by_itself)
            {
                // This example may finish during the bursts or after them; waiting for its status
                // covers both.
                const auto status = example.wait(std::chrono::seconds(60));
                ASSERT_TRUE(status.has_value()) << example.err() << read_file(log);
                EXPECT_EQ(*status, 0) << example.err();
            }
            else
            {
                // Checked first so that the 0 below is the answer to SIGTERM and not an earlier
                // exit. Unlike the tool, which gives 143, these examples turn the signal into an
                // ordinary successful end.
                ASSERT_TRUE(example.running()) << example.err() << read_file(log);
                EXPECT_EQ(example.stop(SIGTERM), 0) << example.err();
            }
            expect_clean(log);
        }
    }

    TEST_F(UnderValgrind, TheGraphExamplesLeakNothingWhenTheDaemonGoesAway)
    {
        test_support::require_program("pactl", "pulseaudio-utils");
        const std::string dir = TOLVANE_EXAMPLES_DIR;
        // The same check for two links as in the test above, with the source fixed to the tone.
        const auto linked_to = [](const std::string &to)
        {
            return [to](child_process &)
            {
                const auto g = test_support::snapshot();
                return g && g->links_between(stream_name, to) == 2;
            };
        };
        struct run_case
        {
            std::vector<std::string> argv;
            std::function<bool(child_process &)> under_way;
        };
        // For who-plays the sign of being at work is the stream's name in its output; the other
        // two are ready when both channels are linked.
        for (const auto &item :
             std::vector<run_case>{
                 {{dir + "/who-plays"},
                  [](child_process &example)
                  { return example.out().find(stream_name) != std::string::npos; }},
                 {{dir + "/auto-route", "valgrind-sink"}, linked_to("valgrind-sink")},
                 {{dir + "/peak-meter", stream_name}, linked_to("peak-meter")},
             })
        {
            SCOPED_TRACE(item.argv[0]);
            // The daemon goes in each round: a session of its own.
            private_session own{"valgrind-lost"};
            // Declared after the round's session, as are the player and the example, so all three
            // are destroyed before it when the round ends.
            test_support::null_sink other{"valgrind-sink", 2, "front-left,front-right"};
            // Not made with play(), which puts the player's files in the fixture's directory. Only
            // the tone file comes from there; it outlives every round.
            child_process player({"pw-play",
                                  std::string{"--properties={ node.name = \""} + stream_name +
                                      "\" application.name = \"" + stream_name + "\" }",
                                  tone},
                                 own.dir() + "/player");
            ASSERT_TRUE(wait_until([] { return nodes_named(stream_name) == 1U; }));

            const std::string log = own.dir() + "/example.valgrind";
            child_process example(valgrind_running(log, item.argv), own.dir() + "/example");
            ASSERT_TRUE(wait_until([&] { return item.under_way(example); }, std::chrono::seconds(90),
                                   std::chrono::milliseconds(100)))
                << example.err() << read_file(log);
            // Objects bound and links made, the connection breaks: the normal exit path runs.
            own.kill_daemon();
            const auto status = example.wait(std::chrono::seconds(60));
            ASSERT_TRUE(status.has_value()) << example.err() << read_file(log);
            // As with the tool, 1 is also valgrind's error status, so the message and the log have
            // to confirm the cause.
            EXPECT_EQ(*status, 1) << example.err();
            EXPECT_NE(example.err().find("the connection to the daemon was lost"), std::string::npos)
                << example.err();
            expect_clean(log);
        }
    }
#endif
} // namespace
