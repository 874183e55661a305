/*
 * Decodes WAV data into one float vector per channel and measures how strong a single frequency is
 * in it. read_wav loads a file and hands its bytes to parse_wav, which walks the chunks, takes the
 * layout from "fmt " and converts the "data" chunk sample by sample. Failures come back as text in
 * the expected's error. tail_level then runs goertzel_amplitude over the end of one channel.
 * Nothing is shared between calls.
 */
#include "audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace test_support
{
    namespace
    {
        constexpr std::uint16_t format_pcm = 1;
        constexpr std::uint16_t format_float = 3;
        constexpr std::uint16_t format_extensible = 0xFFFE;

        // Reads a little-endian number whatever the host's byte order: the bytes 34 12 (hex) give
        // 0x1234. The width is at most 4, and the caller makes sure that the bytes exist.
        std::uint32_t le(const std::uint8_t *p, std::size_t width)
        {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < width; i++)
            {
                value |= std::uint32_t{p[i]} << (8 * i);
            }
            return value;
        }

        // Integer samples are scaled to the range from -1 up to just below 1; float samples are
        // returned as stored. It relies on parse_wav having refused every other format and width.
        float sample(const std::uint8_t *p, std::uint16_t format, std::uint16_t bits)
        {
            if (format == format_float)
            {
                float value = 0;
                std::uint32_t raw = le(p, 4);
                std::memcpy(&value, &raw, sizeof value);
                return value;
            }
            if (bits == 8)
            {
                // 8-bit WAV samples are unsigned.
                return (static_cast<float>(p[0]) - 128.0F) / 128.0F;
            }
            const std::size_t width = bits / 8;
            std::uint32_t raw = le(p, width);
            // Sign-extend from the sample's width.
            const std::uint32_t sign = std::uint32_t{1} << (bits - 1);
            // Flipping the sign bit and subtracting its weight restores the sign. For 16 bits,
            // 0xFFFF becomes 0x7FFF, and 32767 - 32768 is -1. The 64-bit type leaves room for
            // 32-bit samples.
            const auto value = static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
            return static_cast<float>(static_cast<double>(value) / static_cast<double>(sign));
        }
    } // namespace

    tl::expected<wav, std::string> parse_wav(const std::vector<std::uint8_t> &bytes)
    {
        // The size is tested first so that both comparisons stay inside the buffer. The length
        // stored in bytes 4 to 7 is not looked at.
        if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
            std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        {
            return tl::unexpected(std::string{"not a RIFF/WAVE file"});
        }

        std::uint16_t format = 0;
        std::uint16_t channels = 0;
        std::uint16_t bits = 0;
        std::uint32_t rate = 0;
        bool have_format = false;

        std::size_t at = 12;
        while (at + 8 <= bytes.size())
        {
            const std::uint8_t *chunk = bytes.data() + at;
            const std::size_t declared = le(chunk + 4, 4);
            const std::size_t body = at + 8;
            const std::size_t available = bytes.size() - body;

            if (std::memcmp(chunk, "fmt ", 4) == 0)
            {
                // Unlike a data chunk, a format chunk that claims more than there is gets refused:
                // its fields are read at fixed offsets up to byte 16, or 26 for the extensible
                // form.
                if (declared < 16 || declared > available)
                {
                    return tl::unexpected(std::string{"truncated fmt chunk"});
                }
                const std::uint8_t *f = bytes.data() + body;
                format = static_cast<std::uint16_t>(le(f, 2));
                channels = static_cast<std::uint16_t>(le(f + 2, 2));
                rate = le(f + 4, 4);
                bits = static_cast<std::uint16_t>(le(f + 14, 2));
                if (format == format_extensible)
                {
                    if (declared < 40)
                    {
                        return tl::unexpected(std::string{"truncated extensible fmt chunk"});
                    }
                    // The sub-format GUID starts with the plain format code.
                    format = static_cast<std::uint16_t>(le(f + 24, 2));
                }
                have_format = true;
            }
            else if (std::memcmp(chunk, "data", 4) == 0)
            {
                // The samples cannot be decoded without their layout, so a data chunk that comes
                // first is an error and is not skipped.
                if (!have_format)
                {
                    return tl::unexpected(std::string{"data chunk before the fmt chunk"});
                }
                const bool integer =
                    format == format_pcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
                const bool floating = format == format_float && bits == 32;
                if (!integer && !floating)
                {
                    return tl::unexpected("unsupported sample format " + std::to_string(format) + " with " +
                                          std::to_string(bits) + " bits");
                }
                if (channels == 0 || rate == 0)
                {
                    return tl::unexpected(std::string{"no channels or no sample rate"});
                }

                // An unfinished header says 0 or more than there is.
                const std::size_t length = (declared == 0 || declared > available) ? available : declared;
                // Not zero, as the checks above leave at least one channel and 8 bits. Two
                // channels of 16 bits give 4 bytes, so 10 bytes of data hold 2 frames and the
                // incomplete third is dropped.
                const std::size_t frame = std::size_t{channels} * (bits / 8);
                const std::size_t frames = length / frame;

                wav result;
                result.rate = rate;
                result.channels.assign(channels, std::vector<float>(frames));
                for (std::size_t i = 0; i < frames; i++)
                {
                    for (std::size_t c = 0; c < channels; c++)
                    {
                        result.channels[c][i] =
                            sample(bytes.data() + body + i * frame + c * (bits / 8), format, bits);
                    }
                }
                return result;
            }

            // Chunks are padded to an even length.
            const std::size_t next = body + declared + (declared & 1U);
            // The first test stops the walk if the sum wrapped round, which would otherwise repeat
            // chunks; the second stops at a chunk that runs past the end.
            if (next <= at || next > bytes.size())
            {
                break;
            }
            at = next;
        }
        return tl::unexpected(std::string{"no data chunk"});
    }

    tl::expected<wav, std::string> read_wav(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
        {
            return tl::unexpected("cannot open " + path);
        }
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        return parse_wav(bytes);
    }

    double goertzel_amplitude(const std::vector<float> &samples, double hz, double rate)
    {
        if (samples.empty() || rate <= 0)
        {
            return 0.0;
        }
        // The phase step per sample. The loop is the Goertzel recurrence, which needs only the
        // last two states and one cosine.
        const double omega = 2.0 * M_PI * hz / rate;
        const double coefficient = 2.0 * std::cos(omega);
        double s1 = 0.0;
        double s2 = 0.0;
        for (float x : samples)
        {
            const double s0 = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // |X(hz)|² for a frequency that need not fall on a bin of the block.
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        // Scaled so that a sine of amplitude 0.5 at hz gives about 0.5. Rounding can push the
        // power slightly below zero, where sqrt would return NaN, hence the max.
        return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
    }

    double tail_level(const wav &recorded, std::size_t channel, double hz)
    {
        const auto &samples = recorded.channels.at(channel);
        // The last 24000 frames are half a second at 48000 Hz, which leaves out the start of a
        // longer recording. A shorter one is used whole, an empty one gives 0, and a channel that
        // does not exist makes at() throw.
        const std::size_t frames = std::min<std::size_t>(24000, samples.size());
        const std::vector<float> block(samples.end() - static_cast<std::ptrdiff_t>(frames), samples.end());
        return goertzel_amplitude(block, hz, recorded.rate);
    }
} // namespace test_support
