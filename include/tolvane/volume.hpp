#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "export.hpp"
#include "spa/pod.hpp"

namespace pipewire
{
    /// A node's volume as its Props parameter holds it. The daemon stores linear gains;
    /// volume controls (wpctl, pavucontrol) show and take levels on a cubic scale, where a
    /// level l is the gain l³: "wpctl set-volume <id> 0.5" stores 0.125 in every channel.
    ///
    /// Two different things are called volume there. channelVolumes, one gain per channel, is
    /// what those controls show and set. The single `volume` property is a master gain that
    /// multiplies them and that they leave alone; it is kept apart here as `master`.
    struct volume_state
    {
        /// channelVolumes on the cubic scale, one per channel; empty when the object has none.
        std::vector<float> channels;
        /// The mute property; none when the object has none.
        std::optional<bool> mute;
        /// The `volume` property, a linear gain.
        std::optional<float> master;
    };

    /// The linear gain of a level on the cubic scale, and back. Levels and gains below 0 are 0.
    [[nodiscard]] TOLVANE_EXPORT float gain_from_cubic(float level);
    /// The level on the cubic scale of a linear gain: the cube root, as wpctl shows it.
    [[nodiscard]] TOLVANE_EXPORT float cubic_from_gain(float gain);

    /// What a Props object says about the volume. Nothing when the POD is not an object of
    /// type Props; a property of the wrong shape (a mute that is no Bool, channelVolumes that
    /// are no array of Float) is left out rather than trusted.
    [[nodiscard]] TOLVANE_EXPORT std::optional<volume_state> read_volume(const spa::pod &props);

    /// A Props object for set_param(SPA_PARAM_Props, ...) that sets every one of `channels`
    /// channels to `level` on the cubic scale, as "wpctl set-volume" does; nothing else of
    /// the node changes. The count should be the node's own (the length of its channelVolumes):
    /// the daemon rejects or cuts other lengths. Give it to a node the session manager has
    /// configured (one that has its ports): PipeWire 1.4 and later may drop Props given to a new
    /// adapter node before then.
    [[nodiscard]] TOLVANE_EXPORT spa::pod volume_props(float level, std::size_t channels);
    /// The same with a level per channel, in the node's channel order.
    [[nodiscard]] TOLVANE_EXPORT spa::pod volume_props(const std::vector<float> &levels);
    /// A Props object that mutes or unmutes, as "wpctl set-mute" does.
    [[nodiscard]] TOLVANE_EXPORT spa::pod mute_props(bool mute);
} // namespace pipewire
