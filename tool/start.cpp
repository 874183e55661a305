#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <utility>

#include <spa/utils/result.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include "microphone.hpp"
#include "tool.hpp"

std::map<unsigned int, pipewire::port> ports;
std::optional<pipewire::port> virt_fl;
std::optional<pipewire::port> virt_fr;
std::map<unsigned int, pipewire::node> nodes;
std::map<unsigned int, pipewire::link> links;
std::set<unsigned int> refused;
line_writer output{stdout};

namespace
{
    using microphone_result = std::shared_future<pipewire::result<pipewire::proxy>>;

    // Ids whose announcement is still waiting on its binding. The removal handler takes an id
    // out, so a binding that completes for an object removed meanwhile is not stored: the
    // entry would outlive its object and block an object announced later under the same id.
    std::set<unsigned int> binding;

    bool bindSurvived(unsigned int id)
    {
        return binding.erase(id) == 1;
    }

    void addNode(unsigned int id, pipewire::registry &registry, const std::string &target,
                 pipewire::core &core)
    {
        binding.insert(id);
        auto bound = registry.bind<pipewire::node>(id, pipewire::update_strategy::sync).get();
        if (!bindSurvived(id) || !bound.has_value())
        {
            return;
        }

        output.line("Added  : " + valueOf(bound->info().props, "node.name"));
        if (nodes.count(id) == 0)
        {
            nodes.emplace(id, std::move(*bound));
            link(target, core);
        }
    }

    void addPort(unsigned int id, pipewire::registry &registry, const std::string &target,
                 pipewire::core &core, const microphone_result &microphone)
    {
        binding.insert(id);
        auto bound = registry.bind<pipewire::port>(id, pipewire::update_strategy::sync).get();
        if (!bindSurvived(id) || !bound.has_value())
        {
            return;
        }

        const auto info = bound->info();
        auto node_id = info.props.find("node.id");
        if (node_id == info.props.end())
        {
            return;
        }
        auto owner = parseId(node_id->second);
        if (!owner)
        {
            return;
        }

        // The creation request went out before this binding's round trip, so its answer has
        // been dispatched. A refused microphone has no id to compare with; start() reports it.
        const auto &mic = microphone.get();
        if (!mic.has_value())
        {
            return;
        }

        if (*owner == mic->id() && info.direction == PW_DIRECTION_INPUT)
        {
            auto &side = valueOf(info.props, "audio.channel") == "FL" ? virt_fl : virt_fr;
            side.emplace(std::move(*bound));
        }
        else
        {
            ports.try_emplace(id, std::move(*bound));
        }
        link(target, core);
    }

    void announced(const pipewire::global &global, pipewire::registry &registry, const std::string &target,
                   pipewire::core &core, const microphone_result &microphone)
    {
        if (global.type == pipewire::node::type)
        {
            addNode(global.id, registry, target, core);
        }
        else if (global.type == pipewire::port::type)
        {
            addPort(global.id, registry, target, core, microphone);
        }
    }

    void removed(unsigned int id)
    {
        binding.erase(id);
        if (auto it = nodes.find(id); it != nodes.end())
        {
            output.line("Removed: " + valueOf(it->second.info().props, "node.name"));
            nodes.erase(it);
        }
        ports.erase(id);
        links.erase(id);
        refused.erase(id);
        if (linking.count(id) != 0)
        {
            lost.insert(id);
        }
    }

    // The tables hold proxies of the mode's core: they go before it does.
    void releaseTables()
    {
        links.clear();
        ports.clear();
        virt_fl.reset();
        virt_fr.reset();
        nodes.clear();
    }

    [[noreturn]] void fail(const std::string &message)
    {
        releaseTables();
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::exit(EXIT_FAILURE);
    }
} // namespace

void start(std::string target)
{
    pipewire::main_loop loop;
    pipewire::context context(loop);
    pipewire::core core(context);
    pipewire::registry registry(core);

    microphone_result microphone;
    {
        const pipewire::properties props{
            {"node.name", "tolvane-rurozez"},
            {"media.class", "Audio/Source/Virtual"},
            {"factory.name", "support.null-audio-sink"},
            {"audio.channels", "2"},
            {"audio.position", "FL,FR"},
        };
        microphone = core.create<pipewire::proxy>("adapter", props, pipewire::node::type,
                                                  pipewire::node::version, pipewire::update_strategy::none)
                         .share();
    }

    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>([&](const pipewire::global &global)
                                                  { announced(global, registry, target, core, microphone); });
    listener.on<pipewire::registry_event::global_removed>([](std::uint32_t id) { removed(id); });

    // The creation request was sent before this round trip, so afterwards its answer has been
    // dispatched and the result can be read without waiting.
    core.update(pipewire::update_strategy::sync);
    if (core.connected())
    {
        const auto &mic = microphone.get();
        if (!mic.has_value())
        {
            fail(std::string{"Failed to create the virtual microphone: "} + mic.error().what() + " (" +
                 spa_strerror(mic.error().res()) + ")");
        }
    }

    // A nested round trip's quit also ends this run, so run again until the connection breaks.
    while (core.connected())
    {
        loop.run();
    }
    fail("Connection to the PipeWire daemon lost");
}
