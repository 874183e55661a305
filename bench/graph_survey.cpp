// The graph view's first survey, for bench/graph_survey.sh: keeps every global the registry
// announces, prints how many once the survey is complete, and exits.

#include <tolvane/tolvane.hpp>

#include <cstdio>

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::graph graph{core, {}};
    graph.on<pipewire::graph_event::ready>(
        [&]
        {
            std::printf("%zu objects\n", graph.size());
            loop.quit();
        });
    loop.run();
    return graph.ready() ? 0 : 1;
}
