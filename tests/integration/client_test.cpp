// Clients bound from the registry, checked against what pw-dump shows of them.

#include <tolvane/client.hpp>
#include <tolvane/client_listener.hpp>
#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/registry.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/client.h>
#include <spa/utils/dict.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"

namespace
{
    // One connection for the whole executable, so exactly one client carries this process's
    // pid.
    using connection = test_support::connection;

    // The props of the clients that a jq condition selects, one "key=value" line each, sorted
    // by key (pw-dump prints numbers and booleans without quotes; interpolation gives their
    // text back).
    std::string dumped_props(const std::string &condition)
    {
        // The condition is pasted into the jq program as it stands, so it must be a valid jq
        // expression. After C++ unescaping, the last filter is an interpolated string that joins
        // key and value with an equals sign.
        return test_support::dumped(
            test_support::objects_of("Client") + " | select(" + condition +
            ") | .info.props | to_entries | sort_by(.key)[] | \"\\(.key)=\\(.value)\"");
    }

    std::optional<std::uint32_t> dumped_id(const std::string &condition)
    {
        return test_support::dumped_id(test_support::objects_of("Client") + " | select(" + condition + ")");
    }

    // Produces the same text as dumped_props(), so one string comparison covers keys, values and
    // their number. The jq side is sorted by key, so this relies on the dict iterating in key
    // order.
    std::string lines_of(const pipewire::spa::dict &props)
    {
        std::string lines;
        for (const auto &[key, value] : props)
        {
            lines += key + "=" + value + "\n";
        }
        return lines;
    }

    std::string own_client()
    {
        // The key is quoted because jq would take its dots as path steps. The pid stays unquoted
        // because pw-dump prints it as a number, and jq never finds a number equal to a string.
        return ".info.props.\"pipewire.sec.pid\" == " + std::to_string(getpid());
    }

    class Clients : public test_support::suite_connection_test<>
    {
      protected:
        static void SetUpTestSuite()
        {
            // This static function hides the base class's one, so the shared connection exists
            // only if the base version is called here. The sync afterwards lets the registry's
            // announcements arrive before the first test binds anything.
            suite_connection_test::SetUpTestSuite();
            shared->core.update(pipewire::update_strategy::sync);
        }

        void SetUp() override
        {
            // The override replaces the base set-up, so it has to be called explicitly.
            suite_connection_test::SetUp();
            test_support::require_program("jq", "jq");
        }
    };
} // namespace

TEST_F(Clients, ArriveWithThePropertiesTheDaemonShows)
{
    // This test's own connection, and another program's (the session manager's).
    for (const std::string &condition :
         {own_client(), std::string{".info.props.\"application.name\" == \"WirePlumber\""}})
    {
        SCOPED_TRACE(condition);
        auto id = dumped_id(condition);
        ASSERT_TRUE(id) << "no single client matches";

        // The id comes from pw-dump, a separate program, so the binding is checked against a view
        // that does not pass through this library.
        auto bound = c().registry.bind<pipewire::client>(*id, pipewire::update_strategy::sync).get();
        ASSERT_TRUE(bound) << bound.error().what();
        auto info = bound->info();
        EXPECT_EQ(info.id, *id);
        EXPECT_EQ(bound->id(), *id);
        EXPECT_NE(info.change_mask & PW_CLIENT_CHANGE_MASK_PROPS, 0U);
        EXPECT_EQ(lines_of(info.props), dumped_props(condition));
    }
}

// Pins info() as a snapshot: a property change made after binding shows up in a new binding, while
// the existing one keeps its first description.
TEST_F(Clients, InfoKeepsTheFirstDescriptionAfterTheDaemonSendsANewerOne)
{
    auto id = dumped_id(own_client());
    ASSERT_TRUE(id);
    auto bound = c().registry.bind<pipewire::client>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    const auto first = bound->info();
    // The key must be absent at the start, or the later checks for its absence would prove
    // nothing. Properties stay on the shared connection between tests, so the listener test uses a
    // different key.
    ASSERT_EQ(first.props.count("tolvane.test.note"), 0U);

    // The client changes its own properties; the daemon tells every binding of it.
    spa_dict_item items[] = {SPA_DICT_ITEM_INIT("tolvane.test.note", "changed")};
    // The dict only points at items, so the array has to stay alive until the update call has
    // returned.
    spa_dict update = SPA_DICT_INIT_ARRAY(items);
    pw_client_update_properties(bound->get(), &update);
    c().core.update(pipewire::update_strategy::sync);
    // Waits until the daemon itself shows the change. The newline in the searched text makes the
    // value match to its end, so "changed" is not found as the start of a longer value.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return dumped_props(own_client()).find("tolvane.test.note=changed\n") != std::string::npos; }));

    // The newer description did reach this connection: a fresh binding has it.
    auto fresh = c().registry.bind<pipewire::client>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(fresh) << fresh.error().what();
    EXPECT_EQ(fresh->info().props.at("tolvane.test.note"), "changed");

    // Another round trip gives a late info event the chance to reach the old binding before its
    // description is compared.
    c().core.update(pipewire::update_strategy::sync);
    EXPECT_EQ(bound->info().props, first.props);
    EXPECT_EQ(bound->info().props.count("tolvane.test.note"), 0U);

    // A copy outlives the object it came from.
    pipewire::client_info kept;
    {
        // Moving the client into this block destroys it at the closing brace, so the checks below
        // read strings that kept must hold itself. bound is not used after this.
        auto owner = std::move(*bound);
        kept = owner.info();
    }
    EXPECT_EQ(kept.props, first.props);
    EXPECT_EQ(kept.id, *id);
}

TEST_F(Clients, AListenerHearsEachNewDescriptionWithItsChangedFields)
{
    auto id = dumped_id(own_client());
    ASSERT_TRUE(id);
    auto bound = c().registry.bind<pipewire::client>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    // Declared before the listener, whose callback refers to it, so that it is destroyed after the
    // listener.
    std::vector<pipewire::client_info> heard;
    auto listener = bound->listen<pipewire::client_listener>();
    listener.on<pipewire::client_event::info>([&](const pipewire::client_info &info)
                                              { heard.push_back(info); });

    spa_dict_item items[] = {SPA_DICT_ITEM_INIT("tolvane.test.live", "heard")};
    spa_dict update = SPA_DICT_INIT_ARRAY(items);
    pw_client_update_properties(bound->get(), &update);
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            // Each attempt makes a round trip so that pending events are dispatched. The listener
            // may first hear a description without the new key, so the wait looks at the latest
            // entry and not merely for a non-empty list.
            c().core.update(pipewire::update_strategy::sync);
            return !heard.empty() && heard.back().props.count("tolvane.test.live") == 1U;
        }));

    EXPECT_NE(heard.back().change_mask & PW_CLIENT_CHANGE_MASK_PROPS, 0U);
    EXPECT_EQ(heard.back().props.at("tolvane.test.live"), "heard");
    EXPECT_EQ(lines_of(heard.back().props), dumped_props(own_client()));
    // Listening does not refresh the snapshot: the same object still returns its first
    // description.
    EXPECT_EQ(bound->info().props.count("tolvane.test.live"), 0U);

    // Once the listener's registration ends, nothing more reaches it.
    listener.destroy();
    // Counted after the registration has ended, so that any later growth would come from an event
    // that should not have been delivered.
    const auto count = heard.size();
    spa_dict_item again[] = {SPA_DICT_ITEM_INIT("tolvane.test.live", "unheard")};
    spa_dict second = SPA_DICT_INIT_ARRAY(again);
    pw_client_update_properties(bound->get(), &second);
    // Waiting for the daemon to show the second change keeps the final comparison from passing
    // merely because the update had not happened yet.
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            c().core.update(pipewire::update_strategy::sync);
            return dumped_props(own_client()).find("tolvane.test.live=unheard\n") != std::string::npos;
        }));
    EXPECT_EQ(heard.size(), count);
}
