// The channels a program plays, not the ones its stream was widened to: a stereo player on a
// sink of six channels gets ports for all six from the session manager, which fills the
// centre and rear ones from the two it plays. Judged by pw-dump's links and by what parec
// records from the microphone.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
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
    using MicrophoneChannels = pulse_microphone_test;

    off_t size_of(const std::string &path)
    {
        struct stat st
        {
        };
        return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    }

    // About two seconds of the microphone, recorded by parec into the session's folder; fails
    // the test unless it reads as stereo.
    void record_microphone(const std::string &file, wav &recorded)
    {
        const std::string path = shared_session().dir() + "/" + file;
        auto recorder = pulse_record("Channel Recorder", microphone_name, path);
        // 48 kHz, two 16-bit channels.
        wait_until([&] { return size_of(path) > 44 + 2 * 192000; }, std::chrono::seconds(15));
        recorder->stop(SIGINT);
        auto read = read_wav(path);
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_EQ(read->channels.size(), 2U);
        recorded = std::move(*read);
    }

    double decibels(double ratio)
    {
        return 20 * std::log10(std::max(ratio, 1e-12));
    }

    bool fed_only_by_its_own_sides(const graph &g, const std::string &node, std::size_t outputs)
    {
        auto mic = microphone_inputs_of(g);
        auto ports = outputs_of(g, node);
        if (!mic || ports.size() != outputs)
        {
            return false;
        }
        for (const auto &port : ports)
        {
            const auto links = links_into_microphone_from(g, port.id);
            const bool own = port.channel == "FL" || port.channel == "FR";
            if (links.size() != (own ? 1U : 0U) ||
                (own && links[0].input_port != (port.channel == "FL" ? mic->fl : mic->fr)))
            {
                return false;
            }
        }
        return true;
    }
} // namespace

TEST_F(MicrophoneChannels, AStereoPlayerOnASixChannelSinkIsLinkedByItsTwoChannelsAndHeardAsOnAStereoSink)
{
    // Another tone on each side, so that what one side lends the other is heard.
    const std::string target = "Pair Player";
    const double left_hz = 440, right_hz = 660;
    const auto pair = tones_file({left_hz, right_hz}, 60, 0.25);
    auto tool = start_microphone_mode(target);

    // On the stereo test sink: the level each tone has when nothing is added to it.
    wav stereo;
    {
        auto player = pulse_play(target, pair);
        graph g;
        ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return fed_only_by_its_own_sides(g, target, 2); }))
            << tool->out();
        ASSERT_NO_FATAL_FAILURE(record_microphone("pair-stereo.wav", stereo));
    }
    graph g;
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return !g.node_named(target); }));

    null_sink sink("pair-surround-sink", 6, "front-left,front-right,front-center,lfe,rear-left,rear-right");
    auto player = pulse_play(target, pair, "pair-surround-sink");
    // The session manager gives the stream the sink's six channels; only its FL and FR carry
    // what it plays as it is.
    ASSERT_TRUE(graph_reaches(g,
                              [&](const graph &g)
                              {
                                  auto mic = microphone_inputs_of(g);
                                  auto node = g.node_named(target);
                                  if (!mic || !node || g.ports_of(node->id, true).size() != 6)
                                  {
                                      return false;
                                  }
                                  auto fl = g.port_of(node->id, true, "FL");
                                  auto fr = g.port_of(node->id, true, "FR");
                                  return fl && fr && !links_into_microphone_from(g, fl->id).empty() &&
                                         !links_into_microphone_from(g, fr->id).empty();
                              }))
        << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    g = current_graph();
    EXPECT_TRUE(fed_only_by_its_own_sides(g, target, 6)) << describe(g);
    EXPECT_EQ(links_into_microphone(g), 2U) << describe(g);
    const auto out = parse_mode_output(tool->out(), target);
    // Two link lines for each player.
    EXPECT_EQ(out.links.size(), 4U) << tool->out();

    wav surround;
    ASSERT_NO_FATAL_FAILURE(record_microphone("pair-surround.wav", surround));
    struct side_case
    {
        const char *side;
        std::size_t own; // the channel the tone belongs to
        double hz;
    };
    for (const auto &c : std::vector<side_case>{{"left", 0, left_hz}, {"right", 1, right_hz}})
    {
        SCOPED_TRACE(c.side);
        const double heard = tail_level(surround, c.own, c.hz);
        const double leaked = tail_level(surround, 1 - c.own, c.hz);
        const double reference = tail_level(stereo, c.own, c.hz);
        EXPECT_GT(reference, 0.2) << "the stereo sink's recording lacks the tone";
        EXPECT_GT(decibels(heard / leaked), 40) << heard << " on its side, " << leaked << " on the other";
        EXPECT_NEAR(decibels(heard / reference), 0, 1) << heard << " against " << reference;
        RecordProperty(std::string{c.side} + "_separation_db", std::to_string(decibels(heard / leaked)));
        RecordProperty(std::string{c.side} + "_level_db", std::to_string(decibels(heard / reference)));
    }
}
