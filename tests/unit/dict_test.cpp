/*
 * Checks the conversion of a C spa_dict into an ordered map of its own strings. Each test builds a
 * small C dictionary on the spot, converts it and compares the outcome with what is expected.
 * Between them they cover missing input, null and repeated keys, a false sorted flag and a source
 * that is freed early.
 */
#include <tolvane/spa/dict.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spa/utils/dict.h>

using pipewire::spa::dict;

namespace
{
    using pairs = std::vector<std::pair<std::string, std::string>>;

    // Flattened into a vector, the comparison covers the iteration order as well as the contents.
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
    // The keys arrive out of order and b comes twice: the result must start with a, and b must
    // keep 2, not 3.
    const spa_dict_item items[] = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
    const spa_dict source = SPA_DICT_INIT_ARRAY(items);

    EXPECT_EQ(entries(dict(&source)), (pairs{{"a", "1"}, {"b", "2"}}));
}

TEST(DictConversion, IgnoresTheSortedFlag)
{
    // A dictionary that claims to be sorted but is not still comes out ordered.
    const spa_dict_item items[] = {{"z", "1"}, {"m", "2"}};
    spa_dict source = SPA_DICT_INIT_ARRAY(items);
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
    auto key = std::make_unique<std::string>("application.name");
    auto value = std::make_unique<std::string>("player");
    auto items = std::make_unique<spa_dict_item[]>(1);
    items[0] = SPA_DICT_ITEM_INIT(key->c_str(), value->c_str());
    auto source = std::make_unique<spa_dict>(SPA_DICT_INIT(items.get(), 1));

    // The conversion has to copy the text here, because the items and both strings are freed
    // before the entries are read.
    const dict converted(source.get());
    source.reset();
    items.reset();
    key.reset();
    value.reset();

    EXPECT_EQ(entries(converted), (pairs{{"application.name", "player"}}));
}
