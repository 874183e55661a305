/*
 * Checks what dict, dict_view and owned_dict make of a C dictionary: dict copies it into an
 * ordered map, dict_view reads the C items where they lie, and owned_dict keeps sorted items of
 * its own. entries and items_of flatten a container in its iteration order, so comparing with a
 * literal list checks order, count and content at once. The sources hold null and repeated keys on
 * purpose, because a view still iterates over a repeated key while the two copies drop it.
 */
#include <tolvane/spa/dict.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spa/utils/dict.h>

using pipewire::spa::dict;

namespace
{
    using pairs = std::vector<std::pair<std::string, std::string>>;

    pairs entries(const dict &converted)
    {
        return pairs(converted.begin(), converted.end());
    }
} // namespace

TEST(DictConversion, YieldsAnEmptyMapForNoItemsOrNoDictionary)
{
    const spa_dict empty = SPA_DICT_INIT(nullptr, 0);
    EXPECT_TRUE(dict(&empty).empty());
    EXPECT_TRUE(dict(static_cast<const spa_dict *>(nullptr)).empty());
}

TEST(DictConversion, OrdersKeysAndKeepsTheFirstOfARepeatedKey)
{
    // The two values of b tell which item won: 2 means the first was kept, 3 would mean that the
    // last overwrote it.
    const spa_dict_item items[] = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
    const spa_dict source = SPA_DICT_INIT_ARRAY(items);

    EXPECT_EQ(entries(dict(&source)), (pairs{{"a", "1"}, {"b", "2"}}));
}

TEST(DictConversion, IgnoresTheSortedFlag)
{
    // A dictionary that claims to be sorted but is not still comes out ordered.
    const spa_dict_item items[] = {{"z", "1"}, {"m", "2"}};
    spa_dict source = SPA_DICT_INIT_ARRAY(items);
    // z before m contradicts the flag, so a conversion that trusted it and appended in source
    // order would give z first.
    source.flags = SPA_DICT_FLAG_SORTED;

    EXPECT_EQ(entries(dict(&source)), (pairs{{"m", "2"}, {"z", "1"}}));
}

TEST(DictConversion, SkipsItemsWithANullKeyOrValue)
{
    const spa_dict_item items[] = {{nullptr, "lost"}, {"node.name", nullptr}, {"node.name", "sink"}};
    const spa_dict source = SPA_DICT_INIT_ARRAY(items);

    // The null value does not claim the key, so the later item is the first valid one.
    EXPECT_EQ(entries(dict(&source)), (pairs{{"node.name", "sink"}}));
}

TEST(DictConversion, KeepsItsContentsAfterTheCDictionaryIsFreed)
{
    // Key, value, item array and dictionary each get a heap block of their own, so a pointer kept
    // to any of them would dangle by the time of the comparison.
    auto key = std::make_unique<std::string>("application.name");
    auto value = std::make_unique<std::string>("player");
    auto items = std::make_unique<spa_dict_item[]>(1);
    items[0] = SPA_DICT_ITEM_INIT(key->c_str(), value->c_str());
    auto source = std::make_unique<spa_dict>(SPA_DICT_INIT(items.get(), 1));

    const dict converted(source.get());
    source.reset();
    items.reset();
    key.reset();
    value.reset();

    EXPECT_EQ(entries(converted), (pairs{{"application.name", "player"}}));
}

namespace
{
    using views = std::vector<std::pair<std::string_view, std::string_view>>;

    // The returned views point into the container's strings, so the container must outlive them.
    template <typename Dict> views items_of(const Dict &d)
    {
        return views(d.begin(), d.end());
    }
} // namespace

// A view reads the C dictionary in place, as a copy would read it: nulls skipped, the first
// of a key counting.
TEST(DictView, FindsAndIteratesInPlace)
{
    const spa_dict_item items[] = {{"b", "2"}, {nullptr, "x"}, {"a", "1"}, {"b", "3"}, {"c", nullptr}};
    const spa_dict source = SPA_DICT_INIT_ARRAY(items);
    const pipewire::spa::dict_view view{&source};

    EXPECT_EQ(view.find("b"), "2");
    EXPECT_EQ(view.find("a"), "1");
    EXPECT_EQ(view.find("c"), std::nullopt);
    EXPECT_EQ(view.get("missing", "fallback"), "fallback");
    EXPECT_EQ(items_of(view), (views{{"b", "2"}, {"a", "1"}, {"b", "3"}}));
    // In place: the view shows the C memory itself.
    EXPECT_EQ(view.find("a")->data(), items[2].value);

    EXPECT_TRUE(pipewire::spa::dict_view{}.empty());
    EXPECT_TRUE(pipewire::spa::dict_view{nullptr}.empty());
    const spa_dict_item nulls[] = {{nullptr, nullptr}};
    // The count here is 1, so empty() has to look past it to the null key and value.
    const spa_dict only_nulls = SPA_DICT_INIT_ARRAY(nulls);
    EXPECT_TRUE(pipewire::spa::dict_view{&only_nulls}.empty());
}

TEST(OwnedDict, KeepsOneSortedItemPerKeyThatLibpipewireReadsAsItIs)
{
    const spa_dict_item items[] = {{"b", "2"}, {nullptr, "x"}, {"a", "1"}, {"b", "3"}, {"c", nullptr}};
    auto source = std::make_unique<spa_dict>(SPA_DICT_INIT_ARRAY(items));
    const pipewire::spa::owned_dict copy{source.get()};
    source.reset();

    EXPECT_EQ(items_of(copy), (views{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(copy.size(), 2U);
    EXPECT_EQ(copy.find("b"), "2");
    // bb has the stored key b as its prefix and sorts after the last item, while the empty key
    // sorts before the first, so both ends of the search are tried.
    EXPECT_EQ(copy.find("bb"), std::nullopt);
    EXPECT_EQ(copy.find(""), std::nullopt);
    // Sorted as libpipewire's binary search wants it.
    EXPECT_NE(copy.get()->flags & SPA_DICT_FLAG_SORTED, 0U);
    EXPECT_STREQ(spa_dict_lookup(copy.get(), "a"), "1");
    EXPECT_STREQ(spa_dict_lookup(copy.get(), "b"), "2");
}

TEST(OwnedDict, CopiesAndMovesKeepTheirItemsValid)
{
    // A string of 100 characters normally lives on the heap, while short ones often lie inside the
    // string object and change address when it moves; item pointers must be right for both.
    std::string long_value(100, 'v');
    auto original = std::make_unique<pipewire::spa::owned_dict>(
        pipewire::spa::owned_dict{{"short", "s"}, {"long", long_value}, {"empty", ""}});
    const views expected{{"empty", ""}, {"long", long_value}, {"short", "s"}};

    pipewire::spa::owned_dict copied{*original};
    pipewire::spa::owned_dict assigned;
    assigned = *original;
    // The contents pass from original through moved to move_assigned, and original is then freed,
    // so an item pointer left aimed at an earlier owner would show below.
    pipewire::spa::owned_dict moved{std::move(*original)};
    pipewire::spa::owned_dict move_assigned;
    move_assigned = std::move(moved);
    original.reset();

    EXPECT_EQ(items_of(copied), expected);
    EXPECT_EQ(items_of(assigned), expected);
    EXPECT_EQ(items_of(move_assigned), expected);
    EXPECT_STREQ(spa_dict_lookup(move_assigned.get(), "long"), long_value.c_str());
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move): a moved-from copy is empty
    EXPECT_EQ(moved.find("short"), std::nullopt);

    // Equal whatever order the pairs came in; a value or a key more makes them differ.
    EXPECT_EQ(copied, (pipewire::spa::owned_dict{{"long", long_value}, {"empty", ""}, {"short", "s"}}));
    EXPECT_NE(copied, (pipewire::spa::owned_dict{{"long", long_value}, {"empty", ""}, {"short", "t"}}));
    EXPECT_NE(copied, (pipewire::spa::owned_dict{{"long", long_value}, {"empty", ""}}));
    EXPECT_EQ((pipewire::spa::owned_dict{dict{{"k", "v"}}}), (pipewire::spa::owned_dict{{"k", "v"}}));
}
