// Sends every application playback stream ("Stream/Output/Audio") to one sink, those playing
// already and those that come later, until SIGINT or SIGTERM (status 0):
//
//   $ auto-route alsa_output.usb-headset
//
// Each output port of a stream is linked to the sink's input port of its audio.channel (a MONO
// port to FL and FR), and the stream's links into any other sink are destroyed, also when the
// session manager links it elsewhere later. The links are this program's: they go when it ends.

#include <tolvane/tolvane.hpp>

#include <csignal>
#include <iostream>
#include <map>
#include <set>

namespace
{
    // A link asked for, and once it is there, the link itself (it goes with this).
    struct made_link
    {
        pipewire::pending<pipewire::link> request;
        std::optional<pipewire::link> link;
    };

    bool carries(std::string_view out_channel, std::string_view in_channel)
    {
        return out_channel == in_channel ||
               (out_channel == "MONO" && (in_channel == "FL" || in_channel == "FR"));
    }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::cerr << "Usage: " << argv[0] << " <sink node.name>\n";
        return 1;
    }
    const std::string sink_name = argv[1];

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};
    pipewire::graph graph{
        registry, {{pipewire::node::type, {}}, {pipewire::port::type, {}}, {pipewire::link::type, {}}}};

    std::map<std::pair<std::uint32_t, std::uint32_t>, made_link> made; // by output and input port
    std::set<std::uint32_t> unlinked;                                  // links asked to go
    const auto route = [&]
    {
        const auto *sink = graph.node(sink_name);
        if (sink == nullptr)
        {
            return;
        }
        for (const auto *stream : graph.objects(pipewire::node::type))
        {
            if (stream->prop_or("media.class", "") != "Stream/Output/Audio")
            {
                continue;
            }
            for (const auto *out : graph.ports(stream->id, PW_DIRECTION_OUTPUT))
            {
                for (const auto *in : graph.ports(sink->id, PW_DIRECTION_INPUT))
                {
                    const std::pair key{out->id, in->id};
                    if (!carries(out->prop_or("audio.channel", ""), in->prop_or("audio.channel", "")) ||
                        made.count(key) != 0 || !graph.links(out->id, in->id).empty())
                    {
                        continue;
                    }
                    made[key].request = core.create_simple<pipewire::link>(
                        in->id, out->id,
                        [&made, key](pipewire::result<pipewire::link> answer)
                        {
                            if (answer)
                            {
                                made[key].link.emplace(std::move(*answer));
                            }
                            else // kept as tried: asked again only once its ports are new
                            {
                                std::cerr << "auto-route: a link failed: " << answer.error().what() << '\n';
                            }
                        });
                }
                for (const auto *link : graph.links(out->id, SPA_ID_INVALID))
                {
                    const auto *to = graph.find(link->number("link.input.node").value_or(SPA_ID_INVALID));
                    if (to != nullptr && to != sink && to->prop_or("media.class", "") == "Audio/Sink" &&
                        unlinked.insert(link->id).second)
                    {
                        // The link is another client's: the registry destroys it.
                        registry.destroy(link->id, {});
                    }
                }
            }
        }
    };
    graph.on<pipewire::graph_event::added>([&](const pipewire::graph_object &) { route(); });
    graph.on<pipewire::graph_event::removed>(
        [&](const pipewire::graph_object &gone)
        {
            unlinked.erase(gone.id);
            for (auto it = made.begin(); it != made.end();)
            {
                const bool ends = it->first.first == gone.id || it->first.second == gone.id ||
                                  (it->second.link && it->second.link->id() == gone.id);
                it = ends ? made.erase(it) : std::next(it);
            }
            loop.defer(route); // once the graph has let it go: a link that went is made anew
        });

    bool stopped = false;
    const auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    while (!stopped && core.connected())
    {
        loop.run();
    }
    if (!stopped)
    {
        std::cerr << "auto-route: the connection to the daemon was lost\n";
        return 1;
    }
    return 0;
}
