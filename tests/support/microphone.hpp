#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "graph.hpp"
#include "session.hpp"

namespace test_support
{
    // The node name of the tool's virtual microphone.
    inline const std::string microphone_name = "tolvane-rurozez";

    // The microphone mode's standard output, split into its kinds of lines.
    struct mode_output
    {
        struct link_line
        {
            std::uint32_t output_port{};
            std::optional<std::uint32_t> microphone_port; // empty when the link failed
            std::string failure;                          // the text after "failed: "
        };

        std::vector<std::string> added;   // node names of "Added  : " lines
        std::vector<std::string> removed; // node names of "Removed: " lines
        std::vector<link_line> links;
        // The counts of "Dropped: <n> lines, output was not read" lines: lines the tool let go
        // while nobody read its output.
        std::vector<std::size_t> dropped;
        // Lines that are none of these, or a link line for another target, or a last
        // line without its newline.
        std::vector<std::string> malformed;

        [[nodiscard]] std::vector<link_line> links_from(std::uint32_t output_port) const;
    };

    mode_output parse_mode_output(const std::string &out, const std::string &target);

    // The ids of the microphone and of its FL and FR inputs.
    struct microphone_inputs
    {
        std::uint32_t node{};
        std::uint32_t fl{};
        std::uint32_t fr{};
    };
    // The microphone in the snapshot; nothing unless it is there with both inputs.
    std::optional<microphone_inputs> microphone_inputs_of(const graph &g);
    // Whether the snapshot holds the microphone with both inputs.
    bool has_microphone(const graph &g);
    // The output ports of the node with that name, in id order; none when it is missing.
    std::vector<graph::port> outputs_of(const graph &g, const std::string &node_name);
    // For graph_reaches: the node of that name feeds the microphone, each of its outputs (it
    // has that many) by side (graph::linked_by_side).
    std::function<bool(const graph &)> feeds_microphone(const std::string &node_name,
                                                        std::size_t outputs = 2);
    // How many links feed the microphone; none when there is no microphone.
    std::size_t links_into_microphone(const graph &g);
    // The links from the port into the microphone's FL or FR input; none when there is no
    // microphone.
    std::vector<graph::link> links_into_microphone_from(const graph &g, std::uint32_t port);

    // The id of the one node whose "test.tag" property has that value: for nodes whose names
    // the graph snapshot cannot hold, or that share one name. Nothing when there is none or
    // more than one, or pw-dump failed (as it may while objects go); for polls.
    std::optional<std::uint32_t> tagged_node(const std::string &tag);

    // Starts the tool in its microphone mode with the target, after any microphone of an
    // earlier run has left the graph, and waits until its microphone is there. Fails the
    // test (the result is then still the running tool) when it does not appear.
    std::unique_ptr<child_process> start_microphone_mode(const std::string &target);

    // Waits until the tool's output, split into its lines, satisfies check.
    bool wait_for_output(child_process &tool, const std::string &target,
                         const std::function<bool(const mode_output &)> &check,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether text ends with end.
    inline bool ends_with(const std::string &text, const std::string &end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    // Whether a node of that name was reported added.
    bool was_added(const mode_output &out, const std::string &name);
    // Stops a process (SIGSTOP) until resume() is called or this goes out of scope, so that
    // what the daemon sends it meanwhile waits, unread, in its connection.
    class held
    {
        pid_t m_pid;
        bool m_held;

      public:
        explicit held(pid_t pid);
        ~held() { resume(); }
        held(const held &) = delete;
        held &operator=(const held &) = delete;

        [[nodiscard]] bool holding() const { return m_held; }
        void resume();
    };

    // A client of this process that removes every link into one node as soon as the daemon
    // announces it, for as long as it lives, and counts the links it saw by their output port.
    class link_remover
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        explicit link_remover(std::uint32_t node);
        ~link_remover();
        link_remover(const link_remover &) = delete;
        link_remover &operator=(const link_remover &) = delete;

        // How many links from that output port into the node it saw (and removed) so far.
        [[nodiscard]] std::size_t links_from(std::uint32_t output_port) const;
    };

    // A test of the microphone mode on the shared session, with the programs it plays,
    // records and inspects with; a missing one fails the test with its package.
    class microphone_test : public ::testing::Test
    {
      protected:
        void SetUp() override
        {
            const std::vector<std::pair<std::string, std::string>> programs{
                {"pw-dump", "pipewire-bin"},
                {"pw-play", "pipewire-bin"},
                {"pw-record", "pipewire-bin"},
                {"jq", "jq"},
                {"sox", "sox"},
            };
            for (const auto &[program, package] : programs)
            {
                ASSERT_NO_FATAL_FAILURE(require_program(program, package));
            }
            shared_session();
        }

        // A tone long enough to outlast any test; the streams are stopped when their handles go.
        static std::string long_tone(int channels = 2);

        // Makes sure the tool has handled everything announced so far: a stream started now
        // is announced after all of it, and its "Added" line comes once its turn has come.
        static void settle(child_process &tool, const std::string &target);

        // Has another client (pw-link) link each of outputs, a node name and a channel, to the
        // microphone's input of that channel, once the node has that output. Called while the
        // tool is held, so that it learns of those outputs with their links in place: the
        // daemon then refuses the tool's own link for each such pair. seen gets the snapshot
        // the outputs were found in.
        static void link_ahead_of_the_tool(const std::vector<std::pair<std::string, std::string>> &outputs,
                                           graph &seen);
    };

    // A test of the microphone mode whose players and recorders are pulse clients: it needs
    // pulseaudio-utils and the session's pulse server.
    class pulse_microphone_test : public microphone_test
    {
      protected:
        void SetUp() override
        {
            microphone_test::SetUp();
            for (const char *program : {"paplay", "parec", "pactl"})
            {
                ASSERT_NO_FATAL_FAILURE(require_program(program, "pulseaudio-utils"));
            }
            ASSERT_EQ(run("timeout 5 pactl info >/dev/null").status, 0)
                << "the session's pulse server (pipewire-pulse) does not answer";
        }
    };
} // namespace test_support
