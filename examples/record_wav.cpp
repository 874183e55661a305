// Records a node for some seconds into a WAV file, 48 kHz stereo 16-bit: a source as it is,
// or what a sink plays (its monitor).
//
//   $ record-wav test-sink 2 out.wav

#include <tolvane/tolvane.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace
{
    // Used for the stream's format, for the sample count and for the WAV header alike, so a change
    // here keeps the recording and its header in agreement.
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint32_t channels = 2;

    // The media.class of the node named name, read from the registry's announcements.
    std::optional<std::string> media_class_of(pipewire::core &core, const std::string &name)
    {
        // The registry and its listener live only for this call, so the handler's reference to
        // found cannot outlast it.
        pipewire::registry registry{core};
        std::optional<std::string> found;
        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::global>(
            [&](const pipewire::global &global)
            {
                auto node_name = global.props.find("node.name");
                if (global.type == pipewire::node::type && node_name != global.props.end() &&
                    node_name->second == name)
                {
                    auto media_class = global.props.find("media.class");
                    // A node without media.class still sets found, so the caller can tell it from
                    // a name that no node has. When several nodes share the name, the last one
                    // announced wins.
                    found = media_class == global.props.end() ? "" : media_class->second;
                }
            });
        // The handler runs during this round trip; without it, found would be returned before an
        // announcement had arrived.
        core.update(pipewire::update_strategy::sync);
        return found;
    }

    void put16(std::ofstream &out, std::uint16_t value)
    {
        // Low byte first whatever the host's byte order: 48000 (0xBB80) is written as 80 BB.
        const char bytes[] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
        out.write(bytes, 2);
    }

    void put32(std::ofstream &out, std::uint32_t value)
    {
        // Low half first, so 48000 becomes 80 BB 00 00.
        put16(out, static_cast<std::uint16_t>(value & 0xffff));
        put16(out, static_cast<std::uint16_t>(value >> 16));
    }

    // A canonical PCM WAV file: RIFF header, fmt chunk, data chunk; little-endian samples.
    bool write_wav(const std::string &path, const std::vector<std::int16_t> &samples)
    {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        // In bytes, two per sample: 2 seconds give 192000 samples and 384000 bytes. The
        // 3600-second limit in main keeps this at 691200000 or less, which fits 32 bits.
        const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
        out.write("RIFF", 4);
        // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk
        // and 8 for the data chunk's header make 36.
        put32(out, 36 + data_size);
        out.write("WAVEfmt ", 8);
        put32(out, 16);
        put16(out, 1); // integer PCM
        put16(out, channels);
        put32(out, rate);
        // Bytes per second, 192000 here; the next field is the size of one frame, 4 bytes.
        put32(out, rate * channels * 2);
        put16(out, channels * 2);
        put16(out, 16);
        out.write("data", 4);
        put32(out, data_size);
        for (const std::int16_t sample : samples)
        {
            // The cast keeps the two's complement bits: -2 becomes 0xFFFE, written as FE FF.
            put16(out, static_cast<std::uint16_t>(sample));
        }
        // A failed open or write leaves the stream in a failed state, so this one test after the
        // flush covers them all.
        return static_cast<bool>(out.flush());
    }
} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const double seconds = argc == 4 ? std::strtod(argv[2], &end) : 0;
    // The argc test comes first because end is still null when strtod was not called. Text such as
    // "2s" fails on the character left over.
    if (argc != 4 || end == argv[2] || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 3600)
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "record-wav")
                  << " <node.name> <seconds> <file.wav>\n";
        return 2;
    }
    const std::string target = argv[1];

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};

    auto media_class = media_class_of(core, target);
    if (!media_class)
    {
        std::cerr << "record-wav: no node is named " << target << '\n';
        return 1;
    }

    auto stream = pipewire::stream::create(
        core, "record-wav",
        pipewire::properties{{"media.role", "Production"}, {"application.name", "record-wav"}});
    if (!stream)
    {
        std::cerr << "record-wav: " << stream.error().what() << '\n';
        return 1;
    }

    // Rounded to whole frames before the channels are counted, so the recording never ends between
    // left and right: 0.5 seconds is 24000 frames, 48000 samples.
    const auto wanted = static_cast<std::size_t>(std::llround(seconds * rate)) * channels;
    std::vector<std::int16_t> samples;
    samples.reserve(wanted);
    bool done = false;
    int status = 0;
    stream->on<pipewire::stream_event::state_changed>(
        [&](pipewire::stream_state, pipewire::stream_state state, const std::string &message)
        {
            // Once done, the stream is disconnected on purpose.
            if (!done &&
                (state == pipewire::stream_state::error || state == pipewire::stream_state::unconnected))
            {
                std::cerr << "record-wav: the stream stopped" << (message.empty() ? "" : ": ") << message
                          << '\n';
                status = 1;
                done = true;
                loop.quit();
            }
        });

    pipewire::stream_options options;
    options.target = target;
    // A sink is recorded through its monitor; the session manager links that when asked.
    options.capture_sink = media_class->find("Sink") != std::string::npos;
    // The stream records this node or nothing: no other is a stand-in.
    options.reconnect = false;
    const pipewire::audio_format format{pipewire::sample_format::s16, rate, channels, {}};
    auto connected = stream->connect(pipewire::stream_direction::capture, format, options,
                                     [&](pipewire::audio_buffer &buffer)
                                     {
                                         const std::int16_t *in = buffer.s16();
                                         // Cuts the last buffer to what is still missing: with
                                         // 191000 of 192000 samples held, a buffer of 2048 gives
                                         // 1000. Once all are held, later buffers add nothing.
                                         const std::size_t take =
                                             std::min(buffer.samples(), wanted - samples.size());
                                         samples.insert(samples.end(), in, in + take);
                                         if (samples.size() == wanted && !done)
                                         {
                                             done = true;
                                             loop.quit();
                                         }
                                     });
    if (!connected)
    {
        std::cerr << "record-wav: " << connected.error().what() << '\n';
        return 1;
    }

    while (!done && core.connected())
    {
        loop.run();
    }
    // Here, outside its callbacks, a disconnect is never refused.
    (void)stream->disconnect();
    // Tested before the connection, since the state handler has already printed its message.
    if (status != 0)
    {
        return status;
    }
    if (!core.connected())
    {
        std::cerr << "record-wav: the connection to the daemon was lost\n";
        return 1;
    }
    // The file is opened, and an existing one truncated, only after a complete recording.
    if (!write_wav(argv[3], samples))
    {
        std::cerr << "record-wav: could not write " << argv[3] << '\n';
        return 1;
    }
    return 0;
}
