// The microphone mode with more matching streams than an input of the microphone takes (128
// links, whoever made them): the ports beyond wait with a line that says so, and are linked,
// oldest first, once links into that input go. Judged by pw-dump's links, by a client that
// sees every link announced into the microphone, and by the tool's lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "link_census.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;
using namespace std::chrono_literals;

namespace
{
    using MicrophoneLimit = microphone_test;

    constexpr std::size_t most_links = 128;

    std::size_t links_into(const graph &g, std::uint32_t input)
    {
        std::size_t count = 0;
        for (const auto &l : g.links)
        {
            count += l.input_port == input ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> names(const std::string &prefix, std::size_t count)
    {
        std::vector<std::string> result;
        for (std::size_t i = 0; i < count; i++)
        {
            result.push_back(prefix + std::to_string(i));
        }
        return result;
    }

    bool all_linked(const graph &g, const std::vector<std::string> &streams)
    {
        for (const auto &name : streams)
        {
            if (!g.linked_by_side(name, microphone_name, 2))
            {
                return false;
            }
        }
        return true;
    }
} // namespace

TEST_F(MicrophoneLimit, NoInputGetsMoreThan128LinksAndWaitingPortsAreLinkedOldestFirstAsRoomIsMade)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-link", "pipewire-bin"));
    const std::string target = "crowd-";
    auto tool = start_microphone_mode(target);
    graph g = current_graph();
    const auto mic = microphone_inputs_of(g);
    ASSERT_TRUE(mic) << describe(g);
    link_census census(mic->node);
    auto tail = [&] { return tool->out().substr(tool->out().size() > 3000 ? tool->out().size() - 3000 : 0); };

    // Another client's link into each input takes room too.
    auto outsider = play("outsider-player", "Outsider", long_tone());
    ASSERT_TRUE(
        graph_reaches(g, [](const graph &g) { return outputs_of(g, "outsider-player").size() == 2; }));
    for (const std::string side : {"FL", "FR"})
    {
        const auto linked = run("pw-link outsider-player:output_" + side + " " + microphone_name + ":input_" +
                                side + " 2>&1");
        ASSERT_EQ(linked.status, 0) << linked.out;
    }

    // The first few are linked before the rest come, so that the ports that wait are the
    // rest's; each goes on its own later.
    std::vector<std::unique_ptr<playback_streams>> early;
    const auto early_names = names(target + "early-", 4);
    for (const auto &name : early_names)
    {
        early.push_back(std::make_unique<playback_streams>(std::vector<std::string>{name}));
    }
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return all_linked(g, early_names); })) << tool->out();
    // A sink's input mixes at most 128 links too: the rest play to a sink of their own, so
    // that every stream is negotiated and plays.
    null_sink rest_sink("crowd-sink", 2, "front-left,front-right");
    const auto rest_names = names(target + "rest-", 126);
    playback_streams rest(rest_names, 2, "crowd-sink");

    // 1 + 4 + 126 links want each input: 3 ports of each side wait.
    const std::size_t waiting = 1 + early_names.size() + rest_names.size() - most_links;
    auto full = [&](const graph &g)
    {
        std::size_t ports = 0;
        for (const auto &name : rest_names)
        {
            ports += outputs_of(g, name).size();
        }
        return ports == 2 * rest_names.size() && links_into(g, mic->fl) == most_links &&
               links_into(g, mic->fr) == most_links;
    };
    EXPECT_TRUE(graph_reaches(g, full, 60s)) << tail();

    // The ports refused for a full input, in the order of their lines.
    const std::string fl_full = "the microphone's FL input holds 128 links, as many as it takes";
    const std::string fr_full = "the microphone's FR input holds 128 links, as many as it takes";
    auto refused = [&](const mode_output &out, const std::string &reason)
    {
        std::vector<std::uint32_t> ports;
        for (const auto &line : out.links)
        {
            if (!line.microphone_port && line.failure == reason)
            {
                ports.push_back(line.output_port);
            }
        }
        return ports;
    };
    EXPECT_TRUE(wait_for_output(*tool, target,
                                [&](const mode_output &out) {
                                    return refused(out, fl_full).size() == waiting &&
                                           refused(out, fr_full).size() == waiting;
                                }))
        << tail();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << out.malformed.size() << " lines are none of the kinds";
    // No link was asked for into a full input: the daemon's refusal would be another line.
    for (const auto &line : out.links)
    {
        EXPECT_TRUE(line.microphone_port || line.failure == fl_full || line.failure == fr_full)
            << line.failure;
    }
    const auto waiting_fl = refused(out, fl_full);
    const auto waiting_fr = refused(out, fr_full);
    ASSERT_EQ(waiting_fl.size(), waiting) << tail();
    ASSERT_EQ(waiting_fr.size(), waiting) << tail();
    g = current_graph();
    for (const auto &[ports, channel] : {std::pair{waiting_fl, "FL"}, std::pair{waiting_fr, "FR"}})
    {
        for (auto port : ports)
        {
            auto found = g.ports.find(port);
            ASSERT_NE(found, g.ports.end()) << "port " << port;
            EXPECT_EQ(found->second.channel, channel) << "port " << port;
            EXPECT_TRUE(links_into_microphone_from(g, port).empty()) << "port " << port;
        }
    }

    // One stream goes: room for one link on each side, which the port that waits there
    // longest takes.
    auto linked_now = [&](const graph &g, const std::vector<std::uint32_t> &ports)
    {
        std::size_t count = 0;
        for (auto port : ports)
        {
            count += links_into_microphone_from(g, port).empty() ? 0 : 1;
        }
        return count;
    };
    early.pop_back();
    EXPECT_TRUE(graph_reaches(g,
                              [&](const graph &g)
                              {
                                  return !links_into_microphone_from(g, waiting_fl.front()).empty() &&
                                         !links_into_microphone_from(g, waiting_fr.front()).empty();
                              }))
        << tail();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    g = current_graph();
    EXPECT_EQ(linked_now(g, waiting_fl), 1U) << describe(g);
    EXPECT_EQ(linked_now(g, waiting_fr), 1U) << describe(g);
    EXPECT_EQ(links_into(g, mic->fl), most_links);
    EXPECT_EQ(links_into(g, mic->fr), most_links);

    // The others go: every port of the rest is linked.
    early.clear();
    EXPECT_TRUE(graph_reaches(
        g, [&](const graph &g) { return all_linked(g, rest_names); }, 30s))
        << tail();
    EXPECT_EQ(links_into(g, mic->fl), 1 + rest_names.size());
    EXPECT_EQ(links_into(g, mic->fr), 1 + rest_names.size());
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    out = parse_mode_output(tool->out(), target);
    for (const auto &[ports, input] : {std::pair{waiting_fl, mic->fl}, std::pair{waiting_fr, mic->fr}})
    {
        for (auto port : ports)
        {
            const auto lines = out.links_from(port);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().microphone_port, input) << "port " << port;
        }
    }
    // However the links came and went, none made an input hold more.
    EXPECT_LE(census.most_into(mic->fl), most_links);
    EXPECT_LE(census.most_into(mic->fr), most_links);
    EXPECT_TRUE(tool->running()) << tool->err();
}
