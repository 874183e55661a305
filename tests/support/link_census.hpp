#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace test_support
{
    // A client of this process that follows, for as long as it lives, every link the daemon
    // announces into one node's inputs, whoever made it, and keeps for each input the most
    // links it held at once. Announcements come one by one, in the daemon's order, so no peak
    // slips between two polls as it would between two pw-dumps.
    class link_census
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        explicit link_census(std::uint32_t node);
        ~link_census();
        link_census(const link_census &) = delete;
        link_census &operator=(const link_census &) = delete;

        // The links into the input port now, and the most it held at once so far.
        [[nodiscard]] std::size_t now_into(std::uint32_t input_port) const;
        [[nodiscard]] std::size_t most_into(std::uint32_t input_port) const;
    };
} // namespace test_support
