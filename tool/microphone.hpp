#pragma once

// What the microphone mode's two halves (the handlers in start.cpp and the link walk in
// link.cpp) share: the tables, the reading of a port's announcement and the output lines.
//
// The mode is driven by events. The registry handlers only record what the daemon announced;
// the links are created, without waiting, when the done of the one outstanding sync says that
// every answer requested before it has been dispatched, and their results are read at the
// next done. No handler runs the loop.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <tolvane/core.hpp>
#include <tolvane/error.hpp>
#include <tolvane/link.hpp>
#include <tolvane/spa/dict.hpp>

#include "text.hpp"

// The node name of the virtual microphone.
inline const std::string microphone_name = "tolvane-rurozez";

// Everything the mode tracks about one port, from its announcement to its link.
struct port_record
{
    enum class state : std::uint8_t
    {
        unlinked,  // not tried yet
        requested, // the link is being created; its result comes with the next done
        linked,    // the link exists and is held in link
        refused,   // the daemon refused it; tried again when a link into the microphone goes
    };

    unsigned int node{}; // the owning node's id
    bool output{};
    bool left{}; // "audio.channel" is "FL"
    state status = state::unlinked;
    unsigned int input{}; // the microphone's port the link goes to, once requested
    std::future<pipewire::result<pipewire::link>> request;
    std::optional<pipewire::link> link;
};

// The tables, keyed by global id. nodes has the name of every node the daemon announced (for
// its "Added  : " and "Removed: " lines); ports has the audio output ports of the nodes
// other than the microphone whose name contains the target and, until the microphone's id is
// known, the ports of nodes named like it; virt_fl and virt_fr are the microphone's two inputs.
extern std::map<unsigned int, std::string> nodes;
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
    bool left{};
};

inline std::optional<announced_port> announcedPort(const pipewire::spa::dict &props)
{
    auto node = parseId(valueOf(props, "node.id"));
    const auto &direction = valueOf(props, "port.direction");
    if (!node || (direction != "in" && direction != "out"))
    {
        return std::nullopt;
    }
    return announced_port{*node, direction == "out", valueOf(props, "audio.channel") == "FL"};
}

// Creates, without waiting, the link of every port in ports that has none yet, from the
// port to the microphone's input of its side, once both inputs are known. True when it
// requested any: their results come with the done of a sync sent after this.
bool link(pipewire::core &core);

// Reads the results of the links requested before the sync whose done is being handled,
// stores the links made, marks the refused ports and writes a "Link   : " line for each.
// A request dropped unread (its port went) takes its link along.
void collectLinks(const std::string &target);

// The mode's output lines: each is written whole and flushed.
class line_writer
{
    std::FILE *m_out;

  public:
    explicit line_writer(std::FILE *out) : m_out(out) {}

    void line(const std::string &text)
    {
        const std::string whole = text + "\n";
        std::fwrite(whole.data(), 1, whole.size(), m_out);
        std::fflush(m_out);
    }
};

// The mode's standard output.
extern line_writer output;
