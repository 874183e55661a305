// The text the microphone mode reads, without a daemon: ids and what a port's announcement
// says about it.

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

TEST(PortAnnouncement, GivesOwnerDirectionAndSideOrNothingForAPortThatIsNotTheDaemons)
{
    struct port_case
    {
        const char *what;
        pipewire::spa::dict props;
        std::optional<announced_port> expected;
    };
    const std::vector<port_case> cases{
        {"an output on the left",
         {{"node.id", "41"}, {"port.direction", "out"}, {"audio.channel", "FL"}},
         announced_port{41, true, true}},
        {"an input on the right",
         {{"node.id", "7"}, {"port.direction", "in"}, {"audio.channel", "FR"}},
         announced_port{7, false, false}},
        {"a mono port goes right",
         {{"node.id", "7"}, {"port.direction", "out"}, {"audio.channel", "MONO"}},
         announced_port{7, true, false}},
        {"no channel goes right",
         {{"node.id", "7"}, {"port.direction", "out"}},
         announced_port{7, true, false}},
        {"the channel is compared exactly",
         {{"node.id", "7"}, {"port.direction", "out"}, {"audio.channel", "fl"}},
         announced_port{7, true, false}},
        {"no owner", {{"port.direction", "out"}, {"audio.channel", "FL"}}, std::nullopt},
        {"an owner that is not a number", {{"node.id", "x7"}, {"port.direction", "out"}}, std::nullopt},
        {"no direction", {{"node.id", "7"}, {"audio.channel", "FL"}}, std::nullopt},
        {"a direction that is neither", {{"node.id", "7"}, {"port.direction", "output"}}, std::nullopt},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        auto port = announcedPort(c.props);
        ASSERT_EQ(port.has_value(), c.expected.has_value());
        if (port)
        {
            EXPECT_EQ(port->node, c.expected->node);
            EXPECT_EQ(port->output, c.expected->output);
            EXPECT_EQ(port->left, c.expected->left);
        }
    }
}
