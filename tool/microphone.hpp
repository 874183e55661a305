#pragma once

// What the microphone mode's two halves (the handlers in start.cpp and the walk in link.cpp)
// share beyond the tables of tool.hpp.

#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tolvane/spa/dict.hpp>

// Output ports whose link the daemon refused. They are not tried again until the port is
// announced anew, which the removal of its id allows; without this every later walk would
// retry, and fail, again.
extern std::set<unsigned int> refused;

// Output ports whose link is being created right now, and those of them that were removed
// meanwhile. A walk nested inside a creation leaves the port alone instead of making a
// second link; a link made for a port that is gone is not kept. Ids come back at once, so
// the removal is noted rather than guessed from the table afterwards.
extern std::set<unsigned int> linking;
extern std::set<unsigned int> lost;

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

// The value of key in props, or an empty text when the key is absent.
inline std::string valueOf(const pipewire::spa::dict &props, const std::string &key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string{} : it->second;
}

// The mode's output lines. A link line is written in two halves around the creation of its
// link; lines that handlers nested inside that creation write (other link lines among them)
// are held back and follow the open line once it is finished, so every line on the stream is
// whole. Complete lines are flushed.
class line_writer
{
    std::FILE *m_out;
    // One buffer per open line, innermost last: what was written while it was open.
    std::vector<std::string> m_held;

    void write(const std::string &text) { std::fwrite(text.data(), 1, text.size(), m_out); }

  public:
    explicit line_writer(std::FILE *out) : m_out(out) {}

    void line(const std::string &text)
    {
        if (m_held.empty())
        {
            write(text + "\n");
            std::fflush(m_out);
        }
        else
        {
            m_held.back() += text + "\n";
        }
    }

    // Starts a line that end() finishes; begin and end pair up like brackets.
    void begin(const std::string &text)
    {
        if (m_held.empty())
        {
            write(text);
        }
        else
        {
            m_held.back() += text;
        }
        m_held.emplace_back();
    }

    void end(const std::string &text)
    {
        std::string finished = text + "\n" + m_held.back();
        m_held.pop_back();
        if (m_held.empty())
        {
            write(finished);
            std::fflush(m_out);
        }
        else
        {
            m_held.back() += finished;
        }
    }
};

// The mode's standard output.
extern line_writer output;
