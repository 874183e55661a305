/*
 * Tests pipewire::properties, which keeps its pairs twice: in a sorted map of its own, the mirror,
 * and in a native pw_properties set. get() without an argument returns the native set, while
 * get(key) and iteration use the mirror. The tests read both stores after construction, set and
 * moves, and show that a change made directly to the native set does not reach the mirror.
 */
#include <tolvane/properties.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pipewire/properties.h>

using pipewire::properties;

namespace
{
    using pairs = std::vector<std::pair<std::string, std::string>>;

    // What the native set holds, in the order its dictionary lists it.
    pairs native_items(const properties &props)
    {
        pairs result;
        const spa_dict &native = props.get()->dict;
        for (std::uint32_t i = 0; i < native.n_items; ++i)
        {
            result.emplace_back(native.items[i].key, native.items[i].value);
        }
        return result;
    }

    pairs mirror_items(const properties &props)
    {
        return pairs(props.begin(), props.end());
    }
} // namespace

// The pairs are given in the opposite of key order, so a native set filled straight from the list
// would fail the comparison.
TEST(Properties, HandsItsPairsToTheNativeSetInKeyOrder)
{
    const properties props{{"node.name", "tolvane-test"}, {"audio.channels", "2"}};

    const pairs sorted{{"audio.channels", "2"}, {"node.name", "tolvane-test"}};
    EXPECT_EQ(mirror_items(props), sorted);
    EXPECT_EQ(native_items(props), sorted);
}

TEST(Properties, BuildsTheSameStoresFromACopiedOrAMovedMap)
{
    properties::map_type pairs_in{{"media.class", "Audio/Source/Virtual"}, {"audio.position", "FL,FR"}};
    // Taken before the map is moved from below; for the same reason the copying construction has
    // to come first.
    const pairs expected(pairs_in.begin(), pairs_in.end());

    const properties copied(pairs_in);
    const properties moved(std::move(pairs_in));

    for (const properties *props : {&copied, &moved})
    {
        EXPECT_EQ(mirror_items(*props), expected);
        EXPECT_EQ(native_items(*props), expected);
    }
}

// A map keeps the first of two equal keys on insertion, whereas pw_properties_set replaces the
// value. Filling the native set from the raw list would therefore leave "second" there and "first"
// in the mirror.
TEST(Properties, KeepsTheFirstOfARepeatedKeyInBothStores)
{
    const properties props{{"node.name", "first"}, {"node.name", "second"}};

    EXPECT_EQ(props.get("node.name"), "first");
    EXPECT_EQ(native_items(props), (pairs{{"node.name", "first"}}));
}

TEST(Properties, SetOnAnExistingKeyUpdatesBothStores)
{
    properties props{{"node.name", "old"}};
    props.set("node.name", "new");
    props.set("node.description", "added");

    const pairs mirror{{"node.description", "added"}, {"node.name", "new"}};
    EXPECT_EQ(mirror_items(props), mirror);
    EXPECT_EQ(props.get("node.name"), "new");
    EXPECT_STREQ(pw_properties_get(props.get(), "node.name"), "new");
    EXPECT_STREQ(pw_properties_get(props.get(), "node.description"), "added");
    // One replaced and one added key make two items; three would mean that "node.name" had been
    // entered again.
    EXPECT_EQ(props.get()->dict.n_items, 2U);
}

TEST(Properties, AnEmptySetStillHasANativeSet)
{
    const properties from_nothing;
    // The list type is spelled out because empty braces alone would select the default
    // constructor, which the line above covers already.
    const properties from_empty_list(std::initializer_list<std::pair<const std::string, std::string>>{});
    const properties from_empty_map(properties::map_type{});

    for (const properties *props : {&from_nothing, &from_empty_list, &from_empty_map})
    {
        // Has to stop the test on failure, as the next line dereferences the pointer.
        ASSERT_NE(props->get(), nullptr);
        EXPECT_EQ(props->get()->dict.n_items, 0U);
        EXPECT_TRUE(props->begin() == props->end());
    }
}

TEST(Properties, GetOfAKeyNeverSetThrowsOutOfRange)
{
    const properties props{{"node.name", "x"}};
    EXPECT_THROW(static_cast<void>(props.get("node.nick")), std::out_of_range);
}

TEST(Properties, KeyedGetDoesNotSeePairsAddedToTheNativeSetDirectly)
{
    const properties props{{"node.name", "x"}};
    // A const object still hands out a writable native set, so callers can change it without the
    // mirror noticing.
    pw_properties_set(props.get(), "object.linger", "true");

    EXPECT_THROW(static_cast<void>(props.get("object.linger")), std::out_of_range);
    EXPECT_EQ(mirror_items(props), (pairs{{"node.name", "x"}}));
}

// The native set must survive the end of the object it was moved from; under the address
// sanitizer a premature or double free fails these at once.
TEST(Properties, AMovedFromSetFreesNothing)
{
    // Held by a unique_ptr so that the moved-from object can be destroyed while the target is
    // still in use.
    auto source = std::make_unique<properties>(properties{{"node.name", "moved"}});
    pw_properties *native = source->get();

    properties target(std::move(*source));
    source.reset();

    EXPECT_EQ(target.get(), native);
    EXPECT_STREQ(pw_properties_get(target.get(), "node.name"), "moved");
    EXPECT_EQ(target.get("node.name"), "moved");
}

// Both stores must change hands together: the target takes over the very native set of the source,
// and its old pair is gone from the mirror too.
TEST(Properties, MoveAssignmentReplacesTheTargetsSet)
{
    properties target{{"node.name", "old"}};
    auto source = std::make_unique<properties>(properties{{"node.name", "new"}});
    pw_properties *native = source->get();

    target = std::move(*source);
    source.reset();

    EXPECT_EQ(target.get(), native);
    EXPECT_STREQ(pw_properties_get(target.get(), "node.name"), "new");
    EXPECT_EQ(mirror_items(target), (pairs{{"node.name", "new"}}));
}
