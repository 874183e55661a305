// Sets every channel of a node to one level on the scale wpctl and pavucontrol show (as
// "wpctl set-volume" does: 0.5 stores 0.125 in each channel), reads the level back from
// the node and prints it. Exits with 1 when there is no such node, it has no channel
// volumes, or the daemon refuses the change.
//
//   $ set-volume test-sink 0.5
//   test-sink: 0.50

#include <tolvane/tolvane.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <spa/param/param.h>

namespace
{
    // Runs the loop until done holds, for two seconds at most; a handler quits the loop when
    // something changed.
    bool wait_for(const pipewire::main_loop &loop, pipewire::core &core, const std::function<bool()> &done)
    {
        bool expired = false;
        pipewire::timer deadline{loop, [&]
                                 {
                                     expired = true;
                                     loop.quit();
                                 }};
        deadline.start(std::chrono::seconds(2));
        while (!done() && !expired && core.connected())
        {
            loop.run();
        }
        return done();
    }
} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const float level = argc == 3 ? std::strtof(argv[2], &end) : -1.0F;
    if (argc != 3 || end == argv[2] || *end != '\0' || !(level >= 0.0F))
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "set-volume") << " NODE-NAME LEVEL\n";
        return 2;
    }
    const std::string name = argv[1];

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::optional<std::uint32_t> id;
    {
        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::global>(
            [&](const pipewire::global &global)
            {
                auto found = global.props.find("node.name");
                if (global.type == pipewire::node::type && found != global.props.end() &&
                    found->second == name)
                {
                    id = global.id;
                }
            });
        core.update(pipewire::update_strategy::sync);
    }
    if (!id)
    {
        std::cerr << name << ": no node has that name\n";
        return 1;
    }
    auto node = registry.bind<pipewire::node>(*id, pipewire::update_strategy::sync).get();
    if (!node)
    {
        std::cerr << name << ": " << node.error().what() << '\n';
        return 1;
    }

    // The node's volume, as the daemon reports it: at once after the subscription, then on
    // every change.
    std::optional<pipewire::volume_state> volume;
    auto listener = node->listen<pipewire::node_listener>();
    listener.on<pipewire::node_event::param>(
        [&](int, std::uint32_t param, std::uint32_t, std::uint32_t, const pipewire::spa::pod &value)
        {
            if (param == SPA_PARAM_Props)
            {
                volume = pipewire::read_volume(value);
                loop.quit();
            }
        });
    node->subscribe_params({SPA_PARAM_Props});
    if (!wait_for(loop, core, [&] { return volume && !volume->channels.empty(); }))
    {
        std::cerr << name << ": has no channel volumes\n";
        return 1;
    }

    auto answer = node->set_param(SPA_PARAM_Props, pipewire::volume_props(level, volume->channels.size()));
    core.update(pipewire::update_strategy::sync);
    if (auto accepted = answer.get(); !accepted)
    {
        std::cerr << name << ": " << accepted.error().what() << '\n';
        return 1;
    }

    const auto reached = [&]
    {
        if (!volume || volume->channels.empty())
        {
            return false;
        }
        for (float channel : volume->channels)
        {
            if (std::fabs(channel - level) > 0.005F)
            {
                return false;
            }
        }
        return true;
    };
    if (!wait_for(loop, core, reached))
    {
        std::cerr << name << ": the node did not report the new volume\n";
        return 1;
    }
    std::printf("%s: %.2f\n", name.c_str(), static_cast<double>(volume->channels.front()));
    return 0;
}
