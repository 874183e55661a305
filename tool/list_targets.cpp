#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/timer.hpp>

#include "output.hpp"
#include "text.hpp"
#include "tool.hpp"

namespace
{
    // How long each round trip may wait for the daemon's answer. A stopped daemon still
    // takes the connection and then answers nothing, for ever.
    constexpr std::chrono::seconds answer_limit{10};
    // How long a last message may wait for a reader of standard error that takes nothing.
    constexpr std::chrono::seconds message_linger{1};

    // The lines of every playback stream's name, once each, with whether the connection
    // lasted: when it broke on the way the list may be incomplete. Ends the process when the
    // daemon does not answer in time. Everything is torn down, in reverse order, on return.
    std::pair<std::string, bool> collectTargets()
    {
        pipewire::main_loop loop;
        pipewire::context context{loop};
        pipewire::core core{context};
        pipewire::registry registry{core};

        // It runs inside the waiting round trip, which nothing else would end.
        pipewire::timer deadline(loop,
                                 []
                                 {
                                     writeWithin(STDERR_FILENO, "The PipeWire daemon did not answer",
                                                 message_linger);
                                     std::exit(EXIT_FAILURE);
                                 });

        // Each playback stream's description is read as it arrives, in place, and only its
        // listed name is kept. Asking from the announcement and reading at a later done nests
        // nothing: a round trip of its own per node inside the announcements would nest one
        // dispatch per node, each re-reading what the daemon still has queued, and the cost
        // would grow with the square of the node count. A stream gone before its description
        // came is not listed; its slot stays empty.
        std::vector<std::string> names;
        std::vector<pipewire::pending<void>> descriptions;

        // Announcements are read in place, and only the playback streams are described: an
        // announcement carries a node's media class, and the names that are not in it come
        // with the description.
        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::announced>(
            [&registry, &names, &descriptions](const pipewire::global_view &global)
            {
                if (global.type != pipewire::node::type || !isPlaybackStream(global.props))
                {
                    return;
                }
                const std::size_t slot = names.size();
                names.emplace_back();
                descriptions.push_back(registry.describe<pipewire::node>(
                    global.id, [&names, slot](const pipewire::node_info_view &info)
                    { names[slot] = std::string{getTarget(info.props)}; }));
            });

        // No announcement has been dispatched yet: the first round trip handles all of them,
        // the second the descriptions they asked for.
        deadline.start(answer_limit);
        core.update(pipewire::update_strategy::sync);
        deadline.start(answer_limit);
        core.update(pipewire::update_strategy::sync);
        deadline.stop();

        std::string text;
        std::unordered_set<std::string_view> printed;
        for (const std::string &name : names)
        {
            if (name.empty() || name == "Chromium input" || !printed.insert(name).second)
            {
                continue;
            }
            // Names are compared as given and written escaped: one line each, whatever they hold.
            text += escapeControls(name) + '\n';
        }
        return {std::move(text), core.connected()};
    }
} // namespace

namespace
{
    template <typename Props> bool playback(const Props &props)
    {
        return valueOf(props, "media.class") == "Stream/Output/Audio";
    }

    // The naming rule once, for both kinds of dictionary: valueOf gives a reference into a
    // dict and a view into a dict_view's memory, and so does this.
    template <typename Props> auto targetOf(const Props &props) -> decltype(valueOf(props, ""))
    {
        if (!playback(props))
        {
            // The process-wide empty text: the reference never dangles.
            return absent_value;
        }
        for (const char *key : {"application.name", "application.process.binary"})
        {
            decltype(valueOf(props, "")) name = valueOf(props, key);
            if (!name.empty())
            {
                return name;
            }
        }
        return valueOf(props, "node.name");
    }

    template <typename Props> std::optional<stream_names> namesOf(const Props &props)
    {
        if (!playback(props))
        {
            return std::nullopt;
        }
        return stream_names{std::string{valueOf(props, "node.name")}, std::string{targetOf(props)},
                            std::string{valueOf(props, "application.process.binary")},
                            std::string{valueOf(props, "media.name")}};
    }
} // namespace

bool isPlaybackStream(pipewire::spa::dict_view props)
{
    return playback(props);
}

const std::string &getTarget(const pipewire::spa::dict &props)
{
    return targetOf(props);
}

std::string_view getTarget(pipewire::spa::dict_view props)
{
    return targetOf(props);
}

std::optional<stream_names> streamNames(const pipewire::spa::dict &props)
{
    return namesOf(props);
}

std::optional<stream_names> streamNames(pipewire::spa::dict_view props)
{
    return namesOf(props);
}

bool namesStream(const stream_names &names, const std::string &target)
{
    // Each name is matched raw and as the tool writes it, escaped: a line of the listing, or
    // of the mode, given back names its stream.
    auto contains = [&target](const std::string &text) {
        return text.find(target) != std::string::npos ||
               escapeControls(text).find(target) != std::string::npos;
    };
    return contains(names.node) || contains(names.listed) || contains(names.binary) || contains(names.media);
}

void listTargets()
{
    auto [text, complete] = collectTargets();
    // The names found are real even when the list is not known to be complete: they are
    // written all the same. The listing is all this mode is for, so it waits for its reader.
    if (const int error = writeAll(STDOUT_FILENO, text); error != 0)
    {
        writeWithin(STDERR_FILENO, writeFailure(error), message_linger);
        std::exit(EXIT_FAILURE);
    }
    if (!complete)
    {
        writeWithin(STDERR_FILENO, "Connection to the PipeWire daemon lost", message_linger);
        std::exit(EXIT_FAILURE);
    }
}
