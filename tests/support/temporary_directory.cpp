/*
 * Makes a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "temporary_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace test_support
{
    temporary_directory::temporary_directory(const std::string &name)
    {
        const std::string pattern = "/tmp/tolvane-" + name + "-XXXXXX";
        // mkdtemp writes the chosen suffix over the X's in place, so it needs a writable,
        // null-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
        {
            const std::string why = "cannot make " + pattern + ": " + std::strerror(errno);
            ADD_FAILURE() << why;
            throw std::runtime_error(why);
        }
        m_path = buffer.data();
    }

    temporary_directory::~temporary_directory()
    {
        // With an error code, a failed removal is dropped instead of thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
} // namespace test_support
