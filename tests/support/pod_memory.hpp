#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <spa/pod/pod.h>

namespace test_support
{
    struct free_deleter
    {
        void operator()(void *memory) const { std::free(memory); }
    };
    using pod_memory = std::unique_ptr<spa_pod, free_deleter>;

    // A POD whose header and body are given byte for byte (the body length is the header's
    // size), followed by trailing bytes that are not part of it. The memory is exactly that
    // long, so that the address sanitizer reports any read past it.
    inline pod_memory raw_pod(std::uint32_t type, const std::vector<std::uint8_t> &body,
                              std::size_t trailing = 0, std::uint8_t trailing_byte = 0)
    {
        const std::size_t size = sizeof(spa_pod) + body.size() + trailing;
        auto *memory = static_cast<std::uint8_t *>(std::malloc(size));
        const spa_pod header{static_cast<std::uint32_t>(body.size()), type};
        std::memcpy(memory, &header, sizeof(header));
        if (!body.empty())
        {
            std::memcpy(memory + sizeof(header), body.data(), body.size());
        }
        std::memset(memory + sizeof(header) + body.size(), trailing_byte, trailing);
        return pod_memory(reinterpret_cast<spa_pod *>(memory));
    }
} // namespace test_support
