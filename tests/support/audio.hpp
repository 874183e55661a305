#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace test_support
{
    // Decoded samples of a WAV file, one vector per channel, scaled to [-1, 1].
    struct wav
    {
        std::uint32_t rate = 0;
        std::vector<std::vector<float>> channels;

        [[nodiscard]] std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
    };

    // Reads a RIFF/WAVE file with integer PCM of 8, 16, 24 or 32 bits or 32-bit float samples
    // (plain or WAVE_FORMAT_EXTENSIBLE). A data chunk whose size was never filled in (a
    // recorder that did not finish its header) is read up to the end of the file. Anything
    // else yields a message saying what is wrong.
    tl::expected<wav, std::string> read_wav(const std::string &path);
    tl::expected<wav, std::string> parse_wav(const std::vector<std::uint8_t> &bytes);

    // The amplitude of the sine at frequency hz in samples taken at rate, by the Goertzel
    // filter over the whole block (no window): a pure sine of amplitude A that fills the
    // block yields about A, a block without that frequency about 0.
    double goertzel_amplitude(const std::vector<float> &samples, double hz, double rate);
    // The amplitude of a tone in the last half second of a channel (at 48 kHz), or in the
    // whole channel when it is shorter: a whole number of periods of the tones the tests use.
    double tail_level(const wav &recorded, std::size_t channel, double hz);
} // namespace test_support
