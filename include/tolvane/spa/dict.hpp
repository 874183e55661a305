#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spa/utils/dict.h>
#include <tolvane/export.hpp>

namespace pipewire::spa
{
    /// An owned, ordered copy of a spa_dict. It no longer refers to the C memory once built.
    /// When a key occurs more than once, the first item wins; items with a null key or value
    /// are skipped.
    class TOLVANE_EXPORT dict : public std::map<std::string, std::string>
    {
      public:
        using std::map<std::string, std::string>::map;

        dict() = default;
        /// The pointer must be valid; a null pointer yields an empty dictionary.
        explicit dict(const spa_dict *source);
    };

    /// A spa_dict read in place: nothing is copied. Valid only as long as libpipewire keeps
    /// the dictionary, which for one handed to a callback is the call; copy() keeps it. Items
    /// with a null key or value are skipped; of a repeated key, the first item counts, as in
    /// dict. Lookups walk the items, as libpipewire's own do.
    class dict_view
    {
        const spa_dict *m_dict = nullptr;

        [[nodiscard]] static bool usable(const spa_dict_item &item)
        {
            return item.key != nullptr && item.value != nullptr;
        }

      public:
        /// The items of the view, as key and value.
        class iterator
        {
            const spa_dict_item *m_item;
            const spa_dict_item *m_end;

            void skip()
            {
                while (m_item != m_end && !usable(*m_item))
                {
                    ++m_item;
                }
            }

          public:
            /// Forward iteration only.
            using iterator_category = std::forward_iterator_tag;
            /// A key and its value, viewing the C strings.
            using value_type = std::pair<std::string_view, std::string_view>;
            /// As for any iterator.
            using difference_type = std::ptrdiff_t;
            /// None: items are made on reading.
            using pointer = void;
            /// An item by value (two views).
            using reference = value_type;

            /// The first usable item from item on, before end.
            iterator(const spa_dict_item *item, const spa_dict_item *end) : m_item(item), m_end(end)
            {
                skip();
            }
            /// The key and value of the current item.
            value_type operator*() const { return {m_item->key, m_item->value}; }
            /// To the next usable item.
            iterator &operator++()
            {
                ++m_item;
                skip();
                return *this;
            }
            /// To the next usable item; returns the one before.
            iterator operator++(int)
            {
                auto before = *this;
                ++*this;
                return before;
            }
            /// Same position.
            bool operator==(const iterator &other) const { return m_item == other.m_item; }
            /// Different positions.
            bool operator!=(const iterator &other) const { return m_item != other.m_item; }
        };

        dict_view() = default;
        /// A null pointer is an empty view.
        explicit dict_view(const spa_dict *source) : m_dict(source) {}

        /// The value of key, or nothing when no item has it.
        [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const
        {
            for (const auto [k, v] : *this)
            {
                if (k == key)
                {
                    return v;
                }
            }
            return std::nullopt;
        }
        /// The value of key, or fallback when no item has it.
        [[nodiscard]] std::string_view get(std::string_view key, std::string_view fallback = {}) const
        {
            return find(key).value_or(fallback);
        }
        /// Whether some item has key.
        [[nodiscard]] bool contains(std::string_view key) const { return find(key).has_value(); }
        /// Whether no item is usable.
        [[nodiscard]] bool empty() const { return begin() == end(); }

        /// The first usable item.
        [[nodiscard]] iterator begin() const
        {
            return m_dict && m_dict->items ? iterator{m_dict->items, m_dict->items + m_dict->n_items}
                                           : iterator{nullptr, nullptr};
        }
        /// Past the last item.
        [[nodiscard]] iterator end() const
        {
            const auto *last = m_dict && m_dict->items ? m_dict->items + m_dict->n_items : nullptr;
            return iterator{last, last};
        }

        /// An owned copy, to keep beyond the view's life.
        [[nodiscard]] dict copy() const { return dict{m_dict}; }
        /// The C dictionary viewed; null for an empty default view.
        [[nodiscard]] const spa_dict *get() const { return m_dict; }
    };

    /// An owned copy of a dictionary in two blocks, the strings and a spa_dict over them, for
    /// records that keep many (a pair costs its two strings and 16 bytes). The items are
    /// sorted by key, one per key (the first given wins, as in dict); items with a null key or
    /// value are skipped. get() hands the copy to libpipewire as it is. A copy is deep, a move
    /// keeps the blocks. Read as a dict_view is.
    class TOLVANE_EXPORT owned_dict
    {
        std::vector<char> m_strings;
        std::vector<spa_dict_item> m_items;
        spa_dict m_dict{};

        void build(std::vector<std::pair<std::string_view, std::string_view>> &&pairs);

      public:
        owned_dict() = default;
        /// A null pointer yields an empty copy.
        explicit owned_dict(const spa_dict *source);
        /// A copy of what the view shows.
        explicit owned_dict(dict_view source) : owned_dict(source.get()) {}
        /// A copy of a dict's pairs.
        explicit owned_dict(const dict &source);
        /// A copy of the pairs given.
        owned_dict(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
        /// A copy of the pairs given, which may view other memory.
        explicit owned_dict(std::vector<std::pair<std::string_view, std::string_view>> pairs);

        /// A deep copy.
        owned_dict(const owned_dict &other);
        /// Replaces the pairs with a deep copy of other's.
        owned_dict &operator=(const owned_dict &other);
        /// Takes other's blocks; other is left empty.
        owned_dict(owned_dict &&other) noexcept;
        /// Takes other's blocks, freeing its own; other is left empty.
        owned_dict &operator=(owned_dict &&other) noexcept;
        ~owned_dict() = default;

        /// The pairs as a view, valid while this copy is unchanged.
        [[nodiscard]] dict_view view() const { return dict_view{&m_dict}; }
        /// The value of key (a binary search), or nothing.
        [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const;
        /// The value of key, or fallback when no pair has it.
        [[nodiscard]] std::string_view get(std::string_view key, std::string_view fallback = {}) const
        {
            return find(key).value_or(fallback);
        }
        /// Whether some item has key.
        [[nodiscard]] bool contains(std::string_view key) const { return find(key).has_value(); }
        /// How many pairs.
        [[nodiscard]] std::size_t size() const { return m_items.size(); }
        /// Whether it holds no pair.
        [[nodiscard]] bool empty() const { return m_items.empty(); }
        /// The first pair, in key order.
        [[nodiscard]] dict_view::iterator begin() const { return view().begin(); }
        /// Past the last pair.
        [[nodiscard]] dict_view::iterator end() const { return view().end(); }
        /// The pairs as a sorted spa_dict for libpipewire, valid while this copy is unchanged.
        [[nodiscard]] const spa_dict *get() const { return &m_dict; }

        /// The same pairs, whatever order they were given in.
        [[nodiscard]] bool operator==(const owned_dict &other) const;
        /// Not the same pairs.
        [[nodiscard]] bool operator!=(const owned_dict &other) const { return !(*this == other); }
    };
} // namespace pipewire::spa
