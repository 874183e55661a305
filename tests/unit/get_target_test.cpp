// The naming rule of the target listing, checked on hand-made property maps, without a daemon.
#include "../../tool/tool.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spa/utils/dict.h>

using pipewire::spa::dict;
using pipewire::spa::dict_view;

namespace
{
    // A C dictionary over a dict's strings, as an announcement hands one out.
    struct c_dict
    {
        // The items point at the character data of the dict passed to the constructor, so that
        // dict must outlive this object.
        std::vector<spa_dict_item> items;
        spa_dict dict{};

        explicit c_dict(const pipewire::spa::dict &from)
        {
            for (const auto &[key, value] : from)
            {
                items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
            }
            // Set after the loop, because push_back may move the array and leave an earlier data()
            // pointer stale.
            dict = SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));
        }
        // The view refers to the dict member, so it holds as long as this object does.
        [[nodiscard]] dict_view view() const { return dict_view{&dict}; }
    };

    struct naming_case
    {
        const char *what;
        dict props;
        // Empty both for a node that is not a target and for a playback stream without a usable
        // name.
        std::string expected;
    };

    // Defined ahead of the table, whose initialisation copies it; within one file such objects are
    // initialised in order of definition.
    const std::string playback = "Stream/Output/Audio";

    // The first rows go down the three names in order of priority, with an empty name treated like
    // an absent one; the next ones vary the media class.
    const std::vector<naming_case> naming_cases = {
        {"the application name wins over everything else",
         {{"media.class", playback},
          {"application.name", "Music Player"},
          {"application.process.binary", "player"},
          {"node.name", "player-out"}},
         "Music Player"},
        {"an empty application name falls back to the binary",
         {{"media.class", playback},
          {"application.name", ""},
          {"application.process.binary", "player"},
          {"node.name", "player-out"}},
         "player"},
        {"an absent application name falls back to the binary",
         {{"media.class", playback}, {"application.process.binary", "player"}, {"node.name", "player-out"}},
         "player"},
        {"absent application name and binary fall back to the node name",
         {{"media.class", playback}, {"node.name", "player-out"}},
         "player-out"},
        {"empty application name and binary fall back to the node name",
         {{"media.class", playback},
          {"application.name", ""},
          {"application.process.binary", ""},
          {"node.name", "player-out"}},
         "player-out"},
        {"a stream with no name at all is unnamed", {{"media.class", playback}}, ""},
        {"a capture stream is not a target",
         {{"media.class", "Stream/Input/Audio"}, {"application.name", "Recorder"}},
         ""},
        {"a video stream is not a target",
         {{"media.class", "Stream/Output/Video"}, {"application.name", "Camera"}},
         ""},
        {"a sink is not a target", {{"media.class", "Audio/Sink"}, {"node.name", "speakers"}}, ""},
        {"the media class is compared case-sensitively",
         {{"media.class", "stream/output/audio"}, {"application.name", "Music Player"}},
         ""},
        {"the media class must match as a whole",
         {{"media.class", "Stream/Output/Audio/Extra"}, {"application.name", "Music Player"}},
         ""},
        {"a node without a media class is not a target", {{"application.name", "Music Player"}}, ""},
        // Leaving out "Chromium input" is the listing's business, not the naming rule's.
        {"Chromium's input stream is still named",
         {{"media.class", playback}, {"application.name", "Chromium input"}},
         "Chromium input"},
    };
} // namespace

TEST(GetTarget, NamesPlaybackStreamsByTheFirstNonEmptyNameAndNothingElse)
{
    for (const auto &c : naming_cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(getTarget(c.props), c.expected);
        // Read in place, as the listing reads announcements, the rule is the same.
        const c_dict announced{c.props};
        EXPECT_EQ(getTarget(announced.view()), c.expected);
        // The stream test looks at the class alone, so the unnamed stream gives an empty name and
        // still counts as playback. count() comes first because at() throws for a missing key.
        EXPECT_EQ(isPlaybackStream(announced.view()),
                  c.props.count("media.class") == 1 && c.props.at("media.class") == playback);
    }
}

TEST(GetTarget, ReadInPlaceViewsTheDictionarysOwnMemory)
{
    const dict props{
        {"media.class", playback}, {"application.name", ""}, {"application.process.binary", "player"}};
    const c_dict announced{props};

    const std::string_view name = getTarget(announced.view());
    EXPECT_EQ(name, "player");
    // Equal addresses prove that no copy was made: the dict's string, the C item and the returned
    // view share the same characters. The empty application name is passed over first.
    EXPECT_EQ(name.data(), props.at("application.process.binary").c_str());
}

TEST(GetTarget, RefersIntoThePropertiesItWasGiven)
{
    const dict props{{"media.class", playback}, {"application.name", "Music Player"}};

    // Addresses are compared, since equal text would also come from a copy.
    EXPECT_EQ(&getTarget(props), &props.at("application.name"));
}

TEST(GetTarget, RefersToOneProcessWideEmptyNameForEverythingElse)
{
    // The reference must outlive the map it was computed from, so an unnamed result may not
    // point into the map or at a temporary.
    const std::string *first = nullptr;
    {
        const dict sink{{"media.class", "Audio/Sink"}};
        // Keeps the address beyond the life of sink, which is destroyed at the end of the block
        // and before the string is read.
        first = &getTarget(sink);
    }
    const dict unnamed{{"media.class", playback}};
    const dict nothing;

    EXPECT_TRUE(first->empty());
    // A playback stream with no name and an empty map, two different ways to have no result, must
    // both give the address already seen for the sink.
    EXPECT_EQ(&getTarget(unnamed), first);
    EXPECT_EQ(&getTarget(nothing), first);
}
