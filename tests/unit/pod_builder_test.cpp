/*
 * Checks pod_builder, pod::as_array and the volume helpers against SPA's own C code, so that
 * neither side of the wrapper is tested only by itself. Values from pod_builder are mostly read
 * back with SPA's getters and parser, while the array tests go the other way: SPA's builder, or a
 * struct filled by hand, supplies the bytes and as_array reads them. The volume tests build Props
 * objects with pod_builder and compare the channel levels with the gains stored in them, which are
 * their cubes. Pointers the parser hands out refer to the built value's memory, so each value is
 * kept in a variable while they are used.
 */
#include <tolvane/spa/pod.hpp>
#include <tolvane/spa/pod_builder.hpp>
#include <tolvane/volume.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/audio/raw.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

using pipewire::spa::pod;
using pipewire::spa::pod_builder;
using pipewire::spa::pod_type;

namespace
{
    // The children of an array, as SPA's own copy reads them.
    template <typename T> std::vector<T> spa_array(const spa_pod *value, std::uint32_t child_type)
    {
        // Room for 64 children: SPA copies at most that many and returns the number copied, so a
        // longer array would be cut at 64. A value that isn't an array of child_type copies
        // nothing and gives an empty vector.
        std::vector<T> out(64);
        const std::uint32_t n = spa_pod_copy_array(value, child_type, out.data(), out.size());
        out.resize(n);
        return out;
    }

    // Builds with SPA's own builder into a buffer of its own.
    class spa_built
    {
        // PODs start on 8-byte boundaries, hence the alignment. No overflow callback is installed,
        // so the buffer can't grow and everything a test builds must fit in 1024 bytes.
        alignas(8) std::uint8_t m_buffer[1024]{};
        spa_pod_builder m_builder{};

      public:
        spa_built() { spa_pod_builder_init(&m_builder, m_buffer, sizeof(m_buffer)); }
        // m_builder points into this object's own m_buffer, so a copied builder would go on
        // writing into the source's buffer.
        spa_built(const spa_built &) = delete;
        spa_built &operator=(const spa_built &) = delete;
        spa_pod_builder *builder() { return &m_builder; }
        // Takes an offset read from the builder's state just before a value was added. SPA pads
        // each value to 8 bytes, so that offset is where the next header begins. The pointer is
        // good only while this object lives.
        spa_pod *at(std::uint32_t offset)
        {
            return static_cast<spa_pod *>(SPA_PTROFF(m_buffer, offset, void));
        }
    };
} // namespace

TEST(PodBuilder, ScalarsAreWhatSpasParserReads)
{
    EXPECT_EQ(pod_builder{}.boolean(true).build().type(), pod_type::boolean);
    EXPECT_TRUE(pod_builder{}.boolean(true).build().as<bool>());
    EXPECT_EQ(pod_builder{}.num_float(0.25F).build().as<float>(), 0.25F);
    EXPECT_EQ(pod_builder{}.string("hello").build().as<std::string>(), "hello");
    EXPECT_EQ(pod_builder{}.none().build().type(), pod_type::none);

    std::uint32_t id = 0;
    // SPA's getters return 0 only when the POD has the type asked for, so the return value checks
    // the type and the out parameter checks the content. The temporary pod lives to the end of the
    // full expression, long enough for the pointer from get().
    EXPECT_EQ(spa_pod_get_id(pod_builder{}.id(SPA_PARAM_Props).build().get(), &id), 0);
    EXPECT_EQ(id, SPA_PARAM_Props);
    std::int32_t i = 0;
    EXPECT_EQ(spa_pod_get_int(pod_builder{}.num_int(-7).build().get(), &i), 0);
    EXPECT_EQ(i, -7);
    std::int64_t l = 0;
    // Needs more than 32 bits: a value cut to 32 bits would read as 0.
    EXPECT_EQ(spa_pod_get_long(pod_builder{}.num_long(1LL << 40).build().get(), &l), 0);
    EXPECT_EQ(l, 1LL << 40);
    double d = 0;
    EXPECT_EQ(spa_pod_get_double(pod_builder{}.num_double(2.5).build().get(), &d), 0);
    EXPECT_EQ(d, 2.5);
}

TEST(PodBuilder, APropsObjectIsWhatSpasParserReads)
{
    // Inside an object each value needs its own key first; the death test below shows what happens
    // without one.
    auto props = pod_builder{}
                     .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
                     .key(SPA_PROP_mute)
                     .boolean(true)
                     .key(SPA_PROP_volume)
                     .num_float(0.5F)
                     .key(SPA_PROP_channelVolumes)
                     .float_array({0.125F, 0.25F, 1.0F})
                     .key(SPA_PROP_channelMap)
                     .id_array({SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR})
                     .end()
                     .build();

    ASSERT_TRUE(spa_pod_is_object_type(props.get(), SPA_TYPE_OBJECT_Props));
    bool mute = false;
    float volume = 0;
    const spa_pod *volumes = nullptr;
    const spa_pod *map = nullptr;
    std::uint32_t id = 0;
    // Returns how many properties were collected, or a negative error when one is missing or has
    // another type, so 4 means all of them matched. This must stop the test on failure, since
    // volumes and map would still be null.
    ASSERT_EQ(spa_pod_parse_object(props.get(), SPA_TYPE_OBJECT_Props, &id, SPA_PROP_mute,
                                   SPA_POD_Bool(&mute), SPA_PROP_volume, SPA_POD_Float(&volume),
                                   SPA_PROP_channelVolumes, SPA_POD_Pod(&volumes), SPA_PROP_channelMap,
                                   SPA_POD_Pod(&map)),
              4);
    EXPECT_EQ(id, SPA_PARAM_Props);
    EXPECT_TRUE(mute);
    EXPECT_EQ(volume, 0.5F);
    EXPECT_EQ(spa_array<float>(volumes, SPA_TYPE_Float), (std::vector<float>{0.125F, 0.25F, 1.0F}));
    EXPECT_EQ(spa_array<std::uint32_t>(map, SPA_TYPE_Id),
              (std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}));
}

TEST(PodBuilder, NestedStructuresAndAGrownBufferKeepEveryValue)
{
    // Far more than the builder's first buffer holds.
    std::vector<std::int32_t> many(5000);
    // Each element differs from its neighbours, so a block lost or misplaced while the buffer
    // grows shows up in the comparison. The values alone take 5000 * 4 = 20000 bytes.
    for (std::size_t i = 0; i < many.size(); i++)
    {
        many[i] = static_cast<std::int32_t>(i * 3);
    }
    // The empty array follows the closed inner struct on purpose: it is found only if the inner
    // struct's size, large array included, was written correctly.
    auto value = pod_builder{}
                     .begin_struct()
                     .num_int(1)
                     .begin_struct()
                     .string("inner")
                     .int_array(many)
                     .end()
                     .int_array({})
                     .end()
                     .build();

    spa_pod_parser parser;
    spa_pod_parser_pod(&parser, value.get());
    spa_pod_frame outer{};
    spa_pod_frame inner{};
    std::int32_t first = 0;
    const char *text = nullptr;
    const spa_pod *array = nullptr;
    const spa_pod *empty = nullptr;
    // The parser moves forward only, so the reads repeat the build order exactly. Each push enters
    // a struct that the matching pop leaves.
    ASSERT_EQ(spa_pod_parser_push_struct(&parser, &outer), 0);
    ASSERT_EQ(spa_pod_parser_get_int(&parser, &first), 0);
    ASSERT_EQ(spa_pod_parser_push_struct(&parser, &inner), 0);
    ASSERT_EQ(spa_pod_parser_get_string(&parser, &text), 0);
    // Through the variadic reader, whose pointer type every SPA release takes.
    ASSERT_EQ(spa_pod_parser_get(&parser, SPA_POD_Pod(&array), nullptr), 1);
    // Moves the parser behind the whole inner struct, to the empty array in the outer one.
    spa_pod_parser_pop(&parser, &inner);
    ASSERT_EQ(spa_pod_parser_get(&parser, SPA_POD_Pod(&empty), nullptr), 1);
    spa_pod_parser_pop(&parser, &outer);

    EXPECT_EQ(first, 1);
    EXPECT_STREQ(text, "inner");
    std::uint32_t n = 0;
    auto *children = static_cast<const std::int32_t *>(spa_pod_get_array(array, &n));
    ASSERT_EQ(n, many.size());
    EXPECT_EQ(std::vector<std::int32_t>(children, children + n), many);
    // Has to pass before the casts below, which are valid only for an array. An empty array still
    // carries its 8-byte child header, so its body is 8 bytes, the count is (8 - 8) / 4 = 0 and
    // the child type can still be read as Int.
    ASSERT_TRUE(spa_pod_is_array(empty));
    EXPECT_EQ(SPA_POD_ARRAY_N_VALUES(reinterpret_cast<const spa_pod_array *>(empty)), 0U);
    EXPECT_EQ(SPA_POD_ARRAY_VALUE_TYPE(reinterpret_cast<const spa_pod_array *>(empty)), SPA_TYPE_Int);
}

TEST(PodBuilder, AResetBuilderBuildsAFreshValueAndEarlierResultsStayIntact)
{
    pod_builder builder;
    auto first = builder.string("first").build();
    // A builder takes a single top-level value, so without the reset the next num_float would stop
    // the program. The first result is read only after the second is built, which would expose
    // bytes shared with the builder.
    builder.reset();
    auto second = builder.num_float(3.0F).build();
    EXPECT_EQ(first.as<std::string>(), "first");
    EXPECT_EQ(second.as<float>(), 3.0F);
}

TEST(PodBuilderDeathTest, MisuseStopsWithTheBrokenCondition)
{
    // EXPECT_DEATH runs the statement in a child process and matches the text as a pattern against
    // its error output. The pattern frames.empty covers two opposite mistakes below: building with
    // a struct still open, and ending when nothing is open.
    EXPECT_DEATH((void)pod_builder{}.build(), "top_level_done");
    EXPECT_DEATH((void)pod_builder{}.num_int(1).num_int(2), "top_level_done");
    EXPECT_DEATH((void)pod_builder{}.begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props).num_int(1),
                 "key_given");
    EXPECT_DEATH((void)pod_builder{}.begin_struct().build(), "frames.empty");
    EXPECT_DEATH((void)pod_builder{}.end(), "frames.empty");
    EXPECT_DEATH((void)pod_builder{}.begin_struct().key(SPA_PROP_mute), "is_object");
}

TEST(PodArrays, ArraysBuiltBySpaReadAsTheirChildType)
{
    spa_built built;
    const float floats[] = {0.5F, 0.25F};
    const std::int32_t ints[] = {-1, 0, 7};
    const std::uint32_t ids[] = {SPA_AUDIO_CHANNEL_FL};
    // Each offset must be taken before its value is added. The float array takes 8 + 8 + 2 * 4 =
    // 24 bytes, so the ints start at 24; they take 28, padded to 32, so the ids start at 56.
    const std::uint32_t at_floats = built.builder()->state.offset;
    spa_pod_builder_array(built.builder(), sizeof(float), SPA_TYPE_Float, 2, floats);
    const std::uint32_t at_ints = built.builder()->state.offset;
    spa_pod_builder_array(built.builder(), sizeof(std::int32_t), SPA_TYPE_Int, 3, ints);
    const std::uint32_t at_ids = built.builder()->state.offset;
    spa_pod_builder_array(built.builder(), sizeof(std::uint32_t), SPA_TYPE_Id, 1, ids);
    const std::uint32_t at_empty = built.builder()->state.offset;
    spa_pod_builder_array(built.builder(), sizeof(float), SPA_TYPE_Float, 0, nullptr);
    const std::uint32_t at_scalar = built.builder()->state.offset;
    spa_pod_builder_float(built.builder(), 1.0F);

    const pod float_array{static_cast<const spa_pod *>(built.at(at_floats))};
    const pod int_array{static_cast<const spa_pod *>(built.at(at_ints))};
    const pod id_array{static_cast<const spa_pod *>(built.at(at_ids))};
    const pod empty{static_cast<const spa_pod *>(built.at(at_empty))};
    const pod scalar{static_cast<const spa_pod *>(built.at(at_scalar))};

    EXPECT_EQ(float_array.as_array<float>(), (std::vector<float>{0.5F, 0.25F}));
    EXPECT_EQ(int_array.as_array<std::int32_t>(), (std::vector<std::int32_t>{-1, 0, 7}));
    EXPECT_EQ(id_array.as_array<std::uint32_t>(), (std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_FL}));
    // An empty array of the right type gives a vector without elements, which is a different
    // answer from the missing vector below.
    EXPECT_EQ(empty.as_array<float>(), std::vector<float>{});

    // Another child type, or no array at all: no vector.
    EXPECT_FALSE(float_array.as_array<std::int32_t>());
    // Int and Id children are both 4 bytes wide, so a matching width isn't enough: the child type
    // itself has to match.
    EXPECT_FALSE(int_array.as_array<std::uint32_t>());
    EXPECT_FALSE(id_array.as_array<float>());
    EXPECT_FALSE(scalar.as_array<float>());
}

TEST(PodArrays, AnArrayThatClaimsMoreThanItsSizeReadsOnlyItsWholeChildren)
{
    // An array of Float whose body holds one and a half children, and one too short for the
    // child header.
    struct alignas(8)
    {
        // The size in a POD header leaves out the header itself, so here it covers the child
        // header and the values.
        spa_pod header;
        spa_pod child;
        float values[2];
    } odd{{sizeof(spa_pod) + 6, SPA_TYPE_Array}, {sizeof(float), SPA_TYPE_Float}, {1.0F, 2.0F}};
    // The body claims 8 + 6 = 14 bytes. Less the child header that leaves 6, and 6 / 4 gives one
    // whole float; the 2.0F is in memory but only half claimed, so it must not appear.
    pod view(&odd.header);
    EXPECT_EQ(view.as_array<float>(), std::vector<float>{1.0F});

    // The pod was made from a non-const pointer and refers to odd itself, so it sees this change.
    // Four bytes can't hold the 8-byte child header, hence no vector at all.
    odd.header.size = 4;
    EXPECT_FALSE(view.as_array<float>());
}

TEST(Volume, APropsObjectReadsAsCubicChannelsWithMuteAndMasterApart)
{
    auto props = pod_builder{}
                     .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
                     .key(SPA_PROP_volume)
                     .num_float(1.0F)
                     .key(SPA_PROP_mute)
                     .boolean(true)
                     .key(SPA_PROP_channelVolumes)
                     .float_array({0.125F, 0.001F})
                     .end()
                     .build();
    auto state = pipewire::read_volume(props);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->channels.size(), 2U);
    // Channels are cube roots of the stored gains: 0.125 gives 0.5 and 0.001 gives 0.1. The root
    // may round, so the comparison allows a few units in the last place.
    EXPECT_FLOAT_EQ(state->channels[0], 0.5F);
    EXPECT_FLOAT_EQ(state->channels[1], 0.1F);
    EXPECT_EQ(state->mute, true);
    EXPECT_EQ(state->master, 1.0F);

    // Shapes another client might send: skipped, not trusted.
    auto odd = pod_builder{}
                   .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
                   .key(SPA_PROP_mute)
                   .num_int(1)
                   .key(SPA_PROP_channelVolumes)
                   .int_array({1, 2})
                   .end()
                   .build();
    // A property of an unexpected type is passed over and the read still succeeds: the Int doesn't
    // count as mute and the Int array adds no channels.
    auto partial = pipewire::read_volume(odd);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->channels.empty());
    EXPECT_FALSE(partial->mute);
    EXPECT_FALSE(partial->master);

    // Nothing is returned for a value that isn't an object, nor for an object of a type other than
    // Props.
    EXPECT_FALSE(pipewire::read_volume(pod_builder{}.num_float(1.0F).build()));
    EXPECT_FALSE(pipewire::read_volume(
        pod_builder{}.begin_object(SPA_TYPE_OBJECT_Format, SPA_PARAM_Format).end().build()));
}

TEST(Volume, VolumePropsSetEveryChannelToTheCubeOfTheLevel)
{
    auto props = pipewire::volume_props(0.5F, 3);
    const spa_pod *volumes = nullptr;
    ASSERT_EQ(spa_pod_parse_object(props.get(), SPA_TYPE_OBJECT_Props, nullptr, SPA_PROP_channelVolumes,
                                   SPA_POD_Pod(&volumes)),
              1);
    // 0.5 cubed is 0.125, once for each of the 3 channels. Both numbers are exact in binary, so
    // plain equality works.
    EXPECT_EQ(spa_array<float>(volumes, SPA_TYPE_Float), (std::vector<float>{0.125F, 0.125F, 0.125F}));

    auto muted = pipewire::mute_props(true);
    bool mute = false;
    ASSERT_EQ(
        spa_pod_parse_object(muted.get(), SPA_TYPE_OBJECT_Props, nullptr, SPA_PROP_mute, SPA_POD_Bool(&mute)),
        1);
    EXPECT_TRUE(mute);
    // Negative input gives 0 in both directions, where a plain cube or cube root of -1 would give
    // -1.
    EXPECT_EQ(pipewire::gain_from_cubic(-1.0F), 0.0F);
    EXPECT_EQ(pipewire::cubic_from_gain(-1.0F), 0.0F);
}
