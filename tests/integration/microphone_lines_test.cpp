// The microphone mode's lines: standard error shares standard output's pipe and never holds
// the tool up, a target with control characters is written escaped in the "Link" lines, and
// a line too long for the output queue is written cut rather than dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "changing_nodes.hpp"
#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "text.hpp"
#include "unread_pipe.hpp"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
    class MicrophoneLines : public microphone_test
    {
      protected:
        void SetUp() override
        {
            microphone_test::SetUp();
            ASSERT_NO_FATAL_FAILURE(require_program("pw-cli", "pipewire-bin"));
            ASSERT_NO_FATAL_FAILURE(require_program("paplay", "pulseaudio-utils"));
        }
    };

    // How many nodes there are whose name starts with prefix.
    std::size_t nodes_named_from(const graph &g, const std::string &prefix)
    {
        std::size_t count = 0;
        for (const auto &[id, node] : g.nodes)
        {
            count += node.name.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
} // namespace

TEST_F(MicrophoneLines, WithBothOutputsInOneUnreadPipeItLinksAndEndsOnceItsMicrophoneGoes)
{
    // Streams whose "Added" lines fill the pipe's one page to the brim: a few long ones, then
    // short ones (24 bytes) until none fits, so that no line of the tool's fits in what is
    // left. Either before the tool starts, so that the pipe is full when the hint comes, or
    // once it has linked its target, so that it is full when the exit message comes.
    struct pipe_case
    {
        std::string what;
        bool full_before_the_hint;
    };
    const std::vector<pipe_case> cases{
        {"full before the hint", true},
        {"full once the target is linked", false},
    };
    const std::string target = "Mulberry";
    const std::string filler = "unread-";
    std::vector<std::string> long_names;
    std::vector<std::string> short_names;
    for (int i = 0; i < 6; i++)
    {
        long_names.push_back(filler + "long-" + std::to_string(i) + "-" + std::string(600, 'f'));
    }
    for (int i = 10; i < 50; i++)
    {
        short_names.push_back(filler + "fill-" + std::to_string(i));
    }
    // A pipe takes a short write whole or not at all: once the short lines stop fitting, less
    // than one of them (24 bytes) is left, too little for any message of the tool's.
    const std::size_t room_left = 24;

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        [&]
        {
            unread_pipe pipe;
            graph g;
            std::vector<std::unique_ptr<playback_streams>> fillers;
            auto fill = [&]
            {
                // The long ones first, so that their lines come first.
                std::size_t count = 0;
                for (const auto *names : {&long_names, &short_names})
                {
                    fillers.push_back(std::make_unique<playback_streams>(*names));
                    count += names->size();
                    ASSERT_TRUE(graph_reaches(g, [&](const graph &g)
                                              { return nodes_named_from(g, filler) == count; }));
                }
            };
            if (c.full_before_the_hint)
            {
                ASSERT_NO_FATAL_FAILURE(fill());
            }
            ASSERT_TRUE(graph_reaches(g, [](const graph &g) { return !g.node_named(microphone_name); }));
            child_process tool(
                {"sh", "-c", "exec \"$0\" \"$1\" > \"$2\" 2>&1", tool_path(), target, pipe.path()});
            ASSERT_TRUE(graph_reaches(g, has_microphone)) << "no microphone while its lines are not read";
            // Nothing plays as the target at first: the hint is written.
            auto player = pulse_play(target, long_tone());
            ASSERT_TRUE(graph_reaches(g, feeds_microphone(target)))
                << "not linked while its lines are not read";
            if (!c.full_before_the_hint)
            {
                ASSERT_NO_FATAL_FAILURE(fill());
            }
            ASSERT_TRUE(wait_until([&] { return pipe.queued() > 4096 - room_left; }))
                << pipe.queued() << " bytes in the pipe: not full, the test shows nothing";
            ASSERT_TRUE(tool.running());

            const auto mic = microphone_inputs_of(g);
            ASSERT_TRUE(mic) << describe(g);
            const auto destroyed = run("pw-cli destroy " + std::to_string(mic->node) + " 2>&1");
            ASSERT_EQ(destroyed.status, 0) << destroyed.out;
            // Far longer than it takes; a tool that waits for its reader never ends.
            const auto status = tool.wait(5s);
            ASSERT_TRUE(status) << "still running 5 s after its microphone went";
            EXPECT_NE(*status, 0);
        }();
    }
}

TEST_F(MicrophoneLines, ALinkLineWritesATargetWithControlCharactersEscapedOnOneLine)
{
    // A newline would end the line early, an ESC would drive the terminal.
    const std::string target = "Line\nBreak\x1b[7m";
    const std::string written = "Line\\nBreak\\x1b[7m";
    auto tool = start_microphone_mode(target);
    // pw-play reads the name as JSON text, which turns the escapes into the raw bytes.
    auto player =
        play(R"(Line\nBreak\u001b[7m player)", "Escapes", long_tone(), "test.tag = \"escaped-target\"");
    std::optional<std::uint32_t> id;
    ASSERT_TRUE(wait_until([&] { return (id = tagged_node("escaped-target")).has_value(); }));
    graph g;
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return g.linked_by_side(*id, microphone_name, 2); }))
        << tool->out();

    EXPECT_TRUE(wait_for_output(*tool, written, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, "no such target"));
    const auto out = parse_mode_output(tool->out(), written);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_EQ(controls_in(tool->out()), "") << tool->out();
    ASSERT_EQ(out.links.size(), 2U) << tool->out();
    auto mic = microphone_inputs_of(g);
    ASSERT_TRUE(mic);
    for (const auto &port : g.ports_of(*id, true))
    {
        const auto lines = out.links_from(port.id);
        ASSERT_EQ(lines.size(), 1U) << tool->out();
        EXPECT_EQ(lines[0].microphone_port, port.channel == "FL" ? mic->fl : mic->fr) << tool->out();
    }
}

TEST_F(MicrophoneLines, ALineLongerThanHalfTheOutputQueueIsWrittenCutNotDropped)
{
    // The "Added" line must be longer than half the 1 MiB queue, so that it can only be
    // written cut, while the daemon still carries the name: PipeWire 1.6 refuses a port whose
    // properties (the name twice, in object.path and port.alias) come near 1 MiB, which
    // leaves a name of about 511 KiB at most. A tail of backslashes, each written as two,
    // makes a 440 KiB name a line of 590 KiB.
    const std::string target = "overlong-";
    const std::size_t plain = std::size_t{290} << 10;
    const std::size_t backslashes = std::size_t{150} << 10;
    const std::string name = target + std::string(plain, 'o') + std::string(backslashes, '\\');
    const std::string full =
        "Added  : " + target + std::string(plain, 'o') + std::string(2 * backslashes, '\\');
    ASSERT_GT(full.size() + 1, std::size_t{1} << 19);
    auto tool = start_microphone_mode(target);
    changing_stream player({{"node.name", name}, {"application.name", "Overlong"}, {"test.tag", "overlong"}});
    std::optional<std::uint32_t> id;
    ASSERT_TRUE(wait_until([&] { return (id = tagged_node("overlong")).has_value(); }, 20s));
    graph g;
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return g.linked_by_side(*id, microphone_name, 2); }))
        << "the daemon did not carry the name, or the tool did not link it";
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out().substr(0, 2000);

    const auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.dropped.empty()) << "the line was dropped, not cut";
    EXPECT_TRUE(out.malformed.empty());
    std::vector<std::string> ours;
    for (const auto &line : lines(tool->out()))
    {
        if (line.rfind("Added  : " + target, 0) == 0)
        {
            ours.push_back(line);
        }
    }
    ASSERT_EQ(ours.size(), 1U) << "\"Added\" lines of the long name";
    const std::string &line = ours[0];
    // The line as written: the start of the whole line, then how much of it was left out.
    const auto cut = line.rfind(" [cut: ");
    ASSERT_NE(cut, std::string::npos) << line.substr(line.size() > 200 ? line.size() - 200 : 0);
    ASSERT_TRUE(ends_with(line, " bytes left out]"))
        << line.substr(line.size() > 200 ? line.size() - 200 : 0);
    const std::string count = line.substr(cut + 7, line.size() - cut - 7 - 16);
    ASSERT_FALSE(count.empty());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
    const std::string kept = line.substr(0, cut);
    EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "not the start of the line";
    EXPECT_EQ(kept.size() + std::stoul(count), full.size());
    EXPECT_LE(kept.size(), std::size_t{1} << 19) << "more than half the queue kept";
    EXPECT_TRUE(tool->running()) << tool->err();
}
