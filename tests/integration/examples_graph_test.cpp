// The examples built on the graph view, who-plays, auto-route, peak-meter and app-record, run
// against the private session with several streams at once; pw-dump says what they should
// print and what they did to the graph, and the recorded file is read back.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio.hpp"
#include "dump.hpp"
#include "graph.hpp"
#include "link_census.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "text.hpp"

using test_support::child_process;
using test_support::wait_until;

namespace
{
    class GraphExamples : public ::testing::Test
    {
      protected:
        std::string dir;

        void SetUp() override
        {
#ifndef TOLVANE_EXAMPLES_DIR
            GTEST_SKIP() << "the examples are not built (TOLVANE_BUILD_EXAMPLES is off)";
#else
            dir = TOLVANE_EXAMPLES_DIR;
            for (const char *name : {"who-plays", "auto-route", "peak-meter", "app-record"})
            {
                ASSERT_EQ(access(program(name).c_str(), X_OK), 0) << "no example program " << program(name);
            }
            test_support::shared_session();
            test_support::require_program("jq", "jq");
            test_support::require_program("sox", "sox");
            test_support::require_program("paplay", "pulseaudio-utils");
            test_support::require_program("pw-play", "pipewire-bin");
#endif
        }

        [[nodiscard]] std::string program(const std::string &name) const
        {
            return dir + "/" + name;
        }

        // Where a started example writes its output.
        static std::string output(const std::string &what)
        {
            static int counter = 0;
            return test_support::shared_session().dir() + "/" + what + "-" + std::to_string(counter++);
        }

        // The number of application playback streams the daemon has.
        static std::size_t playback_streams()
        {
            return test_support::dumped_count(
                       test_support::objects_of("Node", "media.class", "Stream/Output/Audio"))
                .value_or(0);
        }
    };

    // A stream of paplay's with its own application.name (the client name) and media.name.
    std::unique_ptr<child_process> play_as(const std::string &application, const std::string &media)
    {
        return test_support::pulse_play_with(application, test_support::tone_file(440, 60),
                                             {"--stream-name=" + media});
    }

    // who-plays' lines for the playback streams pw-dump shows now, sorted.
    std::vector<std::string> dumped_stream_lines(const std::string &sign)
    {
        return test_support::sorted_lines(test_support::dumped(
            test_support::objects_of("Node", "media.class", "Stream/Output/Audio") + " | \"" + sign +
            " \\(.id) \\(.info.props.\"application.name\")  \\(.info.props.\"media.name\")\""));
    }
} // namespace

TEST_F(GraphExamples, WhoPlaysListsTheStreamsPlayingBeforeItAndFollowsThemUntilTheyGo)
{
    std::vector<std::unique_ptr<child_process>> players;
    for (int i = 0; i < 6; ++i)
    {
        players.push_back(play_as("who-app-" + std::to_string(i), "song " + std::to_string(i)));
    }
    ASSERT_TRUE(wait_until([&] { return playback_streams() == 6; })) << playback_streams();

    // --once: the six, from their full descriptions, and nothing more.
    auto once = test_support::run(program("who-plays") + " --once");
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(test_support::sorted_lines(once.out), dumped_stream_lines("+")) << once.out;
    EXPECT_EQ(test_support::lines(once.out).size(), 6U);

    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto before = dumped_stream_lines("+");
        ASSERT_EQ(before.size(), 6U);
        child_process who({program("who-plays")}, output("who-plays"));
        ASSERT_TRUE(wait_until([&] { return test_support::sorted_lines(who.out()) == before; })) << who.out();

        // Two go and one comes: a line each, the "-" line as the "+" line was.
        const auto gone = dumped_stream_lines("-");
        players.erase(players.begin(), players.begin() + 2);
        auto newcomer = play_as("who-late", "late song");
        ASSERT_TRUE(wait_until([&] { return test_support::lines(who.out()).size() == 6 + 3; })) << who.out();
        std::set<std::string> printed;
        for (const auto &line : test_support::lines(who.out()))
        {
            printed.insert(line);
        }
        auto now = dumped_stream_lines("+");
        EXPECT_EQ(now.size(), 5U);
        for (const auto &line : now)
        {
            EXPECT_EQ(printed.count(line), 1U) << line << "\n" << who.out();
        }
        const auto removed = std::count_if(gone.begin(), gone.end(),
                                           [&](const std::string &line) { return printed.count(line) == 1; });
        EXPECT_EQ(removed, 2) << who.out();
        EXPECT_EQ(who.stop(signal), 0) << who.err();
        EXPECT_EQ(who.err(), "");

        // Back to six for the next round.
        newcomer.reset();
        players.push_back(play_as("who-app-" + std::to_string(10 + signal), "song"));
        players.push_back(play_as("who-app-" + std::to_string(20 + signal), "song"));
        ASSERT_TRUE(wait_until([&] { return playback_streams() == 6; })) << playback_streams();
        ASSERT_TRUE(wait_until([&] { return dumped_stream_lines("+").size() == 6; }));
    }
}

namespace
{
    // Every application playback stream in the graph (and there are streams of each name
    // given) feeds the sink alone, channel by channel: each output port has exactly one link to
    // the sink's input of its channel (a MONO port one to FL and one to FR), and no other.
    bool routed_alone_to(const test_support::graph &g, const std::string &sink,
                         const std::set<std::string> &names)
    {
        const auto to = g.node_named(sink);
        if (!to)
        {
            return false;
        }
        std::set<std::string> seen;
        for (const auto &[id, node] : g.nodes)
        {
            if (node.media_class != "Stream/Output/Audio")
            {
                continue;
            }
            seen.insert(node.name);
            const auto outputs = g.ports_of(id, true);
            if (outputs.empty())
            {
                return false;
            }
            for (const auto &out : outputs)
            {
                std::multiset<std::string> fed;
                for (const auto &link : g.links_from(out.id))
                {
                    const auto in = g.ports.find(link.input_port);
                    if (in == g.ports.end() || in->second.node != to->id)
                    {
                        return false;
                    }
                    fed.insert(in->second.channel);
                }
                const auto wanted = out.channel == "MONO" ? std::multiset<std::string>{"FL", "FR"}
                                                          : std::multiset<std::string>{out.channel};
                if (fed != wanted)
                {
                    return false;
                }
            }
        }
        return seen == names;
    }

    std::vector<std::string> numbered(const std::string &prefix, int from, int count)
    {
        std::vector<std::string> names;
        for (int i = from; i < from + count; ++i)
        {
            names.push_back(prefix + std::to_string(i));
        }
        return names;
    }
} // namespace

TEST_F(GraphExamples, AutoRouteKeepsEveryStreamOnTheSinkAloneThroughABurst)
{
    test_support::require_program("pactl", "pulseaudio-utils");
    const std::string sink = "auto-route-sink-" + std::to_string(getpid());
    test_support::null_sink routed{sink, 2, "front-left,front-right"};
    ASSERT_TRUE(wait_until([&] { return test_support::dumped_node_id(sink).has_value(); }));

    auto first = std::make_unique<test_support::playback_streams>(numbered("early-", 0, 8));
    // A mono application (paplay names its node after the client).
    auto mono = test_support::pulse_play("mono-player", test_support::tone_file(440, 60, 1), {}, "mono");
    std::set<std::string> names;
    ASSERT_TRUE(wait_until([&] { return playback_streams() == 9; })) << playback_streams();
    for (const auto &[id, node] : test_support::current_graph().nodes)
    {
        if (node.media_class == "Stream/Output/Audio")
        {
            names.insert(node.name);
        }
    }
    ASSERT_EQ(names.size(), 9U);

    child_process router({program("auto-route"), sink}, output("auto-route"));
    test_support::graph seen;
    ASSERT_TRUE(
        test_support::graph_reaches(seen, [&](const auto &g) { return routed_alone_to(g, sink, names); }))
        << router.err();

    // Sixteen come while eight go; the session manager links each newcomer to its default sink.
    auto burst = std::make_unique<test_support::playback_streams>(numbered("late-", 0, 16));
    first.reset();
    for (const auto &name : numbered("early-", 0, 8))
    {
        names.erase(name);
    }
    for (const auto &name : numbered("late-", 0, 16))
    {
        names.insert(name);
    }
    EXPECT_TRUE(
        test_support::graph_reaches(seen, [&](const auto &g) { return routed_alone_to(g, sink, names); }))
        << router.err();
    // And it stays so: nobody takes them back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(routed_alone_to(test_support::current_graph(), sink, names)) << router.err();
    EXPECT_TRUE(router.running()) << router.err();

    // Another client links every stream to the default sink as well: the links are undone.
    const auto before = test_support::current_graph();
    const auto default_sink = before.node_named("test-sink");
    ASSERT_TRUE(default_sink);
    const auto default_left = before.port_of(default_sink->id, false, "FL");
    ASSERT_TRUE(default_left);
    const test_support::link_census census{default_sink->id};
    for (const auto &[id, node] : before.nodes)
    {
        if (node.media_class == "Stream/Output/Audio")
        {
            // By name: PipeWire 1.4 refuses ids that pw-link's registry has not announced yet.
            // A stream of the burst may have gone since the snapshot, and pw-link then fails;
            // the census below judges what was linked.
            const auto out = before.ports_of(id, true).front();
            (void)test_support::run("pw-link '" + node.name + ":" + out.name +
                                    "' 'test-sink:" + default_left->name + "'");
        }
    }
    EXPECT_TRUE(wait_until([&] { return census.most_into(default_left->id) > 0; }))
        << "pw-link linked nothing to test-sink";
    EXPECT_TRUE(
        test_support::graph_reaches(seen, [&](const auto &g) { return routed_alone_to(g, sink, names); }))
        << router.err();

    // Its links are its own: they go with it.
    EXPECT_EQ(router.stop(SIGTERM), 0) << router.err();
    EXPECT_TRUE(test_support::graph_reaches(seen, [&](const auto &g)
                                            { return g.links_into(g.node_named(sink)->id).empty(); }));
}

namespace
{
    // A 1 kHz tone at half of full scale on the left, exact silence on the right (sox would
    // dither it into noise otherwise).
    std::string left_only_file()
    {
        const auto path = test_support::shared_session().dir() + "/left-only.wav";
        const auto made = test_support::run("sox -q -D -n -r 48000 -b 16 -c 2 '" + path +
                                            "' synth 60 sine 1000 remix 1 0 vol 0.5");
        EXPECT_EQ(made.status, 0);
        return path;
    }
} // namespace

TEST_F(GraphExamples, PeakMeterReadsALeftOnlyHalfScaleToneOnAStreamAndOnTheSink)
{
    const auto player = test_support::play("left-only", "left-only", left_only_file());
    ASSERT_TRUE(wait_until([&] { return test_support::dumped_node_id("left-only").has_value(); }));

    for (const std::string target : {"left-only", "test-sink"})
    {
        SCOPED_TRACE(target);
        child_process meter({program("peak-meter"), target}, output("peak-meter"));
        // The first second may hold the start; the later ones are whole.
        ASSERT_TRUE(wait_until([&] { return test_support::lines(meter.out()).size() >= 3; }))
            << meter.out() << meter.err();
        const auto lines = test_support::lines(meter.out());
        EXPECT_EQ(lines[1], "FL -6.0 dB  FR -inf dB") << meter.out();
        EXPECT_EQ(lines[2], "FL -6.0 dB  FR -inf dB") << meter.out();

        // The meter hears that node alone: its one capture stream takes only the node's
        // outputs (for a sink, its monitor).
        const auto g = test_support::current_graph();
        const auto from = g.node_named(target);
        ASSERT_TRUE(from);
        std::size_t into_meter = 0;
        for (const auto &[id, node] : g.nodes)
        {
            if (node.media_class != "Stream/Input/Audio")
            {
                continue;
            }
            for (const auto &link : g.links_into(id))
            {
                ++into_meter;
                EXPECT_EQ(g.ports.at(link.output_port).node, from->id);
            }
        }
        EXPECT_EQ(into_meter, 2U);
        EXPECT_EQ(meter.stop(SIGINT), 0) << meter.err();
    }
}

TEST_F(GraphExamples, AppRecordRecordsTheChosenApplicationAloneForExactlyTheTimeAsked)
{
    const auto low = test_support::play("record-low", "record-low", test_support::tone_file(440, 60));
    const auto high = test_support::play("record-high", "record-high", test_support::tone_file(1000, 60));
    ASSERT_TRUE(wait_until(
        [&]
        {
            const auto g = test_support::current_graph();
            return g.links_between("record-low", "test-sink") == 2 &&
                   g.links_between("record-high", "test-sink") == 2;
        }));

    for (const auto &[name, hz, other] : std::vector<std::tuple<std::string, double, double>>{
             {"record-low", 440, 1000},
             {"record-high", 1000, 440},
         })
    {
        SCOPED_TRACE(name);
        const auto path = output(name) + ".wav";
        auto recorded = test_support::run(program("app-record") + " " + name + " 2 " + path + " 2>&1");
        ASSERT_EQ(recorded.status, 0) << recorded.out;
        EXPECT_EQ(recorded.out, "");

        // The header's sizes are the file's: 44 bytes, then 96000 frames of 4.
        const auto bytes = test_support::read_file(path);
        ASSERT_EQ(bytes.size(), 44U + 96000 * 4);
        const auto u32 = [&](std::size_t at)
        {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; ++i)
            {
                value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
            }
            return value;
        };
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(4), 36U + 96000 * 4);
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(u32(40), 96000U * 4);

        auto wav = test_support::read_wav(path);
        ASSERT_TRUE(wav) << wav.error();
        EXPECT_EQ(wav->rate, 48000U);
        ASSERT_EQ(wav->channels.size(), 2U);
        EXPECT_EQ(wav->frames(), 96000U);
        for (std::size_t channel = 0; channel < 2; ++channel)
        {
            // The tone files are at half of full scale.
            EXPECT_NEAR(test_support::tail_level(*wav, channel, hz), 0.5, 0.05);
            EXPECT_LT(test_support::tail_level(*wav, channel, other), 0.01);
        }
    }
}

TEST_F(GraphExamples, EachRefusesBadArgumentsWithAUsageLineAndAMissingNodeWithAMessage)
{
    struct bad_case
    {
        std::string command;
        std::string message;
    };
    const auto wav = output("never") + ".wav";
    for (const auto &[command, message] : std::vector<bad_case>{
             {"who-plays --forever", "Usage: "},
             {"who-plays --once more", "Usage: "},
             {"auto-route", "Usage: "},
             {"auto-route a b", "Usage: "},
             {"peak-meter", "Usage: "},
             {"app-record test-sink 2", "Usage: "},
             {"app-record test-sink none " + wav, "Usage: "},
             {"app-record test-sink 0 " + wav, "Usage: "},
             {"app-record test-sink -1 " + wav, "Usage: "},
             {"app-record test-sink 1e9 " + wav, "Usage: "},
             {"peak-meter nobody-is-named-so", "peak-meter: no node is named nobody-is-named-so"},
             {"app-record nobody-is-named-so 1 " + wav, "app-record: no node is named nobody-is-named-so"},
         })
    {
        SCOPED_TRACE(command);
        auto result = test_support::run(dir + "/" + command + " 2>&1");
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
    }
}
