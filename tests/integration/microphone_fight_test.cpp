// The microphone mode under pressure from the daemon and from other clients: links the daemon
// cannot carry, a client that removes every link as it comes, a storm of refusals, and a second
// instance started at the same moment. pw-dump and the tool's own lines are the judges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
    using MicrophoneFight = microphone_test;

    std::size_t failures(const mode_output &out)
    {
        std::size_t failed = 0;
        for (const auto &line : out.links)
        {
            failed += line.microphone_port ? 0 : 1;
        }
        return failed;
    }

    std::size_t microphones(const graph &g)
    {
        std::size_t count = 0;
        for (const auto &[id, node] : g.nodes)
        {
            count += node.name == microphone_name ? 1 : 0;
        }
        return count;
    }
} // namespace

// On PipeWire 0.3 an input mixes at most 128 links: the daemon takes more, but they end in
// the error state and carry nothing. Each such link gets a "failed" line with the daemon's reason and goes;
// every "Link" line stands for a link that the daemon has negotiated.
TEST_F(MicrophoneFight, LinksThatEndInTheErrorStateAreReportedFailedAndRemoved)
{
    const std::string target = "wide-";
    auto tool = start_microphone_mode(target);
    graph g;
    ASSERT_TRUE(graph_reaches(g, has_microphone));
    auto mic = microphone_inputs_of(g);
    // Three streams of 64 channels without a side: every port goes to both inputs, so each
    // input is offered 192 links. They come while the tool is held, so that its links go out
    // together: the daemon takes them all and fails those beyond what an input mixes (asked
    // one at a time, it refuses them at once instead).
    held tool_held(tool->pid());
    ASSERT_TRUE(tool_held.holding());
    playback_streams streams({"wide-1", "wide-2", "wide-3"}, 64);
    auto ports_there = [](const graph &g)
    {
        for (const char *name : {"wide-1", "wide-2", "wide-3"})
        {
            if (outputs_of(g, name).size() != 64)
            {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(graph_reaches(g, ports_there, 30s));
    tool_held.resume();
    ASSERT_TRUE(wait_for_output(
        *tool, target, [](const mode_output &out) { return out.links.size() >= 3U * 64 * 2; }, 60s))
        << parse_mode_output(tool->out(), target).links.size() << " link lines\n"
        << tool->err();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_EQ(out.links.size(), 3U * 64 * 2) << tool->out();
    // PipeWire 0.3 mixes at most 128 links into an input; later releases mix more, take
    // these 192 and leave nothing in the error state. The links are judged all the same.
    const bool provoked = failures(out) > 0;

    // What the daemon has once the failed links are gone: no link into the microphone in the
    // error state, and one negotiated link for each success line.
    auto settled = [&](const graph &g)
    {
        std::size_t linked = 0;
        for (const auto &l : g.links_into(mic->node))
        {
            if (l.state == "error")
            {
                return false;
            }
            linked++;
        }
        return linked == out.links.size() - failures(out);
    };
    EXPECT_TRUE(graph_reaches(g, settled, 20s));
    std::size_t failed_after_creation = 0;
    for (const auto &line : out.links)
    {
        const auto links = links_into_microphone_from(g, line.output_port);
        std::size_t to_that_input = 0;
        for (const auto &l : links)
        {
            if (line.microphone_port && l.input_port == *line.microphone_port)
            {
                to_that_input++;
                EXPECT_TRUE(l.state == "paused" || l.state == "active") << l.id << " " << l.state;
            }
        }
        if (line.microphone_port)
        {
            EXPECT_EQ(to_that_input, 1U) << "port " << line.output_port << " -> " << *line.microphone_port;
        }
        else
        {
            // The daemon's reason: the factory's refusal, or the failed link's error.
            EXPECT_FALSE(line.failure.empty());
            failed_after_creation += line.failure.rfind("link-factory", 0) == 0 ? 0 : 1;
        }
    }
    EXPECT_TRUE(tool->running()) << tool->err();
    if (!provoked)
    {
        GTEST_SKIP() << "this daemon mixed all " << out.links.size()
                     << " links into the inputs: none reached the error state to be reported";
    }
    EXPECT_GT(failed_after_creation, 0U) << "no link failed after its creation: the test shows nothing";
}

// Another client removes every link into the microphone as it appears. The first removal is
// answered at once, the later ones after 1, 2, 4 ... seconds: a few links in 5 s, not a
// thousand. Once the other client stops, the ports are linked again.
TEST_F(MicrophoneFight, BacksOffFromAClientThatRemovesItsLinks)
{
    const std::string target = "fought";
    auto tool = start_microphone_mode(target);
    auto player = play("fought-player", "Orchard", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("fought-player"))) << tool->out();
    const auto mic = microphone_inputs_of(g);
    ASSERT_TRUE(mic);
    const auto outputs = outputs_of(g, "fought-player");
    ASSERT_EQ(outputs.size(), 2U);

    {
        link_remover remover(mic->node);
        // The length of the fight is what is measured against: 5 s.
        std::this_thread::sleep_for(5s);
        for (const auto &port : outputs)
        {
            // The link there at the start, the one made at once, then after 1 s and after 3 s.
            EXPECT_GE(remover.links_from(port.id), 2U) << "port " << port.id;
            EXPECT_LE(remover.links_from(port.id), 5U) << "port " << port.id;
        }
    }
    // The next wait is 4 s, then 8 s at most.
    EXPECT_TRUE(graph_reaches(g, feeds_microphone("fought-player"), 20s)) << tool->out();
    EXPECT_TRUE(tool->running()) << tool->err();
    EXPECT_TRUE(parse_mode_output(tool->out(), target).malformed.empty()) << tool->out();
}

// Many refused ports, then many links into the microphone that go: each link that goes has
// one refused port tried again, not every one of them.
TEST_F(MicrophoneFight, ALinkThatGoesRetriesOneRefusedPortNotAll)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-link", "pipewire-bin"));
    const std::string target = "storm-";
    const std::size_t count = 20;
    auto tool = start_microphone_mode(target);

    // Before the tool sees them, another client links every port of the streams to the
    // microphone: the daemon then refuses each of the tool's own links.
    held tool_held(tool->pid());
    ASSERT_TRUE(tool_held.holding());
    std::vector<std::string> names;
    std::vector<std::unique_ptr<playback_streams>> streams;
    std::vector<std::pair<std::string, std::string>> outputs;
    for (std::size_t i = 0; i < count; i++)
    {
        names.push_back(target + std::to_string(i));
        streams.push_back(std::make_unique<playback_streams>(std::vector<std::string>{names.back()}));
        outputs.emplace_back(names.back(), "FL");
        outputs.emplace_back(names.back(), "FR");
    }
    graph g;
    ASSERT_NO_FATAL_FAILURE(link_ahead_of_the_tool(outputs, g));
    tool_held.resume();

    const std::size_t refused = 2 * count;
    ASSERT_TRUE(wait_for_output(
        *tool, target, [&](const mode_output &out) { return failures(out) >= refused; }, 30s))
        << tool->out();

    // The streams go one after another, each with its two links into the microphone.
    for (std::size_t i = 0; i < count; i++)
    {
        streams[i].reset();
        ASSERT_TRUE(wait_for_output(*tool, target,
                                    [&](const mode_output &out)
                                    { return out.removed.size() > i && out.removed.back() == names[i]; }))
            << tool->out();
    }
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    const auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    // At most one more try for each of the 40 links that went.
    EXPECT_LE(failures(out), refused + 2 * count) << tool->out();
    EXPECT_TRUE(tool->running()) << tool->err();
}

// Two instances started at the same moment both find the name free. The one whose microphone
// has the higher id gives way: exactly one microphone is left, and the other exits 1.
TEST_F(MicrophoneFight, OfTwoInstancesStartedTogetherExactlyOneKeepsItsMicrophone)
{
    for (int attempt = 0; attempt < 20; attempt++)
    {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        graph g;
        ASSERT_TRUE(graph_reaches(g, [](const graph &g) { return microphones(g) == 0; }));
        std::vector<std::unique_ptr<child_process>> tools;
        tools.push_back(std::make_unique<child_process>(std::vector<std::string>{tool_path(), "twin-a"}));
        tools.push_back(std::make_unique<child_process>(std::vector<std::string>{tool_path(), "twin-b"}));

        // One of them ends by itself.
        ASSERT_TRUE(wait_until([&] { return !tools[0]->running() || !tools[1]->running(); }, 20s))
            << tools[0]->err() << tools[1]->err();
        const std::size_t gone = tools[0]->running() ? 1 : 0;
        auto &loser = *tools[gone];
        auto &survivor = *tools[1 - gone];
        EXPECT_EQ(loser.wait(0ms), 1);
        EXPECT_TRUE(ends_with(loser.err(), "A virtual microphone named tolvane-rurozez already exists\n"))
            << loser.err();

        // The survivor's microphone is the only one, and stays.
        auto one = [](const graph &g) { return microphones(g) == 1 && has_microphone(g); };
        EXPECT_TRUE(graph_reaches(g, one));
        ASSERT_NO_FATAL_FAILURE(settle(survivor, "twin-"));
        EXPECT_TRUE(graph_reaches(g, one));
        EXPECT_TRUE(survivor.running()) << survivor.err();
        survivor.stop();
    }
}
