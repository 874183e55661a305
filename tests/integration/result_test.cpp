// A binding or creation result owns its proxy until it is read: one dropped unread destroys
// the proxy, and with it an object this client created. Valgrind judges the leaks (this test
// program runs its own child case under it), pw-dump what the daemon still has.

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;

namespace
{
    // Set in the environment of the child run under valgrind; the child case skips without it.
    constexpr const char *child_variable = "TOLVANE_DROPPED_RESULT_CHILD";

    std::string unique_name(const std::string &what)
    {
        return "result-test-" + what + "-" + std::to_string(getpid());
    }

    properties sink_props(const std::string &name)
    {
        return properties{
            {"factory.name", "support.null-audio-sink"},
            {"node.name", name},
            {"media.class", "Audio/Sink"},
            {"object.linger", "false"},
        };
    }

    using DroppedResult = test_support::connected_test;
} // namespace

// Run only as the child of the valgrind case: binds nodes and drops every result unread,
// before the answer, after it, and after the core is gone.
TEST(DroppedResultChild, BindsAndDropsResultsUnread)
{
    if (std::getenv(child_variable) == nullptr)
    {
        GTEST_SKIP() << "run by DroppedResult.LeaksNothingUnderValgrind";
    }
    main_loop loop;
    context ctx{loop};
    std::optional<core> connection;
    connection.emplace(ctx);
    std::optional<registry> reg;
    reg.emplace(*connection);

    std::vector<std::uint32_t> ids;
    {
        auto listener = reg->listen<registry_listener>();
        listener.on<registry_event::global>(
            [&](const global &global)
            {
                if (global.type == node::type)
                {
                    ids.push_back(global.id);
                }
            });
        connection->update(update_strategy::sync);
    }
    ASSERT_FALSE(ids.empty());

    const auto bind_all = [&]
    {
        std::vector<std::future<result<node>>> bindings;
        for (int round = 0; round < 5; round++)
        {
            for (auto id : ids)
            {
                bindings.push_back(reg->bind<node>(id, update_strategy::none));
            }
        }
        return bindings;
    };

    // Dropped before the daemon answered.
    bind_all().clear();
    connection->update(update_strategy::sync);

    // Dropped after the answer came.
    {
        auto answered = bind_all();
        connection->update(update_strategy::sync);
    }

    // Kept past the core, then dropped.
    auto outlived = bind_all();
    connection->update(update_strategy::sync);
    reg.reset();
    connection.reset();
    outlived.clear();
}

// Valgrind cannot run a program built with AddressSanitizer; the plain build runs this case.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ADDRESS_SANITIZER 1
#endif
#endif

TEST_F(DroppedResult, LeaksNothingUnderValgrind)
{
#ifdef TOLVANE_ADDRESS_SANITIZER
    GTEST_SKIP() << "valgrind cannot run a sanitized program; the plain build runs this case";
#endif
    test_support::require_program("valgrind", "valgrind");
    const std::string log = test_support::shared_session().dir() + "/dropped-result.valgrind";
    const std::string command =
        std::string{child_variable} + "=1 valgrind --error-exitcode=1 --leak-check=full " +
        "--errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 " +
        "--suppressions=" + test_support::source_dir() + "/tests/valgrind.supp " + "--log-file=" + log +
        " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=DroppedResultChild.* 2>&1";
    auto child = test_support::run(command);
    const auto report = test_support::read_file(log);
    EXPECT_EQ(child.status, 0) << child.out << report;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    std::smatch errors;
    ASSERT_TRUE(std::regex_search(report, errors, std::regex("ERROR SUMMARY: ([0-9,]+) errors"))) << report;
    EXPECT_EQ(errors[1], "0") << report;
    EXPECT_EQ(report.find("definitely lost in"), std::string::npos) << report;
}

TEST_F(DroppedResult, OfACreationTakesTheCreatedObjectAlong)
{
    const auto before = unique_name("before-answer");
    const auto after = unique_name("after-answer");
    {
        auto unanswered =
            c().create<node>("adapter", sink_props(before), node::type, node::version, update_strategy::none);
        auto answered =
            c().create<node>("adapter", sink_props(after), node::type, node::version, update_strategy::sync);
        // The object exists while its result is held, unread.
        ASSERT_TRUE(test_support::dumped_node_id(after).has_value());
    }
    c().update(update_strategy::sync);
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            return !test_support::dumped_node_id(before).has_value() && !test_support::dumped_node_id(after);
        }))
        << test_support::dumped(test_support::objects_of("Node") + " | .info.props.\"node.name\"");
}
