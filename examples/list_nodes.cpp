#include <tolvane/tolvane.hpp>

#include <future>
#include <iostream>
#include <vector>

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    // The handler only asks; with update_strategy::none nothing runs the loop inside it.
    std::vector<std::future<pipewire::result<pipewire::node>>> nodes;
    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>(
        [&](const pipewire::global &global)
        {
            if (global.type == pipewire::node::type)
            {
                nodes.push_back(registry.bind<pipewire::node>(global.id, pipewire::update_strategy::none));
            }
        });
    core.update(pipewire::update_strategy::sync); // every announcement is handled by now,
    core.update(pipewire::update_strategy::sync); // and every answer to the bindings is in

    for (auto &future : nodes)
    {
        auto node = future.get(); // an error value when the node went away meanwhile
        if (node && node->info().props.count("node.name"))
        {
            std::cout << node->id() << " " << node->info().props.at("node.name") << "\n";
        }
    }
}
