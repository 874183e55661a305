#pragma once

#include <string>
#include <string_view>

#include <tolvane/spa/dict.hpp>

// Names come from other clients, which may put any byte in them. Written raw, a newline
// would split or forge the tool's lines and an ESC would drive the terminal. Returns name
// with every control character (below 0x20, and 0x7f) written visibly: the C escapes \a \b
// \t \n \v \f \r where C has one, \xHH (two lower-case hex digits) for the rest. A backslash
// is written as \\, so the escaping can be undone: a real newline and the two characters
// \n come out differently. Every other byte is kept as it is, so UTF-8 text is untouched.
inline std::string escapeControls(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(name.size());
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f && c != '\\')
        {
            result += c;
            continue;
        }
        result += '\\';
        if (c == '\\')
        {
            result += '\\';
        }
        else if (byte >= '\a' && byte <= '\r')
        {
            // \a \b \t \n \v \f \r are the bytes 7 to 13, in this order.
            result += "abtnvfr"[byte - '\a'];
        }
        else
        {
            result += 'x';
            result += hex[byte >> 4];
            result += hex[byte & 0xf];
        }
    }
    return result;
}

// Whether a port's "format.dsp" names an audio format ("32 bit float mono audio"); MIDI
// ("8 bit raw midi"), video and an absent format do not.
inline bool namesAudio(std::string_view format_dsp)
{
    constexpr std::string_view audio = " audio";
    return format_dsp.size() > audio.size() && format_dsp.substr(format_dsp.size() - audio.size()) == audio;
}

// The one empty text that lookups hand out for what is absent; it lives as long as the process.
inline const std::string absent_value;

// The value of key in props, or absent_value when the key is absent. Looks up without
// inserting; the reference points into props or to absent_value. The key is a plain C text,
// so no temporary is bound to a reference whose result outlives the call.
inline const std::string &valueOf(const pipewire::spa::dict &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? absent_value : it->second;
}

// The same for a dictionary read in place (an announcement's): the value views its memory and
// is empty when the key is absent. Nothing is copied.
inline std::string_view valueOf(pipewire::spa::dict_view props, const char *key)
{
    return props.get(key);
}
