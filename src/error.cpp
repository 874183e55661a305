/*
 * Holds a sequence number, a result code and an owned message, readable through what().
 */
#include <tolvane/error.hpp>

#include <string>
#include <utility>

namespace pipewire
{
    // Null becomes an empty message, because building a std::string from a null pointer is
    // undefined.
    error::error(int seq, int res, char const *message)
        : m_seq(seq), m_res(res), m_message(message ? message : "")
    {
    }

    error::error(int seq, int res, std::string message)
        : m_seq(seq), m_res(res), m_message(std::move(message))
    {
    }

    error::~error() = default;

    int error::seq() const
    {
        return m_seq;
    }

    int error::res() const
    {
        return m_res;
    }

    char const *error::what() const noexcept
    {
        return m_message.c_str();
    }
} // namespace pipewire
