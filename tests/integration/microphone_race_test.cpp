// The microphone mode's own races: it records announcements as they come and creates links on
// a sync's done, so a port can go before its link's result is read, the microphone's inputs
// can come after the targets' ports, and a whole burst can arrive between two dones. The tool
// and the daemon are held with SIGSTOP to line these up; pw-dump judges the graph.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;

namespace
{
    using MicrophoneRace = microphone_test;

    pid_t daemon_pid()
    {
        return shared_session().daemon_pid();
    }

    // Each output port of the named nodes has exactly one link line, ending in the
    // microphone's input of its side.
    void expect_one_line_per_port(const graph &g, const mode_output &out,
                                  const std::vector<std::string> &names, const std::string &text)
    {
        auto mic = g.node_named(microphone_name);
        ASSERT_TRUE(mic) << describe(g);
        auto fl = g.port_of(mic->id, false, "FL");
        auto fr = g.port_of(mic->id, false, "FR");
        ASSERT_TRUE(fl && fr) << describe(g);
        for (const auto &name : names)
        {
            for (const auto &port : outputs_of(g, name))
            {
                auto lines = out.links_from(port.id);
                ASSERT_EQ(lines.size(), 1U) << name << " port " << port.id << "\n" << text;
                EXPECT_EQ(lines[0].microphone_port, port.channel == "FL" ? fl->id : fr->id)
                    << name << " port " << port.id << "\n"
                    << text;
            }
        }
    }

} // namespace

TEST_F(MicrophoneRace, ForgetsAPortRemovedBeforeItsLinkIsAnsweredAndStillLinksTheNextOne)
{
    const std::string target = "vanish";
    auto tool = start_microphone_mode(target);
    ASSERT_TRUE(wait_for_output(*tool, target,
                                [](const mode_output &out) { return was_added(out, microphone_name); }))
        << tool->out();
    const pid_t daemon = daemon_pid();
    ASSERT_GT(daemon, 0);

    // Each round on new ids, and on ids the round before let go.
    for (int round = 0; round < 3; round++)
    {
        const std::string name = "vanish-" + std::to_string(round);
        const std::string marker = "marker-" + std::to_string(round);
        SCOPED_TRACE(name);

        // The stream's announcements wait for the held tool, and after them those of a
        // stream the tool does not link: its "Added" line comes once the tool has handled the
        // ports and asked for the sync whose done links them (sent at the loop's next turn,
        // right after the line).
        held tool_held(tool->pid());
        ASSERT_TRUE(tool_held.holding());
        auto player = play(name, "Race", long_tone());
        graph g;
        ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return outputs_of(g, name).size() == 2; }));
        auto after = play(marker, "Race", long_tone());
        ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return g.node_named(marker).has_value(); }));

        // With the daemon held, the tool records the ports and sends its sync. With the tool
        // held in turn, the daemon answers it (a pw-dump of our own is answered after what the
        // daemon had before), and only then does the stream die and the daemon remove its
        // ports. Resumed, the tool reads the done, requests the links, and only then learns
        // that the ports are gone.
        held daemon_held(daemon);
        ASSERT_TRUE(daemon_held.holding());
        tool_held.resume();
        ASSERT_TRUE(
            wait_for_output(*tool, target, [&](const mode_output &out) { return was_added(out, marker); }))
            << tool->out();
        held tool_held_again(tool->pid());
        ASSERT_TRUE(tool_held_again.holding());
        daemon_held.resume();
        g = current_graph();
        player->stop(SIGKILL);
        ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return outputs_of(g, name).empty(); }));
        tool_held_again.resume();

        ASSERT_TRUE(wait_for_output(*tool, target,
                                    [&](const mode_output &out)
                                    { return !out.removed.empty() && out.removed.back() == name; }))
            << tool->out();
    }

    // A stream after the races is linked, once by side, even on ids the gone ports had.
    auto last = play("vanish-last", "Race", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("vanish-last"))) << tool->out();
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() >= 2; }))
        << tool->out();
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);
    EXPECT_TRUE(tool->running()) << tool->err();

    const auto text = tool->out();
    auto out = parse_mode_output(text, target);
    EXPECT_TRUE(out.malformed.empty()) << text;
    expect_one_line_per_port(g, out, {"vanish-last"}, text);
    // A port that went away before its link was answered gets no line at all, neither a
    // link nor a refusal: the only lines are those of the last stream.
    std::set<std::uint32_t> last_ports;
    for (const auto &port : outputs_of(g, "vanish-last"))
    {
        last_ports.insert(port.id);
    }
    for (const auto &line : out.links)
    {
        EXPECT_EQ(last_ports.count(line.output_port), 1U) << "a line for a port that went away:\n" << text;
    }
}

TEST_F(MicrophoneRace, LinksTargetsWhosePortsWereAnnouncedBeforeTheMicrophoneExisted)
{
    const std::string target = "early";
    const std::vector<std::string> names{"early-one", "early-two", "early-three"};
    std::vector<std::unique_ptr<child_process>> players;
    for (const auto &name : names)
    {
        players.push_back(play(name, "Race", long_tone()));
    }
    auto there = [&](const graph &g)
    {
        for (const auto &name : names)
        {
            if (outputs_of(g, name).size() != 2)
            {
                return false;
            }
        }
        return true;
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, there));

    auto tool = start_microphone_mode(target);
    auto linked = [&](const graph &g)
    {
        for (const auto &name : names)
        {
            if (!g.linked_by_side(name, microphone_name, 2))
            {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(graph_reaches(g, linked)) << tool->out();
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() >= 6; }))
        << tool->out();
    EXPECT_EQ(links_into_microphone(g), 6U) << describe(g);

    const auto text = tool->out();
    auto out = parse_mode_output(text, target);
    EXPECT_TRUE(out.malformed.empty()) << text;
    EXPECT_EQ(out.links.size(), 6U) << text;
    expect_one_line_per_port(g, out, names, text);
}

TEST_F(MicrophoneRace, LinksABurstOfAHundredStreamsAnnouncedAtOnceEachPortOnce)
{
    const std::string target = "burst-";
    constexpr int count = 100;
    auto tool = start_microphone_mode(target);
    ASSERT_TRUE(wait_for_output(*tool, target,
                                [](const mode_output &out) { return was_added(out, microphone_name); }))
        << tool->out();

    std::vector<std::string> names;
    for (int i = 0; i < count; i++)
    {
        names.push_back(target + std::to_string(i));
    }
    auto all = [&](const graph &g, bool linked)
    {
        for (const auto &name : names)
        {
            if (linked ? !g.linked_by_side(name, microphone_name, 2) : outputs_of(g, name).size() != 2)
            {
                return false;
            }
        }
        return true;
    };

    held tool_held(tool->pid());
    ASSERT_TRUE(tool_held.holding());
    playback_streams streams(names);
    graph g;
    ASSERT_TRUE(graph_reaches(
        g, [&](const graph &g) { return all(g, false); }, std::chrono::seconds(60)));
    tool_held.resume();

    ASSERT_TRUE(graph_reaches(
        g, [&](const graph &g) { return all(g, true); }, std::chrono::seconds(60)))
        << tool->out();
    EXPECT_EQ(links_into_microphone(g), 2U * count) << describe(g);
    ASSERT_TRUE(wait_for_output(
        *tool, target, [](const mode_output &out) { return out.links.size() >= 2U * count; },
        std::chrono::seconds(30)))
        << tool->out();

    const auto text = tool->out();
    auto out = parse_mode_output(text, target);
    EXPECT_TRUE(out.malformed.empty()) << text;
    EXPECT_EQ(out.links.size(), 2U * count) << text;
    expect_one_line_per_port(g, out, names, text);
    for (const auto &name : names)
    {
        EXPECT_TRUE(was_added(out, name)) << name;
    }
    EXPECT_TRUE(tool->running()) << tool->err();
}

// The microphone's ports can go while the node stays, and on some daemons such a port is
// never announced again: the tool then removes its microphone and ends, so that whatever
// supervises it makes a whole one. Either input, and whichever side has a link.
TEST_F(MicrophoneRace, EndsAndRemovesItsMicrophoneWhenAnInputOfItGoes)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-cli", "pipewire-bin"));
    for (const std::string side : {"FL", "FR"})
    {
        SCOPED_TRACE(side);
        const std::string target = "sidelong";
        auto tool = start_microphone_mode(target);
        auto player = play("sidelong-player", "Race", long_tone());
        graph g;
        ASSERT_TRUE(graph_reaches(g, feeds_microphone("sidelong-player"))) << tool->out();
        auto mic = microphone_inputs_of(g);
        ASSERT_TRUE(mic) << describe(g);

        const auto input = side == "FL" ? mic->fl : mic->fr;
        const auto destroyed = run("pw-cli destroy " + std::to_string(input) + " 2>&1");
        ASSERT_EQ(destroyed.status, 0) << destroyed.out;
        const auto status = tool->wait(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "the tool kept running with half a microphone:\n" << tool->out();
        EXPECT_EQ(*status, 1) << tool->err();
        EXPECT_TRUE(ends_with(tool->err(), "\nThe virtual microphone lost its input " + side + "\n"))
            << tool->err();

        // It took its microphone, with the input that was left, along.
        EXPECT_TRUE(graph_reaches(g, [&](const graph &g) { return g.nodes.count(mic->node) == 0; }));
        EXPECT_FALSE(g.node_named(microphone_name)) << describe(g);
        EXPECT_TRUE(parse_mode_output(tool->out(), target).malformed.empty()) << tool->out();
    }
}
