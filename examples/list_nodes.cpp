#include <tolvane/tolvane.hpp>

#include <iostream>

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};

    // Follows the registry and binds every node: each is reported with its full description.
    pipewire::graph graph{core, {{pipewire::node::type, {}, true}}};
    graph.on<pipewire::graph_event::added>(
        [](const pipewire::graph_object &node)
        {
            if (auto name = node.prop("node.name"))
            {
                std::cout << node.id << " " << *name << "\n";
            }
        });
    // Every node there at the start has been reported: the survey is complete.
    graph.on<pipewire::graph_event::ready>([&] { loop.quit(); });
    loop.run();
}
