/*
 * Drives each leg of the output ports through its life as a link to the virtual microphone's
 * inputs. link() sends requests for unlinked legs, collectLinks() takes their results, and judge()
 * turns a link's state into linked, negotiating or refused. A leg removed by someone else goes
 * back to unlinked at once or after a wait, and a refused one when retryOldestRefusal() picks it;
 * the next link() then requests it again. The state lives in the shared ports table, so the order
 * of these calls matters.
 */
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <pipewire/link.h>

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
        return "Link   : " + target + ":" + std::to_string(port) + " -> ";
    }
} // namespace

// Returns whether a request was sent, which tells the caller if there are results to collect.
// Without both microphone inputs nothing is requested.
bool link(pipewire::core &core)
{
    if (!virt_fl || !virt_fr)
    {
        return false;
    }
    bool requested = false;
    for (auto &[id, port] : ports)
    {
        if (!port.output)
        {
            continue;
        }
        for (std::size_t leg = 0; leg < port.legs.size(); ++leg)
        {
            auto &to = port.legs[leg];
            const bool left = leg == 0;
            if (!feeds(port.to, left) || to.status != port_record::state::unlinked)
            {
                continue;
            }
            // Kept in the record because judge() names this input in its line once the link
            // stands.
            to.input = left ? *virt_fl : *virt_fr;
            to.request = core.create_simple<pipewire::link>(to.input, id, pipewire::update_strategy::none);
            to.status = port_record::state::requested;
            requested = true;
        }
    }
    return requested;
}

// The listener is dropped before the link it belongs to. The number taken here places the leg
// behind those refused earlier.
void refuse(leg_record &to)
{
    to.events.reset();
    to.link.reset();
    to.request = {};
    to.status = port_record::state::refused;
    to.refusal = ++refusals;
}

void judge(const std::string &target, unsigned int port, leg_record &to, pw_link_state state,
           const std::string &error)
{
    if (state == PW_LINK_STATE_PAUSED || state == PW_LINK_STATE_ACTIVE)
    {
        to.events.reset();
        to.status = port_record::state::linked;
        to.since = leg_record::clock::now();
        output.line(lineHead(target, port) + std::to_string(to.input));
        return;
    }
    if (state == PW_LINK_STATE_ERROR)
    {
        // A link that failed carries no sound: it goes, and waits for room like a refused one.
        // Its removal, which follows, makes no room for another.
        if (to.link && !to.link->removed())
        {
            // Must happen before refuse() below, which drops the link and with it the id.
            dropped_links.insert(to.link->id());
        }
        output.line(lineHead(target, port) +
                    "failed: " + escapeControls(error.empty() ? std::string{"the link failed"} : error));
        refuse(to);
        return;
    }
    to.status = port_record::state::negotiating;
}

// Counts removals in a row and lets backoff() turn the count into a wait. A link that stood for at
// least the lasting time starts over, so its removal counts as the first.
void removedByOther(leg_record &to, leg_record::clock::time_point now)
{
    if (to.status == port_record::state::linked && now - to.since >= lasting)
    {
        // It lasted: whatever removed it now is no fight.
        to.removals = 0;
    }
    to.events.reset();
    to.link.reset();
    to.request = {};
    // Stops at the maximum, since one more would wrap to 0 and make a long fight look like none.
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

// With refusals 3, 5 and 8 it frees number 3. If that leg is refused again it gets 9, so 5 is next
// and the legs take turns. It only resets the status; sending the request is left to link().
bool retryOldestRefusal()
{
    leg_record *oldest = nullptr;
    for (auto &[id, port] : ports)
    {
        for (auto &to : port.legs)
        {
            if (to.status == port_record::state::refused && (!oldest || to.refusal < oldest->refusal))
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

void collectLinks(const std::string &target, const std::function<void(unsigned int, std::size_t)> &follow)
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
            auto made = to.request.get();
            to.request = {};
            // The request succeeded but the link is already gone. That counts as a removal, not a
            // refusal, so the leg is retried by backoff instead of waiting for room.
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
            // Read before the move on the next line empties the result. The link must be in the
            // record before judge() runs, which may need its id or drop it.
            const auto current = made->state();
            to.link.emplace(std::move(*made));
            judge(target, id, to, current.state, current.error);
            // Linked and refused legs are settled; only one still negotiating needs its later
            // states followed.
            if (to.status == port_record::state::negotiating)
            {
                follow(id, leg);
            }
        }
    }
}
