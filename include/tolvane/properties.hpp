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
        using map_type = std::map<std::string, std::string>;

        properties();
        explicit properties(const map_type &pairs);
        explicit properties(map_type &&pairs);
        properties(std::initializer_list<std::pair<const std::string, std::string>> &&pairs);

        properties(properties &&other) noexcept;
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

        [[nodiscard]] map_type::const_iterator begin() const;
        [[nodiscard]] map_type::const_iterator end() const;
    };
} // namespace pipewire
