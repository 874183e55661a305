/*
 * Keeps one set of key-value pairs in two forms: an ordered map for C++ lookups and iteration, and
 * a native pw_properties for C calls. Construction fills the native set from the map, and set()
 * writes both, which keeps them equal. A change made straight through the native pointer does not
 * reach the map.
 */
#include <tolvane/properties.hpp>

#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <pipewire/properties.h>

namespace pipewire
{
    struct properties::impl
    {
        map_type map;
        pw_properties *native{nullptr};

        explicit impl(map_type pairs) : map(std::move(pairs))
        {
            // The null key ends the argument list at once, which gives an empty set.
            native = pw_properties_new(nullptr, nullptr);
            if (native == nullptr)
            {
                // The destructor does not run for a throwing constructor, but native is null here
                // and the map cleans up after itself.
                throw std::bad_alloc();
            }
            // The map is ordered, so the native set receives its keys sorted.
            for (const auto &[key, value] : map)
            {
                pw_properties_set(native, key.c_str(), value.c_str());
            }
        }

        ~impl() { pw_properties_free(native); }

        // A copy would hold the same native pointer and free it a second time.
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
    };

    properties::properties() : m_impl(std::make_unique<impl>(map_type{})) {}

    properties::properties(const map_type &pairs) : m_impl(std::make_unique<impl>(pairs)) {}

    properties::properties(map_type &&pairs) : m_impl(std::make_unique<impl>(std::move(pairs))) {}

    // Elements of an initializer_list are const, so the strings are copied into a map, which is
    // then moved on.
    properties::properties(std::initializer_list<std::pair<const std::string, std::string>> &&pairs)
        : properties(map_type(pairs))
    {
    }

    properties::properties(properties &&other) noexcept = default;

    properties &properties::operator=(properties &&other) noexcept = default;

    properties::~properties() = default;

    void properties::set(const std::string &key, const std::string &value)
    {
        // Replaces an existing value, as pw_properties_set does, so a repeated key leaves both
        // forms with the newer value.
        m_impl->map.insert_or_assign(key, value);
        pw_properties_set(m_impl->native, key.c_str(), value.c_str());
    }

    std::string properties::get(const std::string &key) const
    {
        // Throws std::out_of_range for an absent key instead of returning an empty string.
        return m_impl->map.at(key);
    }

    pw_properties *properties::get() const
    {
        // Still owned by impl, which frees it: a libpipewire call that takes ownership of its
        // properties needs a copy.
        return m_impl->native;
    }

    properties::map_type::const_iterator properties::begin() const
    {
        return m_impl->map.cbegin();
    }

    properties::map_type::const_iterator properties::end() const
    {
        return m_impl->map.cend();
    }
} // namespace pipewire
