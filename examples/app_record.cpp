// Records what one application plays, alone and not the sink's mix, into a WAV file: 48 kHz
// stereo 16-bit, exactly that many seconds, then exits (status 0; also on SIGINT or SIGTERM,
// with what came so far).
//
//   $ app-record firefox 10 out.wav
//
// The application's playback stream is linked here, channel by channel (a MONO port to both
// sides), to a capture stream that the session manager leaves alone. The samples go to the
// file as they come.

#include <tolvane/tolvane.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the samples are written as they are: little-endian");

namespace
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint32_t frame_size = 4; // two 16-bit samples

    void put(std::ostream &out, std::uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
        {
            out.put(static_cast<char>(value >> (8 * i)));
        }
    }

    // The canonical PCM header: RIFF, the fmt chunk, and the data chunk's head.
    void write_header(std::ostream &out, std::uint32_t frames)
    {
        out.seekp(0);
        out << "RIFF";
        put(out, 36 + frames * frame_size, 4);
        out << "WAVEfmt ";
        put(out, 16, 4);
        put(out, 1, 2); // integer PCM
        put(out, 2, 2);
        put(out, rate, 4);
        put(out, rate * frame_size, 4);
        put(out, frame_size, 2);
        put(out, 16, 2);
        out << "data";
        put(out, frames * frame_size, 4);
    }
} // namespace

int main(int argc, char **argv)
{
    char *parsed = nullptr;
    const double seconds = argc == 4 ? std::strtod(argv[2], &parsed) : 0;
    // The data chunk's size must fit its 32 bits.
    const double most = double{std::numeric_limits<std::uint32_t>::max() - 36} / frame_size / rate;
    if (argc != 4 || parsed == argv[2] || *parsed != '\0' || !(seconds > 0 && seconds <= most))
    {
        std::cerr << "Usage: " << argv[0] << " <node.name> <seconds> <file.wav>\n";
        return 1;
    }
    const std::string name = argv[1];
    const auto wanted = static_cast<std::uint32_t>(std::llround(seconds * rate));
    std::ofstream file{argv[3], std::ios::binary | std::ios::trunc};
    write_header(file, 0);
    if (!file)
    {
        std::cerr << "app-record: cannot write " << argv[3] << '\n';
        return 1;
    }

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::graph graph{core, {{pipewire::node::type, {}}, {pipewire::port::type, {}}}};

    std::optional<int> status; // set when the program is to end
    const auto end = [&](int code)
    {
        status = code;
        loop.quit();
    };
    const auto fail = [&](const std::string &message)
    {
        std::cerr << "app-record: " << message << '\n';
        end(1);
    };

    // Not linked by the session manager, which links no stream to another: by link_ports.
    auto capture =
        pipewire::stream::create(core, "app-record", pipewire::properties{{"node.autoconnect", "false"}});
    if (!capture)
    {
        std::cerr << "app-record: " << capture.error().what() << '\n';
        return 1;
    }
    std::uint32_t target = SPA_ID_INVALID;
    std::map<std::uint32_t, pipewire::pending<pipewire::link>> requests; // by the capture's input port
    std::vector<pipewire::link> links;
    // Links each output port of the application to the capture's input of its side.
    const auto link_ports = [&]
    {
        for (const auto *out : graph.ports(target, PW_DIRECTION_OUTPUT))
        {
            const auto channel = out->prop_or("audio.channel", "");
            for (const auto *in : graph.ports(capture->node_id(), PW_DIRECTION_INPUT))
            {
                if ((channel == in->prop_or("audio.channel", "") || channel == "MONO") &&
                    requests.count(in->id) == 0)
                {
                    requests[in->id] = core.create_simple<pipewire::link>(
                        in->id, out->id,
                        [&](pipewire::result<pipewire::link> answer)
                        {
                            if (!answer)
                            {
                                return fail(std::string{"could not link to the node: "} +
                                            answer.error().what());
                            }
                            links.push_back(std::move(*answer));
                        });
                }
            }
        }
    };

    std::uint32_t frames = 0;
    const auto record = [&](pipewire::audio_buffer &buffer)
    {
        const auto take = std::min(buffer.frames(), wanted - frames);
        file.write(reinterpret_cast<const char *>(buffer.s16()), std::streamsize{take} * frame_size);
        if ((frames += take) == wanted && !status)
        {
            end(0);
        }
    };

    graph.on<pipewire::graph_event::ready>(
        [&]
        {
            const auto *node = graph.node(name);
            if (node == nullptr)
            {
                return fail("no node is named " + name);
            }
            target = node->id;
            capture->on<pipewire::stream_event::state_changed>(
                [&](pipewire::stream_state, pipewire::stream_state state, const std::string &message)
                {
                    if (state == pipewire::stream_state::error)
                    {
                        fail("the stream failed: " + message);
                    }
                    link_ports(); // its node id is known once it is paused
                });
            const pipewire::audio_format format{pipewire::sample_format::s16, rate, 2, {}};
            if (auto connected = capture->connect(pipewire::stream_direction::capture, format, {}, record);
                !connected)
            {
                fail(connected.error().what());
            }
        });
    graph.on<pipewire::graph_event::added>([&](const pipewire::graph_object &) { link_ports(); });
    graph.on<pipewire::graph_event::removed>(
        [&](const pipewire::graph_object &gone)
        {
            if (gone.id == target && !status)
            {
                fail(name + " went away");
            }
        });

    pipewire::signal_source interrupt{loop, SIGINT, [&](int) { end(0); }};
    pipewire::signal_source terminate{loop, SIGTERM, [&](int) { end(0); }};
    while (!status && core.connected())
    {
        loop.run();
    }
    // Here, outside its callbacks, a disconnect is never refused.
    (void)capture->disconnect();
    write_header(file, frames);
    if (!file.flush())
    {
        std::cerr << "app-record: cannot write " << argv[3] << '\n';
        return 1;
    }
    if (!status)
    {
        std::cerr << "app-record: the connection to the daemon was lost\n";
        return 1;
    }
    return *status;
}
