// Streams on the private session, judged by programs that are not the library: what pw-record
// captures of a stream's sound, what sox reads of record-wav's file, and what pw-dump shows.

#include <tolvane/core.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <spa/utils/defs.h>

#include "audio.hpp"
#include "connected_test.hpp"
#include "dump.hpp"
#include "graph.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "text.hpp"

using namespace test_support;

namespace
{
    constexpr double rate = 48000;
    constexpr double two_pi = 6.283185307179586;

    std::string example(const std::string &name)
    {
#ifdef TOLVANE_EXAMPLES_DIR
        return std::string{TOLVANE_EXAMPLES_DIR} + "/" + name;
#else
        return name;
#endif
    }

    off_t size_of(const std::string &path)
    {
        struct stat st
        {
        };
        return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    }

    // Where a tone sounds in a recorded channel: from the first to the last sample louder than
    // a tenth of its amplitude.
    struct onset
    {
        std::size_t first = 0;
        std::size_t last = 0;
        [[nodiscard]] double seconds() const { return static_cast<double>(last - first) / rate; }
    };

    std::optional<onset> sounding(const std::vector<float> &samples, float threshold = 0.05F)
    {
        auto loud = [&](float x) { return std::fabs(x) > threshold; };
        auto first = std::find_if(samples.begin(), samples.end(), loud);
        if (first == samples.end())
        {
            return std::nullopt;
        }
        auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
        return onset{static_cast<std::size_t>(first - samples.begin()),
                     static_cast<std::size_t>(samples.rend() - last - 1)};
    }

    std::vector<float> block(const std::vector<float> &samples, std::size_t from, std::size_t frames)
    {
        from = std::min(from, samples.size());
        const std::size_t to = std::min(samples.size(), from + frames);
        return {samples.begin() + static_cast<std::ptrdiff_t>(from),
                samples.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    // The amplitude of hz in samples, as the median over blocks of 50 ms (a whole number of
    // periods of every tone played here). On a loaded machine a cycle may come late and leave
    // a gap or a jump of phase, which cancels much of one long block; the median hears past a
    // few of those, while a wrong level (a volume, mute or pause that does not work) moves
    // every block.
    double level(const std::vector<float> &samples, double hz)
    {
        constexpr std::size_t piece = 2400;
        std::vector<double> pieces;
        for (std::size_t at = 0; at + piece <= samples.size(); at += piece)
        {
            pieces.push_back(goertzel_amplitude(block(samples, at, piece), hz, rate));
        }
        if (pieces.empty())
        {
            return 0;
        }
        const auto middle = pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2);
        std::nth_element(pieces.begin(), middle, pieces.end());
        return *middle;
    }

    // How far the end of a recorded channel is from the last frames of a sine of amplitude 0.5
    // at hz that started at phase 0 and lasted frames frames: the largest difference over the
    // 64 samples before the silence that follows it. A lost or cut last buffer ends the sound
    // at another phase, far from them; a cycle lost at the start does not move the end.
    double distance_from_end(const std::vector<float> &samples, double hz, std::size_t frames)
    {
        auto last =
            std::find_if(samples.rbegin(), samples.rend(), [](float x) { return std::fabs(x) > 0.002F; });
        if (samples.rend() - last < 64)
        {
            return 1;
        }
        double distance = 0;
        for (std::size_t k = 0; k < 64; k++)
        {
            const double expected = 0.5 * std::sin(two_pi * hz * static_cast<double>(frames - 1 - k) / rate);
            distance =
                std::max(distance,
                         std::fabs(static_cast<double>(*(last + static_cast<std::ptrdiff_t>(k))) - expected));
        }
        return distance;
    }

    // pw-record on the monitor of test-sink: what everything played there sounds like. The
    // recorder is linked when the constructor returns. A client's stream needs its loop run
    // (commands and link changes arrive there), so every wait calls idle, which may run it.
    class monitor_recorder
    {
        std::string m_path;
        std::function<void()> m_idle;
        std::optional<child_process> m_process;

        bool wait(const std::function<bool()> &done)
        {
            return wait_until(
                [&]
                {
                    if (m_idle)
                    {
                        m_idle();
                    }
                    return done();
                },
                std::chrono::seconds(10), std::chrono::milliseconds(1));
        }

      public:
        monitor_recorder(const std::string &path, const std::string &name, std::function<void()> idle = {})
            : m_path(path), m_idle(std::move(idle))
        {
            m_process.emplace(std::vector<std::string>{
                "pw-record", "--target", "test-sink", "--properties",
                "{ node.name = \"" + name + "\" stream.capture.sink = true }", path});
            std::optional<graph> g;
            wait(
                [&]
                {
                    g = snapshot();
                    return g && g->links_between("test-sink", name) == 2;
                });
            EXPECT_TRUE(g && g->links_between("test-sink", name) == 2) << (g ? describe(*g) : "no pw-dump");
        }

        // Waits until seconds more have been written, so what was played last is in the file.
        void record_further(double seconds)
        {
            const off_t target = size_of(m_path) + static_cast<off_t>(seconds * rate * 4);
            wait([&] { return size_of(m_path) >= target; });
        }

        tl::expected<wav, std::string> finish()
        {
            m_process->stop(SIGINT);
            return read_wav(m_path);
        }
    };

    // A sine written into playback buffers of any format.
    struct sine
    {
        double hz;
        double amplitude = 0.5;
        double phase = 0;

        void fill(pipewire::audio_buffer &buffer)
        {
            const double step = two_pi * hz / buffer.rate();
            for (std::uint32_t i = 0; i < buffer.frames(); i++)
            {
                const double value = amplitude * std::sin(phase);
                for (std::uint32_t c = 0; c < buffer.channels(); c++)
                {
                    const std::size_t at = std::size_t{i} * buffer.channels() + c;
                    if (float *f = buffer.f32())
                    {
                        f[at] = static_cast<float>(value);
                    }
                    else
                    {
                        buffer.s16()[at] = static_cast<std::int16_t>(std::lround(value * 32767));
                    }
                }
                phase = std::fmod(phase + step, two_pi);
            }
        }
    };

    struct state_change
    {
        pipewire::stream_state old;
        pipewire::stream_state now;
        std::string error;
    };

    // A null sink of its own that stays after pw-cli exits, until removed.
    class lingering_sink
    {
        std::string m_name;

      public:
        explicit lingering_sink(std::string name, const std::string &positions = "[FL FR]")
            : m_name(std::move(name))
        {
            output_of(
                "timeout 10 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                m_name + " media.class=Audio/Sink audio.position=" + positions + " object.linger=true }'");
            EXPECT_TRUE(wait_until([&] { return dumped_node_id(m_name).has_value(); }));
        }
        ~lingering_sink() { remove(); }
        lingering_sink(const lingering_sink &) = delete;
        lingering_sink &operator=(const lingering_sink &) = delete;

        void remove()
        {
            if (auto id = dumped_node_id(m_name))
            {
                run("timeout 10 pw-cli destroy " + std::to_string(*id));
            }
        }
    };

    class Streams : public connected_test
    {
      protected:
        std::vector<state_change> changes;

        void SetUp() override
        {
            connected_test::SetUp();
            for (const auto &[program, package] :
                 std::vector<std::pair<std::string, std::string>>{{"pw-dump", "pipewire-bin"},
                                                                  {"pw-record", "pipewire-bin"},
                                                                  {"pw-play", "pipewire-bin"},
                                                                  {"pw-link", "pipewire-bin"},
                                                                  {"jq", "jq"},
                                                                  {"sox", "sox"}})
            {
                ASSERT_NO_FATAL_FAILURE(require_program(program, package));
            }
        }

        std::string path(const std::string &name) const { return shared_session().dir() + "/" + name; }

        pipewire::stream make(const std::string &name)
        {
            auto made = pipewire::stream::create(c(), name, pipewire::properties{{"node.name", name}});
            EXPECT_TRUE(made.has_value()) << made.error().what();
            made->on<pipewire::stream_event::state_changed>(
                [this](pipewire::stream_state old, pipewire::stream_state now, const std::string &error) {
                    changes.push_back({old, now, error});
                });
            return std::move(*made);
        }

        // Runs the loop until the predicate holds, with round trips close together so that a
        // stream processed on the loop thread keeps up.
        // Runs the loop until the predicate holds: a loop stream's cycles come only while the
        // loop runs. In short runs, for a predicate that a realtime callback makes true
        // without waking the loop.
        bool pump(const std::function<bool()> &predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                if (loop->run_until(predicate, std::chrono::milliseconds(5)) == pipewire::run_result::held)
                {
                    return true;
                }
            }
            return predicate();
        }
    };
} // namespace

// play-tone's sine, as pw-record hears it on the sink's monitor: at its frequency and level on
// both channels, for as long as asked, the last frames included (it drains before it exits).
TEST_F(Streams, PlayToneIsHeardAtItsFrequencyAndLevelForItsWholeLength)
{
    monitor_recorder recorder(path("play-tone.wav"), "plum-recorder");
    child_process player({example("play-tone"), "440", "1.5", "test-sink"});
    const auto status = player.wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << "play-tone did not exit";
    EXPECT_EQ(*status, 0) << player.err();
    recorder.record_further(0.2);
    auto recorded = recorder.finish();
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    ASSERT_EQ(recorded->channels.size(), 2U);
    for (std::size_t c = 0; c < 2; c++)
    {
        const auto &channel = recorded->channels[c];
        auto heard = sounding(channel);
        ASSERT_TRUE(heard.has_value()) << "channel " << c << " is silent";
        // The last frames were played (the drain waited for them), and nothing went missing.
        EXPECT_LT(distance_from_end(channel, 440, 72000), 0.005) << "channel " << c;
        EXPECT_GE(heard->seconds(), 1.5 - 0.03) << "channel " << c;
        EXPECT_LE(heard->seconds(), 1.5 + 0.1) << "channel " << c;
        auto middle = block(channel, heard->first + 12000, 24000);
        EXPECT_NEAR(level(middle, 440), 0.5, 0.02) << "channel " << c;
        EXPECT_LT(level(middle, 1000), 0.01) << "channel " << c;
    }
}

TEST_F(Streams, PlayToneRefusesWrongArguments)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"440"}, {"x", "1"}, {"440", "-1"}, {"440", "1", "a", "b"}})
    {
        std::vector<std::string> argv{example("play-tone")};
        argv.insert(argv.end(), args.begin(), args.end());
        child_process program(argv);
        EXPECT_EQ(program.wait(std::chrono::seconds(5)), 2) << program.err();
        EXPECT_NE(program.err().find("Usage: "), std::string::npos);
    }
}

namespace
{
    struct recording_case
    {
        const char *what;
        bool sink; // record a sink's monitor, or a source
    };

    class RecordWav : public Streams, public ::testing::WithParamInterface<recording_case>
    {
    };
} // namespace

// record-wav's file read by sox: 48 kHz, 2 channels, 16-bit, one second, and pw-play's tone in it.
TEST_P(RecordWav, RecordsWhatPwPlayPlaysIntoAFileSoxReads)
{
    const bool sink = GetParam().sink;
    std::unique_ptr<child_process> player;
    std::string target = "test-sink";
    if (sink)
    {
        player = play("quince-player", "Orchard", tone_file(1000, 20));
        graph g;
        ASSERT_TRUE(graph_reaches(g, [](const graph &g)
                                  { return g.links_between("quince-player", "test-sink") == 2; }));
    }
    else
    {
        // A virtual source fed by pw-play through links made by hand.
        target = "sloe-source";
        output_of("timeout 10 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                  target + " media.class=Audio/Source/Virtual audio.position=[FL FR] object.linger=true }'");
        player = std::make_unique<child_process>(
            std::vector<std::string>{"pw-play", "--target", "0", "--properties",
                                     "{ node.name = \"sloe-player\" }", tone_file(1000, 20)});
        ASSERT_TRUE(wait_until(
            [&]
            {
                auto g = snapshot();
                return g && g->node_named(target) && g->node_named("sloe-player") &&
                       g->ports_of(g->node_named("sloe-player")->id, true).size() == 2 &&
                       g->ports_of(g->node_named(target)->id, false).size() == 2;
            }));
        for (const char *side : {"FL", "FR"})
        {
            output_of(std::string{"pw-link sloe-player:output_"} + side + " " + target + ":input_" + side);
        }
    }

    const std::string file = path(std::string{"record-wav-"} + GetParam().what + ".wav");
    child_process recorder({example("record-wav"), target, "1", file});
    const auto status = recorder.wait(std::chrono::seconds(15));
    if (!sink)
    {
        run("timeout 10 pw-cli destroy " + std::to_string(dumped_node_id(target).value_or(0)));
    }
    ASSERT_TRUE(status.has_value()) << "record-wav did not exit";
    ASSERT_EQ(*status, 0) << recorder.err();

    EXPECT_EQ(trimmed(output_of("sox --i -r '" + file + "'")), "48000");
    EXPECT_EQ(trimmed(output_of("sox --i -c '" + file + "'")), "2");
    EXPECT_EQ(trimmed(output_of("sox --i -b '" + file + "'")), "16");
    EXPECT_EQ(trimmed(output_of("sox --i -s '" + file + "'")), "48000");
    // sox's stat writes to standard error; the tone at half of full scale has an RMS of 0.354.
    const std::string stat = output_of("sox '" + file + "' -n stat 2>&1");
    const auto rms_at = stat.find("RMS     amplitude:");
    ASSERT_NE(rms_at, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(rms_at + 18)), 0.3536, 0.02) << stat;

    auto decoded = read_wav(file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(decoded->channels.size(), 2U);
    for (const auto &channel : decoded->channels)
    {
        auto tail = block(channel, 24000, 24000);
        EXPECT_NEAR(level(tail, 1000), 0.5, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RecordWav,
                         ::testing::Values(recording_case{"sink", true}, recording_case{"source", false}),
                         [](const auto &info) { return std::string{info.param.what}; });

TEST_F(Streams, RecordWavFailsForANodeThatIsNotThere)
{
    child_process recorder({example("record-wav"), "no-such-node", "1", path("none.wav")});
    EXPECT_EQ(recorder.wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(recorder.err().find("no node is named no-such-node"), std::string::npos) << recorder.err();
    EXPECT_EQ(size_of(path("none.wav")), 0);
}

namespace
{
    struct vanishing_case
    {
        const char *what;
        bool reconnect;
    };

    class TargetGoesAway : public Streams, public ::testing::WithParamInterface<vanishing_case>
    {
    };
} // namespace

// The node a stream plays to is removed. Told not to reconnect, the stream stops and says so
// in a state change; otherwise the session manager moves it to the default sink, where it
// streams on.
TEST_P(TargetGoesAway, TheStreamReportsTheStateChange)
{
    const std::string name = std::string{"damson-"} + GetParam().what;
    lingering_sink target(name + "-sink");
    auto stream = make(name);
    pipewire::stream_options options;
    options.target = name + "-sink";
    options.reconnect = GetParam().reconnect;
    ASSERT_TRUE(stream
                    .connect(pipewire::stream_direction::playback, {}, options,
                             [](pipewire::audio_buffer &buffer) { sine{440}.fill(buffer); })
                    .has_value());
    ASSERT_TRUE(pump([&] { return stream.state() == pipewire::stream_state::streaming; }));
    graph g;
    ASSERT_TRUE(graph_reaches(g, [&](const graph &g) { return g.links_between(name, name + "-sink") == 2; }));
    ASSERT_NE(stream.node_id(), SPA_ID_INVALID);
    ASSERT_EQ(dumped_node_id(name), stream.node_id());

    changes.clear();
    target.remove();
    if (GetParam().reconnect)
    {
        // The move may be quick enough that the stream never stops streaming.
        EXPECT_TRUE(
            graph_reaches(g, [&](const graph &g) { return g.links_between(name, "test-sink") == 2; }));
        EXPECT_TRUE(pump([&] { return stream.state() == pipewire::stream_state::streaming; }));
        EXPECT_TRUE(changes.empty() || changes.back().now == pipewire::stream_state::streaming);
        return;
    }
    ASSERT_TRUE(
        pump([&] { return !changes.empty() && changes.back().now != pipewire::stream_state::streaming; }))
        << "no state change after the target went away";
    EXPECT_EQ(changes.front().old, pipewire::stream_state::streaming);
    // WirePlumber 0.4 removes the stream (unconnected, or error with its text); 0.5 leaves it
    // paused and unlinked. Neither moves it elsewhere.
    const auto now = changes.back().now;
    EXPECT_TRUE(now == pipewire::stream_state::error || now == pipewire::stream_state::unconnected ||
                now == pipewire::stream_state::paused)
        << static_cast<int>(now);
    if (now == pipewire::stream_state::error)
    {
        EXPECT_FALSE(changes.back().error.empty());
    }
    c().update(pipewire::update_strategy::sync);
    EXPECT_TRUE(graph_reaches(g,
                              [&](const graph &g)
                              {
                                  auto node = g.node_named(name);
                                  return !node || (g.links_into(node->id).empty() &&
                                                   g.links_between(name, "test-sink") == 0);
                              }));
}

INSTANTIATE_TEST_SUITE_P(Reconnect, TargetGoesAway,
                         ::testing::Values(vanishing_case{"moved", true}, vanishing_case{"dropped", false}),
                         [](const auto &info) { return std::string{info.param.what}; });

// A playback stream whose process callback runs on the realtime data thread: a sine written
// there, then the last buffer marked from there; pw-record hears all of it, and the drained
// event reaches the loop thread. Under the address and thread sanitizers this is the run
// that shows the data thread and the loop thread share nothing unguarded.
TEST_F(Streams, PlaysFromTheRealtimeThreadAndDrainsFromThere)
{
    monitor_recorder recorder(path("realtime.wav"), "medlar-recorder",
                              [this] { c().update(pipewire::update_strategy::sync); });
    auto stream = make("medlar-player");
    const auto loop_thread = pthread_self();
    bool drained = false;
    bool drained_on_loop = false;
    stream.on<pipewire::stream_event::drained>(
        [&]
        {
            drained = true;
            drained_on_loop = pthread_equal(pthread_self(), loop_thread) != 0;
        });
    std::optional<pipewire::audio_format> negotiated;
    stream.on<pipewire::stream_event::format>([&](const pipewire::audio_format &format)
                                              { negotiated = format; });

    const std::uint64_t total = 48000;
    std::uint64_t written = 0; // only the data thread touches these two
    sine tone{660};
    std::atomic<int> calls{0};
    std::atomic<bool> off_loop{true};
    pipewire::stream_options options;
    options.target = "test-sink";
    options.thread = pipewire::stream_thread::realtime;
    const pipewire::audio_format format{pipewire::sample_format::s16, 48000, 2, {}};
    ASSERT_TRUE(stream
                    .connect(pipewire::stream_direction::playback, format, options,
                             [&](pipewire::audio_buffer &buffer)
                             {
                                 if (pthread_equal(pthread_self(), loop_thread))
                                 {
                                     off_loop = false;
                                 }
                                 calls++;
                                 if (buffer.frames() >= total - written)
                                 {
                                     buffer.set_frames(static_cast<std::uint32_t>(total - written));
                                     buffer.finish();
                                 }
                                 tone.fill(buffer);
                                 written += buffer.frames();
                             })
                    .has_value());
    ASSERT_TRUE(pump([&] { return drained; }, std::chrono::seconds(15))) << "never drained";
    EXPECT_TRUE(drained_on_loop) << "the drained event ran on the data thread";
    EXPECT_GT(calls.load(), 1);
    EXPECT_TRUE(off_loop.load()) << "the process callback ran on the loop thread";
    ASSERT_TRUE(negotiated.has_value());
    EXPECT_EQ(negotiated->format, pipewire::sample_format::s16);
    EXPECT_EQ(negotiated->rate, 48000U);
    EXPECT_EQ(negotiated->channels, 2U);
    EXPECT_EQ(negotiated->positions,
              (std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}));

    recorder.record_further(0.2);
    auto recorded = recorder.finish();
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    ASSERT_EQ(recorded->channels.size(), 2U);
    for (const auto &channel : recorded->channels)
    {
        auto heard = sounding(channel);
        ASSERT_TRUE(heard.has_value());
        EXPECT_LT(distance_from_end(channel, 660, total), 0.005);
        EXPECT_GE(heard->seconds(), 1.0 - 0.03);
        EXPECT_NEAR(level(block(channel, heard->first + 12000, 24000), 660), 0.5, 0.02);
    }
}

// A capture stream on the realtime thread copies into memory it owns, without allocating;
// the loop thread reads it once the copying has stopped.
TEST_F(Streams, CapturesOnTheRealtimeThread)
{
    auto player = play("rowan-player", "Orchard", tone_file(1000, 20));
    graph g;
    ASSERT_TRUE(
        graph_reaches(g, [](const graph &g) { return g.links_between("rowan-player", "test-sink") == 2; }));

    auto stream = make("rowan-recorder");
    std::vector<float> captured(48000 * 2);
    std::atomic<std::size_t> filled{0};
    std::atomic<bool> positioned{true};
    pipewire::stream_options options;
    options.target = "test-sink";
    options.capture_sink = true;
    options.thread = pipewire::stream_thread::realtime;
    ASSERT_TRUE(stream
                    .connect(pipewire::stream_direction::capture, {}, options,
                             [&](pipewire::audio_buffer &buffer)
                             {
                                 if (buffer.position(0) != SPA_AUDIO_CHANNEL_FL ||
                                     buffer.position(1) != SPA_AUDIO_CHANNEL_FR)
                                 {
                                     positioned = false;
                                 }
                                 const std::size_t at = filled.load(std::memory_order_relaxed);
                                 const std::size_t take = std::min(buffer.samples(), captured.size() - at);
                                 std::copy(buffer.f32(), buffer.f32() + take,
                                           captured.begin() + static_cast<std::ptrdiff_t>(at));
                                 filled.store(at + take, std::memory_order_release);
                             })
                    .has_value());
    ASSERT_TRUE(pump([&] { return filled.load(std::memory_order_acquire) == captured.size(); }))
        << filled.load() << " samples";
    ASSERT_TRUE(stream.disconnect().has_value());
    EXPECT_TRUE(positioned.load());
    for (std::size_t c = 0; c < 2; c++)
    {
        std::vector<float> channel;
        for (std::size_t i = 24000 * 2 + c; i < captured.size(); i += 2)
        {
            channel.push_back(captured[i]);
        }
        EXPECT_NEAR(level(channel, 1000), 0.5, 0.02) << "channel " << c;
    }
}

namespace
{
    // What the sink's monitor hears of 440 Hz over the last half second of a fresh recording,
    // on each channel.
    std::vector<double> heard_levels(const std::string &path, std::function<void()> idle)
    {
        monitor_recorder recorder(path, "level-recorder", std::move(idle));
        recorder.record_further(0.6);
        auto recorded = recorder.finish();
        EXPECT_TRUE(recorded.has_value()) << recorded.error();
        std::vector<double> levels;
        if (recorded && recorded->frames() >= 24000)
        {
            for (const auto &channel : recorded->channels)
            {
                levels.push_back(level(block(channel, channel.size() - 24000, 24000), 440));
            }
        }
        return levels;
    }
} // namespace

// The stream's own volume per channel, its volume, its mute and a pause, as the sink's
// monitor hears them and pw-dump shows them.
TEST_F(Streams, VolumesMutingAndPausingAreHeard)
{
    auto stream = make("rowan-player");
    pipewire::stream_options options;
    options.target = "test-sink";
    options.thread = pipewire::stream_thread::realtime;
    sine tone{440};
    ASSERT_TRUE(stream
                    .connect(pipewire::stream_direction::playback, {}, options,
                             [&](pipewire::audio_buffer &buffer) { tone.fill(buffer); })
                    .has_value());
    ASSERT_TRUE(pump([&] { return stream.state() == pipewire::stream_state::streaming; }));
    auto idle = [this] { c().update(pipewire::update_strategy::sync); };
    // Read as thousandths: pw-dump writes floats with as many digits as its version likes.
    auto props = [](const std::string &field)
    {
        return trimmed(
            dumped(objects_of("Node", "node.name", "rowan-player") + " | .info.params.Props[0]." + field +
                   " | if type == \"array\" then map(. * 1000 | round) elif type == \"number\" then "
                   ". * 1000 | round else . end | tostring"));
    };

    ASSERT_TRUE(stream.set_channel_volumes({0.5F, 0.25F}).has_value());
    ASSERT_TRUE(pump([&] { return props("channelVolumes") == "[500,250]"; })) << props("channelVolumes");
    auto levels = heard_levels(path("channel-volumes.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_NEAR(levels[0], 0.25, 0.02);
    EXPECT_NEAR(levels[1], 0.125, 0.02);

    // The volume scales every channel on top of its own.
    ASSERT_TRUE(stream.set_volume(0.5F).has_value());
    ASSERT_TRUE(pump([&] { return props("volume") == "500"; })) << props("volume");
    levels = heard_levels(path("volume.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_NEAR(levels[0], 0.125, 0.01);
    EXPECT_NEAR(levels[1], 0.0625, 0.01);

    ASSERT_TRUE(stream.set_mute(true).has_value());
    ASSERT_TRUE(pump([&] { return props("mute") == "true"; })) << props("mute");
    levels = heard_levels(path("muted.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_LT(levels[0], 0.005);
    EXPECT_LT(levels[1], 0.005);
    ASSERT_TRUE(stream.set_mute(false).has_value());
    ASSERT_TRUE(stream.set_volume(1).has_value());
    ASSERT_TRUE(stream.set_channel_volumes({1, 1}).has_value());
    ASSERT_TRUE(pump([&] { return props("mute") == "false" && props("volume") == "1000"; }));
    levels = heard_levels(path("unmuted.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_NEAR(levels[0], 0.5, 0.02) << "unmuted";

    changes.clear();
    ASSERT_TRUE(stream.set_active(false).has_value());
    ASSERT_TRUE(pump([&] { return !changes.empty(); }));
    EXPECT_EQ(changes.back().now, pipewire::stream_state::paused);
    levels = heard_levels(path("paused.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_LT(levels[0], 0.005);
    ASSERT_TRUE(stream.set_active(true).has_value());
    ASSERT_TRUE(pump([&] { return stream.state() == pipewire::stream_state::streaming; }));
    levels = heard_levels(path("resumed.wav"), idle);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_NEAR(levels[0], 0.5, 0.02);
    EXPECT_NEAR(levels[1], 0.5, 0.02);
}

TEST_F(Streams, RefusesWhatItCannotOffer)
{
    auto stream = make("rowan-refused");
    auto nothing = [](pipewire::audio_buffer &) {};
    // A rate the graph never schedules would connect, say streaming and never be called.
    const std::vector<pipewire::audio_format> formats{
        {pipewire::sample_format::f32, 1000000000, 2, {}},
        {pipewire::sample_format::f32, 768001, 2, {}},
        {pipewire::sample_format::f32, 48000, 65, {}},
        {pipewire::sample_format::f32, 48000, 2, {SPA_AUDIO_CHANNEL_FL}},
        {pipewire::sample_format::f32, 0, 0, {SPA_AUDIO_CHANNEL_FL}},
    };
    for (const auto &format : formats)
    {
        auto connected = stream.connect(pipewire::stream_direction::playback, format, {}, nothing);
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().res(), -EINVAL);
    }
    EXPECT_FALSE(stream.connect(pipewire::stream_direction::playback, {}, {}, nullptr).has_value());
    ASSERT_TRUE(stream.connect(pipewire::stream_direction::playback, {}, {}, nothing).has_value());
    auto again = stream.connect(pipewire::stream_direction::playback, {}, {}, nothing);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().res(), -EBUSY);
}

namespace
{
    // A playback stream of a sine to test-sink that counts its process calls and drained
    // events, and finishes when asked to (on whichever thread it processes).
    struct draining_player
    {
        pipewire::stream stream;
        std::atomic<int> calls{0};
        std::atomic<bool> finish_next{false};
        int drained = 0;
        bool drained_on_loop = true;
        sine tone{440};

        draining_player(pipewire::stream made, pipewire::stream_thread thread) : stream(std::move(made))
        {
            const auto loop_thread = pthread_self();
            stream.on<pipewire::stream_event::drained>(
                [this, loop_thread]
                {
                    drained_on_loop = drained_on_loop && pthread_equal(pthread_self(), loop_thread) != 0;
                    drained++;
                });
            pipewire::stream_options options;
            options.target = "test-sink";
            options.thread = thread;
            EXPECT_TRUE(stream
                            .connect(pipewire::stream_direction::playback, {}, options,
                                     [this](pipewire::audio_buffer &buffer)
                                     {
                                         calls++;
                                         tone.fill(buffer);
                                         if (finish_next.exchange(false))
                                         {
                                             buffer.finish();
                                         }
                                     })
                            .has_value());
        }
    };
} // namespace

// Three streams drain at once, by drain() and by finish() on either thread: each gets one
// drained event per drain (libpipewire reports one every cycle until the stream pauses), is
// paused after it, and plays and drains again once set active.
TEST_F(Streams, EachDrainGivesExactlyOneDrainedEvent)
{
    std::vector<std::unique_ptr<draining_player>> players;
    players.push_back(
        std::make_unique<draining_player>(make("sorb-drain-call"), pipewire::stream_thread::loop));
    players.push_back(
        std::make_unique<draining_player>(make("sorb-finish-loop"), pipewire::stream_thread::loop));
    players.push_back(
        std::make_unique<draining_player>(make("sorb-finish-realtime"), pipewire::stream_thread::realtime));
    auto all_called = [&](int more_than) {
        return std::all_of(players.begin(), players.end(),
                           [&](const auto &p) { return p->calls > more_than; });
    };
    ASSERT_TRUE(pump([&] { return all_called(5); }));

    for (int round = 1; round <= 2; round++)
    {
        ASSERT_TRUE(players[0]->stream.drain().has_value()) << "round " << round;
        players[1]->finish_next = true;
        players[2]->finish_next = true;
        ASSERT_TRUE(pump(
            [&] {
                return std::all_of(players.begin(), players.end(),
                                   [&](const auto &p) { return p->drained >= round; });
            }))
            << "round " << round;
        std::vector<int> calls;
        for (const auto &p : players)
        {
            calls.push_back(p->calls);
        }
        // A second of cycles: ample time for repeated reports to arrive.
        pump([] { return false; }, std::chrono::seconds(1));
        for (std::size_t i = 0; i < players.size(); i++)
        {
            EXPECT_EQ(players[i]->drained, round) << "stream " << i << ", round " << round;
            EXPECT_TRUE(players[i]->drained_on_loop) << "drained on another thread: stream " << i;
            EXPECT_EQ(players[i]->calls, calls[i]) << "processed after draining: stream " << i;
            EXPECT_EQ(players[i]->stream.state(), pipewire::stream_state::paused) << "stream " << i;
        }
        // Drained, the stream is inactive: a drain now would never end.
        auto again = players[0]->stream.drain();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().res(), -EAGAIN);
        for (const auto &p : players)
        {
            ASSERT_TRUE(p->stream.set_active(true).has_value());
        }
        ASSERT_TRUE(pump(
            [&]
            {
                for (std::size_t i = 0; i < players.size(); i++)
                {
                    if (players[i]->calls <= calls[i] + 5)
                    {
                        return false;
                    }
                }
                return true;
            }))
            << "did not resume after set_active(true)";
    }
}

// A stream that is not active plays nothing, so a drain would never end: drain() says so
// instead of succeeding, whether it started inactive or was paused.
TEST_F(Streams, DrainOfAnInactiveStreamIsRefused)
{
    auto idle = make("sorb-inactive");
    pipewire::stream_options options;
    options.target = "test-sink";
    options.inactive = true;
    ASSERT_TRUE(idle.connect(pipewire::stream_direction::playback, {}, options,
                             [](pipewire::audio_buffer &buffer) { sine{440}.fill(buffer); })
                    .has_value());
    auto paused = make("sorb-paused");
    options.inactive = false;
    std::atomic<int> paused_calls{0};
    ASSERT_TRUE(paused
                    .connect(pipewire::stream_direction::playback, {}, options,
                             [&](pipewire::audio_buffer &buffer)
                             {
                                 paused_calls++;
                                 sine{440}.fill(buffer);
                             })
                    .has_value());
    ASSERT_TRUE(pump([&] { return paused_calls > 3; }));
    ASSERT_TRUE(paused.set_active(false).has_value());
    for (auto *stream : {&idle, &paused})
    {
        auto drained = stream->drain();
        ASSERT_FALSE(drained.has_value());
        EXPECT_EQ(drained.error().res(), -EAGAIN) << drained.error().what();
    }
    auto unconnected = make("sorb-unconnected").drain();
    ASSERT_FALSE(unconnected.has_value());
    EXPECT_EQ(unconnected.error().res(), -ENOTCONN);
}

namespace
{
    // A stream that disconnects itself from one of its callbacks, counting the process calls
    // after that, which must not come.
    struct self_disconnecting
    {
        pipewire::stream stream;
        std::atomic<int> calls{0};
        std::atomic<int> calls_after{0};
        std::atomic<bool> done{false};
        std::atomic<int> reconnect_res{0};

        explicit self_disconnecting(pipewire::stream made) : stream(std::move(made)) {}
    };
} // namespace

// Streams disconnect themselves from their process callback on the loop thread (playback and
// capture), from the format event and from the state event; libpipewire is still working on
// the buffers and the node there, which must outlive the call. The process callback is not
// called again, connect() from there is refused, and each connects again afterwards as a
// playback stream, the capture one included (its node must then be an output).
TEST_F(Streams, DisconnectFromItsOwnCallbacksIsSafe)
{
    // Keeps the sink running, so that its monitor has frames for the capture stream.
    auto player = play("hawthorn-player", "Orchard", tone_file(1000, 20));
    graph g;
    ASSERT_TRUE(graph_reaches(g, [](const graph &g)
                              { return g.links_between("hawthorn-player", "test-sink") == 2; }));
    std::vector<std::unique_ptr<self_disconnecting>> streams;
    const std::vector<std::string> names{"hawthorn-process-playback", "hawthorn-process-capture",
                                         "hawthorn-format", "hawthorn-state"};
    for (const auto &name : names)
    {
        streams.push_back(std::make_unique<self_disconnecting>(make(name)));
    }
    auto processing = [](self_disconnecting &self, bool from_process)
    {
        return [&self, from_process](pipewire::audio_buffer &buffer)
        {
            if (self.done)
            {
                self.calls_after++;
                return;
            }
            if (float *samples = buffer.f32(); samples != nullptr && buffer.capacity() == buffer.frames())
            {
                std::fill(samples, samples + buffer.samples(), 0.25F);
            }
            if (++self.calls == 5 && from_process)
            {
                self.done = true;
                (void)self.stream.disconnect();
                auto again = self.stream.connect(pipewire::stream_direction::playback, {}, {},
                                                 [](pipewire::audio_buffer &) {});
                self.reconnect_res = again.has_value() ? 0 : again.error().res();
            }
        };
    };
    auto &format_one = *streams[2];
    format_one.stream.on<pipewire::stream_event::format>(
        [&](const pipewire::audio_format &)
        {
            format_one.done = true;
            (void)format_one.stream.disconnect();
        });
    auto &state_one = *streams[3];
    state_one.stream.on<pipewire::stream_event::state_changed>(
        [&](pipewire::stream_state, pipewire::stream_state now, const std::string &)
        {
            if (now == pipewire::stream_state::streaming && !state_one.done)
            {
                state_one.done = true;
                (void)state_one.stream.disconnect();
            }
        });
    pipewire::stream_options to_sink;
    to_sink.target = "test-sink";
    pipewire::stream_options from_monitor = to_sink;
    from_monitor.capture_sink = true;
    ASSERT_TRUE(
        streams[0]
            ->stream.connect(pipewire::stream_direction::playback, {}, to_sink, processing(*streams[0], true))
            .has_value());
    ASSERT_TRUE(
        streams[1]
            ->stream
            .connect(pipewire::stream_direction::capture, {}, from_monitor, processing(*streams[1], true))
            .has_value());
    ASSERT_TRUE(
        streams[2]
            ->stream
            .connect(pipewire::stream_direction::playback, {}, to_sink, processing(*streams[2], false))
            .has_value());
    ASSERT_TRUE(
        streams[3]
            ->stream
            .connect(pipewire::stream_direction::playback, {}, to_sink, processing(*streams[3], false))
            .has_value());

    pump(
        [&]
        {
            return std::all_of(streams.begin(), streams.end(),
                               [](const auto &s) {
                                   return s->done && s->stream.state() == pipewire::stream_state::unconnected;
                               });
        });
    for (std::size_t i = 0; i < streams.size(); i++)
    {
        ASSERT_TRUE(streams[i]->done && streams[i]->stream.state() == pipewire::stream_state::unconnected)
            << names[i] << " did not disconnect itself: " << streams[i]->calls << " calls, state "
            << static_cast<int>(streams[i]->stream.state());
    }
    pump([] { return false; }, std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < streams.size(); i++)
    {
        EXPECT_EQ(streams[i]->calls_after, 0) << names[i];
        EXPECT_EQ(streams[i]->stream.format(), nullptr) << names[i];
    }
    EXPECT_EQ(streams[0]->reconnect_res, -EDEADLK);
    EXPECT_EQ(streams[1]->reconnect_res, -EDEADLK);
    EXPECT_FALSE(dumped_node_id(names[0]).has_value()) << "the node stayed in the graph";

    // Each is a plain unconnected stream again.
    for (std::size_t i = 0; i < streams.size(); i++)
    {
        streams[i]->stream.on<pipewire::stream_event::format>({});
        streams[i]->stream.on<pipewire::stream_event::state_changed>({});
        std::atomic<int> *calls = &streams[i]->calls;
        *calls = 0;
        ASSERT_TRUE(streams[i]
                        ->stream
                        .connect(pipewire::stream_direction::playback, {}, to_sink,
                                 [calls](pipewire::audio_buffer &buffer)
                                 {
                                     (*calls)++;
                                     sine{440}.fill(buffer);
                                 })
                        .has_value())
            << names[i];
    }
    EXPECT_TRUE(pump(
        [&]
        { return std::all_of(streams.begin(), streams.end(), [](const auto &s) { return s->calls > 3; }); }));
    for (std::size_t i = 0; i < streams.size(); i++)
    {
        EXPECT_GT(streams[i]->calls, 3) << names[i] << " did not play after connecting again";
    }
}

// From a realtime process callback every call that changes the stream is refused, not run
// where it could block the graph or race the loop thread.
TEST_F(Streams, CallsFromTheRealtimeCallbackAreRefused)
{
    auto stream = make("hawthorn-realtime");
    std::atomic<int> volume_res{1};
    std::atomic<int> drain_res{1};
    std::atomic<int> active_res{1};
    std::atomic<int> disconnect_res{1};
    std::atomic<bool> asked{false};
    pipewire::stream_options options;
    options.target = "test-sink";
    options.thread = pipewire::stream_thread::realtime;
    ASSERT_TRUE(stream
                    .connect(pipewire::stream_direction::playback, {}, options,
                             [&](pipewire::audio_buffer &buffer)
                             {
                                 sine{440}.fill(buffer);
                                 if (asked.exchange(true))
                                 {
                                     return;
                                 }
                                 auto code = [](const pipewire::result<void> &r)
                                 { return r.has_value() ? 0 : r.error().res(); };
                                 volume_res = code(stream.set_volume(0.5F));
                                 drain_res = code(stream.drain());
                                 active_res = code(stream.set_active(false));
                                 disconnect_res = code(stream.disconnect());
                             })
                    .has_value());
    ASSERT_TRUE(pump([&] { return disconnect_res != 1; }));
    EXPECT_EQ(volume_res, -EDEADLK);
    EXPECT_EQ(drain_res, -EDEADLK);
    EXPECT_EQ(active_res, -EDEADLK);
    EXPECT_EQ(disconnect_res, -EDEADLK);
    EXPECT_EQ(stream.state(), pipewire::stream_state::streaming);
}

namespace
{
    struct open_case
    {
        const char *what;
        std::uint32_t rate;
        std::uint32_t channels;
    };
} // namespace

// Capture streams that leave the rate, the channel count or both to the graph, from sinks of
// 1, 2 and 6 channels at once: each negotiates what its target has (the graph's 48 kHz), and
// its audio_buffer says so.
TEST_F(Streams, LeavesTheRateAndTheChannelsToTheGraph)
{
    struct target_case
    {
        const char *name;
        const char *positions;
        std::vector<std::uint32_t> expected;
    };
    const std::vector<target_case> targets{
        {"medlar-mono", "[MONO]", {SPA_AUDIO_CHANNEL_MONO}},
        {"medlar-stereo", "[FL FR]", {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
        {"medlar-surround",
         "[FL FR FC LFE RL RR]",
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
          SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR}},
    };
    const std::vector<open_case> cases{{"both", 0, 0}, {"rate", 0, 2}, {"channels", 44100, 0}};
    std::vector<std::unique_ptr<lingering_sink>> sinks;
    for (const auto &target : targets)
    {
        sinks.push_back(std::make_unique<lingering_sink>(target.name, target.positions));
    }

    struct recorder
    {
        std::string what;
        std::uint32_t expected_rate;
        std::vector<std::uint32_t> expected_positions;
        pipewire::stream stream;
        std::optional<pipewire::audio_format> negotiated;
        // Written by the first three process calls only, read once they are counted.
        std::uint32_t buffer_rate = 0;
        std::uint32_t buffer_channels = 0;
        std::vector<std::uint32_t> buffer_positions;
        std::atomic<int> calls{0};

        recorder(std::string what_, std::uint32_t rate, std::vector<std::uint32_t> positions,
                 pipewire::stream made)
            : what(std::move(what_)), expected_rate(rate), expected_positions(std::move(positions)),
              stream(std::move(made))
        {
        }
    };
    // The streams go first, and the daemon hears of it before the sinks go: pw-dump would
    // otherwise wait for nodes of this client, whose loop no longer runs.
    struct synced_after
    {
        std::function<void()> sync;
        ~synced_after() { sync(); }
    } sync_after_streams{[this] { c().update(pipewire::update_strategy::sync); }};
    std::vector<std::unique_ptr<recorder>> recorders;
    for (const auto &target : targets)
    {
        for (const auto &open : cases)
        {
            const std::string name = std::string{target.name} + "-" + open.what;
            auto &r = *recorders.emplace_back(std::make_unique<recorder>(
                std::string{target.name} + " " + open.what, open.rate == 0 ? 48000 : open.rate,
                open.channels == 0 ? target.expected
                                   : std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
                make(name)));
            r.stream.on<pipewire::stream_event::format>([&r](const pipewire::audio_format &format)
                                                        { r.negotiated = format; });
            pipewire::stream_options options;
            options.target = target.name;
            options.capture_sink = true;
            ASSERT_TRUE(r.stream
                            .connect(pipewire::stream_direction::capture,
                                     {pipewire::sample_format::f32, open.rate, open.channels, {}}, options,
                                     [&r](pipewire::audio_buffer &buffer)
                                     {
                                         if (r.calls.load(std::memory_order_relaxed) >= 3)
                                         {
                                             return;
                                         }
                                         r.buffer_rate = buffer.rate();
                                         r.buffer_channels = buffer.channels();
                                         r.buffer_positions.clear();
                                         for (std::uint32_t c = 0; c < buffer.channels(); c++)
                                         {
                                             r.buffer_positions.push_back(buffer.position(c));
                                         }
                                         r.calls.fetch_add(1, std::memory_order_release);
                                     })
                            .has_value())
                << r.what;
        }
    }
    ASSERT_TRUE(pump(
        [&] {
            return std::all_of(recorders.begin(), recorders.end(),
                               [](const auto &r) { return r->calls > 2; });
        }))
        << "a stream was never called";
    for (const auto &r : recorders)
    {
        ASSERT_TRUE(r->negotiated.has_value()) << r->what;
        EXPECT_EQ(r->negotiated->rate, r->expected_rate) << r->what;
        EXPECT_EQ(r->negotiated->positions, r->expected_positions) << r->what;
        EXPECT_EQ(r->negotiated->channels, r->expected_positions.size()) << r->what;
        EXPECT_EQ(r->buffer_rate, r->expected_rate) << r->what;
        EXPECT_EQ(r->buffer_channels, r->expected_positions.size()) << r->what;
        EXPECT_EQ(r->buffer_positions, r->expected_positions) << r->what;
    }
}
