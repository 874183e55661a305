// Many short matching streams that come and go, overlapping, while the microphone mode runs:
// every announcement and removal lands in the middle of other bindings and link creations.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;

TEST(MicrophoneChurn, SurvivesShortLivedTargetsAndEndsWithEveryLivePortLinkedOnce)
{
    for (const char *program : {"pw-dump", "pw-play"})
    {
        ASSERT_NO_FATAL_FAILURE(require_program(program, "pipewire-bin"));
    }
    ASSERT_NO_FATAL_FAILURE(require_program("jq", "jq"));
    ASSERT_NO_FATAL_FAILURE(require_program("sox", "sox"));
    shared_session();

    const std::string target = "churn";
    auto tool = start_microphone_mode(target);
    auto early = play("churn-steady-early", "Churn", tone_file(440, 30));

    std::vector<std::unique_ptr<child_process>> burst;
    std::unique_ptr<child_process> middle;
    for (int i = 0; i < 40; i++)
    {
        const double seconds = 0.2 + 0.1 * (i % 4);
        burst.push_back(play("churn-short-" + std::to_string(i), "Churn", tone_file(440, seconds)));
        if (i % 5 == 4)
        {
            // Killed without a goodbye, a moment after it started.
            burst[i - 1]->stop(SIGKILL);
        }
        if (i % 5 == 2 || i % 5 == 0)
        {
            // Killed at different moments of its start: before, while and after its node
            // and ports are announced, bound and linked.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
            burst[i]->stop(SIGKILL);
        }
        if (i == 20)
        {
            middle = play("churn-steady-middle", "Churn", tone_file(440, 30));
        }
        // Pacing of the load, not a wait for anything: starts overlap with earlier streams.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(wait_until(
        [&]
        {
            for (auto &p : burst)
            {
                if (p->running())
                {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(tool->running()) << tool->err();

    auto settled = [](const graph &g)
    {
        auto mic = g.node_named(microphone_name);
        for (const auto &[id, n] : g.nodes)
        {
            if (n.name.rfind("churn-short-", 0) == 0)
            {
                return false;
            }
        }
        return mic && g.linked_by_side("churn-steady-early", microphone_name, 2) &&
               g.linked_by_side("churn-steady-middle", microphone_name, 2) &&
               g.links_into(mic->id).size() == 4;
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, settled)) << tool->out();

    // A stream after the churn is linked too: nothing left over in the tool blocks its ports,
    // even if the daemon gives them ids that were used during the churn.
    auto late = play("churn-steady-late", "Churn", tone_file(440, 30));
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("churn-steady-late"))) << tool->out();
    EXPECT_TRUE(g.linked_by_side("churn-steady-early", microphone_name, 2)) << describe(g);
    EXPECT_TRUE(g.linked_by_side("churn-steady-middle", microphone_name, 2)) << describe(g);
    EXPECT_EQ(g.links_into(g.node_named(microphone_name)->id).size(), 6U) << describe(g);
    EXPECT_TRUE(tool->running()) << tool->err();

    auto mic = g.node_named(microphone_name);
    const std::set<std::uint32_t> microphone_inputs{g.port_of(mic->id, false, "FL")->id,
                                                    g.port_of(mic->id, false, "FR")->id};
    std::set<std::uint32_t> live_outputs;
    for (const std::string name : {"churn-steady-early", "churn-steady-middle", "churn-steady-late"})
    {
        for (const auto &port : g.ports_of(g.node_named(name)->id, true))
        {
            live_outputs.insert(port.id);
        }
    }
    const auto text = tool->out();
    auto out = parse_mode_output(text, target);
    EXPECT_TRUE(out.malformed.empty()) << text;
    ASSERT_FALSE(out.links.empty());
    for (const auto &line : out.links)
    {
        if (line.microphone_port)
        {
            EXPECT_EQ(microphone_inputs.count(*line.microphone_port), 1U) << text;
        }
        else
        {
            // The daemon refuses a link only for a port that went away meanwhile.
            EXPECT_EQ(live_outputs.count(line.output_port), 0U)
                << "a live port was refused: " << line.output_port << "\n"
                << text;
        }
    }
}
