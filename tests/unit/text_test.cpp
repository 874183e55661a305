// Text from other clients as the tool reads and writes it: names with their control characters
// visible and everything else as it came, and the port formats that carry audio.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../tool/text.hpp"

TEST(EscapedNames, WriteControlCharactersVisiblyAndEveryOtherByteAsItIs)
{
    struct name_case
    {
        std::string raw;
        std::string written;
    };
    const std::vector<name_case> cases{
        {"", ""},
        {"Firefox", "Firefox"},
        {"two\nlines", "two\\nlines"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string{"nul\0inside", 10}, "nul\\x00inside"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"x\nLink   : x:1 -> 2", "x\\nLink   : x:1 -> 2"},
        // A backslash is doubled, so a real newline and the two characters \n differ.
        {"back\\slash", "back\\\\slash"},
        {"\\n", "\\\\n"},
        {"\\\n", "\\\\\\n"},
        {"\\x1b", "\\\\x1b"},
        // The printable neighbours of the control range and UTF-8 stay.
        {" ~", " ~"},
        {"Caf\xc3\xa9 \xe2\x99\xaa", "Caf\xc3\xa9 \xe2\x99\xaa"},
        {"\x80\xff", "\x80\xff"},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(escapeControls(c.raw), c.written) << '"' << c.written << '"';
    }
}

namespace
{
    // Undoes the escaping as a reader of the tool's lines would; nothing when the text holds
    // an escape the tool does not write.
    std::optional<std::string> unescaped(const std::string &written)
    {
        std::string raw;
        for (std::size_t i = 0; i < written.size(); i++)
        {
            if (written[i] != '\\')
            {
                raw += written[i];
                continue;
            }
            if (++i == written.size())
            {
                return std::nullopt;
            }
            const std::string simple = "abtnvfr";
            if (written[i] == '\\')
            {
                raw += '\\';
            }
            else if (auto at = simple.find(written[i]); at != std::string::npos)
            {
                raw += static_cast<char>('\a' + at);
            }
            else if (written[i] == 'x' && i + 2 < written.size())
            {
                raw += static_cast<char>(std::stoi(written.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            else
            {
                return std::nullopt;
            }
        }
        return raw;
    }
} // namespace

TEST(EscapedNames, CanBeUndoneSoThatDifferentNamesNeverPrintAlike)
{
    // Names that printed alike while a backslash was kept as it is.
    const std::vector<std::pair<std::string, std::string>> twins{
        {"a\nb", "a\\nb"},
        {"\x1b", "\\x1b"},
        {"tab\t", "tab\\t"},
        {"end\\", "end\\\\"},
    };
    for (const auto &[one, other] : twins)
    {
        EXPECT_NE(escapeControls(one), escapeControls(other)) << '"' << escapeControls(one) << '"';
    }

    // Every byte, alone and beside a backslash and the letters of the escapes, comes back.
    for (int byte = 0; byte < 256; byte++)
    {
        const char c = static_cast<char>(byte);
        for (const std::string &raw : {std::string(1, c), std::string{'\\', c}, std::string{c, '\\', 'n'},
                                       std::string{c, 'x', '4', '1'}})
        {
            EXPECT_EQ(unescaped(escapeControls(raw)), raw) << byte << " gives " << escapeControls(raw);
        }
    }
}

TEST(EscapedNames, EveryByteBelowSpaceAndDeleteIsEscapedToPrintableText)
{
    for (int byte = 0; byte < 256; byte++)
    {
        const std::string raw(1, static_cast<char>(byte));
        const std::string written = escapeControls(raw);
        const bool control = byte < 0x20 || byte == 0x7f || byte == '\\';
        if (!control)
        {
            EXPECT_EQ(written, raw) << byte;
            continue;
        }
        ASSERT_GE(written.size(), 2U) << byte;
        EXPECT_EQ(written[0], '\\') << byte;
        for (const char c : written)
        {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u >= 0x20 && u < 0x7f) << byte << " gives " << written;
        }
    }
}

TEST(PortFormats, OnlyAnAudioFormatNamesAudio)
{
    struct format_case
    {
        std::string format_dsp;
        bool audio;
    };
    const std::vector<format_case> cases{
        {"32 bit float mono audio", true},
        {"64 bit float mono audio", true},
        {"8 bit raw midi", false},
        {"32 bit raw UMP", false},
        {"32 bit float RGBA video", false},
        {"", false},
        {"audio", false},
        {"32 bit float mono audio ", false},
        {"32 bit float mono Audio", false},
        {"audio midi", false},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(namesAudio(c.format_dsp), c.audio) << '"' << c.format_dsp << '"';
    }
}
