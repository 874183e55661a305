#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support
{
    // What the daemon has at one moment, read with pw-dump and jq: the judge of what a
    // program under test did to the graph.
    struct graph
    {
        struct node
        {
            std::uint32_t id{};
            std::string name;        // node.name
            std::string media_class; // media.class
        };
        struct port
        {
            std::uint32_t id{};
            std::uint32_t node{};
            bool output{};
            std::string channel; // audio.channel
            std::string name;    // port.name
        };
        struct link
        {
            std::uint32_t id{};
            std::uint32_t output_port{};
            std::uint32_t input_port{};
            std::string state; // "init", "negotiating", ... "paused", "active", or "error"
            std::string error; // the daemon's reason in the error state
        };

        std::map<std::uint32_t, node> nodes;
        std::map<std::uint32_t, port> ports;
        std::vector<link> links;

        // The one node with that node.name; nothing when there is none or more than one.
        [[nodiscard]] std::optional<node> node_named(const std::string &name) const;
        // The ports of a node in one direction, in id order.
        [[nodiscard]] std::vector<port> ports_of(std::uint32_t node, bool output) const;
        // The port of a node with that direction and channel.
        [[nodiscard]] std::optional<port> port_of(std::uint32_t node, bool output,
                                                  const std::string &channel) const;
        // Links whose input port belongs to the node.
        [[nodiscard]] std::vector<link> links_into(std::uint32_t node) const;
        // Links that start at the port.
        [[nodiscard]] std::vector<link> links_from(std::uint32_t port) const;

        // How many links go from the outputs of the node named from into the node named to;
        // none when either node is missing.
        [[nodiscard]] std::size_t links_between(const std::string &from, const std::string &to) const;
        // The node named from has that many outputs and each feeds, once each, exactly the
        // inputs of the stereo node named to that downmix_sides gives for its channel.
        [[nodiscard]] bool linked_by_side(const std::string &from, const std::string &to,
                                          std::size_t outputs) const;
        // The same for the node with that id; it need not be among the nodes, for the snapshot
        // drops those whose names it cannot hold, while their ports stay.
        [[nodiscard]] bool linked_by_side(std::uint32_t from, const std::string &to,
                                          std::size_t outputs) const;
    };

    // Which inputs of a stereo node a channel goes to, as a downmix to stereo puts it: left
    // positions to FL, right ones to FR, the low-frequency effects to neither, and centre,
    // mono and unknown channels to both.
    struct downmix_side
    {
        bool left{};
        bool right{};
    };
    downmix_side downmix_sides(const std::string &channel);

    // One pw-dump of the current session; nothing when pw-dump or jq fails (objects that
    // vanish while it runs can make it fail; callers poll again).
    std::optional<graph> snapshot();

    // Polls snapshots until check holds for one, or timeout passes, as an assertion: seen gets
    // the last snapshot read, and a failure says how long it waited and what that snapshot held
    // (gtest shows the call, and so the predicate):
    //     ASSERT_TRUE(graph_reaches(g, feeds_microphone("player"))) << tool->out();
    ::testing::AssertionResult graph_reaches(graph &seen, const std::function<bool(const graph &)> &check,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The graph as it is now; pw-dump is retried should it fail.
    graph current_graph();

    // A short description of what the graph holds, for failure messages.
    std::string describe(const graph &g);
} // namespace test_support
