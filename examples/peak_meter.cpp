// Prints once a second the peak of each channel of what a node puts out over that second,
// until SIGINT or SIGTERM (status 0), or until the node or the daemon goes (status 1):
//
//   $ peak-meter test-sink
//   FL -6.0 dB  FR -inf dB
//
// A sink is measured through its monitor, a source as it is; both are left to the session
// manager. An application's playback stream is linked here, channel by channel, to a capture
// stream that the session manager leaves alone: it links no stream to another.

#include <tolvane/graph.hpp>
#include <tolvane/tolvane.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
    // The channels these programs meet: audio.channel and position.
    constexpr std::pair<std::string_view, std::uint32_t> channel_names[] = {
        {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL},   {"FR", SPA_AUDIO_CHANNEL_FR},
        {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE}, {"SL", SPA_AUDIO_CHANNEL_SL},
        {"SR", SPA_AUDIO_CHANNEL_SR},     {"RL", SPA_AUDIO_CHANNEL_RL},   {"RR", SPA_AUDIO_CHANNEL_RR},
    };

    std::uint32_t position_of(std::string_view channel)
    {
        for (const auto &[name, position] : channel_names)
        {
            if (name == channel)
            {
                return position;
            }
        }
        return SPA_AUDIO_CHANNEL_UNKNOWN;
    }

    std::string_view name_of(std::uint32_t channel)
    {
        for (const auto &[name, position] : channel_names)
        {
            if (position == channel)
            {
                return name;
            }
        }
        return "UNK";
    }
} // namespace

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
    pipewire::registry registry{core};
    pipewire::graph graph{registry, {{pipewire::node::type, {}}, {pipewire::port::type, {}}}};

    int status = 0;
    const auto fail = [&](const std::string &message)
    {
        std::cerr << "peak-meter: " << message << '\n';
        status = 1;
        loop.quit();
    };

    std::uint32_t target = SPA_ID_INVALID;
    bool playback_stream = false;
    std::optional<pipewire::stream> capture;
    std::set<std::uint32_t> linked; // the capture's input ports asked for
    std::vector<pipewire::pending<pipewire::link>> requests;
    std::vector<pipewire::link> links;
    // Links each output port of a playback stream to the capture's input of its channel.
    const auto link_ports = [&]
    {
        if (!playback_stream || !capture || capture->node_id() == SPA_ID_INVALID)
        {
            return;
        }
        for (const auto *out : graph.ports(target, PW_DIRECTION_OUTPUT))
        {
            for (const auto *in :
                 graph.ports(capture->node_id(), PW_DIRECTION_INPUT, out->prop_or("audio.channel", "")))
            {
                if (linked.insert(in->id).second)
                {
                    requests.push_back(core.create_simple<pipewire::link>(
                        in->id, out->id,
                        [&](pipewire::result<pipewire::link> answer)
                        {
                            if (answer)
                            {
                                links.push_back(std::move(*answer));
                            }
                            else
                            {
                                fail(std::string{"could not link to the node: "} + answer.error().what());
                            }
                        }));
                }
            }
        }
    };

    std::vector<float> peaks;
    std::uint32_t frames = 0;
    const auto measure = [&](pipewire::audio_buffer &buffer)
    {
        const float *samples = buffer.f32();
        const std::uint32_t count = buffer.channels();
        peaks.resize(count);
        for (std::uint32_t frame = 0; frame < buffer.frames(); ++frame)
        {
            for (std::uint32_t c = 0; c < count; ++c)
            {
                peaks[c] = std::max(peaks[c], std::fabs(samples[frame * count + c]));
            }
            if (++frames < buffer.rate())
            {
                continue;
            }
            for (std::size_t c = 0; c < peaks.size(); ++c)
            {
                std::printf("%s%s %.1f dB", c == 0 ? "" : "  ", name_of(buffer.position(c)).data(),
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
            const auto *node = graph.node(name);
            if (node == nullptr)
            {
                return fail("no node is named " + name);
            }
            target = node->id;
            const auto media_class = node->prop_or("media.class", "");
            playback_stream = media_class.rfind("Stream/", 0) == 0;
            pipewire::audio_format format{pipewire::sample_format::f32, 48000, 0, {}};
            for (const auto *port : graph.ports(target, PW_DIRECTION_OUTPUT))
            {
                format.positions.push_back(position_of(port->prop_or("audio.channel", "")));
            }
            std::sort(format.positions.begin(), format.positions.end()); // FL before FR
            if (format.positions.empty())
            {
                return fail(name + " has no output ports");
            }
            format.channels = static_cast<std::uint32_t>(format.positions.size());

            auto made = pipewire::stream::create(
                core, "peak-meter",
                pipewire::properties{{"media.role", "Production"},
                                     {"node.autoconnect", playback_stream ? "false" : "true"}});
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
            pipewire::stream_options options;
            options.target = playback_stream ? "" : name;
            options.capture_sink = media_class.find("Sink") != std::string_view::npos;
            options.reconnect = false;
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
            if (gone.id == target)
            {
                fail(name + " went away");
            }
        });

    bool stopped = false;
    const auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    while (!stopped && status == 0 && core.connected())
    {
        loop.run();
    }
    if (!stopped && status == 0)
    {
        std::cerr << "peak-meter: the connection to the daemon was lost\n";
        return 1;
    }
    return status;
}
