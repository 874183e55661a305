// Prints the session's default audio sink, as the session manager records it in the
// "default" metadata under "default.audio.sink" (a JSON value such as {"name":"test-sink"}).
// Given a sink's node.name, first makes it the configured default, as "wpctl set-default"
// does, and prints the default once the session manager reports it (at most 2 s later).
//
//   $ default-sink
//   test-sink
//   $ default-sink other-sink
//   other-sink

#include <tolvane/tolvane.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <string>

namespace
{
    // The string member "name" of a flat JSON object; enough for this value, not a JSON parser.
    std::optional<std::string> name_in(const std::string &json)
    {
        auto key = json.find("\"name\"");
        auto colon = key == std::string::npos ? key : json.find(':', key + 6);
        auto open = colon == std::string::npos ? colon : json.find('"', colon + 1);
        if (open == std::string::npos)
        {
            return std::nullopt;
        }
        std::string name;
        for (auto i = open + 1; i < json.size(); i++)
        {
            if (json[i] == '"')
            {
                return name;
            }
            if (json[i] == '\\' && i + 1 < json.size())
            {
                i++; // \" and \\ stand for the character itself
            }
            name += json[i];
        }
        return std::nullopt;
    }

    std::string json_name(const std::string &name)
    {
        std::string json = R"({"name":")";
        for (char c : name)
        {
            if (c == '"' || c == '\\')
            {
                json += '\\';
            }
            json += c;
        }
        return json + "\"}";
    }
} // namespace

int main(int argc, char **argv)
{
    if (argc > 2)
    {
        std::cerr << "Usage: " << argv[0] << " [SINK-NODE-NAME]\n";
        return 2;
    }
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::optional<std::uint32_t> id;
    std::set<std::string> sinks;
    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>(
        [&](const pipewire::global &global)
        {
            auto name = global.props.find("metadata.name");
            if (global.type == pipewire::metadata::type && name != global.props.end() &&
                name->second == "default")
            {
                id = global.id;
            }
            auto node_name = global.props.find("node.name");
            auto media_class = global.props.find("media.class");
            if (global.type == pipewire::node::type && node_name != global.props.end() &&
                media_class != global.props.end() && media_class->second == "Audio/Sink")
            {
                sinks.insert(node_name->second);
            }
        });
    core.update(pipewire::update_strategy::sync);
    if (!id)
    {
        std::cerr << "no \"default\" metadata: is a session manager running?\n";
        return 1;
    }

    // The entries come in answer to the bind; the session manager's may come after the round
    // trip of the sync strategy, so the default is waited for below when it is not in yet.
    auto defaults = registry.bind<pipewire::metadata>(*id, pipewire::update_strategy::sync).get();
    if (!defaults)
    {
        std::cerr << "default metadata: " << defaults.error().what() << '\n';
        return 1;
    }

    auto sink = defaults->find(0, "default.audio.sink");
    if (argc == 1 && !sink)
    {
        sink = defaults->wait_for(loop, 0, "default.audio.sink", std::chrono::seconds(2));
    }
    if (argc == 2)
    {
        const std::string wanted = argv[1];
        if (!sinks.count(wanted))
        {
            std::cerr << "no audio sink is named " << wanted << '\n';
            return 1;
        }
        if (auto sent =
                defaults->set(0, "default.configured.audio.sink", "Spa:String:JSON", json_name(wanted));
            !sent)
        {
            std::cerr << "default metadata: " << sent.error().what() << '\n';
            return 1;
        }
        // The session manager makes the change and reports it after the daemon's reply.
        sink = defaults->wait_for(loop, 0, "default.audio.sink", std::chrono::seconds(2),
                                  [&](const pipewire::metadata_property &entry)
                                  { return name_in(entry.value) == wanted; });
        if (!sink)
        {
            std::cerr << "the session manager did not make " << wanted << " the default sink\n";
            return 1;
        }
    }

    auto name = sink ? name_in(sink->value) : std::nullopt;
    if (!name)
    {
        std::cerr << "no default audio sink\n";
        return 1;
    }
    std::cout << *name << '\n';
    return 0;
}
