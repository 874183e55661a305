#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include "text.hpp"
#include "tool.hpp"

namespace
{
    // Prints every playback stream's name once; false when the connection broke on the way,
    // so the list may be incomplete. Everything is torn down, in reverse order, on return.
    bool printTargets()
    {
        pipewire::main_loop loop;
        pipewire::context context{loop};
        pipewire::core core{context};
        pipewire::registry registry{core};

        // Every node is bound with update_strategy::none from the announcement and read after
        // one more round trip. Binding each with its own round trip inside the announcement
        // nests one dispatch per node, and every nested dispatch re-reads what the daemon has
        // still queued: the cost grows with the square of the node count.
        std::vector<std::future<pipewire::result<pipewire::node>>> bindings;

        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::global>(
            [&registry, &bindings](const pipewire::global &global)
            {
                if (global.type == pipewire::node::type)
                {
                    bindings.push_back(
                        registry.bind<pipewire::node>(global.id, pipewire::update_strategy::none));
                }
            });

        // No announcement has been dispatched yet: the first round trip handles all of them,
        // the second the answers to their bindings.
        core.update(pipewire::update_strategy::sync);
        core.update(pipewire::update_strategy::sync);

        std::unordered_set<std::string> printed;
        for (auto &binding : bindings)
        {
            auto bound = binding.get();
            if (!bound.has_value())
            {
                // Gone before it could be bound, or the connection broke.
                continue;
            }
            std::string name = getTarget(bound->info().props);
            if (name.empty() || name == "Chromium input" || !printed.insert(name).second)
            {
                continue;
            }
            // Names are compared as given and written escaped: one line each, whatever they hold.
            const std::string line = escapeControls(name) + '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        return core.connected();
    }
} // namespace

const std::string &getTarget(const pipewire::spa::dict &props)
{
    if (valueOf(props, "media.class") != "Stream/Output/Audio")
    {
        // The process-wide empty text: the reference never dangles.
        return absent_value;
    }

    // Iterators, not references to what a lookup returns: the name handed out refers into
    // props itself.
    for (const char *key : {"application.name", "application.process.binary"})
    {
        auto it = props.find(key);
        if (it != props.end() && !it->second.empty())
        {
            return it->second;
        }
    }
    return valueOf(props, "node.name");
}

void listTargets()
{
    if (!printTargets())
    {
        // The names printed so far are real, but the list is not known to be complete.
        std::fputs("Connection to the PipeWire daemon lost\n", stderr);
        std::exit(EXIT_FAILURE);
    }
}
