// Prints the name of the default audio sink, as the session manager records it in the
// "default" metadata under "default.audio.sink" (a JSON value such as {"name":"test-sink"}).
//
//   $ default-sink
//   test-sink

#include <tolvane/tolvane.hpp>

#include <cstdint>
#include <iostream>
#include <optional>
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
} // namespace

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::optional<std::uint32_t> id;
    auto listener = registry.listen<pipewire::registry_listener>();
    listener.on<pipewire::registry_event::global>(
        [&id](const pipewire::global &global)
        {
            auto name = global.props.find("metadata.name");
            if (global.type == pipewire::metadata::type && name != global.props.end() &&
                name->second == "default")
            {
                id = global.id;
            }
        });
    core.update(pipewire::update_strategy::sync);
    if (!id)
    {
        std::cerr << "no \"default\" metadata: is a session manager running?\n";
        return 1;
    }

    // The daemon sends every entry in answer to the bind; the sync strategy waits for them.
    auto defaults = registry.bind<pipewire::metadata>(*id, pipewire::update_strategy::sync).get();
    if (!defaults)
    {
        std::cerr << "default metadata: " << defaults.error().what() << '\n';
        return 1;
    }
    auto entries = defaults->properties();
    auto sink = entries.find("default.audio.sink");
    auto name = sink != entries.end() ? name_in(sink->second.value) : std::nullopt;
    if (!name)
    {
        std::cerr << "no default audio sink\n";
        return 1;
    }
    std::cout << *name << '\n';
    return 0;
}
