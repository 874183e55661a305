// The text the microphone mode reads and writes, without a daemon: the owner ids of ports and
// the output lines that nested handlers interleave.

#include <cstdio>
#include <cstdlib>
#include <optional>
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

namespace
{
    // A FILE that writes into memory, as the tool's writer writes to standard output.
    class memory_file
    {
        char *m_data = nullptr;
        std::size_t m_size = 0;
        std::FILE *m_file = open_memstream(&m_data, &m_size);

      public:
        memory_file() = default;
        memory_file(const memory_file &) = delete;
        memory_file &operator=(const memory_file &) = delete;
        ~memory_file()
        {
            std::fclose(m_file);
            std::free(m_data);
        }

        [[nodiscard]] std::FILE *get() const { return m_file; }
        // Only what has been flushed counts: the tool flushes every finished line.
        [[nodiscard]] std::string str() const { return {m_data, m_size}; }
        void flush() const { std::fflush(m_file); }
    };
} // namespace

TEST(OutputLines, WritesALineOutsideALinkAtOnceAndTheFirstHalfOfALinkBeforeItsEnd)
{
    memory_file out;
    line_writer lines(out.get());
    lines.line("Added  : a");
    EXPECT_EQ(out.str(), "Added  : a\n");
    lines.begin("Link   : a:5 -> ");
    out.flush();
    EXPECT_EQ(out.str(), "Added  : a\nLink   : a:5 -> ");
    lines.end("7");
    EXPECT_EQ(out.str(), "Added  : a\nLink   : a:5 -> 7\n");
}

TEST(OutputLines, HoldsNestedLinesBackUntilTheOpenLineIsFinished)
{
    memory_file out;
    line_writer lines(out.get());
    lines.begin("Link   : a:5 -> ");
    lines.line("Added  : b");
    lines.begin("Link   : a:6 -> ");
    lines.line("Removed: c");
    lines.end("8");
    lines.line("Added  : d");
    out.flush();
    EXPECT_EQ(out.str(), "Link   : a:5 -> ");
    lines.end("7");
    EXPECT_EQ(out.str(), "Link   : a:5 -> 7\n"
                         "Added  : b\n"
                         "Link   : a:6 -> 8\n"
                         "Removed: c\n"
                         "Added  : d\n");
}
