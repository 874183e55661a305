#pragma once

#include <map>
#include <string>

#include <tolvane/export.hpp>

struct spa_dict;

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
} // namespace pipewire::spa
