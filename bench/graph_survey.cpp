// The graph view's first survey, for bench/graph_survey.sh: keeps every global the registry
// announces, prints how many once the survey is complete, and exits. With --bind it binds
// every node and port it keeps and follows their descriptions, as a patchbay does.

#include <tolvane/tolvane.hpp>

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char **argv)
{
    const bool bind = argc > 1 && std::string_view{argv[1]} == "--bind";
    std::vector<pipewire::graph_filter> filters;
    if (bind)
    {
        filters = {{pipewire::node::type, {}, true}, {pipewire::port::type, {}, true}, {"", {}, false}};
    }
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::graph graph{core, filters};
    graph.on<pipewire::graph_event::ready>(
        [&]
        {
            std::printf("%zu objects\n", graph.size());
            loop.quit();
        });
    loop.run();
    return graph.ready() ? 0 : 1;
}
