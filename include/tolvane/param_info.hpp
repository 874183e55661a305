#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include <spa/param/param.h>

namespace pipewire
{
    /// One entry of an object's parameter list (node_info, port_info and device_info carry
    /// them): the parameter's id (enum spa_param_type) and its SPA_PARAM_INFO flags.
    struct param_info
    {
        std::uint32_t id{};    ///< the parameter, such as SPA_PARAM_Props
        std::uint32_t flags{}; ///< SPA_PARAM_INFO_READ, SPA_PARAM_INFO_WRITE, SPA_PARAM_INFO_SERIAL
    };

    /// An object's parameter list read in place, in a description view (node_info_view, ...):
    /// valid for as long as the description it came with.
    class param_list
    {
        const spa_param_info *m_items = nullptr;
        std::uint32_t m_count = 0;

      public:
        /// Walks the entries in the order the daemon sent them.
        class iterator
        {
            const spa_param_info *m_item = nullptr;

          public:
            using iterator_category = std::forward_iterator_tag; ///< one pass or many
            using value_type = param_info;                       ///< each entry, copied out
            using difference_type = std::ptrdiff_t;              ///< as for a pointer
            using pointer = void;                                ///< entries are made on the fly
            using reference = param_info;                        ///< each entry, copied out

            /// An iterator at the given entry.
            explicit iterator(const spa_param_info *item) : m_item(item) {}
            /// The entry here.
            param_info operator*() const { return {m_item->id, m_item->flags}; }
            /// Moves to the next entry.
            iterator &operator++()
            {
                ++m_item;
                return *this;
            }
            /// Moves to the next entry, giving the one before.
            iterator operator++(int)
            {
                auto before = *this;
                ++m_item;
                return before;
            }
            /// Whether both stand at the same entry.
            bool operator==(const iterator &other) const { return m_item == other.m_item; }
            /// Whether they stand at different entries.
            bool operator!=(const iterator &other) const { return m_item != other.m_item; }
        };

        /// An empty list.
        param_list() = default;
        /// The count entries at items (none when items is null).
        param_list(const spa_param_info *items, std::uint32_t count)
            : m_items(items), m_count(items ? count : 0)
        {
        }

        /// How many entries it has.
        [[nodiscard]] std::size_t size() const { return m_count; }
        /// Whether it has none.
        [[nodiscard]] bool empty() const { return m_count == 0; }
        /// The entry at index, which must be below size().
        [[nodiscard]] param_info operator[](std::size_t index) const
        {
            return {m_items[index].id, m_items[index].flags};
        }
        /// The first entry.
        [[nodiscard]] iterator begin() const { return iterator{m_items}; }
        /// Past the last entry.
        [[nodiscard]] iterator end() const { return iterator{m_items + m_count}; }
        /// The entries, copied to keep.
        [[nodiscard]] std::vector<param_info> copy() const { return {begin(), end()}; }
    };
} // namespace pipewire
