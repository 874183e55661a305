// The EnumFormat a stream offers and the reading of the Format the daemon answers with, built
// and read with SPA's own helpers.

#include <tolvane/spa/pod.hpp>
#include <tolvane/stream.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>

using pipewire::audio_format;
using pipewire::sample_format;

namespace
{
    // The audio fields of a built parameter, as SPA itself reads them.
    spa_audio_info_raw spa_read(const pipewire::spa::pod &param)
    {
        // Zeroed first because the parse leaves fields the parameter lacks untouched: a rate or
        // channel count left out then reads as 0, which LeavesOutWhatIsLeftToTheGraph compares
        // with.
        spa_audio_info_raw info{};
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot
        // stand in a function that returns one.
        EXPECT_GE(spa_format_audio_raw_parse(param.get(), &info), 0);
        return info;
    }
} // namespace

// Each offer goes through enum_format() and is then read twice: by SPA's parsers, which shows that
// other SPA code would understand it, and by audio_format::parse, which shows that the two
// directions agree. An error shared by both of the library's directions would still fail against
// SPA's reading.
TEST(AudioFormat, OffersExactlyTheFormatInSpasOwnLayout)
{
    struct offer
    {
        audio_format format;
        std::uint32_t spa_format;
        std::vector<std::uint32_t> positions; // empty: unpositioned
    };
    // With no positions given, two channels become FL and FR and one becomes MONO, while 6 and 64
    // channels stay unpositioned. The three channels with positions of their own must come back
    // unchanged and in the same order. 64 is the largest count accepted; the next test has 65
    // refused.
    const std::vector<offer> offers{
        {{sample_format::f32, 48000, 2, {}},
         SPA_AUDIO_FORMAT_F32,
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
        {{sample_format::s16, 44100, 1, {}}, SPA_AUDIO_FORMAT_S16, {SPA_AUDIO_CHANNEL_MONO}},
        {{sample_format::s16, 96000, 3, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_LFE}},
         SPA_AUDIO_FORMAT_S16,
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_LFE}},
        {{sample_format::f32, 48000, 6, {}}, SPA_AUDIO_FORMAT_F32, {}},
        {{sample_format::f32, 8000, 64, {}}, SPA_AUDIO_FORMAT_F32, {}},
    };
    for (const auto &[format, spa_format, positions] : offers)
    {
        auto param = format.enum_format();
        // ASSERT stops the test here, because the lines below dereference param and that is not
        // allowed when it holds an error.
        ASSERT_TRUE(param.has_value()) << param.error().what();
        // The cast to spa_pod_object further down is valid only for an object pod, so the type is
        // settled first.
        ASSERT_EQ(param->type(), pipewire::spa::pod_type::object);
        std::uint32_t media_type = 0;
        std::uint32_t media_subtype = 0;
        ASSERT_GE(spa_format_parse(param->get(), &media_type, &media_subtype), 0);
        EXPECT_EQ(media_type, SPA_MEDIA_TYPE_audio);
        EXPECT_EQ(media_subtype, SPA_MEDIA_SUBTYPE_raw);
        // The object id tells an offer (EnumFormat) from a settled Format; both are objects of the
        // same type with the same keys, so the parsers above would not notice a mix-up.
        EXPECT_EQ(reinterpret_cast<const spa_pod_object *>(param->get())->body.id, SPA_PARAM_EnumFormat);

        const auto info = spa_read(*param);
        EXPECT_EQ(info.format, spa_format);
        EXPECT_EQ(info.rate, format.rate);
        EXPECT_EQ(info.channels, format.channels);
        // SPA sets this flag when the parameter carries no positions. It is what tests the 6 and
        // 64 channel offers, as the comparison below is then between two empty vectors.
        EXPECT_EQ(SPA_FLAG_IS_SET(info.flags, SPA_AUDIO_FLAG_UNPOSITIONED), positions.empty());
        // Takes just as many entries of SPA's fixed-size array as are expected: for the stereo
        // offer the first two, FL and FR.
        EXPECT_EQ(std::vector<std::uint32_t>(info.position, info.position + positions.size()), positions);

        // Read back, it is the format that was offered, its usual positions filled in.
        auto read = audio_format::parse(*param);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(read->format, format.format);
        EXPECT_EQ(read->rate, format.rate);
        EXPECT_EQ(read->channels, format.channels);
        EXPECT_EQ(read->positions, positions);
    }
}

TEST(AudioFormat, RefusesToOfferWhatCannotBeDescribed)
{
    // In turn: a rate far above max_rate, the first rate above it, one channel more than 64, a
    // position without a channel count, and two lists whose length differs from the channel count
    // (1 for 2, then 2 for 1).
    const std::vector<audio_format> refused{
        {sample_format::f32, 1000000000, 2, {}},
        {sample_format::f32, audio_format::max_rate + 1, 2, {}},
        {sample_format::f32, 48000, 65, {}},
        {sample_format::f32, 0, 0, {SPA_AUDIO_CHANNEL_MONO}},
        {sample_format::s16, 48000, 2, {SPA_AUDIO_CHANNEL_MONO}},
        {sample_format::s16, 48000, 1, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
    };
    for (const auto &format : refused)
    {
        auto param = format.enum_format();
        ASSERT_FALSE(param.has_value()) << format.rate << " Hz, " << format.channels << " channels";
        // Errors carry a negative errno value, the convention of SPA and PipeWire.
        EXPECT_EQ(param.error().res(), -EINVAL);
    }
}

// A rate or channel count of 0 is left out of the offer, the positions with the channels,
// so that the graph fills them in; the rest is offered as given.
TEST(AudioFormat, LeavesOutWhatIsLeftToTheGraph)
{
    struct open_offer
    {
        audio_format format;
        bool has_rate;
        bool has_channels;
    };
    // The last row sits exactly on max_rate and must pass, the counterpart to max_rate + 1 in the
    // test above.
    const std::vector<open_offer> offers{
        {{sample_format::f32, 0, 0, {}}, false, false},
        {{sample_format::s16, 0, 2, {}}, false, true},
        {{sample_format::f32, 44100, 0, {}}, true, false},
        {{sample_format::f32, audio_format::max_rate, 1, {}}, true, true},
    };
    for (const auto &[format, has_rate, has_channels] : offers)
    {
        auto param = format.enum_format();
        ASSERT_TRUE(param.has_value()) << param.error().what();
        const auto *object = reinterpret_cast<const spa_pod_object *>(param->get());
        // Looked up as a property because the parsed value cannot tell the cases apart: a rate
        // left out and a rate written as 0 would both read as 0. The null start makes the search
        // begin at the object's first property.
        EXPECT_EQ(spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_AUDIO_rate) != nullptr, has_rate);
        EXPECT_EQ(spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_AUDIO_channels) != nullptr,
                  has_channels);
        // Tied to has_channels, as positions mean nothing without a count. The s16 row gives 2
        // channels and no positions, yet has the property, since FL and FR are filled in.
        EXPECT_EQ(spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_AUDIO_position) != nullptr,
                  has_channels);
        const auto info = spa_read(*param);
        EXPECT_EQ(info.format,
                  format.format == sample_format::f32 ? SPA_AUDIO_FORMAT_F32 : SPA_AUDIO_FORMAT_S16);
        EXPECT_EQ(info.rate, format.rate);
        EXPECT_EQ(info.channels, format.channels);
    }
}

namespace
{
    // Builds a Format object by hand, the way another client or a broken daemon might.
    class format_builder
    {
        // SPA pods are laid out on 8-byte boundaries, which a plain byte array would not
        // guarantee.
        alignas(8) std::array<std::uint8_t, 1024> m_buffer{};
        spa_pod_builder m_builder{};
        spa_pod_frame m_frame{};

      public:
        // Opens the object and leaves it open: the two media properties come first, id(),
        // integer() and text() append further ones in call order, and done() closes it.
        format_builder(std::uint32_t media_type, std::uint32_t media_subtype)
        {
            spa_pod_builder_init(&m_builder, m_buffer.data(), m_buffer.size());
            spa_pod_builder_push_object(&m_builder, &m_frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
            spa_pod_builder_prop(&m_builder, SPA_FORMAT_mediaType, 0);
            spa_pod_builder_id(&m_builder, media_type);
            spa_pod_builder_prop(&m_builder, SPA_FORMAT_mediaSubtype, 0);
            spa_pod_builder_id(&m_builder, media_subtype);
        }
        // The SPA builder keeps pointers to m_buffer and m_frame, so a copy would go on writing
        // into the object it was copied from. Deleting the copy also rules out a move.
        format_builder(const format_builder &) = delete;
        format_builder &operator=(const format_builder &) = delete;

        format_builder &id(std::uint32_t key, std::uint32_t value)
        {
            // The builder writes strictly in sequence: the key goes first and the value must
            // follow at once, or the object is malformed.
            spa_pod_builder_prop(&m_builder, key, 0);
            spa_pod_builder_id(&m_builder, value);
            return *this;
        }
        format_builder &integer(std::uint32_t key, std::int32_t value)
        {
            spa_pod_builder_prop(&m_builder, key, 0);
            spa_pod_builder_int(&m_builder, value);
            return *this;
        }
        format_builder &text(std::uint32_t key, const char *value)
        {
            spa_pod_builder_prop(&m_builder, key, 0);
            spa_pod_builder_string(&m_builder, value);
            return *this;
        }
        // Ends the chain. Popping the frame completes the object, so nothing may be added
        // afterwards. The popped pointer leads into m_buffer, which lives no longer than the
        // builder.
        pipewire::spa::pod done()
        {
            const auto *pod = static_cast<const spa_pod *>(spa_pod_builder_pop(&m_builder, &m_frame));
            return pipewire::spa::pod{pod};
        }
    };
} // namespace

// Two kinds of refusal are kept apart: -ENOTSUP for a well-formed format that is not handled, and
// -EINVAL for one that is incomplete, out of range or of the wrong type.
TEST(AudioFormat, ReadsOnlyRawAudioInItsTwoSampleFormats)
{
    struct answer
    {
        const char *what;
        pipewire::spa::pod param;
        int res;
    };
    std::vector<answer> answers;
    answers.push_back(
        {"video", format_builder(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw).done(), -ENOTSUP});
    answers.push_back(
        {"encoded audio", format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_mp3).done(), -ENOTSUP});
    answers.push_back({"S32",
                       format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)
                           .id(SPA_FORMAT_AUDIO_format, SPA_AUDIO_FORMAT_S32)
                           .integer(SPA_FORMAT_AUDIO_rate, 48000)
                           .integer(SPA_FORMAT_AUDIO_channels, 2)
                           .done(),
                       -ENOTSUP});
    // An offer may leave the rate to the graph, but the Format is the settled answer, so here a
    // missing rate is an error.
    answers.push_back({"no rate",
                       format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)
                           .id(SPA_FORMAT_AUDIO_format, SPA_AUDIO_FORMAT_F32)
                           .integer(SPA_FORMAT_AUDIO_channels, 2)
                           .done(),
                       -EINVAL});
    answers.push_back({"too many channels",
                       format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)
                           .id(SPA_FORMAT_AUDIO_format, SPA_AUDIO_FORMAT_F32)
                           .integer(SPA_FORMAT_AUDIO_rate, 48000)
                           .integer(SPA_FORMAT_AUDIO_channels, 100000)
                           .done(),
                       -EINVAL});
    // The key is present but its value is a string pod, which must count as invalid and not be
    // read as a number.
    answers.push_back({"a rate that is text",
                       format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)
                           .id(SPA_FORMAT_AUDIO_format, SPA_AUDIO_FORMAT_F32)
                           .text(SPA_FORMAT_AUDIO_rate, "fast")
                           .integer(SPA_FORMAT_AUDIO_channels, 2)
                           .done(),
                       -EINVAL});
    // An int pod takes an 8-byte header, a 4-byte value and 4 bytes of padding, which fills these
    // 16 bytes exactly. It is well formed, so the refusal rests on its type alone.
    std::array<std::uint8_t, 16> bytes{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, bytes.data(), bytes.size());
    spa_pod_builder_int(&builder, 7);
    answers.push_back(
        {"not an object", pipewire::spa::pod{reinterpret_cast<const spa_pod *>(bytes.data())}, -EINVAL});

    for (const auto &[what, param, res] : answers)
    {
        auto read = audio_format::parse(param);
        ASSERT_FALSE(read.has_value()) << what;
        EXPECT_EQ(read.error().res(), res) << what << ": " << read.error().what();
    }

    // The same builder with acceptable values is read without error, so the refusals above come
    // from what each case changes.
    auto fine = format_builder(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)
                    .id(SPA_FORMAT_AUDIO_format, SPA_AUDIO_FORMAT_S16)
                    .integer(SPA_FORMAT_AUDIO_rate, 44100)
                    .integer(SPA_FORMAT_AUDIO_channels, 2)
                    .done();
    auto read = audio_format::parse(fine);
    ASSERT_TRUE(read.has_value()) << read.error().what();
    EXPECT_EQ(read->format, sample_format::s16);
    EXPECT_EQ(read->rate, 44100U);
    // Reading does not invent positions: two channels get FL and FR when offered, but stay
    // unpositioned when the Format names none.
    EXPECT_TRUE(read->positions.empty());
}

TEST(AudioBuffer, ViewsInterleavedFramesInTheNegotiatedFormatOnly)
{
    // Eight samples are room for 4 frames of 2 channels; the buffer below starts with 3 of them in
    // use, hence 3 x 2 = 6 samples.
    std::array<std::int16_t, 8> memory{};
    const std::array<std::uint32_t, 2> positions{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    pipewire::audio_buffer buffer{memory.data(), 3, 4, 2, 48000, sample_format::s16, positions.data()};
    EXPECT_EQ(buffer.s16(), memory.data());
    // The accessor for the other sample format gives null, so the memory cannot be taken for
    // floats by mistake.
    EXPECT_EQ(buffer.f32(), nullptr);
    EXPECT_EQ(buffer.samples(), 6U);
    EXPECT_EQ(buffer.position(1), SPA_AUDIO_CHANNEL_FR);
    // Channel 2 is past the two there are; the answer is UNKNOWN and not a read beyond the
    // positions array.
    EXPECT_EQ(buffer.position(2), SPA_AUDIO_CHANNEL_UNKNOWN);
    // Asking for 10 frames is cut down to the capacity of 4.
    buffer.set_frames(10);
    EXPECT_EQ(buffer.frames(), 4U) << "never more than the memory holds";
    EXPECT_FALSE(buffer.finished());
    buffer.finish();
    EXPECT_TRUE(buffer.finished());

    // A null positions pointer means unpositioned, so even a valid channel index gives UNKNOWN.
    pipewire::audio_buffer unpositioned{memory.data(), 1, 1, 2, 48000, sample_format::s16, nullptr};
    EXPECT_EQ(unpositioned.position(0), SPA_AUDIO_CHANNEL_UNKNOWN);
}
