// Prints once a second the peak of each channel of what a node puts out over that second,
// until SIGINT or SIGTERM (status 0), or until the node or the daemon goes (status 1):
//
//   $ peak-meter test-sink
//   FL -6.0 dB  FR -inf dB
//
// A sink is measured through its monitor, a source as it is; both are left to the session
// manager. An application's playback stream is linked here, channel by channel, to a capture
// stream that the session manager leaves alone: it links no stream to another.

#include <tolvane/tolvane.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::cerr << "Usage: " << argv[0] << " <node.name>\n";
        return 1;
    }
    const std::string name = argv[1];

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
        std::cerr << "peak-meter: " << message << '\n';
        end(1);
    };

    const pipewire::graph_object *target = nullptr;
    bool linked_here = false; // a playback stream, which this program links
    // Declared before the stream, which calls measure until it is destroyed.
    std::vector<float> peaks;
    std::uint32_t frames = 0;
    std::optional<pipewire::stream> capture;
    std::map<std::uint32_t, pipewire::pending<pipewire::link>> requests; // by the capture's input port
    std::vector<pipewire::link> links;
    const auto link_ports = [&]
    {
        if (!linked_here || !target || !capture || capture->node_id() == SPA_ID_INVALID)
        {
            return;
        }
        for (const auto *out : graph.ports(target->id, PW_DIRECTION_OUTPUT))
        {
            for (const auto *in :
                 graph.ports(capture->node_id(), PW_DIRECTION_INPUT, out->prop_or("audio.channel", "")))
            {
                if (requests.count(in->id) == 0)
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

    const auto measure = [&](pipewire::audio_buffer &buffer)
    {
        const float *samples = buffer.f32();
        peaks.resize(buffer.channels());
        for (std::uint32_t frame = 0; frame < buffer.frames(); ++frame)
        {
            for (std::uint32_t c = 0; c < buffer.channels(); ++c)
            {
                peaks[c] = std::max(peaks[c], std::fabs(samples[frame * buffer.channels() + c]));
            }
            if (++frames < buffer.rate())
            {
                continue;
            }
            for (std::uint32_t c = 0; c < buffer.channels(); ++c)
            {
                std::printf("%s%s %.1f dB", c == 0 ? "" : "  ",
                            pipewire::channel_name(buffer.position(c)).c_str(),
                            20 * std::log10(static_cast<double>(peaks[c])));
                peaks[c] = 0;
            }
            std::printf("\n");
            std::fflush(stdout);
            frames = 0;
        }
    };

    graph.on<pipewire::graph_event::ready>(
        [&]
        {
            if ((target = graph.node(name)) == nullptr)
            {
                return fail("no node is named " + name);
            }
            // The node's channels, in position order (FL before FR).
            pipewire::audio_format format{pipewire::sample_format::f32, 48000, 0, {}};
            for (const auto *port : graph.ports(target->id, PW_DIRECTION_OUTPUT))
            {
                format.positions.push_back(pipewire::channel_position(port->prop_or("audio.channel", ""))
                                               .value_or(SPA_AUDIO_CHANNEL_UNKNOWN));
            }
            std::sort(format.positions.begin(), format.positions.end());
            format.channels = static_cast<std::uint32_t>(format.positions.size());

            const auto media_class = target->prop_or("media.class", "");
            linked_here = media_class.rfind("Stream/", 0) == 0;
            auto made = pipewire::stream::create(
                core, "peak-meter",
                pipewire::properties{{"node.autoconnect", linked_here ? "false" : "true"}});
            if (!made)
            {
                return fail(made.error().what());
            }
            capture.emplace(std::move(*made));
            capture->on<pipewire::stream_event::state_changed>(
                [&](pipewire::stream_state, pipewire::stream_state state, const std::string &message)
                {
                    if (state == pipewire::stream_state::error)
                    {
                        fail("the stream failed: " + message);
                    }
                    link_ports(); // its node id is known once it is paused
                });
            // The target, and for a sink, its monitor.
            const pipewire::stream_options options{name, media_class.find("Sink") != std::string_view::npos};
            if (auto connected =
                    capture->connect(pipewire::stream_direction::capture, format, options, measure);
                !connected)
            {
                fail(connected.error().what());
            }
        });
    graph.on<pipewire::graph_event::added>([&](const pipewire::graph_object &) { link_ports(); });
    graph.on<pipewire::graph_event::removed>(
        [&](const pipewire::graph_object &gone)
        {
            if (&gone == target)
            {
                target = nullptr;
                fail(name + " went away");
            }
        });

    pipewire::signal_source interrupt{loop, SIGINT, [&](int) { end(0); }};
    pipewire::signal_source terminate{loop, SIGTERM, [&](int) { end(0); }};
    while (!status && core.connected())
    {
        loop.run();
    }
    if (!status)
    {
        std::cerr << "peak-meter: the connection to the daemon was lost\n";
        return 1;
    }
    return *status;
}
