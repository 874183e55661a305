// The microphone mode finds a player by every name it carries: the binary of its program, the
// title of what it plays (media.name), and names that change while it plays; the hint names
// what plays with its program. Judged by pw-dump's links.

#include <cstddef>
#include <cstdint>
#include <functional>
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

using namespace test_support;

namespace
{
    using MicrophoneNames = pulse_microphone_test;

    // The ids of the nodes tagged so, once each is there with two outputs; fails the test
    // otherwise.
    std::vector<std::uint32_t> nodes_tagged(const std::vector<std::string> &tags)
    {
        // The ids keep the order of the tags, so that a caller can pair ids[i] with the i-th
        // player it started.
        std::vector<std::uint32_t> ids;
        for (const auto &tag : tags)
        {
            std::optional<std::uint32_t> id;
            EXPECT_TRUE(wait_until([&] { return (id = tagged_node(tag)).has_value(); })) << tag;
            // A tag that never shows up leaves a 0 in its place: the expectation above has failed
            // the test by then, but does not end this function, which has a value to return.
            ids.push_back(id.value_or(0));
        }
        graph g;
        // A node can be in the graph before its ports are. Without this wait, a node with no ports
        // yet would count as one with no links, and a check that a stream stays unlinked would
        // pass for nothing.
        EXPECT_TRUE(graph_reaches(g,
                                  [&](const graph &g)
                                  {
                                      for (auto id : ids)
                                      {
                                          if (g.ports_of(id, true).size() != 2)
                                          {
                                              return false;
                                          }
                                      }
                                      return true;
                                  }));
        return ids;
    }

    // How many links go from the node's outputs into the microphone.
    std::size_t links_from_node(const graph &g, std::uint32_t node)
    {
        // Links are counted, not ports: one port linked into both inputs counts as 2.
        std::size_t count = 0;
        for (const auto &port : g.ports_of(node, true))
        {
            count += links_into_microphone_from(g, port.id).size();
        }
        return count;
    }

    // What the daemon holds for the node now, not what the test sent. jq ends the value with a
    // newline, which callers have to compare too; a property that is not set comes out as "null",
    // and an id that is not there as nothing at all.
    std::string property_of(std::uint32_t id, const std::string &key)
    {
        return run("pw-dump 2>/dev/null | jq -r '.[] | select(.id == " + std::to_string(id) +
                   ") | .info.props[\"" + key + "\"]'")
            .out;
    }
} // namespace

TEST_F(MicrophoneNames, MatchesTheBinaryOfThePlayersProgramAndTheTitleOfWhatItPlays)
{
    struct player
    {
        std::string tag;
        // A function, so that building the table starts nothing: each stream comes up in its own
        // case, once the tool for that case runs.
        std::function<std::unique_ptr<child_process>()> start;
        std::string listed; // the line --list-targets prints for it
        // Whether the tool is to link both of its ports; if not, not even one link may come from
        // it.
        bool linked;
    };
    struct match_case
    {
        std::string what;
        std::string target;
        std::vector<player> players;
    };
    const auto tone = long_tone();
    // paplay is a link to pacat: application.process.binary is "pacat" whatever the client's
    // name. Pulse clients take their client name as node.name and application.name, and
    // their stream name as media.name.
    const std::vector<match_case> cases{
        {"a pulse client under a name of its own, by its binary",
         "pacat",
         {{"bramble", [&] { return pulse_play_with("Bramble", tone, {"--property=test.tag=bramble"}); },
           "Bramble", true}}},
        {"a stream with an empty application.name, by its binary",
         "mybin",
         {{"nameless",
           [&]
           {
               return play("nameless-player", "", tone,
                           "application.process.binary = \"mybin\" test.tag = \"nameless\"");
           },
           "mybin", true}}},
        {"one of two streams of one client, by its title",
         "Morning",
         {{"morning",
           [&] {
               // Both streams carry the client name Jukebox and run the same program, so only the
               // title tells them apart. A tool that linked whole clients would link the evening
               // stream as well, 4 links where 2 are expected.
               return pulse_play_with("Jukebox", tone,
                                      {"--stream-name=Morning Song", "--property=test.tag=morning"});
           },
           "Jukebox", true},
          {"evening",
           [&] {
               return pulse_play_with("Jukebox", tone,
                                      {"--stream-name=Evening Song", "--property=test.tag=evening"});
           },
           "Jukebox", false}}},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // The tool runs before any player does, so it has to find streams that come later.
        auto tool = start_microphone_mode(c.target);
        std::vector<std::unique_ptr<child_process>> players;
        std::vector<std::string> tags;
        std::size_t expected_links = 0;
        for (const auto &p : c.players)
        {
            players.push_back(p.start());
            tags.push_back(p.tag);
            // A linked player adds one link for each side. The Jukebox case expects 2 + 0 = 2.
            expected_links += p.linked ? 2 : 0;
        }
        const auto ids = nodes_tagged(tags);

        // What the listing prints for each; the target need not be part of it.
        const auto listed = run(tool_path() + " --list-targets");
        ASSERT_EQ(listed.status, 0);
        for (const auto &p : c.players)
        {
            // The newlines on both sides make this match a whole line rather than part of a longer
            // one; the one put before the output lets the first line match too. Two players listed
            // under the same name are both content with a single line.
            EXPECT_NE(("\n" + listed.out).find("\n" + p.listed + "\n"), std::string::npos)
                << p.tag << " listed as " << p.listed << ":\n"
                << listed.out;
        }

        auto as_expected = [&](const graph &g)
        {
            for (std::size_t i = 0; i < ids.size(); i++)
            {
                const bool fed = g.linked_by_side(ids[i], microphone_name, 2);
                // Not being linked on both sides is not enough for a player that should be left
                // alone: a single stray link would also make fed false, so its links have to be 0.
                if (fed != c.players[i].linked || (!fed && links_from_node(g, ids[i]) != 0))
                {
                    return false;
                }
            }
            return true;
        };
        graph g;
        EXPECT_TRUE(graph_reaches(g, as_expected)) << tool->out();
        // Having reached the state once does not show that it lasts, as a wrong link could still
        // follow. The graph is therefore read afresh after this and judged again.
        ASSERT_NO_FATAL_FAILURE(settle(*tool, c.target));
        g = current_graph();
        EXPECT_TRUE(as_expected(g)) << describe(g);
        // This counts links from anywhere, so a link from a node that is not among the players
        // shows up here.
        EXPECT_EQ(links_into_microphone(g), expected_links) << describe(g);
        const auto out = parse_mode_output(tool->out(), c.target);
        // Refused links have lines as well, so an equal count also means that no attempt failed or
        // was repeated.
        EXPECT_EQ(out.links.size(), expected_links) << tool->out();
        EXPECT_TRUE(out.malformed.empty()) << tool->out();
    }
}

TEST_F(MicrophoneNames, TheHintNamesEachPlaybackStreamWithItsBinaryWhereThatDiffersAndNothingElse)
{
    // A pulse client whose binary (pacat) is not its name; a stream whose listed name is its
    // binary; a recording stream and the sink, which play nothing.
    auto thistle = pulse_play_with("Thistle", long_tone(), {});
    auto nameless = play("hint-nameless-player", "", long_tone(), "application.process.binary = \"mybin\"");
    auto recorder = pulse_record("Teasel", "test-sink.monitor", shared_session().dir() + "/teasel.wav");
    graph g;
    // All three are there before the tool starts, the recorder too: a name missing from the hint
    // proves something only if its node was there to be named.
    ASSERT_TRUE(graph_reaches(g,
                              [](const graph &g)
                              {
                                  return outputs_of(g, "Thistle").size() == 2 &&
                                         outputs_of(g, "hint-nameless-player").size() == 2 &&
                                         g.node_named("Teasel").has_value();
                              }));

    const std::string target = "nothing-plays-as-this";
    auto tool = start_microphone_mode(target);
    // The newline shows that the line is complete; text read before it could be half a hint.
    ASSERT_TRUE(wait_until([&] { return tool->err().find('\n') != std::string::npos; })) << tool->err();
    const std::string hint = tool->err();
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(hint.find('\n'), hint.size() - 1) << "one line: " << hint;
    EXPECT_NE(hint.find("\"Thistle\" (pacat)"), std::string::npos) << hint;
    EXPECT_NE(hint.find("\"mybin\""), std::string::npos) << hint;
    EXPECT_EQ(hint.find("\"mybin\" ("), std::string::npos) << "the binary said twice: " << hint;
    // The first of these is the node.name of the stream listed as "mybin": the hint has to use the
    // listed name instead.
    for (const std::string unlisted : {"hint-nameless-player", "Teasel", "test-sink"})
    {
        EXPECT_EQ(hint.find(unlisted), std::string::npos) << unlisted << " in " << hint;
    }
    EXPECT_TRUE(tool->running()) << tool->err();
}

TEST_F(MicrophoneNames, LinksAStreamWhoseNameComesToMatchAndUnlinksItWhenItNoLongerDoes)
{
    // The registry announced the node under its first name; what it is called now is in the
    // node's own properties.
    const std::string target = "Rowan";
    for (const std::string key : {"node.name", "media.name"})
    {
        SCOPED_TRACE(key);
        // The tag differs for each key, so the second round cannot pick up the stream of the
        // first.
        const std::string tag = "renamed-" + key;
        // The value that the key under test starts with and returns to; the other names stay as
        // they are and never contain the target.
        const std::string first = key == "node.name" ? "ash-player" : "Ash Tune";
        auto tool = start_microphone_mode(target);
        changing_stream stream({{"node.name", "ash-player"},
                                {"media.name", "Ash Tune"},
                                {"application.name", "Grove"},
                                {"test.tag", tag}});
        const auto id = nodes_tagged({tag}).at(0);
        // The starting point: the tool has had its chance at the first names and linked nothing,
        // so links seen later come from the change.
        ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
        graph g = current_graph();
        ASSERT_EQ(links_from_node(g, id), 0U) << describe(g);

        stream.update({{key, target + " " + first}});
        // Once the daemon has the new name, for example "Rowan ash-player", a missing link is down
        // to the tool and not to an update that never arrived.
        ASSERT_TRUE(wait_until([&] { return property_of(id, key) == target + " " + first + "\n"; }))
            << "the daemon kept the first " << key;
        EXPECT_TRUE(
            graph_reaches(g, [&](const graph &g) { return g.linked_by_side(id, microphone_name, 2); }))
            << tool->out();

        stream.update({{key, first}});
        ASSERT_TRUE(wait_until([&] { return property_of(id, key) == first + "\n"; }));
        // The two ports have to be there still: a stream that had gone would have no links either.
        EXPECT_TRUE(
            graph_reaches(g, [&](const graph &g)
                          { return g.ports_of(id, true).size() == 2 && links_from_node(g, id) == 0; }))
            << tool->out();
        EXPECT_TRUE(tool->running()) << tool->err();
    }
}

TEST_F(MicrophoneNames, RelinksAPortWhoseChannelChangesToTheSideOfItsNewChannel)
{
    const std::string target = "sorrel";
    auto tool = start_microphone_mode(target);
    changing_port_node player({{"node.name", "sorrel-filter"}, {"application.name", "Herbs"}}, "FL");

    // Makes a condition for one channel. It holds only when the port shows that channel and has
    // exactly one link, into the input of that side, so an old link left beside the new one does
    // not pass.
    auto linked_to = [](const std::string &channel)
    {
        return [channel](const graph &g)
        {
            auto mic = microphone_inputs_of(g);
            auto outputs = outputs_of(g, "sorrel-filter");
            if (!mic || outputs.size() != 1 || outputs[0].channel != channel)
            {
                return false;
            }
            auto links = links_into_microphone_from(g, outputs[0].id);
            return links.size() == 1 && links[0].input_port == (channel == "FL" ? mic->fl : mic->fr);
        };
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, linked_to("FL"))) << tool->out();

    // The port stays and only its property changes, so the tool gets no new port to react to.
    player.update_port({{"audio.channel", "FR"}});
    EXPECT_TRUE(graph_reaches(g, linked_to("FR"))) << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    g = current_graph();
    EXPECT_TRUE(linked_to("FR")(g)) << describe(g);
    EXPECT_TRUE(tool->running()) << tool->err();
}
