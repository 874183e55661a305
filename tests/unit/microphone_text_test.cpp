// The text the microphone mode reads and writes, without a daemon: the owner ids of ports and
// the output lines that nested handlers interleave.

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tool/microphone.hpp"

TEST(NodeIdText, AcceptsPlainBase10DigitsOnly)
{
    struct id_case
    {
        std::string text;
        std::optional<unsigned int> id;
    };
    const std::vector<id_case> cases{
        {"0", 0U},
        {"42", 42U},
        {"007", 7U},
        {"4294967295", 4294967295U},
        {"", std::nullopt},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12x", std::nullopt},
        {"0x1f", std::nullopt},
        {"1.0", std::nullopt},
        {"one", std::nullopt},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(parseId(c.text), c.id) << '"' << c.text << '"';
    }
}

TEST(OutputLines, WritesALineOutsideALinkAtOnceAndTheFirstHalfOfALinkBeforeItsEnd)
{
    std::ostringstream out;
    line_writer lines(out);
    lines.line("Added  : a");
    EXPECT_EQ(out.str(), "Added  : a\n");
    lines.begin("Link   : a:5 -> ");
    EXPECT_EQ(out.str(), "Added  : a\nLink   : a:5 -> ");
    lines.end("7");
    EXPECT_EQ(out.str(), "Added  : a\nLink   : a:5 -> 7\n");
}

TEST(OutputLines, HoldsNestedLinesBackUntilTheOpenLineIsFinished)
{
    std::ostringstream out;
    line_writer lines(out);
    lines.begin("Link   : a:5 -> ");
    lines.line("Added  : b");
    lines.begin("Link   : a:6 -> ");
    lines.line("Removed: c");
    lines.end("8");
    lines.line("Added  : d");
    EXPECT_EQ(out.str(), "Link   : a:5 -> ");
    lines.end("7");
    EXPECT_EQ(out.str(), "Link   : a:5 -> 7\n"
                         "Added  : b\n"
                         "Link   : a:6 -> 8\n"
                         "Removed: c\n"
                         "Added  : d\n");
}
