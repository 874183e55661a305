// The parts of the session helpers that report to GoogleTest; the session itself needs none.
#include "session.hpp"

#include <gtest/gtest.h>

namespace test_support
{
    std::string tool_path()
    {
        return TOLVANE_TOOL;
    }

    std::string output_of(const std::string &command)
    {
        auto result = run(command);
        EXPECT_EQ(result.status, 0) << "command failed: " << command;
        return result.out;
    }

    void require_program(const std::string &program, const std::string &package)
    {
        if (find_program(program).empty())
        {
            FAIL() << missing_program(program, package);
        }
    }
} // namespace test_support
