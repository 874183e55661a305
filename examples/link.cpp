// Links the output ports of one node to the input ports of another, channel by channel
// (FL to FL, FR to FR; in port order when no channel names match), and keeps the links
// while it runs. SIGINT or SIGTERM removes them and ends it (status 0); it ends with status 1
// when either node goes.
//
//   $ link my-player my-sink
//   my-player:output_FL -> my-sink:playback_FL
//   my-player:output_FR -> my-sink:playback_FR

#include <tolvane/tolvane.hpp>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <future>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace
{
    // Two ports to link, copied: the graph's objects may go while the links are made.
    struct port_pair
    {
        std::uint32_t out;
        std::uint32_t in;
        std::string out_name;
        std::string in_name;

        port_pair(const pipewire::graph_object &output, const pipewire::graph_object &input)
            : out(output.id), in(input.id), out_name(output.prop_or("port.name", "")),
              in_name(input.prop_or("port.name", ""))
        {
        }
    };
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
    pipewire::graph graph{core, {{pipewire::node::type, {}}, {pipewire::port::type, {}}}};
    graph.on<pipewire::graph_event::ready>([&] { loop.quit(); });
    while (!graph.ready() && core.connected())
    {
        loop.run();
    }

    std::uint32_t output = 0;
    std::uint32_t input = 0;
    for (const auto &[name, id] : {std::pair{output_name, &output}, std::pair{input_name, &input}})
    {
        const auto *node = graph.node(name);
        if (node == nullptr)
        {
            std::cerr << "no node is named " << name << '\n';
            return 1;
        }
        *id = node->id;
    }
    bool node_gone = false;
    graph.on<pipewire::graph_event::removed>(
        [&](const pipewire::graph_object &gone)
        {
            if (gone.id == output || gone.id == input)
            {
                node_gone = true;
                loop.quit();
            }
        });

    // Each output port with the input port of the same channel; in order if none match.
    // In each node's own port order (port.id), not the ids the daemon happened to give.
    auto outs = graph.ports(output, PW_DIRECTION_OUTPUT);
    auto ins = graph.ports(input, PW_DIRECTION_INPUT);
    const auto in_order = [](const pipewire::graph_object *a, const pipewire::graph_object *b)
    { return a->number("port.id") < b->number("port.id"); };
    std::sort(outs.begin(), outs.end(), in_order);
    std::sort(ins.begin(), ins.end(), in_order);
    std::vector<port_pair> pairs;
    for (const auto *out : outs)
    {
        for (const auto *in : ins)
        {
            if (!out->prop_or("audio.channel", "").empty() &&
                out->prop_or("audio.channel", "") == in->prop_or("audio.channel", ""))
            {
                pairs.push_back(port_pair{*out, *in});
            }
        }
    }
    for (std::size_t i = 0; pairs.empty() && i < outs.size() && i < ins.size(); i++)
    {
        pairs.push_back(port_pair{*outs[i], *ins[i]});
    }
    if (pairs.empty())
    {
        std::cerr << "no ports to link from " << output_name << " to " << input_name << '\n';
        return 1;
    }

    std::vector<std::future<pipewire::result<pipewire::link>>> requests;
    for (const auto &pair : pairs)
    {
        requests.push_back(
            core.create_simple<pipewire::link>(pair.in, pair.out, pipewire::update_strategy::none));
    }
    core.update(pipewire::update_strategy::sync);
    // Destroying a link's handle removes the link from the daemon.
    std::vector<pipewire::link> links;
    for (std::size_t i = 0; i < requests.size(); i++)
    {
        auto made = requests[i].get();
        if (!made)
        {
            std::cerr << "link " << pairs[i].out_name << " -> " << pairs[i].in_name << ": "
                      << made.error().what() << '\n';
            return 1;
        }
        links.push_back(std::move(*made));
        std::cout << output_name << ':' << pairs[i].out_name << " -> " << input_name << ':'
                  << pairs[i].in_name << std::endl;
    }

    bool stopped = false;
    auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    while (!stopped && !node_gone)
    {
        loop.run();
    }

    links.clear();
    // Sends the removals before the program ends.
    core.update(pipewire::update_strategy::sync);
    return node_gone ? 1 : 0;
}
