// Plays a sine tone at half of full scale on both channels of a stereo stream, to the default
// sink or to the node named on the command line, then waits until it has been heard out:
//
//   $ play-tone 440 2
//   $ play-tone 1000 0.5 test-sink

#include <tolvane/tolvane.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace
{
    // Generates the tone inside the stream's playback callback, which runs while main sits in
    // loop.run(). The callback shares a count of written frames and the sine's phase across
    // buffers, and finishes the stream at the last frame. The drained event then sets done and
    // quits the loop; an error state does the same with status 1. Both handlers are registered
    // before connect, so no event of the connection is missed.
    constexpr double two_pi = 6.283185307179586;

    // The whole text must be a number: "2s" fails because end stops at the "s", and an empty text
    // because end never moves. isfinite rejects "inf", "nan" and values too large for a double.
    // value is overwritten even when the result is false.
    bool parse_positive(const char *text, double &value)
    {
        char *end = nullptr;
        value = std::strtod(text, &end);
        return end != text && *end == '\0' && std::isfinite(value) && value > 0;
    }
} // namespace

int main(int argc, char **argv)
{
    double frequency = 0;
    double seconds = 0;
    if ((argc != 3 && argc != 4) || !parse_positive(argv[1], frequency) || !parse_positive(argv[2], seconds))
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "play-tone")
                  << " <frequency> <seconds> [<node.name>]\n";
        return 2;
    }

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};

    auto stream = pipewire::stream::create(
        core, "play-tone", pipewire::properties{{"media.role", "Music"}, {"application.name", "play-tone"}});
    if (!stream)
    {
        std::cerr << "play-tone: " << stream.error().what() << '\n';
        return 1;
    }

    bool done = false;
    int status = 0;
    stream->on<pipewire::stream_event::drained>(
        [&]
        {
            done = true;
            loop.quit();
        });
    stream->on<pipewire::stream_event::state_changed>(
        [&](pipewire::stream_state, pipewire::stream_state state, const std::string &message)
        {
            if (state == pipewire::stream_state::error)
            {
                std::cerr << "play-tone: " << message << '\n';
                status = 1;
                done = true;
                loop.quit();
            }
        });

    pipewire::stream_options options;
    options.target = argc == 4 ? argv[3] : "";
    const pipewire::audio_format format{pipewire::sample_format::f32, 48000, 2, {}};
    const auto total = static_cast<std::uint64_t>(std::llround(seconds * format.rate));
    std::uint64_t written = 0;
    // A phasor turned by one step a frame: four multiplications where a sine would be.
    double re = 1;
    double im = 0;
    options.thread = pipewire::stream_thread::realtime;

    // On the realtime thread, in the graph's cycle: it only touches its own numbers and the
    // buffer. It writes what the graph asks for and marks the buffer that holds the last frame.
    auto connected = stream->connect(pipewire::stream_direction::playback, format, options,
                                     [&](pipewire::audio_buffer &buffer)
                                     {
                                         float *samples = buffer.f32();
                                         std::uint64_t frames = buffer.frames();
                                         if (frames >= total - written)
                                         {
                                             frames = total - written;
                                             buffer.set_frames(static_cast<std::uint32_t>(frames));
                                             buffer.finish();
                                         }
                                         const double step = two_pi * frequency / buffer.rate();
                                         const double turn_re = std::cos(step);
                                         const double turn_im = std::sin(step);
                                         for (std::uint64_t i = 0; i < frames; i++)
                                         {
                                             const auto value = static_cast<float>(0.5 * im);
                                             for (std::uint32_t c = 0; c < buffer.channels(); c++)
                                             {
                                                 samples[i * buffer.channels() + c] = value;
                                             }
                                             const double next_re = re * turn_re - im * turn_im;
                                             im = re * turn_im + im * turn_re;
                                             re = next_re;
                                         }
                                         // Rounding would change its length over time.
                                         const double length = std::hypot(re, im);
                                         re /= length;
                                         im /= length;
                                         written += frames;
                                     });
    if (!connected)
    {
        std::cerr << "play-tone: " << connected.error().what() << '\n';
        return 1;
    }

    while (!done && core.connected())
    {
        loop.run();
    }
    if (!core.connected())
    {
        std::cerr << "play-tone: the connection to the daemon was lost\n";
        return 1;
    }
    return status;
}
