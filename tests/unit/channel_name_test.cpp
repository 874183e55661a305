// Channel names and positions as SPA's own table has them, both ways.

#include <tolvane/stream.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/audio/raw.h>

using pipewire::channel_name;
using pipewire::channel_position;

TEST(ChannelNames, NameThePositionsSpaNames)
{
    struct named
    {
        const char *name;
        std::uint32_t position;
    };
    const std::vector<named> names{
        {"UNK", SPA_AUDIO_CHANNEL_UNKNOWN}, {"NA", SPA_AUDIO_CHANNEL_NA},
        {"MONO", SPA_AUDIO_CHANNEL_MONO},   {"FL", SPA_AUDIO_CHANNEL_FL},
        {"FR", SPA_AUDIO_CHANNEL_FR},       {"FC", SPA_AUDIO_CHANNEL_FC},
        {"LFE", SPA_AUDIO_CHANNEL_LFE},     {"SL", SPA_AUDIO_CHANNEL_SL},
        {"SR", SPA_AUDIO_CHANNEL_SR},       {"RL", SPA_AUDIO_CHANNEL_RL},
        {"RR", SPA_AUDIO_CHANNEL_RR},       {"RC", SPA_AUDIO_CHANNEL_RC},
        {"TFL", SPA_AUDIO_CHANNEL_TFL},     {"LFE2", SPA_AUDIO_CHANNEL_LFE2},
        {"AUX0", SPA_AUDIO_CHANNEL_AUX0},   {"AUX1", SPA_AUDIO_CHANNEL_AUX1},
        {"AUX63", SPA_AUDIO_CHANNEL_AUX63},
    };
    for (const auto &[name, position] : names)
    {
        // Both directions are checked against the same row, so a lookup that is wrong one way
        // cannot be hidden by the other.
        EXPECT_EQ(channel_position(name), std::optional<std::uint32_t>{position}) << name;
        EXPECT_EQ(channel_name(position), name) << position;
    }
}

// Every position that has a name comes back from it, over the whole range SPA positions use.
TEST(ChannelNames, RoundTripEveryNamedPosition)
{
    // Counts the names found, since the loop alone would also pass if channel_name() answered UNK
    // throughout.
    int named = 0;
    for (std::uint32_t position = 0; position < SPA_AUDIO_CHANNEL_START_Custom; position++)
    {
        const std::string name = channel_name(position);
        // UNK is also the answer for positions without a name, so it is skipped unless the
        // position really is UNKNOWN; otherwise each gap in the range would fail the round trip.
        if (name == "UNK" && position != SPA_AUDIO_CHANNEL_UNKNOWN)
        {
            continue;
        }
        named++;
        EXPECT_EQ(channel_position(name), std::optional<std::uint32_t>{position}) << name;
    }
    // The standard ones and 64 auxiliary channels at the least.
    EXPECT_GE(named, 64 + 20);
}

TEST(ChannelNames, UnknownNamesAndPositions)
{
    // Names must match exactly, in case, spacing and length. AUX64 is one past the last auxiliary
    // name, and digits are not taken as position values. The explicit length 3 keeps the trailing
    // NUL in the view; a C string comparison would stop there and accept it as FL.
    for (const std::string_view bad :
         std::vector<std::string_view>{"", "fl", "Fl", "FL ", " FL", "AUX64", "AUX", "2", "3",
                                       "Spa:Enum:AudioChannel:FL", "FRONT-LEFT", std::string_view{"FL\0", 3}})
    {
        EXPECT_EQ(channel_position(bad), std::nullopt) << '"' << bad << '"';
    }
    // The first value after the auxiliary range, the first custom one and the largest 32-bit one:
    // each must give the fallback name.
    for (const std::uint32_t unknown :
         {std::uint32_t{SPA_AUDIO_CHANNEL_LAST_Aux} + 1, std::uint32_t{SPA_AUDIO_CHANNEL_START_Custom},
          std::uint32_t{0xFFFFFFFF}})
    {
        EXPECT_EQ(channel_name(unknown), "UNK") << unknown;
    }
}
