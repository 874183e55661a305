// Prints every node the daemon has, one line each: its id, its "node.name" and the volume
// of each channel on the scale wpctl and pavucontrol show ("-" when it has none, as drivers
// and most devices do), then "[MUTED]" when it is muted.
//
//   $ list-volumes
//   34	test-sink	0.50 0.50

#include <tolvane/tolvane.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <spa/param/param.h>

namespace
{
    std::string volumes_of(const pipewire::spa::pod &props)
    {
        auto volume = pipewire::read_volume(props);
        if (!volume || volume->channels.empty())
        {
            return "-";
        }
        std::string text;
        for (float level : volume->channels)
        {
            char figure[32];
            std::snprintf(figure, sizeof(figure), "%.2f", static_cast<double>(level));
            text += (text.empty() ? "" : " ") + std::string(figure);
        }
        return volume->mute.value_or(false) ? text + " [MUTED]" : text;
    }
} // namespace

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    // Only note the ids here: binding inside the callback would run a round trip for every
    // announcement while the others are still being delivered.
    std::vector<std::uint32_t> ids;
    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>(
        [&ids](const pipewire::global &global)
        {
            if (global.type == pipewire::node::type)
            {
                ids.push_back(global.id);
            }
        });
    core.update(pipewire::update_strategy::sync);

    for (auto id : ids)
    {
        auto node = registry.bind<pipewire::node>(id, pipewire::update_strategy::sync).get();
        if (!node)
        {
            continue; // removed since it was announced
        }

        // The parameters arrive as events: the round trip lets them in before the future is read.
        auto params = node->params();
        core.update(pipewire::update_strategy::sync);
        auto values = params.get();

        auto props = node->info().props;
        auto name = props.find("node.name");
        auto found = values.find(SPA_PARAM_Props);
        std::cout << id << '\t' << (name != props.end() ? name->second : "") << '\t'
                  << (found != values.end() ? volumes_of(found->second) : "-") << '\n';
    }
    return 0;
}
