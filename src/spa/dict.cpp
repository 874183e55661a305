/*
 * Copies key/value pairs between SPA's C dictionaries and two C++ holders: a map-like dict, and
 * owned_dict, which keeps its strings in one block with an array of items pointing into it. Copies
 * and conversions into owned_dict first gather string views of the source, then go through build,
 * which sorts, drops repeats and lays out the block. Moves skip build and take over both vectors.
 * The lookup and the comparison rely on the sorted, unique keys that build leaves.
 */
#include <tolvane/spa/dict.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <spa/utils/dict.h>

namespace pipewire::spa
{
    // A null source or item array gives an empty map, and an entry lacking its key or value is
    // skipped.
    dict::dict(const spa_dict *source)
    {
        if (source == nullptr || source->items == nullptr)
        {
            return;
        }

        // The sorted flag is not trusted: the map orders the keys itself. emplace keeps the
        // first value of a repeated key.
        for (std::uint32_t i = 0; i < source->n_items; ++i)
        {
            const auto &item = source->items[i];
            if (item.key == nullptr || item.value == nullptr)
            {
                continue;
            }
            emplace(item.key, item.value);
        }
    }

    namespace
    {
        // The views borrow the source's strings, so the source must stay alive and unchanged until
        // build has copied them. Null strings are dropped here because a string_view cannot be
        // made from a null pointer.
        std::vector<std::pair<std::string_view, std::string_view>> pairs_of(const spa_dict *source)
        {
            std::vector<std::pair<std::string_view, std::string_view>> pairs;
            if (source == nullptr || source->items == nullptr)
            {
                return pairs;
            }
            pairs.reserve(source->n_items);
            for (std::uint32_t i = 0; i < source->n_items; ++i)
            {
                const auto &item = source->items[i];
                if (item.key != nullptr && item.value != nullptr)
                {
                    pairs.emplace_back(item.key, item.value);
                }
            }
            return pairs;
        }
    } // namespace

    // The views must not point into this object's own m_strings, which is cleared and refilled
    // here.
    void owned_dict::build(std::vector<std::pair<std::string_view, std::string_view>> &&pairs)
    {
        // Stable, so that the first of a repeated key stays first, and is the one kept.
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        // Sorting has put equal keys side by side, which unique needs: b=1, a=2, b=3 sorts to a=2,
        // b=1, b=3 and ends as a=2, b=1.
        pairs.erase(std::unique(pairs.begin(), pairs.end(),
                                [](const auto &a, const auto &b) { return a.first == b.first; }),
                    pairs.end());
        std::size_t bytes = 0;
        for (const auto &[key, value] : pairs)
        {
            // The 2 is for the terminators of key and value: a=xy takes 1 + 2 + 2 = 5 bytes.
            bytes += key.size() + value.size() + 2;
        }
        m_strings.clear();
        m_strings.reserve(bytes);
        // The offsets first: the block's address is fixed only once it is filled.
        std::vector<std::pair<std::size_t, std::size_t>> offsets;
        offsets.reserve(pairs.size());
        for (const auto &[key, value] : pairs)
        {
            // For a=xy, b=z the offsets are (0, 2) and (5, 7) in a block of 9 bytes.
            const auto k = m_strings.size();
            m_strings.insert(m_strings.end(), key.begin(), key.end());
            m_strings.push_back('\0');
            const auto v = m_strings.size();
            m_strings.insert(m_strings.end(), value.begin(), value.end());
            m_strings.push_back('\0');
            offsets.emplace_back(k, v);
        }
        m_items.clear();
        m_items.reserve(offsets.size());
        for (const auto &[k, v] : offsets)
        {
            // These pointers lead into m_strings, which must not grow or change while the items
            // are in use.
            m_items.push_back(spa_dict_item{m_strings.data() + k, m_strings.data() + v});
        }
        m_dict = SPA_DICT_INIT(m_items.data(), static_cast<std::uint32_t>(m_items.size()));
        // The initializer leaves the flags at 0. The claim holds for C lookups too, as string_view
        // orders bytes the way strcmp does.
        m_dict.flags = SPA_DICT_FLAG_SORTED;
    }

    owned_dict::owned_dict(const spa_dict *source)
    {
        build(pairs_of(source));
    }

    owned_dict::owned_dict(const dict &source)
    {
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        pairs.reserve(source.size());
        for (const auto &[key, value] : source)
        {
            pairs.emplace_back(key, value);
        }
        build(std::move(pairs));
    }

    owned_dict::owned_dict(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs)
        : owned_dict(std::vector<std::pair<std::string_view, std::string_view>>(pairs))
    {
    }

    owned_dict::owned_dict(std::vector<std::pair<std::string_view, std::string_view>> pairs)
    {
        build(std::move(pairs));
    }

    // Copying the members one by one would leave the items pointing into the other object's block,
    // so the strings are laid out anew.
    owned_dict::owned_dict(const owned_dict &other) : owned_dict(other.get()) {}

    owned_dict &owned_dict::operator=(const owned_dict &other)
    {
        // On self-assignment build would clear the very strings its views point to.
        if (this != &other)
        {
            build(pairs_of(other.get()));
        }
        return *this;
    }

    // The blocks move with their addresses, so the items stay valid; the spa_dict is set again.
    owned_dict::owned_dict(owned_dict &&other) noexcept
        : m_strings(std::move(other.m_strings)), m_items(std::move(other.m_items))
    {
        m_dict = SPA_DICT_INIT(m_items.data(), static_cast<std::uint32_t>(m_items.size()));
        m_dict.flags = SPA_DICT_FLAG_SORTED;
        other.m_items.clear();
        // Leaves the source an empty dictionary rather than one still pointing at the items it
        // gave away.
        other.m_dict = spa_dict{};
    }

    owned_dict &owned_dict::operator=(owned_dict &&other) noexcept
    {
        if (this != &other)
        {
            // This frees the old strings, so the old items dangle until the next line replaces
            // them.
            m_strings = std::move(other.m_strings);
            m_items = std::move(other.m_items);
            m_dict = SPA_DICT_INIT(m_items.data(), static_cast<std::uint32_t>(m_items.size()));
            m_dict.flags = SPA_DICT_FLAG_SORTED;
            other.m_items.clear();
            other.m_dict = spa_dict{};
        }
        return *this;
    }

    std::optional<std::string_view> owned_dict::find(std::string_view key) const
    {
        const auto found = std::lower_bound(m_items.begin(), m_items.end(), key,
                                            [](const spa_dict_item &item, std::string_view k)
                                            { return std::string_view{item.key} < k; });
        // lower_bound stops at the first key not less than the wanted one, which may be a
        // different key: looking for b among a and c lands on c.
        if (found == m_items.end() || std::string_view{found->key} != key)
        {
            return std::nullopt;
        }
        // The view points into m_strings, so it lasts only until this object is assigned to or
        // destroyed.
        return std::string_view{found->value};
    }

    // Both sides are sorted without repeats, so the order in which pairs were given does not
    // matter; differing sizes compare unequal.
    bool owned_dict::operator==(const owned_dict &other) const
    {
        return std::equal(m_items.begin(), m_items.end(), other.m_items.begin(), other.m_items.end(),
                          [](const spa_dict_item &a, const spa_dict_item &b)
                          { return std::strcmp(a.key, b.key) == 0 && std::strcmp(a.value, b.value) == 0; });
    }
} // namespace pipewire::spa
