#pragma once

#include <exception>
#include <string>

#include <tl/expected.hpp>

#include "export.hpp"

namespace pipewire
{
    /// What the daemon reported when it refused a request: the sequence number of the report,
    /// its result code (a negative errno value) and its message. The record owns its text.
    /// It is deliberately not a public std::exception: errors are values, never thrown.
    class TOLVANE_EXPORT error : std::exception
    {
        int m_seq;
        int m_res;
        std::string m_message;

      public:
        error(int seq, int res, char const *message);
        error(int seq, int res, std::string message);

        error(const error &) = default;
        error(error &&) noexcept = default;
        error &operator=(const error &) = default;
        error &operator=(error &&) noexcept = default;
        ~error() override;

        [[nodiscard]] int seq() const;
        [[nodiscard]] int res() const;
        [[nodiscard]] char const *what() const noexcept override;
    };

    template <typename T> using result = tl::expected<T, error>;
} // namespace pipewire
