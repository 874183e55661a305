// Lists the applications' playback streams ("Stream/Output/Audio"), those playing already and
// those that come later, one line as each appears and one as it goes, until SIGINT or SIGTERM
// (status 0) or until the daemon goes (status 1):
//
//   $ who-plays
//   + 41 Firefox  Big Buck Bunny     a stream appeared: node id, application, media.name
//   - 41 Firefox  Big Buck Bunny     it went
//
// With --once it lists the streams playing now and exits.

#include <tolvane/tolvane.hpp>

#include <csignal>
#include <iostream>

int main(int argc, char **argv)
{
    const bool once = argc == 2 && std::string{argv[1]} == "--once";
    if (argc > 2 || (argc == 2 && !once))
    {
        std::cerr << "Usage: " << argv[0] << " [--once]\n";
        return 1;
    }

    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    // Bound: the announcement lacks application.name and media.name, the description has them.
    pipewire::graph graph{core, {{pipewire::node::type, {{"media.class", "Stream/Output/Audio"}}, true}}};

    const auto print = [](char sign, const pipewire::graph_object &stream)
    {
        const auto name = stream.prop_or("application.name", stream.prop_or("application.process.binary",
                                                                            stream.prop_or("node.name", "")));
        std::cout << sign << ' ' << stream.id << ' ' << name << "  " << stream.prop_or("media.name", "")
                  << std::endl;
    };
    graph.on<pipewire::graph_event::added>([&](const pipewire::graph_object &stream) { print('+', stream); });
    graph.on<pipewire::graph_event::removed>([&](const pipewire::graph_object &stream)
                                             { print('-', stream); });
    graph.on<pipewire::graph_event::ready>(
        [&]
        {
            if (once)
            {
                loop.quit();
            }
        });

    bool stopped = false;
    const auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    while (!stopped && core.connected() && !(once && graph.ready()))
    {
        loop.run();
    }
    if (!core.connected())
    {
        std::cerr << "who-plays: the connection to the daemon was lost\n";
        return 1;
    }
    return 0;
}
