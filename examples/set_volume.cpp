// Sets the volume of one node: set-volume NODE-ID VOLUME, where 1.0 leaves the sound as it
// is and 0.5 is half its amplitude.
//
//   $ set-volume 34 0.5

#include <tolvane/tolvane.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <spa/param/param.h>
#include <spa/param/props.h>

int main(int argc, char **argv)
{
    char *end = nullptr;
    const unsigned long id = argc == 3 ? std::strtoul(argv[1], &end, 10) : 0;
    const bool id_ok = argc == 3 && end != argv[1] && *end == '\0';
    const float volume = argc == 3 ? std::strtof(argv[2], &end) : 0.0f;
    if (!id_ok || end == argv[2] || *end != '\0' || volume < 0.0f)
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "set-volume") << " NODE-ID VOLUME\n";
        return 2;
    }

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    auto node =
        registry.bind<pipewire::node>(static_cast<std::uint32_t>(id), pipewire::update_strategy::sync).get();
    if (!node)
    {
        std::cerr << "node " << id << ": " << node.error().what() << '\n';
        return 1;
    }

    // Start from the node's current Props and change only the volume in that copy, so every
    // other property goes back to the node as it was.
    auto params = node->params();
    core.update(pipewire::update_strategy::sync);
    auto values = params.get();
    auto props = values.find(SPA_PARAM_Props);
    if (props == values.end() || props->second.type() != pipewire::spa::pod_type::object ||
        !props->second.body<pipewire::spa::pod_object_body>().has(SPA_PROP_volume))
    {
        std::cerr << "node " << id << " has no volume\n";
        return 1;
    }
    auto value = props->second.body<pipewire::spa::pod_object_body>().at(SPA_PROP_volume).value();
    if (value.type() != pipewire::spa::pod_type::num_float)
    {
        std::cerr << "node " << id << " has no volume\n";
        return 1;
    }
    value.write<float>(volume);

    node->set_param(SPA_PARAM_Props, props->second);
    // set_param only queues the request: the round trip sends it before the program ends.
    core.update(pipewire::update_strategy::sync);
    return 0;
}
