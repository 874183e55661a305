// Follows the playback streams ("Stream/Output/Audio") and their volume, one line per event,
// until SIGINT or SIGTERM (status 0) or until the daemon goes (status 1):
//
//   $ who-plays
//   + 41 Firefox volume 1.00      a stream appeared, with its volume as wpctl shows it
//   ~ 41 Firefox volume 0.50      its volume changed
//   ~ 41 Firefox muted            it was muted
//   - 41 Firefox                  it went
//
// A stream is listed by its application.name, else application.process.binary, else
// node.name.

#include <tolvane/tolvane.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <spa/param/param.h>

namespace
{
    std::string listed_name(const pipewire::spa::dict &props)
    {
        for (const char *key : {"application.name", "application.process.binary", "node.name"})
        {
            auto found = props.find(key);
            if (found != props.end() && !found->second.empty())
            {
                return found->second;
            }
        }
        return "";
    }

    // wpctl's figure: the channels' mean linear gain, back on the cubic scale.
    std::optional<std::string> volume_text(const pipewire::spa::pod &props)
    {
        auto volume = pipewire::read_volume(props);
        if (!volume || volume->channels.empty())
        {
            return std::nullopt;
        }
        if (volume->mute.value_or(false))
        {
            return "muted";
        }
        float sum = 0.0F;
        for (float level : volume->channels)
        {
            sum += pipewire::gain_from_cubic(level);
        }
        char figure[32];
        std::snprintf(figure, sizeof(figure), "volume %.2f",
                      static_cast<double>(
                          pipewire::cubic_from_gain(sum / static_cast<float>(volume->channels.size()))));
        return figure;
    }

    struct stream
    {
        std::string name;
        std::future<pipewire::result<pipewire::node>> binding; // until the next done
        std::optional<pipewire::node> node;
        std::optional<pipewire::node_listener> listener;
        std::string shown; // the volume text last printed; empty before the "+" line
    };
} // namespace

int main()
{
    pipewire::main_loop loop;
    pipewire::context context{loop};
    pipewire::core core{context};
    pipewire::registry registry{core};

    std::map<std::uint32_t, stream> streams;
    std::optional<int> pending; // the sync whose done reads the bindings asked before it

    // Handlers only ask: the bindings are read on the done of a sync sent after them.
    auto announcements = registry.listen<pipewire::registry_listener>();
    announcements.on<pipewire::registry_event::global>(
        [&](const pipewire::global &global)
        {
            auto media_class = global.props.find("media.class");
            if (global.type != pipewire::node::type || media_class == global.props.end() ||
                media_class->second != "Stream/Output/Audio")
            {
                return;
            }
            auto &entry = streams[global.id];
            entry.name = listed_name(global.props);
            entry.binding = registry.bind<pipewire::node>(global.id, pipewire::update_strategy::none);
            if (!pending)
            {
                pending = core.sync(0);
            }
        });
    announcements.on<pipewire::registry_event::global_removed>(
        [&](std::uint32_t id)
        {
            auto found = streams.find(id);
            if (found == streams.end())
            {
                return;
            }
            if (!found->second.shown.empty())
            {
                std::cout << "- " << id << ' ' << found->second.name << std::endl;
            }
            streams.erase(found); // an unread binding goes with it
        });

    auto core_events = core.listen<pipewire::core_listener>();
    core_events.on<pipewire::core_event::done>(
        [&](std::uint32_t, int seq)
        {
            if (seq != pending)
            {
                return;
            }
            pending.reset();
            for (auto &item : streams)
            {
                // Named apart: a lambda may not capture a structured binding in C++17.
                const std::uint32_t id = item.first;
                stream &entry = item.second;
                if (entry.node || !entry.binding.valid())
                {
                    continue;
                }
                auto bound = entry.binding.get();
                if (!bound)
                {
                    continue; // gone meanwhile; its removal follows
                }
                entry.node.emplace(std::move(*bound));
                entry.listener.emplace(entry.node->listen<pipewire::node_listener>());
                entry.listener->on<pipewire::node_event::param>(
                    [&entry, id](int, std::uint32_t param, std::uint32_t, std::uint32_t,
                                 const pipewire::spa::pod &value)
                    {
                        auto text = param == SPA_PARAM_Props ? volume_text(value) : std::nullopt;
                        if (!text || *text == entry.shown)
                        {
                            return;
                        }
                        std::cout << (entry.shown.empty() ? "+ " : "~ ") << id << ' ' << entry.name << ' '
                                  << *text << std::endl;
                        entry.shown = *text;
                    });
                // The current Props come at once, and again whenever they change.
                entry.node->subscribe_params({SPA_PARAM_Props});
            }
        });

    bool stopped = false;
    auto stop = [&](int)
    {
        stopped = true;
        loop.quit();
    };
    pipewire::signal_source interrupt{loop, SIGINT, stop};
    pipewire::signal_source terminate{loop, SIGTERM, stop};
    while (!stopped && core.connected())
    {
        loop.run();
    }
    streams.clear();
    return stopped ? 0 : 1;
}
