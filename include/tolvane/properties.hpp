#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "export.hpp"

struct pw_properties;

namespace pipewire
{
    /// An owned pw_properties set with a mirror map of the same pairs. The native set receives
    /// its pairs in ascending key order. Movable, not copyable; a moved-from set may only be
    /// destroyed. Allocation failure throws std::bad_alloc.
    class TOLVANE_EXPORT properties
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The mirror map: every pair, ordered by key.
        using map_type = std::map<std::string, std::string>;

        /// An empty set.
        properties();
        /// A set of the given pairs.
        explicit properties(const map_type &pairs);
        /// A set of the given pairs, taking the map over as the mirror.
        explicit properties(map_type &&pairs);
        /// A set of the given pairs: properties{{"media.role", "Music"}}.
        properties(std::initializer_list<std::pair<const std::string, std::string>> &&pairs);

        /// Takes over the other set, native set included.
        properties(properties &&other) noexcept;
        /// Frees the set held so far, then takes over the other one.
        properties &operator=(properties &&other) noexcept;
        ~properties();

        properties(const properties &) = delete;
        properties &operator=(const properties &) = delete;

        /// Sets the pair in both stores; a key already present takes the new value in both.
        void set(const std::string &key, const std::string &value);

        /// The value for key; throws std::out_of_range when the key was never set.
        [[nodiscard]] std::string get(const std::string &key) const;
        /// The native set, still owned by this object.
        [[nodiscard]] pw_properties *get() const;

        /// The pairs of the mirror map, in key order.
        [[nodiscard]] map_type::const_iterator begin() const;
        /// The end of the pairs.
        [[nodiscard]] map_type::const_iterator end() const;
    };
} // namespace pipewire
