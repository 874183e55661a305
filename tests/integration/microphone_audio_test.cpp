// What a real recorder captures from the virtual microphone: the target's sound on both
// channels, and nothing of the other applications.

#include <algorithm>
#include <chrono>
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
    constexpr double target_hz = 440;
    constexpr double other_hz = 1000;
    constexpr double return_hz = 660;
    // Tones are written at half of full scale.
    constexpr double present = 0.2;
    constexpr double absent = 0.01;

    class MicrophoneSound : public microphone_test
    {
      protected:
    };

    // The last half second, a whole number of periods of every tone used here.
    std::vector<float> tail(const std::vector<float> &samples, std::size_t frames)
    {
        return {samples.end() - static_cast<std::ptrdiff_t>(std::min(frames, samples.size())), samples.end()};
    }

    off_t size_of(const std::string &path)
    {
        struct stat st
        {
        };
        return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    }

    // Records about a second from the virtual microphone with pw-record.
    tl::expected<wav, std::string> record_microphone(const std::string &path)
    {
        child_process recorder({"pw-record", "--target", microphone_name, path});
        // 48 kHz, two 16-bit channels: a second is 192000 bytes after the header.
        wait_until([&] { return size_of(path) > 44 + 192000; }, std::chrono::seconds(10));
        recorder.stop(SIGINT);
        return read_wav(path);
    }

    // Records the microphone and checks both channels of the last half second: the tone
    // that should be heard is there and the one that should not is absent.
    void expect_recording_hears(const std::string &path, double heard_hz, double unheard_hz)
    {
        auto recorded = record_microphone(path);
        ASSERT_TRUE(recorded.has_value()) << recorded.error();
        ASSERT_EQ(recorded->channels.size(), 2U);
        ASSERT_GE(recorded->frames(), 24000U);
        for (std::size_t c = 0; c < 2; c++)
        {
            auto block = tail(recorded->channels[c], 24000);
            const double rate = recorded->rate;
            EXPECT_GT(goertzel_amplitude(block, heard_hz, rate), present) << "channel " << c;
            EXPECT_LT(goertzel_amplitude(block, unheard_hz, rate), absent) << "channel " << c;
        }
    }
} // namespace

TEST(ToneAnalysis, FindsTheToneOfAFileSoxMadeAndNotAnother)
{
    ASSERT_NO_FATAL_FAILURE(require_program("sox", "sox"));
    auto decoded = read_wav(tone_file(target_hz, 1));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->rate, 48000U);
    ASSERT_EQ(decoded->channels.size(), 2U);
    EXPECT_EQ(decoded->frames(), 48000U);
    for (const auto &channel : decoded->channels)
    {
        auto block = tail(channel, 24000);
        EXPECT_NEAR(goertzel_amplitude(block, target_hz, 48000), 0.5, 0.02);
        EXPECT_LT(goertzel_amplitude(block, other_hz, 48000), absent);
        EXPECT_LT(goertzel_amplitude(block, return_hz, 48000), absent);
    }
}

TEST(ToneAnalysis, RefusesWhatIsNotAWaveFile)
{
    EXPECT_FALSE(parse_wav({}).has_value());
    const std::string text = "RIFF\x04\0\0\0WAVEjunk";
    EXPECT_FALSE(parse_wav(std::vector<std::uint8_t>(text.begin(), text.end())).has_value());
}

TEST_F(MicrophoneSound, CarriesTheTargetOnBothChannelsAndNoOtherApplication)
{
    const std::string target = "fig-player";
    auto tool = start_microphone_mode(target);
    auto player = play("fig-player", "Orchard", tone_file(target_hz, 20));
    auto other = play("quince-player", "Orchard", tone_file(other_hz, 20));
    graph g;
    ASSERT_TRUE(graph_reaches(
        g, [&](const graph &g)
        { return g.links_between(target, microphone_name) == 2 && g.node_named("quince-player"); }))
        << tool->out();

    expect_recording_hears(shared_session().dir() + "/fig.wav", target_hz, other_hz);
}

TEST_F(MicrophoneSound, CarriesTheTargetAgainAfterItStoppedAndStarted)
{
    const std::string target = "medlar-player";
    auto tool = start_microphone_mode(target);
    auto player = play(target, "Orchard", tone_file(target_hz, 20));
    auto linked = [&](const graph &g) { return g.links_between(target, microphone_name) == 2; };
    graph g;
    ASSERT_TRUE(graph_reaches(g, linked)) << tool->out();

    player.reset();
    ASSERT_TRUE(wait_for_output(*tool, target,
                                [&](const mode_output &out)
                                { return out.removed == std::vector<std::string>{target}; }))
        << tool->out();

    // The stream comes back with new ports and another tone.
    player = play(target, "Orchard", tone_file(return_hz, 20));
    ASSERT_TRUE(graph_reaches(g, linked)) << tool->out();

    expect_recording_hears(shared_session().dir() + "/medlar.wav", return_hz, target_hz);
}
