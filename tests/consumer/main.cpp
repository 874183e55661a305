// Connects to the daemon, makes one round trip and prints what it learnt:
//   core: <the daemon's name>
//   nodes: <the number of nodes the registry announced>
#include <cstddef>
#include <iostream>
#include <string>

#include <tolvane/tolvane.hpp>

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::string name;
    auto core_events = core.listen<pipewire::core_listener>();
    core_events.on<pipewire::core_event::info>([&name](const pipewire::core_info &info)
                                               { name = info.name; });

    std::size_t nodes = 0;
    auto registry_events = registry.listen<pipewire::registry_listener>();
    registry_events.on<pipewire::registry_event::global>(
        [&nodes](const pipewire::global &global)
        {
            if (global.type == pipewire::node::type)
            {
                ++nodes;
            }
        });

    core.update(pipewire::update_strategy::sync);
    if (!core.connected() || name.empty())
    {
        std::cerr << "no answer from the daemon\n";
        return 1;
    }
    std::cout << "core: " << name << "\nnodes: " << nodes << '\n';
    return 0;
}
