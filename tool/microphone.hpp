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
#include <memory>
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
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>
#include <tolvane/port.hpp>
#include <tolvane/port_listener.hpp>
#include <tolvane/spa/dict.hpp>
#include <tolvane/spa/pod.hpp>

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
    // The link, negotiating or settled: its proxy alone, all it takes to keep it and know its
    // id; its description is not kept.
    std::optional<pipewire::proxy> link;
    // While it is requested, the request; while it negotiates, the listener that follows its
    // state. A settled leg needs neither, so they are kept apart and go when it settles.
    // Declared after link, so that the listener goes first.
    struct attempt
    {
        std::future<pipewire::result<pipewire::link>> request;
        std::optional<pipewire::link_listener> events;
    };
    std::unique_ptr<attempt> trying;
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
// a centre channel goes to both inputs, so it has a leg for each, FL first. The ports of the
// target's streams are bound, so that a change of their channel is seen.
struct port_record
{
    using state = leg_record::state;

    unsigned int node{}; // the owning node's id
    bool output{};
    std::string channel; // "audio.channel", as it is now
    std::array<leg_record, 2> legs;
    // The binding, answered at the done of a sync sent after it, and then the port itself.
    std::future<pipewire::result<pipewire::port>> binding;
    std::uint64_t bound_after{}; // how many syncs had been sent when it was asked for
    // Its proxy alone, once bound: the listener hears it for as long as the proxy lives.
    std::optional<pipewire::proxy> bound;
    std::optional<pipewire::port_listener> events; // after bound, so it goes first
};

// What the mode keeps of a node: its name, for its "Added  : " and "Removed: " lines, and for
// an application's playback stream its names, whether the target names it and which channels
// it plays. A stream is bound, so that its full properties are read and followed, and its
// Format with them.
struct node_record
{
    std::string name;
    bool stream{};
    stream_names names;
    bool target{};

    std::future<pipewire::result<pipewire::node>> binding;
    std::uint64_t bound_after{};
    std::optional<pipewire::proxy> bound;
    std::optional<pipewire::node_listener> events; // after bound, so it goes first
    // The Format was asked for after this many syncs; the done of a later one has brought
    // what there is of it. Until then the stream's ports wait.
    std::uint64_t format_after{};
    bool format_asked{};
    bool format_known{};
    // The channels its client plays, as its Format says; empty when it does not say.
    std::vector<std::string> played;
    // Whether its description lists a Format, and whether one came: a stream's comes once it
    // is negotiated, which may be after its ports are there.
    bool format_listed{};
    bool format_received{};

    // Whether its ports may be judged: the Format asked for has been answered, and the first
    // Format of a node that lists one has come. The last one stands while none can be read (a
    // paused stream's, say). A node that lists none (a filter) has all its ports linked.
    [[nodiscard]] bool formatSettled() const { return format_known && (!format_listed || format_received); }
};

// A link the daemon announced: its id and the port it goes into.
struct link_seen
{
    unsigned int id{};
    std::optional<unsigned int> input_port;
};

// The tables, keyed by global id. nodes has every node the daemon announced; ports has the
// audio output ports of the playback streams and, until the microphone's id is known, the
// ports of nodes named like it; links has every link the daemon announced, in the order of
// their ids (a few bytes each: a graph holds more links than anything else); virt_fl and
// virt_fr are the microphone's two inputs.
extern std::map<unsigned int, node_record> nodes;
extern std::map<unsigned int, port_record> ports;
extern std::vector<link_seen> links;
extern std::optional<unsigned int> virt_fl;
extern std::optional<unsigned int> virt_fr;

// A global id written as plain base-10 digits (no sign, no blanks, nothing after them);
// anything else yields nothing.
inline std::optional<unsigned int> parseId(std::string_view text)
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

// Props is a spa::dict or a spa::dict_view (an announcement read in place).
template <typename Props> std::optional<announced_port> announcedPort(const Props &props)
{
    auto node = parseId(valueOf(props, "node.id"));
    const std::string_view direction = valueOf(props, "port.direction");
    if (!node || (direction != "in" && direction != "out"))
    {
        return std::nullopt;
    }
    return announced_port{*node, direction == "out", std::string{valueOf(props, "audio.channel")}};
}

// Whether text contains part, ignoring the case of ASCII letters.
inline bool containsIgnoringCase(std::string_view text, std::string_view part)
{
    auto same = [](char a, char b)
    { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// Whether the target names the stream when the case of ASCII letters is ignored.
inline bool namesIgnoringCase(const stream_names &names, const std::string &target)
{
    for (const auto *text : {&names.node, &names.listed, &names.binary, &names.media})
    {
        if (containsIgnoringCase(*text, target) || containsIgnoringCase(escapeControls(*text), target))
        {
            return true;
        }
    }
    return false;
}

// How the hint names a playback stream: its listed name, and its binary when that differs
// ("Lavf59.27.100" (ffmpeg)), so that a program listed under a library's name is still found
// under its own. Escaped as the listing writes names; empty when it has no listed name.
inline std::string hintName(const stream_names &names)
{
    if (names.listed.empty())
    {
        return {};
    }
    std::string shown = "\"" + escapeControls(names.listed) + "\"";
    if (!names.binary.empty() && names.binary != names.listed)
    {
        shown += " (" + escapeControls(names.binary) + ")";
    }
    return shown;
}

// The line written to standard error when no stream matches at first: that nothing plays
// under the target yet, that the match is case-sensitive, and the playback streams that play
// (ten at most, by hintName), those that match ignoring case first.
inline std::string noMatchHint(const std::string &target, const std::vector<stream_names> &playing)
{
    std::vector<const stream_names *> near;
    std::vector<const stream_names *> others;
    for (const auto &names : playing)
    {
        (namesIgnoringCase(names, target) ? near : others).push_back(&names);
    }
    std::vector<std::string> shown;
    for (const auto *group : {&near, &others})
    {
        for (const auto *names : *group)
        {
            auto name = hintName(*names);
            if (!name.empty() && std::find(shown.begin(), shown.end(), name) == shown.end())
            {
                shown.push_back(std::move(name));
            }
        }
    }
    if (target.empty())
    {
        // The empty target names every application: none plays.
        return "No application plays yet; waiting for one.";
    }
    std::string line = "Nothing plays as \"" + escapeControls(target) +
                       "\" yet (names are matched case-sensitively); waiting for it. ";
    if (shown.empty())
    {
        return line + "No application plays now.";
    }
    // A busy graph would make the line unreadable: the first few names say enough.
    constexpr std::size_t most = 10;
    line += "Playing now:";
    for (std::size_t i = 0; i < shown.size() && i < most; ++i)
    {
        line += (i == 0 ? " " : ", ") + shown[i];
    }
    if (shown.size() > most)
    {
        line += " and " + std::to_string(shown.size() - most) + " more";
    }
    return line;
}

// The microphone's node.description, which device lists show: what it carries.
inline std::string microphoneDescription(const std::string &target)
{
    return target.empty() ? std::string{"Microphone of every application"}
                          : "Microphone of " + escapeControls(target);
}

// The most links one input of the microphone mixes: the daemon's mixer takes no more, and
// some daemons fail when asked for many more.
inline constexpr std::size_t input_links = 128;

// The channels a stream's Format says its client plays ("FL", "FR", ...); empty when the POD
// is no raw audio format or does not position its channels.
std::vector<std::string> playedChannels(const pipewire::spa::pod &format);

// Whether a port of that channel carries what its client plays, when the client plays those
// channels (none known: every port does). A mono client is heard on FL and FR.
inline bool carriesPlayed(const std::vector<std::string> &played, std::string_view channel)
{
    if (played.empty())
    {
        return true;
    }
    auto plays = [&played](std::string_view name)
    { return std::find(played.begin(), played.end(), name) != played.end(); };
    return plays(channel) || ((channel == "FL" || channel == "FR") && plays("MONO"));
}

// Brings the links in line with the tables, without waiting, once both inputs of the
// microphone are known: requests the link of every leg that should have one and has none
// (the port's channel is one its stream plays, the stream is the target's, the leg is of the
// channel's side), unless that input holds input_links already, and lets go of the links of
// legs that should have none any more. True when it requested any (their results come with
// the done of a sync sent after this).
bool link(const std::string &target, pipewire::core &core);

// Links the tool destroyed itself because they failed: their removal makes no room that a
// refused link could take.
extern std::set<unsigned int> dropped_links;

// Reads the results of the links requested before the sync whose done is being handled and
// judges each link made (judge). follow(port, leg, link) is called for each link still
// negotiating, before its leg keeps its proxy: the caller follows its state with a
// link_listener made from it and judges it again. A link that another client removed before
// its result came is handled as removedByOther. A request dropped unread (its port went)
// takes its link along.
void collectLinks(const std::string &target,
                  const std::function<void(unsigned int, std::size_t, const pipewire::link &)> &follow);

// Judges a leg's link by its state. Paused or active: it is linked, and its "Link   : " line
// is written. Error: the line says "failed: " and the daemon's reason, the link is destroyed
// and the leg refused. Any other state: it goes on negotiating.
void judge(const std::string &target, unsigned int port, leg_record &to, pw_link_state state,
           const std::string &error);

// The proxy of the leg's link, negotiating or settled; none when it has no link.
inline const pipewire::proxy *linkOf(const leg_record &to)
{
    return to.link ? &*to.link : nullptr;
}

// Lets go of the leg's link, whatever its state, the listener first.
inline void dropLink(leg_record &to)
{
    to.trying.reset();
    to.link.reset();
}

// Marks a leg refused, as the newest refusal, and lets go of its link.
void refuse(leg_record &to);

// Another client removed the leg's link: it is requested again at once the first time, and
// then after the backoff of its removals in a row (waiting, until retry_at).
void removedByOther(leg_record &to, leg_record::clock::time_point now);

// Makes the oldest refused leg into that input of the microphone ready to be requested again;
// false when none is refused.
bool retryOldestRefusal(unsigned int input);

// The mode's standard output: whole lines, queued while the descriptor takes none, so that
// an unread output never holds up the loop.
extern line_output output;

// Writes a line to standard error the same way, never waiting: through output's queue when
// both are one file (2>&1), so that their lines stay whole and in order.
void complain(const std::string &line);
