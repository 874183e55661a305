// Text from other clients as the tool reads and writes it: names with their control characters
// visible and everything else as it came, and the port formats that carry audio.

#include <string>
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
        // The printable neighbours of the control range, a backslash and UTF-8 stay.
        {" ~", " ~"},
        {"back\\slash \\n", "back\\slash \\n"},
        {"Caf\xc3\xa9 \xe2\x99\xaa", "Caf\xc3\xa9 \xe2\x99\xaa"},
        {"\x80\xff", "\x80\xff"},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(escapeControls(c.raw), c.written) << '"' << c.written << '"';
    }
}

TEST(EscapedNames, EveryByteBelowSpaceAndDeleteIsEscapedToPrintableText)
{
    for (int byte = 0; byte < 256; byte++)
    {
        const std::string raw(1, static_cast<char>(byte));
        const std::string written = escapeControls(raw);
        const bool control = byte < 0x20 || byte == 0x7f;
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
