// Prints every node the daemon has, one line each: its id, its "node.name" and the volume
// of its Props parameter ("-" when it has none, as drivers and most devices do).
//
//   $ list-volumes
//   34	test-sink	1

#include <tolvane/tolvane.hpp>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <spa/param/param.h>
#include <spa/param/props.h>

namespace
{
    // The "volume" property of a Props object, if it has a float one.
    std::string volume_of(const pipewire::spa::pod &props)
    {
        if (props.type() != pipewire::spa::pod_type::object)
        {
            return "-";
        }
        auto body = props.body<pipewire::spa::pod_object_body>();
        if (!body.has(SPA_PROP_volume))
        {
            return "-";
        }
        auto value = body.at(SPA_PROP_volume).value();
        if (value.type() != pipewire::spa::pod_type::num_float)
        {
            return "-";
        }
        std::ostringstream text;
        text << value.as<float>();
        return text.str();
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
                  << (found != values.end() ? volume_of(found->second) : "-") << '\n';
    }
    return 0;
}
