// The link predicates of the graph the integration tests read from pw-dump, on graphs made
// by hand: a stereo stream "player" (outputs 10 FL, 11 FR), a stereo microphone "mic"
// (inputs 20 FL, 21 FR) and a sink "sink" (inputs 30 FL, 31 FR).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"

using test_support::graph;

namespace
{
    // Each pair is an output port followed by an input port. Link ids count up from 100, so a pair
    // that is listed twice becomes two distinct links and not one.
    graph with_links(const std::vector<std::pair<std::uint32_t, std::uint32_t>> &links)
    {
        graph g;
        g.nodes = {{1, {1, "player", "Stream/Output/Audio"}},
                   {2, {2, "mic", "Audio/Source/Virtual"}},
                   {3, {3, "sink", "Audio/Sink"}}};
        g.ports = {{10, {10, 1, true, "FL", "output_FL"}},    {11, {11, 1, true, "FR", "output_FR"}},
                   {20, {20, 2, false, "FL", "input_FL"}},    {21, {21, 2, false, "FR", "input_FR"}},
                   {30, {30, 3, false, "FL", "playback_FL"}}, {31, {31, 3, false, "FR", "playback_FR"}}};
        std::uint32_t id = 100;
        for (const auto &[out, in] : links)
        {
            g.links.push_back({id++, out, in, "active", ""});
        }
        return g;
    }

    struct link_case
    {
        // Becomes the last part of the test's name through the generator at the end of the
        // instantiation, so it must be unique and hold only letters, digits or underscores.
        const char *name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
        bool by_side;
        // Counts every link from the player into the microphone, whichever sides it joins; links
        // to the sink don't count.
        std::size_t into_mic;
    };

    class LinkPredicates : public ::testing::TestWithParam<link_case>
    {
    };

    TEST_P(LinkPredicates, JudgeTheLinksFromThePlayerIntoTheMicrophone)
    {
        const auto g = with_links(GetParam().links);
        EXPECT_EQ(g.linked_by_side("player", "mic", 2), GetParam().by_side);
        EXPECT_EQ(g.links_between("player", "mic"), GetParam().into_mic);
    }

    // The two results vary independently: "Crossed" has the right number of links, 2, yet isn't by
    // side, because 10 (FL) runs into 21 (FR). "OneLinkDoubled" joins only matching sides, but the
    // repeated 10 to 20 makes 3 links and is refused too. Links to the sink change neither result.
    INSTANTIATE_TEST_SUITE_P(
        Graph, LinkPredicates,
        ::testing::Values(link_case{"BySide", {{10, 20}, {11, 21}}, true, 2},
                          link_case{
                              "BySideAndToTheSinkToo", {{10, 20}, {11, 21}, {10, 30}, {11, 31}}, true, 2},
                          link_case{"Crossed", {{10, 21}, {11, 20}}, false, 2},
                          link_case{"OneSideTwice", {{10, 20}, {10, 21}, {11, 21}}, false, 3},
                          link_case{"OneLinkDoubled", {{10, 20}, {10, 20}, {11, 21}}, false, 3},
                          link_case{"OneSideMissing", {{10, 20}}, false, 1},
                          link_case{"OnlyToTheSink", {{10, 30}, {11, 31}}, false, 0}),
        [](const auto &info) { return std::string(info.param.name); });

    TEST(Graph, LinkPredicatesNeedBothNodesAndTheOutputCount)
    {
        // These links pass the predicate for the right names and 2 outputs, so each refusal below
        // comes from the one argument that differs.
        const auto g = with_links({{10, 20}, {11, 21}});
        EXPECT_FALSE(g.linked_by_side("player", "mic", 3));
        EXPECT_FALSE(g.linked_by_side("nobody", "mic", 2));
        EXPECT_FALSE(g.linked_by_side("player", "nothing", 2));
        EXPECT_EQ(g.links_between("nobody", "mic"), 0U);
    }
} // namespace
