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
        /// Records seq, res and a copy of message; a null message reads as empty.
        error(int seq, int res, char const *message);
        /// As above, taking the message over.
        error(int seq, int res, std::string message);

        /// Copies the record, text included.
        error(const error &) = default;
        /// Moves the record.
        error(error &&) noexcept = default;
        /// Copies the record, text included.
        error &operator=(const error &) = default;
        /// Moves the record.
        error &operator=(error &&) noexcept = default;
        ~error() override;

        /// The sequence number of the request (or event) the report answered.
        [[nodiscard]] int seq() const;
        /// The result code: a negative errno value, such as -EINVAL or -EPIPE.
        [[nodiscard]] int res() const;
        /// The message; empty when the daemon gave none. Valid while the record lives.
        [[nodiscard]] char const *what() const noexcept override;
    };

    /// What a request yields: the value, or the error that took its place.
    template <typename T> using result = tl::expected<T, error>;
} // namespace pipewire
