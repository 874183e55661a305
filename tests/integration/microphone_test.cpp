// The microphone mode against a real daemon: what it creates, which ports it links where, and
// what it prints. The graph is judged with pw-dump, not with the tool's own output.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;

namespace
{
    using MicrophoneMode = microphone_test;

    // The named node is there and none of its outputs feeds the microphone.
    bool unlinked(const graph &g, const std::string &stream)
    {
        // Both nodes have to be present first, because a count of zero links would also come out
        // for a node that is not there yet.
        return has_microphone(g) && g.node_named(stream) && g.links_between(stream, microphone_name) == 0;
    }
} // namespace

// The node must come from starting the mode alone, so no player runs here. Its class and channels
// are read from the graph, and the printed line is checked separately.
TEST_F(MicrophoneMode, CreatesAStereoVirtualSourceAndReportsIt)
{
    auto tool = start_microphone_mode("nothing-has-this-name");
    graph g;
    ASSERT_TRUE(graph_reaches(g, has_microphone));
    auto mic = g.node_named(microphone_name);
    EXPECT_EQ(mic->media_class, "Audio/Source/Virtual");

    std::vector<std::string> inputs;
    // The false asks for the input ports, the side that applications are linked into.
    for (const auto &port : g.ports_of(mic->id, false))
    {
        inputs.push_back(port.channel);
    }
    // The graph gives the ports in no promised order, so the channels are sorted before they are
    // compared with the alphabetical list.
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(inputs, (std::vector<std::string>{"FL", "FR"})) << describe(g);

    // The node can be visible in the graph before its line has been read from the tool, so the
    // output is waited for instead of being read once.
    EXPECT_TRUE(wait_for_output(*tool, "nothing-has-this-name",
                                [](const mode_output &out) { return was_added(out, microphone_name); }))
        << tool->out();
    EXPECT_TRUE(tool->running()) << tool->err();
}

// Two stereo streams play but just one name contains the target. The port ids of the matching
// stream are collected from the graph first and then looked up in the printed lines, so graph and
// output have to agree on which side went where.
TEST_F(MicrophoneMode, LinksEachSideOfAStereoTargetToTheSameSideAndLeavesOtherStreamsAlone)
{
    const std::string target = "apricot";
    auto tool = start_microphone_mode(target);
    auto player = play("apricot-player", "Orchard", long_tone());
    auto other = play("banana-player", "Orchard", tone_file(1000, 30));

    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("apricot-player"))) << tool->out();

    auto mic = microphone_inputs_of(g);
    // Zero stands for a side that was not found. In PipeWire id 0 is the core and so no port,
    // which means a missing side finds no printed line and fails the size checks below.
    std::uint32_t fl_out = 0;
    std::uint32_t fr_out = 0;
    for (const auto &port : outputs_of(g, "apricot-player"))
    {
        (port.channel == "FL" ? fl_out : fr_out) = port.id;
    }

    // The condition is at least two, not exactly two: a surplus line then ends the wait and is
    // caught by the exact count after settling, instead of showing up as a timeout.
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() >= 2; }))
        << tool->out();
    // A fatal assertion inside a helper returns from the helper alone. The wrapper makes such a
    // failure end this test too, before unsettled output is judged.
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_TRUE(was_added(out, "apricot-player")) << tool->out();
    EXPECT_TRUE(was_added(out, "banana-player")) << tool->out();
    ASSERT_EQ(out.links.size(), 2U) << tool->out();
    // The size is asserted before element 0 is read below, since indexing an empty vector is
    // undefined.
    ASSERT_EQ(out.links_from(fl_out).size(), 1U) << tool->out();
    ASSERT_EQ(out.links_from(fr_out).size(), 1U) << tool->out();
    EXPECT_EQ(out.links_from(fl_out)[0].microphone_port, mic->fl);
    EXPECT_EQ(out.links_from(fr_out)[0].microphone_port, mic->fr);

    // The earlier snapshot dates from before the tool settled, so the graph is read again to catch
    // a link made late.
    g = current_graph();
    EXPECT_TRUE(unlinked(g, "banana-player")) << describe(g);
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);
}

// A table of streams runs side by side against one target. Each row places the target in the node
// name or the display name, or spells it in another case, and says whether a link is expected.
TEST_F(MicrophoneMode, MatchesACaseSensitivePartOfTheNodeNameOrOfTheDisplayName)
{
    struct stream_case
    {
        std::string node_name;
        std::string application_name;
        bool linked;
    };
    const std::string target = "Kiwi";
    const std::vector<stream_case> cases{
        {"Kiwi-at-the-start", "Player", true},   {"in-the-Kiwi-middle", "Player", true},
        {"at-the-end-Kiwi", "Player", true},     {"lower-kiwi-case", "Player", false},
        {"upper-KIWI-case", "Player", false},    {"display-name-only", "Kiwi", true},
        {"display-name-part", "a-Kiwi-b", true}, {"display-name-case", "kiwi", false},
    };

    auto tool = start_microphone_mode(target);
    std::vector<std::unique_ptr<child_process>> streams;
    for (const auto &c : cases)
    {
        streams.push_back(play(c.node_name, c.application_name, long_tone()));
    }

    // Rows that must stay unlinked are waited for as well, by their two output ports. Without
    // that, a stream that had not appeared yet would pass as one that was rightly left alone.
    auto all_there = [&](const graph &g)
    {
        for (const auto &c : cases)
        {
            if (outputs_of(g, c.node_name).size() != 2 ||
                (c.linked && !g.linked_by_side(c.node_name, microphone_name, 2)))
            {
                return false;
            }
        }
        return true;
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, all_there)) << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    g = current_graph();
    for (const auto &c : cases)
    {
        // The two checks complement each other. A stream that should be left alone but has one
        // stray link is not fully linked, so this check passes, while the next one fails because
        // the link count is 1 and not 0.
        EXPECT_EQ(c.linked, g.linked_by_side(c.node_name, microphone_name, 2)) << c.node_name;
        EXPECT_EQ(!c.linked, unlinked(g, c.node_name)) << c.node_name;
    }
    auto out = parse_mode_output(tool->out(), target);
    // Five of the eight rows expect a link and each has two ports, so 5 x 2 = 10 lines. A line for
    // one of the other three streams would raise the count.
    EXPECT_EQ(out.links.size(), 10U) << tool->out();
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
}

// A mono stream has one output port, which has to fan out to both inputs of the microphone. The
// graph shows the two links, and the printed lines must name the same output twice with different
// inputs.
TEST_F(MicrophoneMode, LinksTheOnePortOfAMonoTargetToBothSides)
{
    const std::string target = "mono-grape";
    auto tool = start_microphone_mode(target);
    // Without this the session manager gives the stream the sink's two channels.
    auto player = play("mono-grape-player", "Vineyard", long_tone(1), "stream.dont-remix = true");

    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("mono-grape-player", 1))) << tool->out();
    auto mic = microphone_inputs_of(g);
    auto into = g.links_into(mic->node);
    // Exactly two links are required before both are indexed. One shared output and two distinct
    // inputs then rule out the same side being fed twice.
    ASSERT_EQ(into.size(), 2U) << describe(g);
    EXPECT_EQ(into[0].output_port, into[1].output_port);
    EXPECT_NE(into[0].input_port, into[1].input_port);

    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out();
    auto out = parse_mode_output(tool->out(), target);
    ASSERT_EQ(out.links_from(into[0].output_port).size(), 2U) << tool->out();
    std::vector<std::uint32_t> inputs;
    for (const auto &line : out.links)
    {
        // A line that reports a failure carries no microphone port. Turning that into 0, which is
        // no port id, makes the comparison below fail cleanly instead of reading an empty
        // optional.
        inputs.push_back(line.microphone_port.value_or(0));
    }
    std::sort(inputs.begin(), inputs.end());
    // The ids need not rise from left to right. With FL at 41 and FR at 40, both the sorted list
    // and the expected one are {40, 41}.
    EXPECT_EQ(inputs, (std::vector<std::uint32_t>{std::min(mic->fl, mic->fr), std::max(mic->fl, mic->fr)}));
}

TEST_F(MicrophoneMode, LinksOnlyPlaybackStreamsNeverADeviceOrARecordingWhateverTheTarget)
{
    // The test sink has inputs (playback) and monitor outputs, the recorder's capture stream
    // has inputs and may have monitor outputs; their names contain the target as the
    // player's does, and the empty target is part of every name. Only the player is linked.
    for (const std::string target : {"test-sink", ""})
    {
        SCOPED_TRACE("target \"" + target + "\"");
        auto tool = start_microphone_mode(target);
        child_process recorder({"pw-record", "--properties", "{ node.name = \"test-sink-recorder\" }",
                                shared_session().dir() + "/never-linked.wav"});
        auto player = play("test-sink-player", "Player", long_tone());

        // The recorder must have its two inputs before anything is judged. Otherwise the lack of a
        // link to it could mean just that it was not running yet.
        auto ready = [&](const graph &g)
        {
            auto rec = g.node_named("test-sink-recorder");
            return rec && g.ports_of(rec->id, false).size() == 2 &&
                   g.linked_by_side("test-sink-player", microphone_name, 2);
        };
        graph g;
        ASSERT_TRUE(graph_reaches(g, ready)) << tool->out();
        ASSERT_NO_FATAL_FAILURE(settle(*tool, target.empty() ? std::string{"no such target"} : target));

        g = current_graph();
        EXPECT_EQ(g.links_between("test-sink", microphone_name), 0U) << describe(g);
        EXPECT_EQ(g.links_between("test-sink-recorder", microphone_name), 0U) << describe(g);
        auto mic = microphone_inputs_of(g);
        ASSERT_TRUE(mic) << describe(g);
        // The name checks above cover two known nodes. This loop follows each link back from its
        // output port to the owning node and tests the media class, so a link from some other
        // device is caught too.
        for (const auto &link : g.links_into(mic->node))
        {
            auto port = g.ports.find(link.output_port);
            // Both lookups are asserted before use, because dereferencing the end iterator is
            // undefined.
            ASSERT_NE(port, g.ports.end()) << describe(g);
            auto owner = g.nodes.find(port->second.node);
            ASSERT_NE(owner, g.nodes.end()) << describe(g);
            EXPECT_EQ(owner->second.media_class, "Stream/Output/Audio") << owner->second.name;
        }
        auto out = parse_mode_output(tool->out(), target);
        EXPECT_TRUE(out.malformed.empty()) << tool->out();
        // A refused attempt leaves no link in the graph but does print a line, so the output is
        // searched for the ports of both devices as well.
        for (const std::string device : {"test-sink", "test-sink-recorder"})
        {
            for (const auto &port : outputs_of(g, device))
            {
                EXPECT_TRUE(out.links_from(port.id).empty()) << device << ":\n" << tool->out();
            }
        }
    }
}

// The targets are a part of the microphone's name, the empty string and the full name, so name
// matching alone would select the microphone itself in each round.
TEST_F(MicrophoneMode, NeverLinksItsOwnPortsEvenWhenTheTargetIsPartOfItsName)
{
    // Its capture outputs linked into its own inputs would be a feedback loop. The empty
    // target matches every application.
    for (const std::string target : {"rurozez", "", microphone_name.c_str()})
    {
        SCOPED_TRACE("target \"" + target + "\"");
        auto tool = start_microphone_mode(target);
        // With the empty target a real stream is played first, to show that this target links
        // applications at all. The player belongs to this block and has gone again before the
        // output settles.
        if (target.empty())
        {
            auto player = play("any-application", "Anything", long_tone());
            graph g;
            EXPECT_TRUE(graph_reaches(g, feeds_microphone("any-application"))) << tool->out();
        }
        ASSERT_NO_FATAL_FAILURE(settle(*tool, target.empty() ? std::string{"no such target"} : target));

        auto g = current_graph();
        auto own = outputs_of(g, microphone_name);
        // Two own outputs are required here, because the loop below would check nothing and pass
        // if the list were empty.
        ASSERT_EQ(own.size(), 2U) << describe(g);
        auto out = parse_mode_output(tool->out(), target);
        for (const auto &port : own)
        {
            EXPECT_TRUE(g.links_from(port.id).empty()) << describe(g);
            EXPECT_TRUE(out.links_from(port.id).empty()) << tool->out();
        }
    }
}

// Counting links alone would not be enough: the daemon refuses a second link between the same two
// ports, so a repeated attempt would show up in the printed lines and not in the graph.
TEST_F(MicrophoneMode, LinksAnOutputPortOnceHoweverOftenTheWalkRuns)
{
    const std::string target = "cherry";
    auto tool = start_microphone_mode(target);
    auto player = play("cherry-player", "Orchard", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("cherry-player"))) << tool->out();

    // Every node and port stored afterwards runs the walk again.
    std::vector<std::unique_ptr<child_process>> others;
    // Neither these names nor their display name contain the target, so they cause further walks
    // without adding links of their own.
    for (const std::string name : {"plum-one", "plum-two", "plum-three"})
    {
        others.push_back(play(name, "Orchard", long_tone()));
    }
    // Waiting for the two outputs of each stream makes sure that ports as well as nodes have been
    // announced before the links are counted.
    ASSERT_TRUE(graph_reaches(g,
                              [](const graph &g)
                              {
                                  return outputs_of(g, "plum-one").size() == 2 &&
                                         outputs_of(g, "plum-two").size() == 2 &&
                                         outputs_of(g, "plum-three").size() == 2;
                              }));
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    g = current_graph();
    EXPECT_TRUE(g.linked_by_side("cherry-player", microphone_name, 2)) << describe(g);
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);
    auto out = parse_mode_output(tool->out(), target);
    EXPECT_EQ(out.links.size(), 2U) << tool->out();
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
}

TEST_F(MicrophoneMode, ReportsATargetThatStopsAndLinksItAgainWhenItReturns)
{
    const std::string target = "damson";
    auto tool = start_microphone_mode(target);
    auto player = play("damson-player", "Orchard", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("damson-player"))) << tool->out();

    // Giving up the handle ends the player. The graph has to lose both the node and its links
    // before the restart, or the next wait could be satisfied by the old stream.
    player.reset();
    EXPECT_TRUE(graph_reaches(g, [](const graph &g)
                              { return !g.node_named("damson-player") && links_into_microphone(g) == 0; }));
    // The whole list is compared, so a stream reported as removed twice would not satisfy the
    // wait.
    EXPECT_TRUE(wait_for_output(*tool, target,
                                [](const mode_output &out)
                                { return out.removed == std::vector<std::string>{"damson-player"}; }))
        << tool->out();

    player = play("damson-player", "Orchard", long_tone());
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("damson-player"))) << tool->out();

    auto mic = microphone_inputs_of(g);
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);
    // The output accumulates over the life of the tool: two lines from the first run of the player
    // and two from the second make 4.
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 4; }))
        << tool->out();
    // The last two lines are for the ports that exist now.
    auto out = parse_mode_output(tool->out(), target);
    for (const auto &port : outputs_of(g, "damson-player"))
    {
        bool found = false;
        // The search starts at index 2 because the first two lines belong to the stopped stream.
        // The daemon may hand out the same ids again, so a match among those would prove nothing.
        // The order of the two newer lines is left open.
        for (std::size_t i = 2; i < out.links.size(); i++)
        {
            found = found || (out.links[i].output_port == port.id &&
                              out.links[i].microphone_port == (port.channel == "FL" ? mic->fl : mic->fr));
        }
        EXPECT_TRUE(found) << "port " << port.id << "\n" << tool->out();
    }
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
}

// One tool goes through three stages: a refusal on FL next to a working FR, a retry once the
// foreign link has gone, and a fresh start of the stream. The printed lines add up over the
// stages.
TEST_F(MicrophoneMode, ReportsARefusedLinkAndTriesThatPortAgainWhenCapacityFreesOrItIsAnnouncedAnew)
{
    const std::string target = "refusal";
    const std::string player_name = "refusal-player";
    auto tool = start_microphone_mode(target);

    // Another client links the target's FL output to the microphone before the tool sees it.
    held tool_held(tool->pid());
    // The hold must be in force before the player starts. A running tool could link FL first, and
    // then there would be no refusal to observe.
    ASSERT_TRUE(tool_held.holding());
    auto player = play(player_name, "Orchard", long_tone());
    graph g;
    // This is done while the tool is held, so FL is already taken when the tool resumes, while FR
    // is still free.
    ASSERT_NO_FATAL_FAILURE(link_ahead_of_the_tool({{player_name, "FL"}}, g));
    tool_held.resume();

    // One line per port is expected, a failure for FL and a link for FR.
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out();
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return outputs_of(g, player_name).size() == 2; }));
    auto mic = microphone_inputs_of(g);
    auto fl = g.port_of(g.node_named(player_name)->id, true, "FL");
    auto fr = g.port_of(g.node_named(player_name)->id, true, "FR");
    ASSERT_TRUE(mic && fl && fr) << describe(g);

    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    ASSERT_EQ(out.links_from(fl->id).size(), 1U) << tool->out();
    // A refused line has no microphone port and carries the reason as text. A successful one names
    // the port.
    EXPECT_FALSE(out.links_from(fl->id)[0].microphone_port) << tool->out();
    EXPECT_FALSE(out.links_from(fl->id)[0].failure.empty()) << tool->out();
    ASSERT_EQ(out.links_from(fr->id).size(), 1U) << tool->out();
    EXPECT_EQ(out.links_from(fr->id)[0].microphone_port, mic->fr) << tool->out();

    // The other client's link goes: a link into the microphone went away, so the refused port
    // is tried once more, and now linked.
    const auto unmade = run("pw-link -d " + player_name + ":output_FL " + microphone_name + ":input_FL 2>&1");
    ASSERT_EQ(unmade.status, 0) << unmade.out;
    EXPECT_TRUE(graph_reaches(g, feeds_microphone(player_name))) << tool->out();
    // The two earlier lines plus the one successful retry make 3. The count is checked again after
    // settling, since FR was linked already and must not be tried a second time.
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 3; }))
        << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    out = parse_mode_output(tool->out(), target);
    EXPECT_EQ(out.links.size(), 3U) << tool->out();
    ASSERT_EQ(out.links_from(fl->id).size(), 2U) << tool->out();
    // Lines keep the order in which they were printed, so index 0 is the refusal and index 1 the
    // retry.
    EXPECT_EQ(out.links_from(fl->id)[1].microphone_port, mic->fl) << tool->out();
    EXPECT_TRUE(tool->running()) << tool->err();

    // Announced anew, the stream's ports are linked again.
    player.reset();
    // The size test comes first because calling back() on an empty vector is undefined.
    ASSERT_TRUE(wait_for_output(*tool, target,
                                [&](const mode_output &out)
                                { return out.removed.size() >= 1 && out.removed.back() == player_name; }))
        << tool->out();
    player = play(player_name, "Orchard", long_tone());
    EXPECT_TRUE(graph_reaches(g, feeds_microphone(player_name))) << tool->out();
}

TEST_F(MicrophoneMode, StoppingTheToolWithSigintOrSigtermRemovesTheMicrophoneAndItsLinks)
{
    // Each signal needs a tool of its own, since stopping ends it. The expected status follows the
    // shell's convention: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM on Linux.
    for (int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE("signal " + std::to_string(signal));
        const std::string target = "elderberry";
        auto tool = start_microphone_mode(target);
        auto player = play("elderberry-player", "Orchard", long_tone());
        graph g;
        ASSERT_TRUE(graph_reaches(g, feeds_microphone("elderberry-player"))) << tool->out();
        // The ids are copied while the microphone still exists, because after the stop it can no
        // longer be looked up by name.
        const auto mic = *microphone_inputs_of(g);

        // The default action of the signal ends the tool; nothing is cleaned up by hand.
        EXPECT_EQ(tool->stop(signal), 128 + signal);
        EXPECT_TRUE(graph_reaches(g,
                                  [&](const graph &g)
                                  {
                                      return g.nodes.count(mic.node) == 0 && g.links_into(mic.node).empty() &&
                                             g.ports.count(mic.fl) == 0 && g.ports.count(mic.fr) == 0;
                                  }));
        // The player outlives the tool and may stay linked to a sink, so its remaining links are
        // allowed as long as none ends at the former microphone ports.
        for (const auto &port : outputs_of(g, "elderberry-player"))
        {
            for (const auto &l : g.links_from(port.id))
            {
                EXPECT_NE(l.input_port, mic.fl);
                EXPECT_NE(l.input_port, mic.fr);
            }
        }
    }
}
