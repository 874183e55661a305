#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>

#include "session.hpp"

namespace test_support
{
    // The properties of a null sink for the adapter factory that goes with the proxy of the
    // client that creates it. One that always processes keeps running without a stream to
    // feed it (PipeWire 1.x applies Props to a suspended node only once it runs).
    inline pipewire::properties owned_sink_properties(const std::string &name,
                                                      const std::string &positions = "[FL FR]",
                                                      bool always_process = false)
    {
        pipewire::properties props{
            {"factory.name", "support.null-audio-sink"},
            {"node.name", name},
            {"media.class", "Audio/Sink"},
            {"audio.position", positions},
            {"object.linger", "false"},
        };
        if (always_process)
        {
            props.set("node.always-process", "true");
        }
        return props;
    }

    // A connection to the session this process's environment names: a loop, a context on it,
    // a core and its registry, made in that order and torn down in reverse.
    struct connection
    {
        pipewire::main_loop loop;
        pipewire::context context{loop};
        pipewire::core core{context};
        pipewire::registry registry{core};
    };

    // A test with its own connection to the shared session: a loop, a context, a core and a
    // registry, torn down in reverse order after each test.
    class connected_test : public ::testing::Test
    {
      protected:
        std::optional<pipewire::main_loop> loop;
        std::optional<pipewire::context> ctx;
        std::optional<pipewire::core> connection;
        std::optional<pipewire::registry> reg;

        void SetUp() override
        {
            shared_session();
            loop.emplace();
            ctx.emplace(*loop);
            connection.emplace(*ctx);
            reg.emplace(*connection);
        }

        void TearDown() override
        {
            reg.reset();
            connection.reset();
            ctx.reset();
            loop.reset();
        }

        pipewire::core &c() { return *connection; }

        // Runs round trips until the predicate holds.
        bool pump_until(const std::function<bool()> &predicate)
        {
            return wait_until(
                [&]
                {
                    c().update(pipewire::update_strategy::sync);
                    return predicate();
                });
        }
    };

    // Tests that share one connection, a test_support::connection or a type derived from it:
    // made when the suite starts, once the shared session runs, and torn down after its last
    // test.
    template <typename Connection = connection> class suite_connection_test : public ::testing::Test
    {
      protected:
        static inline std::unique_ptr<Connection> shared;

        static void SetUpTestSuite()
        {
            shared_session();
            shared = std::make_unique<Connection>();
        }
        static void TearDownTestSuite() { shared.reset(); }

        Connection &c() { return *shared; }
    };
} // namespace test_support
