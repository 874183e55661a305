#pragma once

// What the microphone mode's two halves (the handlers in start.cpp and the link walk in
// link.cpp) share: the tables, the reading of a port's announcement and the output lines.
//
// The mode is driven by events. The registry handlers only record what the daemon announced;
// the links are created, without waiting, when the done of the one outstanding sync says that
// every answer requested before it has been dispatched, and their results are read at the
// next done. A link made counts once the daemon has negotiated it: one still negotiating is
// followed with a link listener until it is paused or active (its "Link" line) or fails. No
// handler runs the loop.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tolvane/core.hpp>
#include <tolvane/error.hpp>
#include <tolvane/link.hpp>
#include <tolvane/link_listener.hpp>
#include <tolvane/spa/dict.hpp>

#include "output.hpp"
#include "text.hpp"
#include "tool.hpp"

// The node name of the virtual microphone.
inline const std::string microphone_name = "tolvane-rurozez";

// Where a port's channel goes in the microphone, as the usual downmix to stereo puts it: left
// positions to FL, right ones to FR, centre and mono positions, and any channel without a
// known side (AUXn, none), to both, and the low-frequency effects channels to neither.
enum class side : std::uint8_t
{
    left,
    right,
    both,
    neither,
};

inline side sideOf(std::string_view channel)
{
    static constexpr std::array<std::string_view, 12> lefts{"FL",  "SL",  "RL",  "FLC",  "FLW", "TFL",
                                                            "TRL", "RLC", "FLH", "TFLC", "TSL", "BLC"};
    static constexpr std::array<std::string_view, 12> rights{"FR",  "SR",  "RR",  "FRC",  "FRW", "TFR",
                                                             "TRR", "RRC", "FRH", "TFRC", "TSR", "BRC"};
    static constexpr std::array<std::string_view, 4> effects{"LFE", "LFE2", "LLFE", "RLFE"};
    auto among = [channel](const auto &names)
    { return std::find(names.begin(), names.end(), channel) != names.end(); };
    if (among(lefts))
    {
        return side::left;
    }
    if (among(rights))
    {
        return side::right;
    }
    return among(effects) ? side::neither : side::both;
}

// Whether a channel of that side feeds the microphone's input on the left (FL) or the right.
inline bool feeds(side of, bool left)
{
    return of == side::both || of == (left ? side::left : side::right);
}

// One link from a port into one of the microphone's two inputs.
struct leg_record
{
    using clock = std::chrono::steady_clock;

    enum class state : std::uint8_t
    {
        unlinked,    // to be requested at the next done
        requested,   // the link is being created; its result comes with the next done
        negotiating, // the link exists; it counts once it is paused or active
        linked,      // the link exists, negotiated, and is held in link
        refused,     // the daemon refused it, or it failed: tried again when room is made
        waiting,     // another client keeps removing it: requested again at retry_at
    };

    state status = state::unlinked;
    unsigned int input{}; // the microphone's port the link goes to, once requested
    std::future<pipewire::result<pipewire::link>> request;
    std::optional<pipewire::link> link;
    // Follows the link's state while it negotiates; declared after link, so it goes first.
    std::optional<pipewire::link_listener> events;
    // The order of its refusal among all refusals: the oldest is tried first.
    std::uint64_t refusal{};
    // How many times in a row another client removed its link, when the last link was
    // negotiated, and when a link that keeps being removed is requested again.
    unsigned int removals{};
    clock::time_point since;
    clock::time_point retry_at;
};

// The wait before a link that another client removed is made again, after that many removals
// in a row: none the first time, then 1, 2, 4 ... seconds, at most 30.
inline std::chrono::seconds backoff(unsigned int removals)
{
    constexpr std::chrono::seconds longest{30};
    if (removals <= 1)
    {
        return std::chrono::seconds{0};
    }
    if (removals - 2 >= 5)
    {
        return longest;
    }
    return std::min(longest, std::chrono::seconds{1U << (removals - 2)});
}

// A link that lasted this long was not fought over: the next removal counts as the first.
inline constexpr std::chrono::seconds lasting{30};

// Everything the mode tracks about one port, from its announcement to its links: a port of
// a centre channel goes to both inputs, so it has a leg for each, FL first.
struct port_record
{
    using state = leg_record::state;

    unsigned int node{}; // the owning node's id
    bool output{};
    bool left{}; // "audio.channel" is "FL": for the microphone's own inputs
    side to = side::both;
    std::array<leg_record, 2> legs;
};

// What the mode keeps of a node: its name, for its "Added  : " and "Removed: " lines,
// whether it is an application's playback stream and then its listed name, and whether the
// target names it.
struct node_record
{
    std::string name;
    std::string listed;
    bool stream{};
    bool target{};
};

// The tables, keyed by global id. nodes has every node the daemon announced; ports has the
// audio output ports of the target's streams and, until the microphone's id is known, the
// ports of nodes named like it; virt_fl and virt_fr are the microphone's two inputs.
extern std::map<unsigned int, node_record> nodes;
extern std::map<unsigned int, port_record> ports;
extern std::optional<unsigned int> virt_fl;
extern std::optional<unsigned int> virt_fr;

// A global id written as plain base-10 digits (no sign, no blanks, nothing after them);
// anything else yields nothing.
inline std::optional<unsigned int> parseId(const std::string &text)
{
    unsigned int value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last)
    {
        return std::nullopt;
    }
    return value;
}

// What a port's announcement says about it: its owner ("node.id"), its direction
// ("port.direction", "in" or "out") and its side ("audio.channel"). Nothing when the owner or
// the direction is missing or malformed; such a port is not the daemon's and is left alone.
struct announced_port
{
    unsigned int node{};
    bool output{};
    std::string channel;
};

inline std::optional<announced_port> announcedPort(const pipewire::spa::dict &props)
{
    auto node = parseId(valueOf(props, "node.id"));
    const auto &direction = valueOf(props, "port.direction");
    if (!node || (direction != "in" && direction != "out"))
    {
        return std::nullopt;
    }
    return announced_port{*node, direction == "out", valueOf(props, "audio.channel")};
}

// Whether a node is one the target names: an application's playback stream (what the listing
// shows) whose node.name or listed name contains the target, the listed name raw or as the
// listing writes it. The empty target names every application. Devices, recording streams
// and the microphone are never targets: their sound would loop or be the whole desktop.
inline bool namesStream(const pipewire::spa::dict &props, const std::string &target)
{
    if (valueOf(props, "media.class") != "Stream/Output/Audio")
    {
        return false;
    }
    auto contains = [&target](std::string_view text) { return text.find(target) != std::string_view::npos; };
    const auto &name = valueOf(props, "node.name");
    const auto &listed = getTarget(props);
    return contains(name) || contains(escapeControls(name)) || contains(listed) ||
           contains(escapeControls(listed));
}

// Whether text contains part, ignoring the case of ASCII letters.
inline bool containsIgnoringCase(std::string_view text, std::string_view part)
{
    auto same = [](char a, char b)
    { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// The line written to standard error when no stream matches at first: that nothing plays
// under the target yet, that the match is case-sensitive, and the listed names of what plays
// (as the listing writes them, ten at most), those that match ignoring case first.
inline std::string noMatchHint(const std::string &target, const std::vector<std::string> &playing)
{
    std::vector<std::string> names;
    for (const auto &name : playing)
    {
        if (name.empty())
        {
            continue;
        }
        auto written = escapeControls(name);
        if (std::find(names.begin(), names.end(), written) == names.end())
        {
            names.push_back(std::move(written));
        }
    }
    std::stable_partition(names.begin(), names.end(),
                          [&target](const std::string &name)
                          { return containsIgnoringCase(name, escapeControls(target)); });
    if (target.empty())
    {
        // The empty target names every application: none plays.
        return "No application plays yet; waiting for one.";
    }
    std::string line = "Nothing plays as \"" + escapeControls(target) +
                       "\" yet (names are matched case-sensitively); waiting for it. ";
    if (names.empty())
    {
        return line + "No application plays now.";
    }
    // A busy graph would make the line unreadable: the first few names say enough.
    constexpr std::size_t shown = 10;
    line += "Playing now:";
    for (std::size_t i = 0; i < names.size() && i < shown; ++i)
    {
        line += (i == 0 ? " \"" : ", \"") + names[i] + "\"";
    }
    if (names.size() > shown)
    {
        line += " and " + std::to_string(names.size() - shown) + " more";
    }
    return line;
}

// The microphone's node.description, which device lists show: what it carries.
inline std::string microphoneDescription(const std::string &target)
{
    return target.empty() ? std::string{"Microphone of every application"}
                          : "Microphone of " + escapeControls(target);
}

// Creates, without waiting, the link of every port in ports that has none yet, from the
// port to the microphone's input of its side, once both inputs are known. True when it
// requested any: their results come with the done of a sync sent after this.
bool link(pipewire::core &core);

// Links the tool destroyed itself because they failed: their removal makes no room that a
// refused link could take.
extern std::set<unsigned int> dropped_links;

// Reads the results of the links requested before the sync whose done is being handled and
// judges each link made (judge). follow(port, leg) is called for each link still
// negotiating: the caller follows its state with a link_listener and judges it again. A link
// that another client removed before its result came is handled as removedByOther.
// A request dropped unread (its port went) takes its link along.
void collectLinks(const std::string &target, const std::function<void(unsigned int, std::size_t)> &follow);

// Judges a leg's link by its state. Paused or active: it is linked, and its "Link   : " line
// is written. Error: the line says "failed: " and the daemon's reason, the link is destroyed
// and the leg refused. Any other state: it goes on negotiating.
void judge(const std::string &target, unsigned int port, leg_record &to, pw_link_state state,
           const std::string &error);

// Marks a leg refused, as the newest refusal, and lets go of its link.
void refuse(leg_record &to);

// Another client removed the leg's link: it is requested again at once the first time, and
// then after the backoff of its removals in a row (waiting, until retry_at).
void removedByOther(leg_record &to, leg_record::clock::time_point now);

// Makes the oldest refused leg ready to be requested again; false when none is refused.
bool retryOldestRefusal();

// The mode's standard output: whole lines, queued while the descriptor takes none, so that
// an unread output never holds up the loop.
extern line_output output;
