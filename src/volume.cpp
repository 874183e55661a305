/*
 * Translates between the linear gains kept in Props PODs and the cubic levels used by callers.
 * Reading takes the cube root of each channel gain, and building cubes each level, so the two
 * directions undo each other apart from rounding. The builders emit Props objects holding a single
 * property, while the reader accepts whichever of the three known properties are present.
 */
#include <tolvane/spa/pod.hpp>
#include <tolvane/spa/pod_builder.hpp>
#include <tolvane/spa/pod_object.hpp>
#include <tolvane/volume.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/utils/type.h>

namespace pipewire
{
    float gain_from_cubic(float level)
    {
        // NaN compares false, so it becomes 0 as well.
        if (!(level > 0.0F))
        {
            return 0.0F;
        }
        // Level 0.5 gives gain 0.125. There is no upper limit, so 1.5 gives 3.375.
        return level * level * level;
    }

    float cubic_from_gain(float gain)
    {
        if (!(gain > 0.0F))
        {
            return 0.0F;
        }
        return std::cbrt(gain);
    }

    std::optional<volume_state> read_volume(const spa::pod &props)
    {
        // The null test comes first so that type() is not asked of an empty pod. An empty optional
        // means "not a Props object"; a Props object without any known property still yields a
        // default state.
        if (props.get() == nullptr || props.type() != spa::pod_type::object)
        {
            return std::nullopt;
        }
        auto body = props.body<spa::pod_object_body>();
        if (body.type() != SPA_TYPE_OBJECT_Props)
        {
            return std::nullopt;
        }

        volume_state state;
        // at() throws std::out_of_range for an absent key, so has() guards each lookup.
        if (body.has(SPA_PROP_channelVolumes))
        {
            if (auto gains = body.at(SPA_PROP_channelVolumes).value().as_array<float>())
            {
                state.channels.reserve(gains->size());
                for (float gain : *gains)
                {
                    state.channels.push_back(cubic_from_gain(gain));
                }
            }
        }
        if (body.has(SPA_PROP_mute))
        {
            auto value = body.at(SPA_PROP_mute).value();
            // A value of another type is skipped, leaving mute as volume_state initialises it.
            if (value.type() == spa::pod_type::boolean)
            {
                state.mute = value.as<bool>();
            }
        }
        if (body.has(SPA_PROP_volume))
        {
            auto value = body.at(SPA_PROP_volume).value();
            if (value.type() == spa::pod_type::num_float)
            {
                // Passed on as stored, without the cube root applied to the channel gains.
                state.master = value.as<float>();
            }
        }
        return state;
    }

    spa::pod volume_props(const std::vector<float> &levels)
    {
        std::vector<float> gains;
        gains.reserve(levels.size());
        for (float level : levels)
        {
            gains.push_back(gain_from_cubic(level));
        }
        return spa::pod_builder{}
            .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
            .key(SPA_PROP_channelVolumes)
            .float_array(gains)
            .end()
            .build();
    }

    spa::pod volume_props(float level, std::size_t channels)
    {
        // Parentheses select the count-and-value constructor; braces would make a list of two
        // floats. Level 0.5 with 2 channels becomes {0.5, 0.5} and is sent as gains {0.125,
        // 0.125}.
        return volume_props(std::vector<float>(channels, level));
    }

    spa::pod mute_props(bool mute)
    {
        return spa::pod_builder{}
            .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
            .key(SPA_PROP_mute)
            .boolean(mute)
            .end()
            .build();
    }
} // namespace pipewire
