// The microphone mode with the programs of a desktop session: pulse clients that play and
// record under one name, names as the listing prints them, sinks of one and of six channels,
// and a target that nothing plays under yet. Judged by pw-dump's links and by what parec, a
// real recorder, captures from the microphone.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio.hpp"
#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace test_support;

namespace
{
    using MicrophoneOnADesktop = pulse_microphone_test;

    // The node of that name and media class; pulse clients give a player and a recorder of
    // one program the same node name.
    std::optional<graph::node> node_of(const graph &g, const std::string &name,
                                       const std::string &media_class)
    {
        for (const auto &[id, node] : g.nodes)
        {
            if (node.name == name && node.media_class == media_class)
            {
                return node;
            }
        }
        return std::nullopt;
    }

    off_t size_of(const std::string &path)
    {
        struct stat st
        {
        };
        return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    }

    // Waits until a recorder has written about two seconds (48 kHz, two 16-bit channels),
    // stops it and reads what it wrote.
    tl::expected<wav, std::string> finish_recording(child_process &recorder, const std::string &path)
    {
        wait_until([&] { return size_of(path) > 44 + 2 * 192000; }, std::chrono::seconds(15));
        recorder.stop(SIGINT);
        return read_wav(path);
    }

    // About two seconds of the microphone, recorded as a pulse client of that name into the
    // file of that name; fails the test unless it reads as stereo.
    void record_microphone(const std::string &client, const std::string &file, wav &recorded)
    {
        const std::string path = shared_session().dir() + "/" + file;
        auto recorder = pulse_record(client, microphone_name, path);
        auto read = finish_recording(*recorder, path);
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_EQ(read->channels.size(), 2U);
        recorded = std::move(*read);
    }

    constexpr double tone_hz = 440;
} // namespace

TEST_F(MicrophoneOnADesktop, ARecorderOfTheTargetsOwnNameNeverFeedsItAndTheToneKeepsItsLevel)
{
    // A call that records the microphone beside what it plays: the recording stream has the
    // player's node name and monitor outputs. Linked, it would feed the microphone back into
    // itself.
    const std::string target = "Caller";
    auto tool = start_microphone_mode(target);
    auto player = pulse_play(target, tone_file(tone_hz, 60));
    const std::string path = shared_session().dir() + "/caller.wav";
    auto recorder = pulse_record(target, microphone_name, path);

    auto ready = [&](const graph &g)
    {
        auto playing = node_of(g, target, "Stream/Output/Audio");
        auto recording = node_of(g, target, "Stream/Input/Audio");
        auto mic = microphone_inputs_of(g);
        return playing && recording && mic && g.linked_by_side(playing->id, microphone_name, 2) &&
               !g.links_into(recording->id).empty();
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, ready)) << tool->out();
    auto recording = node_of(g, target, "Stream/Input/Audio");
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    g = current_graph();
    for (const auto &port : g.ports_of(recording->id, true))
    {
        EXPECT_TRUE(links_into_microphone_from(g, port.id).empty()) << describe(g);
    }
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);

    // The tone is written at half of full scale; a loop through the recorder would change it.
    auto recorded = finish_recording(*recorder, path);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    ASSERT_EQ(recorded->channels.size(), 2U);
    for (std::size_t c = 0; c < 2; c++)
    {
        EXPECT_NEAR(tail_level(*recorded, c, tone_hz), 0.5, 0.03) << "channel " << c;
    }
}

TEST_F(MicrophoneOnADesktop, EveryNameTheListingPrintsLinksItsStreamWhenGivenBack)
{
    struct stream_case
    {
        std::string node_name; // as the graph has it
        std::string listed;    // as the listing prints it
    };
    // The display name differs from the node name; one has a tab, which the listing escapes;
    // a pulse client's name is its node name.
    const std::vector<stream_case> cases{
        {"string-player", "Violin"},
        {"tabbed-player", "Tab\\tName"},
        {"Cello Suite", "Cello Suite"},
    };
    std::vector<std::unique_ptr<child_process>> streams;
    streams.push_back(play("string-player", "Violin", long_tone()));
    streams.push_back(play("tabbed-player", "Tab\\tName", long_tone()));
    streams.push_back(pulse_play("Cello Suite", long_tone()));
    auto all_there = [&](const graph &g)
    {
        for (const auto &c : cases)
        {
            if (outputs_of(g, c.node_name).size() != 2)
            {
                return false;
            }
        }
        return true;
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, all_there));

    auto listed = run(tool_path() + " --list-targets");
    ASSERT_EQ(listed.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    for (const auto &c : cases)
    {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.listed), lines.end()) << c.listed << "\n"
                                                                                << listed.out;
    }

    for (const auto &line : lines)
    {
        SCOPED_TRACE("listed as \"" + line + "\"");
        auto tool = start_microphone_mode(line);
        for (const auto &c : cases)
        {
            if (c.listed != line)
            {
                continue;
            }
            EXPECT_TRUE(graph_reaches(g, feeds_microphone(c.node_name))) << tool->out();
        }
        EXPECT_TRUE(tool->running()) << tool->err();
        // A target that plays gets no hint.
        EXPECT_EQ(tool->err(), "");
    }
}

TEST_F(MicrophoneOnADesktop, AStreamOnAMonoSinkIsHeardOnBothChannelsAlike)
{
    const std::string target = "Mono Player";
    null_sink sink("mono-sink", 1, "mono");
    auto tool = start_microphone_mode(target);
    // A file of one channel, so that the level through the stream's one port is the file's.
    auto player = pulse_play(target, tone_file(tone_hz, 60, 1), "mono-sink");

    // The session manager gives the stream the sink's one MONO channel.
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone(target, 1))) << tool->out();
    ASSERT_EQ(outputs_of(g, target).at(0).channel, "MONO") << describe(g);
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);

    wav recorded;
    ASSERT_NO_FATAL_FAILURE(record_microphone("Mono Recorder", "mono.wav", recorded));
    const double left = tail_level(recorded, 0, tone_hz);
    const double right = tail_level(recorded, 1, tone_hz);
    EXPECT_NEAR(left, 0.5, 0.03);
    EXPECT_NEAR(right, 0.5, 0.03);
    EXPECT_NEAR(left, right, 0.01);
}

TEST_F(MicrophoneOnADesktop, AStreamOnASixChannelSinkIsHeardByTheSidesOfADownmix)
{
    // One tone per channel, in the order of the channel map: front left and right, centre,
    // low-frequency effects, rear left and right.
    const std::string target = "Surround Player";
    const std::string map = "front-left,front-right,front-center,lfe,rear-left,rear-right";
    const double fl = 440, fr = 550, fc = 660, lfe = 110, rl = 770, rr = 880;
    const double amplitude = 0.25;
    null_sink sink("surround-sink", 6, map);
    auto tool = start_microphone_mode(target);
    auto player =
        pulse_play(target, tones_file({fl, fr, fc, lfe, rl, rr}, 60, amplitude), "surround-sink", map);

    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone(target, 6))) << tool->out();
    // Two for each side and two for the centre; none for the LFE.
    EXPECT_EQ(links_into_microphone(g), 6U) << describe(g);

    wav recorded;
    ASSERT_NO_FATAL_FAILURE(record_microphone("Surround Recorder", "surround.wav", recorded));
    struct heard
    {
        const char *channel;
        double hz;
        bool left;
        bool right;
    };
    const std::vector<heard> cases{
        {"FL", fl, true, false},    {"FR", fr, false, true}, {"FC", fc, true, true},
        {"LFE", lfe, false, false}, {"RL", rl, true, false}, {"RR", rr, false, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.channel);
        const double left = tail_level(recorded, 0, c.hz);
        const double right = tail_level(recorded, 1, c.hz);
        if (c.left)
        {
            EXPECT_NEAR(left, amplitude, 0.02);
        }
        else
        {
            EXPECT_LT(left, 0.01);
        }
        if (c.right)
        {
            EXPECT_NEAR(right, amplitude, 0.02);
        }
        else
        {
            EXPECT_LT(right, 0.01);
        }
    }
    EXPECT_NEAR(tail_level(recorded, 0, fc), tail_level(recorded, 1, fc), 0.01);
}

TEST_F(MicrophoneOnADesktop, ATargetNothingPlaysUnderGetsAHintNamingWhatPlaysAndIsWaitedFor)
{
    // Pulse clients get their application's name, in its case, as node name.
    auto playing = pulse_play("Firefox", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, [](const graph &g) { return outputs_of(g, "Firefox").size() == 2; }));

    const std::string target = "firefox";
    auto tool = start_microphone_mode(target);
    ASSERT_TRUE(wait_until([&] { return tool->err().find('\n') != std::string::npos; })) << tool->err();
    const std::string hint = tool->err();
    EXPECT_NE(hint.find("\"firefox\""), std::string::npos) << hint;
    EXPECT_NE(hint.find("case-sensitive"), std::string::npos) << hint;
    EXPECT_NE(hint.find("\"Firefox\""), std::string::npos) << hint;
    EXPECT_EQ(hint.find('\n'), hint.size() - 1) << "one line: " << hint;
    EXPECT_TRUE(tool->running());

    // It keeps waiting: the stream of that name that starts later is linked, and the hint
    // stays the one line.
    auto later = pulse_play(target, long_tone());
    EXPECT_TRUE(graph_reaches(g, feeds_microphone(target))) << tool->out();
    EXPECT_EQ(g.links_between("Firefox", microphone_name), 0U) << describe(g);
    EXPECT_EQ(tool->err(), hint);
    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
}

TEST_F(MicrophoneOnADesktop, TheMicrophoneIsDescribedByItsTarget)
{
    const std::string target = "Firefox";
    auto tool = start_microphone_mode(target);
    auto description = output_of("pactl list sources | sed -n '/Name: " + microphone_name +
                                 "$/{n;s/^[[:space:]]*Description: //p}'");
    EXPECT_EQ(description, "Microphone of Firefox\n");
    auto name =
        output_of("pw-dump | jq -r '.[] | select(.info.props[\"node.description\"] == \"Microphone of "
                  "Firefox\") | .info.props[\"node.name\"]'");
    EXPECT_EQ(name, microphone_name + "\n");
}
