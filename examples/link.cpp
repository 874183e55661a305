// Links the output ports of one node to the input ports of another, channel by channel
// (FL to FL, FR to FR; in port order when no channel names match), and keeps the links
// while it runs. SIGINT or SIGTERM removes them and ends it (status 0); it ends with status 1
// when either node goes.
//
//   $ link my-player my-sink
//   my-player:output_FL -> my-sink:playback_FL
//   my-player:output_FR -> my-sink:playback_FR

#include <tolvane/tolvane.hpp>

#include <csignal>
#include <cstdint>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
    // Collects nodes and ports in one round trip, looks up the two named nodes, pairs their ports
    // and asks the daemon for one link per pair. The registry handlers fill main's containers
    // while the loop runs, so the lookups come after a core.update. The link requests go out
    // together, and a second round trip answers them before their futures are read. The handles
    // then stay in main until a signal or the removal of either node ends the loop.
    struct port_record
    {
        std::uint32_t id;
        // Id of the node that owns the port, 0 when the announcement has no node.id.
        std::uint32_t node;
        std::string direction;
        // Empty when the port has no audio.channel; such a port is never matched by channel.
        std::string channel;
        std::string name;
    };

    // A missing key gives an empty string, so callers cannot tell it from an empty value.
    std::string value_of(const pipewire::spa::dict &props, const char *key)
    {
        auto found = props.find(key);
        return found != props.end() ? found->second : "";
    }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "link") << " OUTPUT-NODE-NAME INPUT-NODE-NAME\n";
        return 2;
    }
    const std::string output_name = argv[1];
    const std::string input_name = argv[2];

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::map<std::string, std::uint32_t> nodes;
    std::vector<port_record> ports;
    std::optional<std::uint32_t> output;
    std::optional<std::uint32_t> input;
    bool node_gone = false;
    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>(
        [&](const pipewire::global &global)
        {
            if (global.type == pipewire::node::type)
            {
                // emplace keeps the first entry: of several nodes with the same name, the one
                // announced first is used.
                nodes.emplace(value_of(global.props, "node.name"), global.id);
            }
            else if (global.type == pipewire::port::type)
            {
                // The leading "0" keeps std::stoul from throwing when node.id is missing: "57" is
                // read as "057", which is 57 in base 10, and a missing value as 0.
                ports.push_back(
                    {global.id,
                     static_cast<std::uint32_t>(std::stoul("0" + value_of(global.props, "node.id"))),
                     value_of(global.props, "port.direction"), value_of(global.props, "audio.channel"),
                     value_of(global.props, "port.name")});
            }
        });
    listener.on<pipewire::registry_event::global_removed>(
        [&](std::uint32_t id)
        {
            // An empty optional equals no id, so removals count only once the names have been
            // resolved below.
            if (id == output || id == input)
            {
                node_gone = true;
                loop.quit();
            }
        });
    core.update(pipewire::update_strategy::sync);

    for (const auto &[name, id] : {std::pair{output_name, &output}, std::pair{input_name, &input}})
    {
        auto found = nodes.find(name);
        if (found == nodes.end())
        {
            std::cerr << "no node is named " << name << '\n';
            return 1;
        }
        *id = found->second;
    }

    // Each output port with the input port of the same channel; in order if none match.
    std::vector<const port_record *> outs;
    std::vector<const port_record *> ins;
    for (const auto &port : ports)
    {
        if (port.node == *output && port.direction == "out")
        {
            outs.push_back(&port);
        }
        if (port.node == *input && port.direction == "in")
        {
            ins.push_back(&port);
        }
    }
    std::vector<std::pair<const port_record *, const port_record *>> pairs;
    for (const auto *out : outs)
    {
        // No break after a match: an output FL facing two input ports marked FL is linked to both.
        for (const auto *in : ins)
        {
            if (!out->channel.empty() && out->channel == in->channel)
            {
                pairs.emplace_back(out, in);
            }
        }
    }
    for (std::size_t i = 0; pairs.empty() && i < outs.size() && i < ins.size(); i++)
    {
        pairs.emplace_back(outs[i], ins[i]);
    }
    // Still empty here only when one of the nodes has no port in the direction needed.
    if (pairs.empty())
    {
        std::cerr << "no ports to link from " << output_name << " to " << input_name << '\n';
        return 1;
    }

    std::vector<std::future<pipewire::result<pipewire::link>>> requests;
    for (const auto &[out, in] : pairs)
    {
        // The input port's id goes first, the output port's second. With update_strategy::none the
        // requests are only queued, so one round trip serves them all.
        requests.push_back(
            core.create_simple<pipewire::link>(in->id, out->id, pipewire::update_strategy::none));
    }
    core.update(pipewire::update_strategy::sync);
    // Destroying a link's handle removes the link from the daemon.
    std::vector<pipewire::link> links;
    for (std::size_t i = 0; i < requests.size(); i++)
    {
        // get() blocks until the answer is there, and this thread is the one that runs the loop,
        // so the round trip above has to come first.
        auto made = requests[i].get();
        if (!made)
        {
            std::cerr << "link " << pairs[i].first->name << " -> " << pairs[i].second->name << ": "
                      << made.error().what() << '\n';
            return 1;
        }
        links.push_back(std::move(*made));
        std::cout << output_name << ':' << pairs[i].first->name << " -> " << input_name << ':'
                  << pairs[i].second->name << std::endl;
    }

    bool stopped = false;
    auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    // The flags are tested before the loop is entered, so a node that went during the round trip
    // above ends the program without a wait. They are tested again whenever run() returns.
    while (!stopped && !node_gone)
    {
        loop.run();
    }

    // Cleared here and not at the end of main, where the handles would be destroyed after the last
    // round trip.
    links.clear();
    // Sends the removals before the program ends.
    core.update(pipewire::update_strategy::sync);
    // A node's removal decides the status even when a signal came as well.
    return node_gone ? 1 : 0;
}
