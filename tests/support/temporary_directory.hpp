#pragma once

#include <string>

namespace test_support
{
    // A fresh directory /tmp/tolvane-<name>-XXXXXX, removed with everything in it when the
    // object goes. Throws std::runtime_error, after failing the current test, when the
    // directory cannot be made.
    class temporary_directory
    {
        std::string m_path;

      public:
        explicit temporary_directory(const std::string &name);
        ~temporary_directory();

        temporary_directory(const temporary_directory &) = delete;
        temporary_directory &operator=(const temporary_directory &) = delete;

        [[nodiscard]] const std::string &path() const { return m_path; }
        // The path of an entry inside the directory.
        [[nodiscard]] std::string operator/(const std::string &entry) const { return m_path + "/" + entry; }
    };
} // namespace test_support
