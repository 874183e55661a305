#include <tolvane/spa/dict.hpp>

#include <cstdint>

#include <spa/utils/dict.h>

namespace pipewire::spa
{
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
} // namespace pipewire::spa
