// The examples that change the routing, default-sink and link, run against the private
// session; pw-metadata and pw-dump say what they did.

#include <tolvane/core.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

using test_support::output_of;
using test_support::trimmed;
using test_support::wait_until;

namespace
{
    // Runs the built example programs as child processes against null sinks made over the test's
    // own connection, then compares their text and exit status with what the session's tools
    // report. SetUp finds the programs, and create_sink supplies sinks whose ports have appeared,
    // under names from unique. A sink lives no longer than its node handle, so a test keeps the
    // handle while a program uses the sink and drops it to make the node go. Changes the session
    // manager makes in its own time are polled for, while effects a program must finish before it
    // exits are read once.
    class RoutingExamples : public test_support::connected_test
    {
      protected:
        std::string dir;

        void SetUp() override
        {
            // This override hides the base fixture's SetUp, so it has to be called by hand;
            // create_sink later works through the base's c().
            connected_test::SetUp();
#ifndef TOLVANE_EXAMPLES_DIR
            GTEST_SKIP() << "the examples are not built (TOLVANE_BUILD_EXAMPLES is off)";
#else
            dir = TOLVANE_EXAMPLES_DIR;
            for (const char *program : {"default-sink", "link"})
            {
                // A missing program is a failure and not a skip, since the build named a directory
                // for the examples. A fatal assertion in SetUp also keeps the test body from
                // running.
                ASSERT_EQ(access((dir + "/" + program).c_str(), X_OK), 0)
                    << "no example program " << dir << "/" << program;
            }
            test_support::require_program("jq", "jq");
            test_support::require_program("pw-metadata", "pipewire-bin");
#endif
        }

        std::string program(const std::string &name) const
        {
            return dir + "/" + name;
        }

        // A stereo null sink owned by this client: it goes with its handle.
        pipewire::node create_sink(const std::string &name)
        {
            auto props = test_support::owned_sink_properties(name);
            auto created =
                c().create<pipewire::node>("adapter", props, pipewire::node::type, pipewire::node::version,
                                           pipewire::update_strategy::sync)
                    .get();
            EXPECT_TRUE(created.has_value()) << created.error().what();
            // The session manager configures the ports after the node appears.
            const auto id = created->id();
            // The four ports are a playback input and a monitor output for each of FL and FR. link
            // pairs ports by channel, so if it started before they all exist it could find too
            // few.
            EXPECT_TRUE(wait_until(
                [&]
                {
                    return test_support::dumped_count(
                               test_support::objects_of("Port") +
                               " | select(.info.props.\"node.id\" == " + std::to_string(id) + ")") == 4U;
                }))
                << "the sink's ports did not appear";
            // Moves the handle out of the result, so the caller becomes the owner and has to keep
            // it for as long as the sink is needed.
            return std::move(created).value();
        }

        static std::string unique(const std::string &what)
        {
            // The counter separates names within one process and the pid separates processes. In
            // process 4242 the first two calls, for "from" and "to", give "routing-from-4242-0"
            // and "routing-to-4242-1".
            static int counter = 0;
            return "routing-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        }
    };

    // The value pw-metadata shows for a key of the "default" metadata's subject 0.
    std::string default_entry(const std::string &key)
    {
        // sed prints just the text between value:' and ' type:, so a line holding
        // value:'{"name":"x"}' type:'...' gives {"name":"x"}. A key that is not set matches no
        // line and gives an empty string.
        return trimmed(output_of("pw-metadata -n default 0 " + key +
                                 " | sed -n \"s/.* value:'\\(.*\\)' type:.*/\\1/p\""));
    }

    // Whether pw-metadata comes to show that value for the key. The session manager may write
    // the key again after it has reported the value (as it weighs the nodes anew), so one
    // snapshot can fall between its writes; the value must still settle as the example said.
    testing::AssertionResult shows_default(const std::string &key, const std::string &value)
    {
        // Declared outside the polling lambda so that the failure message can show the last value
        // read.
        std::string shown;
        if (wait_until([&] { return (shown = default_entry(key)) == value; }))
        {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << "pw-metadata shows " << key << " = '" << shown << "', not " << value;
    }

    // The links from one node to another, as "output channel-input channel", sorted.
    std::string links_between(std::uint32_t output, std::uint32_t input)
    {
        // The first pass maps port ids to channels, with the ids turned into strings because jq
        // object keys must be strings. The second turns each matching link into a pair, so FL to
        // FL and FR to FR give "FL-FL,FR-FR". Sorting makes the result independent of the dump's
        // order, and no links give an empty string.
        return trimmed(test_support::dumped(
            "(map(select(.type == \"PipeWire:Interface:Port\")) | map({key: (.id | tostring), value: "
            ".info.props.\"audio.channel\"}) | from_entries) as $channel | [.[] | select(.type == "
            "\"PipeWire:Interface:Link\" and .info.\"output-node-id\" == " +
            std::to_string(output) + " and .info.\"input-node-id\" == " + std::to_string(input) +
            ") | \"\\($channel[.info.\"output-port-id\" | tostring])-\\($channel[.info.\"input-port-id\" | "
            "tostring])\"] | sort | join(\",\")"));
    }
} // namespace

TEST_F(RoutingExamples, DefaultSinkSetsTheConfiguredDefaultAndPrintsTheOneTheSessionManagerReports)
{
    const auto name = unique("sink");
    auto sink = create_sink(name);
    const std::string json = R"({"name":")" + name + R"("})";

    auto set = test_support::run(program("default-sink") + " " + name + " 2>&1");
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_EQ(trimmed(set.out), name);
    // Read once, without polling: the program must have got its own write through before it
    // exited. The key checked next is the session manager's to write, so that one is waited for.
    EXPECT_EQ(default_entry("default.configured.audio.sink"), json);
    EXPECT_TRUE(shows_default("default.audio.sink", json));
    EXPECT_EQ(trimmed(output_of(program("default-sink"))), name);

    auto missing = test_support::run(program("default-sink") + " no-such-sink 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("no audio sink is named no-such-sink"), std::string::npos) << missing.out;

    // Points the default back at test-sink while this test's sink still exists, so the session is
    // not left configured for a sink that is about to go.
    auto back = test_support::run(program("default-sink") + " test-sink 2>&1");
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_TRUE(shows_default("default.audio.sink", R"({"name":"test-sink"})"));
}

TEST_F(RoutingExamples, LinkLinksChannelByChannelAndRemovesTheLinksOnASignal)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto from_name = unique("from");
        const auto to_name = unique("to");
        auto from = create_sink(from_name);
        auto to = create_sink(to_name);

        test_support::child_process linker{{program("link"), from_name, to_name}};
        // The source's monitor ports feed the other sink's playback ports.
        EXPECT_TRUE(wait_until([&] { return links_between(from.id(), to.id()) == "FL-FL,FR-FR"; }))
            << links_between(from.id(), to.id()) << "\n"
            << linker.err();
        // The links can show up before the program's text does, so this waits for the last
        // expected port name before the whole output is compared.
        EXPECT_TRUE(
            wait_until([&] { return linker.out().find(to_name + ":playback_FR") != std::string::npos; }));
        EXPECT_EQ(linker.out(), from_name + ":monitor_FL -> " + to_name + ":playback_FL\n" + from_name +
                                    ":monitor_FR -> " + to_name + ":playback_FR\n");

        EXPECT_EQ(linker.stop(signal), 0) << linker.err();
        // Not polled: the links must already be gone when the process has ended.
        EXPECT_EQ(links_between(from.id(), to.id()), "");
    }
}

TEST_F(RoutingExamples, LinkEndsWithStatusOneWhenANodeGoes)
{
    const auto from_name = unique("from");
    const auto to_name = unique("to");
    auto from = create_sink(from_name);
    // Held in an optional so that the sink can be taken away in the middle of the test while the
    // other one stays.
    std::optional<pipewire::node> to = create_sink(to_name);

    test_support::child_process linker{{program("link"), from_name, to_name}};
    // Fatal, because removing the sink before the links exist would test a failed start and not
    // the loss of a linked node.
    ASSERT_TRUE(wait_until([&] { return links_between(from.id(), to->id()) == "FL-FL,FR-FR"; }))
        << linker.err();
    to.reset();
    c().update(pipewire::update_strategy::sync);
    // The wait is bounded, and an empty status means the program was still running after ten
    // seconds; the assertion guards the dereference below.
    auto status = linker.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "link did not end when its input node went";
    EXPECT_EQ(*status, 1);

    // The first sink still exists, so the second name is the one that cannot be found.
    auto missing = test_support::run(program("link") + " " + from_name + " no-such-node 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("no node is named no-such-node"), std::string::npos) << missing.out;
}
