/*
 * Tests how pod_object_body walks an object POD's properties, finds them by key, names them from
 * SPA's type tables and gives write access to their values. Well-formed objects come from builder,
 * a thin layer over SPA's own; objects whose sizes are wrong come from raw_object, which appends
 * the body word by word. A test finishes the object with finish or make, wraps the result in a pod
 * and takes its body, and these must stay alive in that order because the body refers to the pod's
 * memory. The bounds tests at the end state which slots a walk may visit and where its end lies.
 */
#include <tolvane/spa/pod_object.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/pod.h>

#include "pod_memory.hpp"

using pipewire::spa::pod;
using pipewire::spa::pod_object_body;
using pipewire::spa::pod_prop;

namespace
{
    using test_support::pod_memory;

    // An object POD written field by field, for shapes SPA's builder never makes. Its memory
    // is exactly as long as the header says, so the address sanitizer reports any read past
    // the body.
    class raw_object
    {
        // Holds the body only, without the POD header, so offsets into it match those given by
        // offset_in.
        std::vector<std::uint8_t> m_body;

      public:
        // The object's type and id are the first 8 bytes of the body, so the first property starts
        // at offset 8.
        raw_object(std::uint32_t type, std::uint32_t id) { word(type).word(id); }

        // Appends the four bytes in host order, which is how SPA keeps them in memory.
        raw_object &word(std::uint32_t value)
        {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
            m_body.insert(m_body.end(), bytes, bytes + sizeof(value));
            return *this;
        }

        // A property with a value header claiming value_size and the given value bytes,
        // padded to 8 when pad is set.
        raw_object &prop(std::uint32_t key, std::uint32_t value_size, std::uint32_t value_type,
                         const std::vector<std::uint8_t> &value, bool pad = true)
        {
            // A slot opens with 16 bytes: key, flags, then the value's own size and type.
            // value_size is written as given and never compared with value.size(), which lets a
            // shape claim 100 bytes and supply 4.
            word(key).word(0).word(value_size).word(value_type);
            m_body.insert(m_body.end(), value.begin(), value.end());
            if (pad)
            {
                // Rounds the length up to a multiple of 8: one float property gives 8 + 16 + 4 =
                // 28, and (28 + 7) & ~7 is 32. Rounding the whole body also aligns the next slot,
                // because the first one starts at 8.
                m_body.resize((m_body.size() + 7) & ~std::size_t{7}, 0);
            }
            return *this;
        }

        // Cuts the body after everything has been appended, so it belongs last before make. A size
        // above the current length would add zero bytes instead.
        raw_object &truncate(std::size_t size)
        {
            m_body.resize(size);
            return *this;
        }

        // Leaves m_body untouched and is const, because the parameterised test sees its shapes
        // through a const reference.
        [[nodiscard]] pod_memory make() const { return test_support::raw_pod(SPA_TYPE_Object, m_body); }
    };

    std::vector<std::uint8_t> float_bytes(float value)
    {
        std::vector<std::uint8_t> bytes(sizeof(value));
        std::memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    }

    // Object PODs from SPA's builder; each object is built into the buffer's start.
    class builder
    {
        // A fixed buffer without an overflow callback: the whole object has to fit in 1024 bytes.
        alignas(8) std::uint8_t m_buffer[1024]{};
        spa_pod_builder m_builder{};
        spa_pod_frame m_frame{};

      public:
        // Opens the object and leaves its frame open, so properties can be added until finish
        // closes it.
        builder(std::uint32_t type, std::uint32_t id)
        {
            spa_pod_builder_init(&m_builder, m_buffer, sizeof(m_buffer));
            spa_pod_builder_push_object(&m_builder, &m_frame, type, id);
        }
        // m_builder keeps pointers to this object's buffer and frame, which a copy would go on
        // using.
        builder(const builder &) = delete;
        builder &operator=(const builder &) = delete;

        builder &volume(float value) { return key(SPA_PROP_volume).num_float(value); }
        builder &mute(bool value)
        {
            key(SPA_PROP_mute);
            spa_pod_builder_bool(&m_builder, value);
            return *this;
        }
        // Writes the key and zero flags only. One value has to follow before the next key, or the
        // parts of the slot no longer line up.
        builder &key(std::uint32_t key)
        {
            spa_pod_builder_prop(&m_builder, key, 0);
            return *this;
        }
        builder &num_float(float value)
        {
            spa_pod_builder_float(&m_builder, value);
            return *this;
        }
        builder &string(const char *value)
        {
            spa_pod_builder_string(&m_builder, value);
            return *this;
        }

        // Closing the frame writes the object's final size into its header, so the bytes are
        // usable only after this call. The pointer leads into m_buffer and is valid only while the
        // builder lives.
        spa_pod *finish() { return static_cast<spa_pod *>(spa_pod_builder_pop(&m_builder, &m_frame)); }
    };

    // Collects keys in the order the walk meets them and keeps duplicates, so a test can compare
    // the complete path.
    std::vector<std::uint32_t> visited_keys(const pod_object_body &body)
    {
        std::vector<std::uint32_t> keys;
        for (const pod_prop &prop : body)
        {
            keys.push_back(prop.key());
        }
        return keys;
    }

    // Counts from the start of the body, where type and id lie, not from the POD header: a first
    // property is at 8, not 16.
    std::ptrdiff_t offset_in(const pod_object_body &body, const spa_pod_prop *prop)
    {
        return reinterpret_cast<const std::uint8_t *>(prop) -
               reinterpret_cast<const std::uint8_t *>(body.get());
    }
} // namespace

TEST(PodObjectBody, WithOnlyTypeAndIdHasNoProperties)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.finish()));
    const pod_object_body body = object.body<pod_object_body>();

    // Two 32-bit words, type and id, and nothing after them.
    EXPECT_EQ(object.size(), 8U);
    EXPECT_EQ(body.type(), SPA_TYPE_OBJECT_Props);
    EXPECT_EQ(body.id(), SPA_PARAM_Props);
    EXPECT_FALSE(body.begin() != body.end());
    for (std::uint32_t key : {0U, std::uint32_t{SPA_PROP_volume}, std::uint32_t{SPA_PROP_mute}})
    {
        EXPECT_FALSE(body.has(key));
        EXPECT_THROW(static_cast<void>(body.at(key)), std::out_of_range);
    }
}

TEST(PodObjectBody, WalksAPropsObjectInStoredOrderWithNames)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.volume(0.8F).mute(true).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    // Stops the test here on null, as the next line reads through the pointer.
    ASSERT_NE(body.get_type(), nullptr);
    EXPECT_STREQ(body.get_type()->name, "Spa:Pod:Object:Param:Props");

    std::vector<std::pair<std::uint32_t, std::string>> seen;
    for (auto it = body.begin(); it != body.end(); ++it)
    {
        seen.emplace_back(it->key(), it->name());
    }
    const std::vector<std::pair<std::uint32_t, std::string>> expected{
        {SPA_PROP_volume, "Spa:Pod:Object:Param:Props:volume"},
        {SPA_PROP_mute, "Spa:Pod:Object:Param:Props:mute"},
    };
    EXPECT_EQ(seen, expected);

    EXPECT_TRUE(body.has(SPA_PROP_mute));
    EXPECT_TRUE(body.at(SPA_PROP_mute).value().as<bool>());
    EXPECT_EQ(body.at(SPA_PROP_volume).value().as<float>(), 0.8F);
    EXPECT_EQ(body.at(SPA_PROP_volume).flags(), 0U);
}

TEST(PodObjectBody, ValueWriteChangesTheOwnedCopyOnly)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod *source = built.volume(1.0F).mute(false).finish();
    pod param(static_cast<const spa_pod *>(source));

    {
        const pod_object_body body = param.body<pod_object_body>();
        // The value refers to the bytes held by param rather than to a copy of them, so the write
        // lasts after both body and value have gone out of scope.
        pod volume = body.at(SPA_PROP_volume).value();
        volume.write(0.5F);
    }

    // What set_param would send is the copy's bytes.
    const auto *sent = spa_pod_find_prop(param.get(), nullptr, SPA_PROP_volume);
    ASSERT_NE(sent, nullptr);
    float stored = 0.0F;
    ASSERT_EQ(spa_pod_get_float(&sent->value, &stored), 0);
    EXPECT_EQ(stored, 0.5F);

    // Making param from a const pointer copied the object, so the builder's buffer must still hold
    // 1.0.
    const auto *original = spa_pod_find_prop(source, nullptr, SPA_PROP_volume);
    ASSERT_EQ(spa_pod_get_float(&original->value, &stored), 0);
    EXPECT_EQ(stored, 1.0F);
}

TEST(PodObjectBody, FindsTheFirstOfTwoPropertiesWithTheSameKey)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.volume(0.1F).volume(0.9F).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    // The lookup stops at the first match, 0.1, while the walk still visits both slots.
    EXPECT_EQ(body.at(SPA_PROP_volume).value().as<float>(), 0.1F);
    EXPECT_EQ(visited_keys(body), (std::vector<std::uint32_t>{SPA_PROP_volume, SPA_PROP_volume}));
}

TEST(PodObjectBody, SlotsArePaddedToEightBytes)
{
    // Values of 4, 3 and 9 bytes: a float, "ab" and "abcdefgh".
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    built.key(SPA_PROP_volume).num_float(1.0F);
    built.key(SPA_PROP_device).string("ab");
    built.key(SPA_PROP_deviceName).string("abcdefgh");
    const pod object(static_cast<const spa_pod *>(built.finish()));
    const pod_object_body body = object.body<pod_object_body>();

    std::vector<std::ptrdiff_t> offsets;
    std::vector<std::size_t> value_sizes;
    for (auto it = body.begin(); it != body.end(); ++it)
    {
        offsets.push_back(offset_in(body, it->get()));
        value_sizes.push_back(it->value().size());
    }
    // The end position is added as well, to check the padding after the last value.
    offsets.push_back(offset_in(body, body.end().get()));

    // Both strings count their terminating zero: 2 + 1 and 8 + 1.
    EXPECT_EQ(value_sizes, (std::vector<std::size_t>{4, 3, 9}));
    // Each slot is 16 bytes plus the value, rounded up to 8: 20 becomes 24, 19 becomes 24 and 25
    // becomes 32. The slots therefore start at 8, 32 and 56, and the end is at 88.
    EXPECT_EQ(offsets, (std::vector<std::ptrdiff_t>{8, 8 + 24, 8 + 24 + 24, 8 + 24 + 24 + 32}));
}

TEST(PodObjectBody, AnObjectTypeWithoutAnEntryGivesEmptyNames)
{
    builder built(0x7fff0001, 0);
    const pod object(static_cast<const spa_pod *>(built.volume(1.0F).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    EXPECT_EQ(body.get_type(), nullptr);
    // Finding a property and reading its value depend on the stored bytes alone; without a table
    // entry only the names are missing.
    const pod_prop prop = body.at(SPA_PROP_volume);
    EXPECT_EQ(prop.get_type(), nullptr);
    EXPECT_EQ(prop.name(), "");
    EXPECT_EQ(prop.value().as<float>(), 1.0F);
}

TEST(PodObjectBody, AKeyWithoutAnEntryHasAnEmptyName)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.key(0x7fff0002).num_float(1.0F).finish()));
    const pod_prop prop = object.body<pod_object_body>().at(0x7fff0002);

    // Here the object type is known and just the key isn't, which must give the same empty name.
    EXPECT_EQ(prop.get_type(), nullptr);
    EXPECT_EQ(prop.name(), "");
}

TEST(PodObjectBody, KeysOfAnObjectTypeWithoutKeyTableAreNamedFromTheRootTable)
{
    // The generic object type has a root entry but no key table of its own.
    builder built(SPA_TYPE_OBJECT_START, 0);
    // A type number serves as the key, so that the root table has an entry for it to be named
    // from.
    const pod object(static_cast<const spa_pod *>(built.key(SPA_TYPE_Float).num_float(1.0F).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    ASSERT_NE(body.get_type(), nullptr);
    EXPECT_EQ(body.get_type()->values, nullptr);
    EXPECT_EQ(body.at(SPA_TYPE_Float).name(), "Spa:Float");
}

TEST(PodObjectBody, AtOfAMissingKeyThrowsAndLeavesTheBodyUsable)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.volume(1.0F).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    try
    {
        // The call sits in a try block instead of EXPECT_THROW because the message is checked too.
        static_cast<void>(body.at(SPA_PROP_mute));
        FAIL() << "at did not throw";
    }
    catch (const std::out_of_range &error)
    {
        EXPECT_STREQ(error.what(), "object with key does not exist");
    }
    EXPECT_EQ(body.at(SPA_PROP_volume).value().as<float>(), 1.0F);
}

TEST(PodObjectBody, MovingKeepsTheView)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.mute(true).finish()));
    pod_object_body first = object.body<pod_object_body>();
    pod_object_body second(std::move(first));
    pod_object_body third = object.body<pod_object_body>();
    // Assigns over a body that already has a view, so move assignment is covered as well as move
    // construction. The property is then moved in turn and must keep both its name and its value.
    third = std::move(second);

    pod_prop prop = third.at(SPA_PROP_mute);
    pod_prop moved(std::move(prop));
    EXPECT_EQ(moved.name(), "Spa:Pod:Object:Param:Props:mute");
    EXPECT_TRUE(moved.value().as<bool>());
}

TEST(PodObjectIterator, IncrementingEndStaysAtEnd)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.volume(1.0F).finish()));
    const pod_object_body body = object.body<pod_object_body>();

    // Stepping past the end has no effect however often it is done, so a loop that overshoots
    // can't reach memory behind the body.
    auto end = body.end();
    ++end;
    ++end;
    EXPECT_FALSE(end != body.end());

    auto it = body.begin();
    EXPECT_TRUE(it != body.end());
    ++it;
    EXPECT_FALSE(it != body.end());
}

TEST(PodObjectIterator, DereferencingAPositionOutsideTheBodyThrows)
{
    builder built(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    const pod object(static_cast<const spa_pod *>(built.finish()));
    const pod_object_body body = object.body<pod_object_body>();

    EXPECT_THROW(static_cast<void>(*body.end()), std::out_of_range);
    // Without properties begin is already the end position, so access through the arrow must throw
    // just as the star does.
    EXPECT_THROW(static_cast<void>(body.begin()->name()), std::out_of_range);
}

// Broken shapes, each in memory that ends where the body ends: the walk visits what lies
// wholly inside and reads nothing past it.
struct broken_shape
{
    // Turned into the test's name further down, so it has to stay unique once its punctuation has
    // become underscores.
    const char *what;
    raw_object object;
    std::vector<std::uint32_t> visited;
    // Where the walk ends, counted from the body's start. It can lie past the last byte: an
    // unpadded 3-byte value at slot 32 ends at 32 + 16 + 3 = 51, yet the end is 56. A body of 4 or
    // 0 bytes still gives 8, the place after type and id.
    std::ptrdiff_t end_offset;
};

class PodObjectBounds : public ::testing::TestWithParam<broken_shape>
{
};

TEST_P(PodObjectBounds, WalkStopsAtTheFirstSlotNotInsideTheBody)
{
    const broken_shape &shape = GetParam();
    // Declared before the pod and the body so that it is destroyed after them.
    pod_memory memory = shape.object.make();
    const pod object(memory.get());
    const pod_object_body body = object.body<pod_object_body>();

    EXPECT_EQ(visited_keys(body), shape.visited);
    EXPECT_EQ(offset_in(body, body.end().get()), shape.end_offset);
    // These keys cover the ones the shapes use. Key 2 is present in the first shape's bytes, but
    // its slot doesn't fit, so has and at must treat it as missing.
    for (std::uint32_t key : {1U, 2U, 3U})
    {
        const bool visible =
            std::find(shape.visited.begin(), shape.visited.end(), key) != shape.visited.end();
        EXPECT_EQ(body.has(key), visible) << "key " << key;
        if (!visible)
        {
            EXPECT_THROW(static_cast<void>(body.at(key)), std::out_of_range) << "key " << key;
        }
    }
    auto end = body.end();
    ++end;
    EXPECT_FALSE(end != body.end());
}

// In the first shape the slot at 32 claims 16 + 100 bytes of a 56-byte body, so the walk ends at
// 32. In the second, 0xfffffff8 + 16 is 8 in 32 bits, which would pass for a small slot that fits;
// the sum has to be made wider or avoided. In the third, cutting at 20 leaves 12 of the 16 bytes
// that open a slot.
INSTANTIATE_TEST_SUITE_P(
    BrokenShapes, PodObjectBounds,
    ::testing::Values(
        broken_shape{"value reaching past the body",
                     raw_object(SPA_TYPE_OBJECT_Props, 0)
                         .prop(1, 4, SPA_TYPE_Float, float_bytes(1.0F))
                         .prop(2, 100, SPA_TYPE_Float, float_bytes(2.0F)),
                     {1},
                     32},
        broken_shape{"value size that would wrap a 32-bit sum",
                     raw_object(SPA_TYPE_OBJECT_Props, 0).prop(1, 0xfffffff8U, SPA_TYPE_Bytes, {1, 2, 3, 4}),
                     {},
                     8},
        broken_shape{
            "property header cut short",
            raw_object(SPA_TYPE_OBJECT_Props, 0).prop(1, 4, SPA_TYPE_Float, float_bytes(1.0F)).truncate(20),
            {},
            8},
        broken_shape{"last value ends unpadded at the body's end",
                     raw_object(SPA_TYPE_OBJECT_Props, 0)
                         .prop(1, 4, SPA_TYPE_Float, float_bytes(1.0F))
                         .prop(3, 3, SPA_TYPE_String, {'a', 'b', 0}, false),
                     {1, 3},
                     56},
        broken_shape{
            "body shorter than type and id", raw_object(SPA_TYPE_OBJECT_Props, 0).truncate(4), {}, 8},
        broken_shape{"empty body", raw_object(SPA_TYPE_OBJECT_Props, 0).truncate(0), {}, 8}),
    [](const ::testing::TestParamInfo<broken_shape> &info)
    {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "32-bit"
        // becomes "32_bit".
        std::string name = info.param.what;
        for (char &c : name)
        {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(PodObjectBounds, ABodyTooShortForTypeAndIdReportsZeroWithoutAnEntry)
{
    // All below the 8 bytes that type and id need. At 4 the type word is complete, yet type still
    // reads as 0: the two are reported together or not at all.
    for (std::size_t size : {0U, 4U, 7U})
    {
        pod_memory memory = raw_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props).truncate(size).make();
        const pod object(memory.get());
        const pod_object_body body = object.body<pod_object_body>();

        EXPECT_EQ(body.type(), 0U) << size;
        EXPECT_EQ(body.id(), 0U) << size;
        EXPECT_EQ(body.get_type(), nullptr) << size;
        EXPECT_FALSE(body.begin() != body.end()) << size;
    }
}
