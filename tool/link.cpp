#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pipewire/link.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/format-utils.h>

#include <tolvane/core.hpp>
#include <tolvane/link.hpp>

#include "microphone.hpp"
#include "text.hpp"

std::set<unsigned int> dropped_links;

namespace
{
    // Refusals are numbered as they come, so that the oldest is tried first.
    std::uint64_t refusals = 0;

    std::string lineHead(const std::string &target, unsigned int port)
    {
        return "Link   : " + escapeControls(target) + ":" + std::to_string(port) + " -> ";
    }
} // namespace

std::vector<std::string> playedChannels(const pipewire::spa::pod &format)
{
    std::vector<std::string> played;
    const spa_pod *raw = format.get();
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (!raw || spa_format_parse(raw, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw)
    {
        return played;
    }
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(raw, &info) < 0 || (info.flags & SPA_AUDIO_FLAG_UNPOSITIONED) != 0 ||
        info.channels == 0 || info.channels > SPA_AUDIO_MAX_CHANNELS)
    {
        return played;
    }
    for (std::uint32_t i = 0; i < info.channels; ++i)
    {
        const char *name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]);
        if (!name || info.position[i] == SPA_AUDIO_CHANNEL_UNKNOWN)
        {
            // A channel it cannot name: which ports carry it is not known, so none is left out.
            return {};
        }
        played.emplace_back(name);
    }
    return played;
}

namespace
{
    // Whether a port of a node of the target should feed that input: its channel's side does,
    // and its channel is one its stream plays, or the stream has no port of the channels it
    // plays (a stereo stream on a mono sink), or it does not say. Until its Format has come,
    // only a port of the front pair or of a mono sink is linked: whatever a client plays is
    // heard there, and the others may be the adapter's upmix.
    bool wanted(const port_record &port, const node_record &node, bool left, bool some_port_played)
    {
        if (!node.target)
        {
            return false;
        }
        if (!node.formatSettled())
        {
            if (port.channel != "FL" && port.channel != "FR" && port.channel != "MONO")
            {
                return false;
            }
        }
        else if (some_port_played && !carriesPlayed(node.played, port.channel))
        {
            return false;
        }
        return feeds(sideOf(port.channel), left);
    }

    // Lets go of a leg's link, if it has one, and of what it counted: it starts anew.
    void release(leg_record &to)
    {
        dropLink(to);
        to.status = port_record::state::unlinked;
        to.removals = 0;
    }

    bool holdsLink(port_record::state status)
    {
        return status == port_record::state::requested || status == port_record::state::negotiating ||
               status == port_record::state::linked;
    }
} // namespace

bool link(const std::string &target, pipewire::core &core)
{
    if (!virt_fl || !virt_fr)
    {
        return false;
    }
    // The streams with an output port of a channel they play.
    std::set<unsigned int> played;
    // How many links each input holds now: the mode's own, and those of other clients.
    std::set<unsigned int> ours;
    std::map<unsigned int, std::size_t> held{{*virt_fl, 0}, {*virt_fr, 0}};
    for (const auto &[id, port] : ports)
    {
        if (!port.output)
        {
            continue;
        }
        if (auto node = nodes.find(port.node);
            node != nodes.end() && carriesPlayed(node->second.played, port.channel))
        {
            played.insert(port.node);
        }
        for (const auto &to : port.legs)
        {
            if (const auto *held_link = linkOf(to))
            {
                ours.insert(held_link->id());
            }
            if (holdsLink(to.status))
            {
                ++held[to.input];
            }
        }
    }
    for (const auto &seen : links)
    {
        if (seen.input_port && ours.count(seen.id) == 0)
        {
            if (auto input = held.find(*seen.input_port); input != held.end())
            {
                ++input->second;
            }
        }
    }

    bool requested = false;
    for (auto &[id, port] : ports)
    {
        if (!port.output)
        {
            continue;
        }
        auto node = nodes.find(port.node);
        for (std::size_t leg = 0; leg < port.legs.size(); ++leg)
        {
            auto &to = port.legs[leg];
            const bool left = leg == 0;
            if (node == nodes.end() || !wanted(port, node->second, left, played.count(port.node) != 0))
            {
                // A stream renamed, or playing other channels now, or a port of another channel:
                // a request in flight is let go once its result is read.
                if (to.status != port_record::state::unlinked && to.status != port_record::state::requested)
                {
                    release(to);
                }
                continue;
            }
            if (to.status != port_record::state::unlinked)
            {
                continue;
            }
            to.input = left ? *virt_fl : *virt_fr;
            if (held[to.input] >= input_links)
            {
                output.line(lineHead(target, id) + "failed: the microphone's " + (left ? "FL" : "FR") +
                            " input holds " + std::to_string(input_links) + " links, as many as it takes");
                refuse(to);
                continue;
            }
            ++held[to.input];
            to.trying = std::make_unique<leg_record::attempt>();
            to.trying->request =
                core.create_simple<pipewire::link>(to.input, id, pipewire::update_strategy::none);
            to.status = port_record::state::requested;
            requested = true;
        }
    }
    return requested;
}

void refuse(leg_record &to)
{
    dropLink(to);
    to.status = port_record::state::refused;
    to.refusal = ++refusals;
}

void judge(const std::string &target, unsigned int port, leg_record &to, pw_link_state state,
           const std::string &error)
{
    if (state == PW_LINK_STATE_PAUSED || state == PW_LINK_STATE_ACTIVE)
    {
        to.trying.reset();
        to.status = port_record::state::linked;
        to.since = leg_record::clock::now();
        output.line(lineHead(target, port) + std::to_string(to.input));
        return;
    }
    if (state == PW_LINK_STATE_ERROR)
    {
        // A link that failed carries no sound: it goes, and waits for room like a refused one.
        // Its removal, which follows, makes no room for another.
        if (const auto *failed = linkOf(to); failed && !failed->removed())
        {
            dropped_links.insert(failed->id());
        }
        output.line(lineHead(target, port) +
                    "failed: " + escapeControls(error.empty() ? std::string{"the link failed"} : error));
        refuse(to);
        return;
    }
    to.status = port_record::state::negotiating;
}

void removedByOther(leg_record &to, leg_record::clock::time_point now)
{
    if (to.status == port_record::state::linked && now - to.since >= lasting)
    {
        // It lasted: whatever removed it now is no fight.
        to.removals = 0;
    }
    dropLink(to);
    to.removals = to.removals == std::numeric_limits<unsigned int>::max() ? to.removals : to.removals + 1;
    const auto wait = backoff(to.removals);
    if (wait.count() == 0)
    {
        to.status = port_record::state::unlinked;
        return;
    }
    to.status = port_record::state::waiting;
    to.retry_at = now + wait;
}

bool retryOldestRefusal(unsigned int input)
{
    leg_record *oldest = nullptr;
    for (auto &[id, port] : ports)
    {
        for (auto &to : port.legs)
        {
            if (to.status == port_record::state::refused && to.input == input &&
                (!oldest || to.refusal < oldest->refusal))
            {
                oldest = &to;
            }
        }
    }
    if (!oldest)
    {
        return false;
    }
    oldest->status = port_record::state::unlinked;
    return true;
}

void collectLinks(const std::string &target,
                  const std::function<void(unsigned int, std::size_t, const pipewire::link &)> &follow)
{
    const auto now = leg_record::clock::now();
    for (auto &[id, port] : ports)
    {
        for (std::size_t leg = 0; leg < port.legs.size(); ++leg)
        {
            auto &to = port.legs[leg];
            if (to.status != port_record::state::requested)
            {
                continue;
            }
            auto made = to.trying->request.get();
            to.trying->request = {};
            if (made.has_value() && made->removed())
            {
                // Another client destroyed the link before its result came.
                removedByOther(to, now);
                continue;
            }
            if (!made.has_value())
            {
                output.line(lineHead(target, id) + "failed: " + escapeControls(made.error().what()));
                refuse(to);
                continue;
            }
            const auto current = made->state();
            if (current.state != PW_LINK_STATE_PAUSED && current.state != PW_LINK_STATE_ACTIVE &&
                current.state != PW_LINK_STATE_ERROR)
            {
                // Still negotiating: its listener is made from it, and hears it through its proxy.
                follow(id, leg, *made);
            }
            to.link.emplace(std::move(static_cast<pipewire::proxy &>(*made)));
            judge(target, id, to, current.state, current.error);
        }
    }
}
