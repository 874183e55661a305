// The text the microphone mode reads, without a daemon: ids and what a port's announcement
// says about it; and its bookkeeping of links that are fought over or refused.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include "../../tool/microphone.hpp"
#include "microphone.hpp"

namespace
{
    // A C dictionary over a dict's strings, as an announcement hands one out.
    struct c_dict
    {
        // Each item holds bare pointers into the strings of the source dict, so nothing here owns
        // text. The vector has to live as long as `dict`, which points into its storage.
        std::vector<spa_dict_item> items;
        // Points into `items`. A member-wise copy of a c_dict would still point at the original's
        // items, so the tests keep each one in place where it was made.
        spa_dict dict{};

        // The source is borrowed: it has to outlive this object and stay unmodified, or the stored
        // `c_str()` pointers dangle.
        explicit c_dict(const pipewire::spa::dict &from)
        {
            for (const auto &[key, value] : from)
            {
                items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
            }
            // Set after the loop, because `push_back` may move the items to new storage and an
            // address taken earlier would then be stale.
            dict = SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));
        }
        // The view refers to the member `dict`, so it is valid only while this object lives.
        [[nodiscard]] pipewire::spa::dict_view view() const { return pipewire::spa::dict_view{&dict}; }
    };
} // namespace

// Pins the edges of the id range and of the syntax. 4294967295 is the largest 32-bit value and is
// taken; 4294967296 has to give no id instead of wrapping to 0. Signs and blanks, which the C
// conversion functions would accept or skip, are refused, while leading zeros are allowed, so
// "007" is 7.
TEST(NodeIdText, AcceptsPlainBase10DigitsOnly)
{
    struct id_case
    {
        std::string text;
        // Empty when the text has to be refused, which keeps a refusal apart from the valid id 0.
        std::optional<unsigned int> id;
    };
    const std::vector<id_case> cases{
        {"0", 0U},
        {"42", 42U},
        {"007", 7U},
        {"4294967295", 4294967295U},
        {"", std::nullopt},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12x", std::nullopt},
        {"0x1f", std::nullopt},
        {"1.0", std::nullopt},
        {"one", std::nullopt},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(parseId(c.text), c.id) << '"' << c.text << '"';
    }
}

// A missing channel is tolerated and comes back as an empty string, but a missing or non-numeric
// `node.id`, or a direction other than exactly "in" or "out", voids the whole announcement.
TEST(PortAnnouncement, GivesOwnerDirectionAndChannelOrNothingForAPortThatIsNotTheDaemons)
{
    struct port_case
    {
        const char *what;
        pipewire::spa::dict props;
        std::optional<announced_port> expected;
    };
    const std::vector<port_case> cases{
        {"an output on the left",
         {{"node.id", "41"}, {"port.direction", "out"}, {"audio.channel", "FL"}},
         announced_port{41, true, "FL"}},
        {"an input on the right",
         {{"node.id", "7"}, {"port.direction", "in"}, {"audio.channel", "FR"}},
         announced_port{7, false, "FR"}},
        {"no channel", {{"node.id", "7"}, {"port.direction", "out"}}, announced_port{7, true, ""}},
        {"no owner", {{"port.direction", "out"}, {"audio.channel", "FL"}}, std::nullopt},
        {"an owner that is not a number", {{"node.id", "x7"}, {"port.direction", "out"}}, std::nullopt},
        {"no direction", {{"node.id", "7"}, {"audio.channel", "FL"}}, std::nullopt},
        {"a direction that is neither", {{"node.id", "7"}, {"port.direction", "output"}}, std::nullopt},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // As a copy and read in place, as the mode reads announcements.
        const c_dict announced{c.props};
        // Runs both overloads, the one taking a dict and the one taking a view, through the same
        // checks, so that the two cannot drift apart. The braced list also requires both to return
        // the same type.
        for (const auto &port : {announcedPort(c.props), announcedPort(announced.view())})
        {
            // Fatal on purpose: the lines below dereference `c.expected` whenever `port` has a
            // value, so the two have to agree first. A failure ends the whole test, including the
            // remaining cases.
            ASSERT_EQ(port.has_value(), c.expected.has_value());
            if (port)
            {
                EXPECT_EQ(port->node, c.expected->node);
                EXPECT_EQ(port->output, c.expected->output);
                EXPECT_EQ(port->channel, c.expected->channel);
            }
        }
    }
}

// Left positions feed the left side, right ones the right, and centre ones both. A name that says
// no side, such as "", "AUX0" or the lower-case "fl", also feeds both, so its sound is not lost.
// The low-frequency channels feed neither, even "LLFE" and "RLFE", whose names begin with a side's
// letter.
TEST(ChannelSide, PutsEachPositionWhereAStereoDownmixDoes)
{
    struct side_case
    {
        const char *channel;
        bool to_left;
        bool to_right;
    };
    const std::vector<side_case> cases{
        {"FL", true, false},    {"SL", true, false},    {"RL", true, false},    {"FLC", true, false},
        {"FLW", true, false},   {"TFL", true, false},   {"TRL", true, false},   {"TSL", true, false},
        {"RLC", true, false},   {"FLH", true, false},   {"FR", false, true},    {"SR", false, true},
        {"RR", false, true},    {"FRC", false, true},   {"FRW", false, true},   {"TFR", false, true},
        {"TRR", false, true},   {"TSR", false, true},   {"RRC", false, true},   {"FRH", false, true},
        {"FC", true, true},     {"MONO", true, true},   {"RC", true, true},     {"TC", true, true},
        {"TFC", true, true},    {"TRC", true, true},    {"AUX0", true, true},   {"AUX7", true, true},
        {"", true, true},       {"fl", true, true},     {"UNK", true, true},    {"LFE", false, false},
        {"LFE2", false, false}, {"LLFE", false, false}, {"RLFE", false, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string{"channel \""} + c.channel + "\"");
        const side to = sideOf(c.channel);
        // The second argument of `feeds` picks the side asked about: true is left, false is right.
        EXPECT_EQ(feeds(to, true), c.to_left);
        EXPECT_EQ(feeds(to, false), c.to_right);
    }
}

// The target is a case-sensitive substring of any one name: node, application, process binary or
// media title, each raw or escaped as it is printed. The media class is decided first: the empty
// target matches every playback stream listed here, yet no sink, source or recording stream.
TEST(TargetMatch, NamesOnlyPlaybackStreamsByAnyOfTheirNames)
{
    struct match_case
    {
        const char *what;
        pipewire::spa::dict props;
        std::string target;
        // Expected outcome of both steps together: the node yields stream names, and the target
        // matches one of them.
        bool named;
    };
    const std::string playback = "Stream/Output/Audio";
    const std::vector<match_case> cases{
        {"part of the node name", {{"media.class", playback}, {"node.name", "pw-cat"}}, "cat", true},
        {"the application name",
         {{"media.class", playback}, {"node.name", "pw-cat"}, {"application.name", "Violin"}},
         "Violin",
         true},
        {"part of the application name",
         {{"media.class", playback}, {"node.name", "pw-cat"}, {"application.name", "Violin"}},
         "iol",
         true},
        {"the node name beside an application name",
         {{"media.class", playback}, {"node.name", "pw-cat"}, {"application.name", "Violin"}},
         "pw-cat",
         true},
        {"the process binary when there is no application name",
         {{"media.class", playback}, {"node.name", "a"}, {"application.process.binary", "mpv"}},
         "mpv",
         true},
        {"a listed name as the listing escapes it",
         {{"media.class", playback}, {"node.name", "x"}, {"application.name", "Tab\tName"}},
         "Tab\\tName",
         true},
        {"a listed name raw",
         {{"media.class", playback}, {"node.name", "x"}, {"application.name", "Tab\tName"}},
         "Tab\tName",
         true},
        {"the process binary beside an application name of a library",
         {{"media.class", playback},
          {"node.name", "x"},
          {"application.name", "Lavf59.27.100"},
          {"application.process.binary", "ffmpeg"}},
         "ffmpeg",
         true},
        {"a title, as a browser gives each tab",
         {{"media.class", playback},
          {"node.name", "Firefox"},
          {"application.name", "Firefox"},
          {"media.name", "Video call - Meeting"}},
         "Video call",
         true},
        {"a title as the mode escapes it",
         {{"media.class", playback}, {"node.name", "x"}, {"media.name", "a\nb"}},
         "a\\nb",
         true},
        {"none of the names",
         {{"media.class", playback},
          {"node.name", "x"},
          {"application.name", "Violin"},
          {"application.process.binary", "violin"},
          {"media.name", "Song"}},
         "Cello",
         false},
        {"the empty target and any application", {{"media.class", playback}, {"node.name", "x"}}, "", true},
        {"another letter case", {{"media.class", playback}, {"node.name", "Firefox"}}, "firefox", false},
        {"a recording stream of the same name",
         {{"media.class", "Stream/Input/Audio"}, {"node.name", "Caller"}},
         "Caller",
         false},
        {"a sink", {{"media.class", "Audio/Sink"}, {"node.name", "test-sink"}}, "sink", false},
        {"a sink and the empty target",
         {{"media.class", "Audio/Sink"}, {"node.name", "test-sink"}},
         "",
         false},
        {"a source", {{"media.class", "Audio/Source"}, {"node.name", "mic"}}, "", false},
        {"the microphone",
         {{"media.class", "Audio/Source/Virtual"}, {"node.name", "tolvane-rurozez"}},
         "",
         false},
        {"no media class", {{"node.name", "Caller"}}, "Caller", false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto names = streamNames(c.props);
        // A node without stream names counts as not named. The `&&` also keeps `namesStream` from
        // being handed an empty optional.
        EXPECT_EQ(names && namesStream(*names, c.target), c.named);
        const c_dict announced{c.props};
        const auto viewed = streamNames(announced.view());
        // Fatal, since the comparisons below read `names` whenever `viewed` has a value.
        ASSERT_EQ(viewed.has_value(), names.has_value());
        if (viewed)
        {
            EXPECT_EQ(viewed->node, names->node);
            EXPECT_EQ(viewed->listed, names->listed);
            EXPECT_EQ(viewed->binary, names->binary);
            EXPECT_EQ(viewed->media, names->media);
        }
    }
}

TEST(TargetMatch, NamesReadInPlaceAreCopiesThatOutliveTheDictionary)
{
    // Declared outside the block so that it is read after both the dict and its C view are gone.
    std::optional<stream_names> names;
    {
        const pipewire::spa::dict props{{"media.class", "Stream/Output/Audio"},
                                        {"node.name", "player-out"},
                                        {"application.name", "Player"},
                                        {"application.process.binary", "player"},
                                        {"media.name", "Song"}};
        const c_dict announced{props};
        // The view leads to strings owned by `props`, which is destroyed at the end of this block.
        // Names kept as pointers or string views would dangle in the checks that follow.
        names = streamNames(announced.view());
    }
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->node, "player-out");
    EXPECT_EQ(names->listed, "Player");
    EXPECT_EQ(names->binary, "player");
    EXPECT_EQ(names->media, "Song");
}

TEST(NoMatchHint, SaysTheMatchIsCaseSensitiveAndNamesWhatPlaysCaseInsensitiveMatchesFirst)
{
    // Builds a stream from the names the hint is tested on. The node name is the same for each,
    // and binary and title are empty unless given.
    auto listed = [](std::string name, std::string binary = {}, std::string media = {}) {
        return stream_names{"node", std::move(name), std::move(binary), std::move(media)};
    };
    // Five streams should give three entries. "Firefox" moves ahead of "mpv" because it equals the
    // target but for case, the two "mpv" streams merge into one, the stream with an empty listed
    // name is left out, and the tab is printed escaped.
    const auto hint = noMatchHint("firefox", {listed("mpv", "mpv"), listed("Firefox", "firefox-esr"),
                                              listed("mpv"), listed(""), listed("Tab\tName")});
    EXPECT_NE(hint.find("\"firefox\""), std::string::npos) << hint;
    EXPECT_NE(hint.find("case-sensitive"), std::string::npos) << hint;
    // A binary is named beside a listed name it differs from, and only then.
    EXPECT_NE(hint.find("Playing now: \"Firefox\" (firefox-esr), \"mpv\", \"Tab\\tName\""), std::string::npos)
        << hint;
    // The hint has to stay a single line, whatever names it quotes.
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;

    // A stream whose title matches but for the case comes first too.
    const auto titled = noMatchHint("meeting", {listed("Chromium"), listed("Firefox", "", "Meeting")});
    // "Firefox" is given second and its name does not resemble "meeting"; its title alone moves it
    // to the front.
    EXPECT_NE(titled.find("Playing now: \"Firefox\", \"Chromium\""), std::string::npos) << titled;

    // Makes 26 streams, with the only one containing an "x" in any case added last, to test both
    // the ordering and the cap on names shown.
    std::vector<stream_names> many;
    for (int i = 0; i < 25; i++)
    {
        many.push_back(listed("player-" + std::to_string(i)));
    }
    many.push_back(listed("the-X-player"));
    const auto busy = noMatchHint("x", many);
    EXPECT_NE(busy.find("Playing now: \"the-X-player\", \"player-0\","), std::string::npos) << busy;
    // Ten names are shown: "the-X-player" and then player-0 to player-8. The other 16 of the 26
    // are only counted.
    EXPECT_NE(busy.find("\"player-8\" and 16 more"), std::string::npos) << busy;
    // The closing quote is part of the search, so this looks for the full name player-9, the first
    // one past the cap.
    EXPECT_EQ(busy.find("player-9\""), std::string::npos) << busy;

    const auto none = noMatchHint("x", {});
    EXPECT_NE(none.find("No application plays now"), std::string::npos) << none;
    // With the empty target nothing can be misspelled, so the text speaks of waiting and not of a
    // failed match. The whole string is compared here, not a part of it.
    EXPECT_EQ(noMatchHint("", {}), "No application plays yet; waiting for one.");
}

// An empty target has to be spelled out, since a description ending in "of" would say nothing, and
// control characters are escaped so that the description stays on one line.
TEST(MicrophoneDescription, NamesTheTargetVisibly)
{
    EXPECT_EQ(microphoneDescription("Firefox"), "Microphone of Firefox");
    EXPECT_EQ(microphoneDescription(""), "Microphone of every application");
    EXPECT_EQ(microphoneDescription("a\nb"), "Microphone of a\\nb");
}

TEST(LinkBackoff, RelinksAtOnceFirstThenWaitsTwiceAsLongUpToHalfAMinute)
{
    using std::chrono::seconds;
    // Indexed by the number of removals so far. Counts 0 and 1 give no wait; from 2 on the wait is
    // 2 to the power of (n - 2) seconds, so 6 gives 16. For 7 that would be 32, which is capped at
    // 30.
    const std::vector<seconds> waits{seconds{0}, seconds{0},  seconds{1},  seconds{2},  seconds{4},
                                     seconds{8}, seconds{16}, seconds{30}, seconds{30}, seconds{30}};
    for (std::size_t removals = 0; removals < waits.size(); ++removals)
    {
        EXPECT_EQ(backoff(static_cast<unsigned int>(removals)), waits[removals]) << removals;
    }
    // Doubling once per removal would overflow any integer long before this count; the result
    // still has to be the cap, not zero or a negative wait.
    EXPECT_EQ(backoff(4000000000U), seconds{30});
}

// Each removal is judged by how long the link had lived. One that lived less than 30 seconds adds
// to the count and lengthens the wait; one that reached 30 seconds starts the count over.
TEST(LinkBackoff, ALinkRemovedAgainWaitsLongerUntilOneHasLastedHalfAMinute)
{
    // Read once and used as a fixed origin. The times are passed in, so the test needs no sleeping
    // and does not depend on how fast it runs.
    const auto start = leg_record::clock::now();
    // One record goes through all the removals, because the count it carries from one to the next
    // is what is tested.
    leg_record to;
    // Puts the record back to linked since `start`, then removes the link after the given
    // lifetime. It leaves `removals` alone, so the count builds up over the calls.
    auto removedAfter = [&](std::chrono::seconds lived)
    {
        to.status = leg_record::state::linked;
        to.since = start;
        removedByOther(to, start + lived);
    };

    removedAfter(std::chrono::seconds{1});
    // First removal: the backoff is 0, so the leg goes straight to unlinked, ready to be linked
    // again, and not to waiting.
    EXPECT_EQ(to.status, leg_record::state::unlinked);
    removedAfter(std::chrono::seconds{1});
    EXPECT_EQ(to.status, leg_record::state::waiting);
    // Second removal, at start + 1 s, with a backoff of 1 s: the retry is due at start + 2 s. The
    // wait runs from the removal, not from when the link was made.
    EXPECT_EQ(to.retry_at, start + std::chrono::seconds{2});
    removedAfter(std::chrono::seconds{29});
    // 29 seconds is just short of lasting, so this is the third removal in a row: its backoff of 2
    // s gives 29 + 2 = 31.
    EXPECT_EQ(to.retry_at, start + std::chrono::seconds{31});

    // It lasted: the next removal is a first one again.
    removedAfter(std::chrono::seconds{30});
    EXPECT_EQ(to.status, leg_record::state::unlinked);
    // The count is 1 and not 0, as this removal itself is counted after the reset.
    EXPECT_EQ(to.removals, 1U);
}

TEST(RefusedLinks, EachRetryTakesTheOldestRefusalIntoTheInputThatMadeRoom)
{
    // Stand for the ids of the microphone's two input ports. Their values do not matter as long as
    // they differ, since refusals are told apart by the input they were refused at.
    constexpr unsigned int fl = 7;
    constexpr unsigned int fr = 8;
    // `ports` is shared by the whole program, so it is emptied here and again at the end, to keep
    // this test from seeing or leaving entries that belong to others.
    ports.clear();
    // This leg and the next are not refused and share a port with one that is. A retry has to
    // leave them as they are.
    ports[30].legs[0].status = leg_record::state::linked;
    ports[10].legs[1].status = leg_record::state::unlinked;
    // Refused in the order 20 FR, 10 FL, 30 FR, 40 FR.
    for (auto [port, leg] : {std::pair{20U, 1U}, std::pair{10U, 0U}, std::pair{30U, 1U}, std::pair{40U, 1U}})
    {
        // Indexing creates the entry for a port not seen before, as for 20 and 40, while ports 10
        // and 30 keep the state given to their other leg above.
        auto &to = ports[port].legs.at(leg);
        // Set before the refusal is recorded, since the retries below are asked for by input id.
        to.input = leg == 0 ? fl : fr;
        refuse(to);
    }
    // Counts refused legs over all ports, to show that a retry releases exactly one: four are
    // refused at first, so three are left after the first retry.
    auto refusedLegs = []
    {
        std::size_t count = 0;
        for (const auto &[id, port] : ports)
        {
            for (const auto &to : port.legs)
            {
                count += to.status == leg_record::state::refused ? 1 : 0;
            }
        }
        return count;
    };

    ASSERT_TRUE(retryOldestRefusal(fr));
    EXPECT_EQ(ports[20].legs[1].status, leg_record::state::unlinked);
    EXPECT_EQ(refusedLegs(), 3U);

    // Refused again, it is the newest refusal now.
    refuse(ports[20].legs[1]);
    // The refusals into FR now stand in the order 30, 40, 20. Choosing by lowest port number would
    // take 20 again, so this is the step that tells age from port order.
    ASSERT_TRUE(retryOldestRefusal(fr));
    EXPECT_EQ(ports[30].legs[1].status, leg_record::state::unlinked);
    EXPECT_EQ(ports[30].legs[0].status, leg_record::state::linked);
    // Room in FL is taken by the one refusal into FL alone.
    ASSERT_TRUE(retryOldestRefusal(fl));
    EXPECT_EQ(ports[10].legs[0].status, leg_record::state::unlinked);
    // Refusals into FR remain at this point, but none into FL, so there is nothing to retry for
    // this input.
    EXPECT_FALSE(retryOldestRefusal(fl));
    ASSERT_TRUE(retryOldestRefusal(fr));
    EXPECT_EQ(ports[40].legs[1].status, leg_record::state::unlinked);
    // Takes port 20, whose second refusal put it behind 40. That was the last one, so the next
    // call finds none.
    ASSERT_TRUE(retryOldestRefusal(fr));
    EXPECT_FALSE(retryOldestRefusal(fr));
    EXPECT_EQ(refusedLegs(), 0U);
    ports.clear();
}

TEST(PlayedChannels, AreReadFromARawAudioFormatAndDecideWhichPortsCarryThem)
{
    struct format_case
    {
        const char *what;
        std::vector<std::uint32_t> positions; // empty: unpositioned
        // Given apart from the positions, because an unpositioned stream still has channels: four
        // in the case below, with no position listed.
        std::uint32_t channels;
        // Empty when the channels cannot all be named. In the last case one unknown position
        // discards the FL beside it too, so a partial list is not reported.
        std::vector<std::string> played;
    };
    const std::vector<format_case> cases{
        {"stereo", {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}, 2, {"FL", "FR"}},
        {"5.1",
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
          SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
         6,
         {"FL", "FR", "FC", "LFE", "RL", "RR"}},
        {"mono", {SPA_AUDIO_CHANNEL_MONO}, 1, {"MONO"}},
        {"unpositioned", {}, 4, {}},
        {"a position without a name", {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_UNKNOWN}, 2, {}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // The builder writes the POD into this array and `format` points into it, so it has to
        // stay alive until the channels have been read. Each case gets a fresh one.
        std::array<std::uint8_t, 1024> buffer{};
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = 48000;
        info.channels = c.channels;
        if (c.positions.empty())
        {
            // Marks the positions as meaningless, so that the zeroed `position` entries are not
            // read as a channel map.
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        for (std::size_t i = 0; i < c.positions.size(); ++i)
        {
            info.position[i] = c.positions[i];
        }
        const spa_pod *format = spa_format_audio_raw_build(&builder, SPA_PARAM_Format, &info);
        // The builder gives null when the POD does not fit the buffer; the read below needs a real
        // one.
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(playedChannels(pipewire::spa::pod{format}), c.played);
    }
    // A POD that is no audio format says nothing.
    std::array<std::uint8_t, 256> buffer{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
    // A well-formed object of another type: the reader has to look at the object type and not
    // merely at whether the POD can be parsed.
    const auto *props = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(0.5F)));
    ASSERT_NE(props, nullptr);
    EXPECT_TRUE(playedChannels(pipewire::spa::pod{props}).empty());

    // Which ports carry it: those of the channels played, FL and FR for a mono client, any
    // when nothing is known.
    EXPECT_TRUE(carriesPlayed({"FL", "FR"}, "FR"));
    EXPECT_FALSE(carriesPlayed({"FL", "FR"}, "FC"));
    EXPECT_FALSE(carriesPlayed({"FL", "FR"}, "LFE"));
    EXPECT_TRUE(carriesPlayed({"MONO"}, "FL"));
    EXPECT_TRUE(carriesPlayed({"MONO"}, "MONO"));
    // A mono client's sound is expected on FL, FR or MONO ports, so a rear port is still turned
    // down.
    EXPECT_FALSE(carriesPlayed({"MONO"}, "RL"));
    EXPECT_TRUE(carriesPlayed({}, "AUX3"));
}

// "t" is the target name that the link lines carry before the colon. Each complete line goes into
// the list of its kind, and what cannot be read is kept in `malformed` and not silently skipped.
TEST(ModeOutput, TellsLinksFailuresAndTheCountOfDroppedLinesApart)
{
    const auto out = test_support::parse_mode_output("Added  : a\n"
                                                     "Link   : t:5 -> 7\n"
                                                     "Link   : t:6 -> failed: error use input buffers: -22\n"
                                                     "Dropped: 12 lines, output was not read\n"
                                                     "Dropped: 1 line, output was not read\n"
                                                     "Removed: a\n"
                                                     "Dropped: lines\n"
                                                     "Link   : t:8 -> 9",
                                                     "t");
    // Two and not three: the last link line has no newline, so it may have been cut off and is not
    // counted as a link.
    ASSERT_EQ(out.links.size(), 2U);
    EXPECT_EQ(out.links[0].microphone_port, 7U);
    // A failed link has no port on the microphone's side. The reason is everything after "failed:
    // ", including the colon within it.
    EXPECT_FALSE(out.links[1].microphone_port);
    EXPECT_EQ(out.links[1].failure, "error use input buffers: -22");
    // Both the plural and the singular form are read, in the order printed, and each line keeps
    // its own count instead of being summed to 13.
    EXPECT_EQ(out.dropped, (std::vector<std::size_t>{12, 1}));
    EXPECT_EQ(out.added, std::vector<std::string>{"a"});
    EXPECT_EQ(out.removed, std::vector<std::string>{"a"});
    // A line of no known kind, and a last line without its end.
    EXPECT_EQ(out.malformed, (std::vector<std::string>{"Dropped: lines", "Link   : t:8 -> 9"}));
}
