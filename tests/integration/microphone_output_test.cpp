// The microphone mode when its standard output is not read or cannot be written: it goes on
// linking, and its lines come (or a count of the dropped ones) once the output flows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"
#include "unread_pipe.hpp"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
    // Stereo playback streams (two audio outputs each) of this process, until the result goes.
    std::unique_ptr<playback_streams> create_sources(const std::vector<std::string> &names)
    {
        return std::make_unique<playback_streams>(names);
    }

    // What the tool wrote on standard error besides the hint that nothing plays under the target
    // at first.
    std::string beyond_hint(const std::string &err)
    {
        std::string rest;
        std::size_t start = 0;
        for (std::size_t end = 0; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
        {
            if (err.compare(start, 17, "Nothing plays as ") != 0)
            {
                rest += err.substr(start, end + 1 - start);
            }
        }
        return rest + err.substr(start);
    }

    // The tool in its microphone mode with standard output sent where the shell redirection
    // says, and its standard error in a file.
    std::unique_ptr<child_process> start_redirected(const std::string &target, const std::string &redirection)
    {
        auto tool = std::make_unique<child_process>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$1\" " + redirection, tool_path(), target});
        graph g;
        EXPECT_TRUE(graph_reaches(g, has_microphone)) << tool->err();
        return tool;
    }

    // The links into the microphone from nodes whose name starts with prefix, and how many
    // such nodes there are.
    struct fed
    {
        std::size_t nodes = 0;
        std::size_t links = 0;
    };
    fed fed_by(const graph &g, const std::string &prefix)
    {
        fed result;
        auto mic = g.node_named(microphone_name);
        if (!mic)
        {
            return result;
        }
        for (const auto &link : g.links_into(mic->id))
        {
            auto port = g.ports.find(link.output_port);
            auto node = port == g.ports.end() ? g.nodes.end() : g.nodes.find(port->second.node);
            if (node != g.nodes.end() && node->second.name.rfind(prefix, 0) == 0)
            {
                result.links++;
            }
        }
        for (const auto &[id, node] : g.nodes)
        {
            result.nodes += node.name.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return result;
    }
} // namespace

class MicrophoneOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char *program : {"pw-dump", "pw-cli"})
        {
            ASSERT_NO_FATAL_FAILURE(require_program(program, "pipewire-bin"));
        }
        ASSERT_NO_FATAL_FAILURE(require_program("jq", "jq"));
        shared_session();
    }
};

TEST_F(MicrophoneOutput, AnUnreadPipeNeitherStopsTheLinkingNorLosesLinesUncounted)
{
    const std::string target = "unread-";
    unread_pipe out;
    auto tool = start_redirected(target, "> '" + out.path() + "'");

    // Names of 12 kB: their "Added" lines are more than the tool keeps (1 MiB), and the pipe
    // is full after the first of them.
    const std::size_t count = 100;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; i++)
    {
        names.push_back(target + std::to_string(i) + "-" + std::string(12000, 'n'));
    }
    auto sources = create_sources(names);

    // Every source is linked while nobody reads a line.
    graph g;
    EXPECT_TRUE(graph_reaches(
        g,
        [&](const graph &g)
        { return fed_by(g, target).nodes == count && fed_by(g, target).links == 2 * count; },
        60s))
        << tool->err();
    EXPECT_GT(out.queued(), 3000U) << "the pipe was not full: the test shows nothing";
    ASSERT_TRUE(tool->running()) << tool->err();

    // Read now: what was kept comes, then the count of what was not, and lines flow again.
    std::string text;
    EXPECT_TRUE(wait_until(
        [&]
        {
            out.read_into(text);
            return text.find("\nDropped: ") != std::string::npos;
        },
        20s))
        << text.size() << " bytes read";
    auto after = create_sources({target + "after"});
    EXPECT_TRUE(wait_until(
        [&]
        {
            out.read_into(text);
            // Its line and its two link lines.
            const auto added = text.find("Added  : " + target + "after\n");
            return added != std::string::npos && text.find("Link   : ", added) != std::string::npos &&
                   text.find("Link   : ", text.find("Link   : ", added) + 1) != std::string::npos;
        },
        20s))
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);

    // Every line is whole; the one count line stands for the lines that were dropped.
    auto parsed = parse_mode_output(text, target);
    EXPECT_TRUE(parsed.malformed.empty()) << parsed.malformed.size() << " lines are none of the kinds";
    ASSERT_EQ(parsed.dropped.size(), 1U) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const auto dropped = parsed.dropped[0];
    std::size_t ours = 0;
    for (const auto &name : parsed.added)
    {
        ours += name.rfind(target, 0) == 0 && name != target + "after" ? 1 : 0;
    }
    // Some "Added" lines were kept, others dropped, and no line was both or neither, beyond
    // the link lines that may be among the dropped.
    EXPECT_GT(ours, 0U);
    EXPECT_LT(ours, count);
    EXPECT_GE(ours + dropped, count);
    EXPECT_LE(ours + dropped, count + 2 * count);
    EXPECT_TRUE(tool->running()) << tool->err();
    EXPECT_EQ(beyond_hint(tool->err()), "");
}

TEST_F(MicrophoneOutput, AnOutputThatCannotBeWrittenIsReportedOnceAndTheMicrophoneGoesOn)
{
    const std::string target = "unwritable-";
    auto tool = start_redirected(target, ">/dev/full");
    // Lines that fail: the microphone's own "Added" line was one.
    auto first = create_sources({target + "0", target + "1"});
    graph g;
    EXPECT_TRUE(graph_reaches(g, [&](const graph &g) { return fed_by(g, target).links == 4; }));
    auto second = create_sources({target + "2"});
    EXPECT_TRUE(graph_reaches(g, [&](const graph &g) { return fed_by(g, target).links == 6; }));

    EXPECT_TRUE(tool->running());
    EXPECT_EQ(
        beyond_hint(tool->err()),
        "Cannot write to standard output: No space left on device; the lines that follow are not written\n");
}
