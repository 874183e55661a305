// A kind defined outside the library (factory.hpp, factory.cpp), bound from the registry and
// listened to on the real daemon, checked against what pw-dump shows of it.

#include <tolvane/core.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/spa/dict.hpp>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pipewire/factory.h>
#include <pipewire/proxy.h>

#include "connected_test.hpp"
#include "core_events.hpp"
#include "dump.hpp"
#include "factory.hpp"
#include "session.hpp"

namespace
{
    using pipewire::factory;
    using pipewire::factory_event;
    using pipewire::factory_listener;
    using pipewire::update_strategy;

    std::string named(const std::string &name)
    {
        // A jq filter for dumped and dumped_id; for "adapter" it ends in select(.info.name ==
        // "adapter"). The name is inserted as it is, so it must not contain a quote or a
        // backslash.
        return test_support::objects_of("Factory") + " | select(.info.name == \"" + name + "\")";
    }

    std::string lines_of(const pipewire::spa::dict &props)
    {
        // Keeps the order in which the dict iterates. The test compares the text with a dump
        // sorted by key, so it also relies on that order being by key.
        std::string lines;
        for (const auto &[key, value] : props)
        {
            lines.append(key).append("=").append(value).append("\n");
        }
        return lines;
    }

    class Factories : public test_support::connected_test
    {
      protected:
        void SetUp() override
        {
            connected_test::SetUp();
            test_support::require_program("jq", "jq");
        }

        // Uses EXPECT because the fatal ASSERT macros only work in functions that return void.
        // Without an id it asks for 0, and the failed checks are what the test then reports.
        factory bound(const std::string &name)
        {
            auto id = test_support::dumped_id(named(name));
            EXPECT_TRUE(id) << "no single factory is named " << name;
            auto made = reg->bind<factory>(id.value_or(0), update_strategy::sync).get();
            EXPECT_TRUE(made) << (made ? "" : made.error().what());
            return std::move(made.value());
        }
    };
} // namespace

TEST_F(Factories, BindWithTheDescriptionTheDaemonShows)
{
    for (const std::string name : {"adapter", "link-factory"})
    {
        SCOPED_TRACE(name);
        auto id = test_support::dumped_id(named(name));
        ASSERT_TRUE(id);
        auto made = reg->bind<factory>(*id, update_strategy::sync).get();
        ASSERT_TRUE(made) << made.error().what();

        const auto &info = made->info();
        EXPECT_EQ(made->id(), *id);
        EXPECT_EQ(info.id, *id);
        EXPECT_EQ(info.name, name);
        // The dump ends its output with a newline, so one is added to each value before comparing.
        // The version is turned into text for the same reason.
        EXPECT_EQ(info.type + "\n", test_support::dumped(named(name) + " | .info.type"));
        EXPECT_EQ(std::to_string(info.version) + "\n",
                  test_support::dumped(named(name) + " | .info.version"));
        // The bit says that the daemon sent the properties with this description, so the
        // comparison below is not made on a dict nobody filled.
        EXPECT_NE(info.change_mask & PW_FACTORY_CHANGE_MASK_PROPS, 0U);
        EXPECT_EQ(
            lines_of(info.props),
            test_support::dumped(named(name) +
                                 " | .info.props | to_entries | sort_by(.key)[] | \"\\(.key)=\\(.value)\""));
    }
}

TEST_F(Factories, AGlobalOfAnotherTypeIsNotBoundAsOne)
{
    // The core's id exists in the registry but belongs to another interface, so the bind has to
    // end in an error and not in a factory handle.
    auto id = test_support::dumped_id(test_support::objects_of("Core"));
    ASSERT_TRUE(id);
    auto made = reg->bind<factory>(*id, update_strategy::sync).get();
    EXPECT_FALSE(made);
}

TEST_F(Factories, AListenerHearsTheProxysErrorsAndTheEndOfTheConnection)
{
    // Both are optionals so that the test can end them by hand, after the connection has gone.
    std::optional<factory> adapter(bound("adapter"));
    ASSERT_TRUE(adapter);
    std::optional<factory_listener> listener(adapter->listen<factory_listener>());
    EXPECT_TRUE(listener->registered());

    // The handlers hold references to these two, which are declared after the listener and so
    // destroyed before it. The reset at the end removes the listener while they still exist.
    std::vector<int> errors;
    int removals = 0;
    listener->on<factory_event::error>([&](const pipewire::error &e) { errors.push_back(e.res()); });
    listener->on<factory_event::removed>([&] { removals++; });

    // An error the daemon reports about the proxy reaches the error slot, and only that.
    test_support::inject_error(c(), pw_proxy_get_id(adapter->proxy::get()), 7, -EINVAL, "refused");
    // The synchronous update makes a round trip to the daemon, so the error has been delivered
    // when the vector is checked.
    c().update(update_strategy::sync);
    EXPECT_EQ(errors, std::vector<int>{-EINVAL});
    EXPECT_EQ(removals, 0);

    // The connection's end removes every proxy it made; the handle keeps its own, to free it.
    reg.reset();
    connection.reset();
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(adapter->removed());
    // Still the one injected error: the end of the connection is heard as a removal and not as an
    // error too.
    EXPECT_EQ(errors.size(), 1U);

    // Both outlive the connection, and their ends touch nothing freed (the sanitizer build
    // checks).
    listener.reset();
    adapter.reset();
}

TEST_F(Factories, AListenerMadeFromAFactoryThatIsGoneReceivesNothing)
{
    auto adapter = bound("adapter");
    adapter.destroy();
    // Listening on a destroyed proxy gives a listener that is not registered. It still accepts
    // handlers, and the round trip below gives any stray event the time to arrive.
    auto listener = adapter.listen<factory_listener>();
    EXPECT_FALSE(listener.registered());
    int removals = 0;
    listener.on<factory_event::removed>([&] { removals++; });
    c().update(update_strategy::sync);
    EXPECT_EQ(removals, 0);
}
