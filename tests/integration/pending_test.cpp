// Answers handed over when they arrive: binds made while a sync is in flight, links created
// with and without properties, a request cancelled by dropping its pending, parameters the
// daemon takes or refuses, and what a waiting request gets when the daemon dies. pw-dump
// judges the daemon's side.

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/link.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/pending.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/spa/pod.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/keys.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "graph.hpp"
#include "loop_event.hpp"
#include "session.hpp"

using namespace pipewire;
using test_support::wait_until;

namespace
{
    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "pending-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    class Pending : public test_support::connected_test
    {
      protected:
        // Null sinks of another connection of this process, gone with the test.
        std::optional<core> other;
        std::vector<node> sinks;

        void make_sinks(const std::vector<std::string> &names)
        {
            other.emplace(*ctx);
            for (const auto &name : names)
            {
                auto made = other
                                ->create<node>("adapter", test_support::owned_sink_properties(name),
                                               node::type, node::version, update_strategy::sync)
                                .get();
                ASSERT_TRUE(made.has_value()) << made.error().what();
                sinks.push_back(std::move(*made));
            }
        }

        void TearDown() override
        {
            sinks.clear();
            other.reset();
            connected_test::TearDown();
        }

        // The ids of a sink's ports in one direction, once the session manager has made them.
        std::vector<std::uint32_t> port_ids(const std::string &sink, bool output)
        {
            std::vector<std::uint32_t> ids;
            wait_until(
                [&]
                {
                    ids.clear();
                    const auto g = test_support::current_graph();
                    const auto n = g.node_named(sink);
                    if (n)
                    {
                        for (const auto &p : g.ports_of(n->id, output))
                        {
                            ids.push_back(p.id);
                        }
                    }
                    return ids.size() == 2U;
                });
            return ids;
        }

        static std::size_t links_between_ports(std::uint32_t out, std::uint32_t in)
        {
            std::size_t found = 0;
            for (const auto &l : test_support::current_graph().links)
            {
                found += l.output_port == out && l.input_port == in ? 1U : 0U;
            }
            return found;
        }
    };

    spa::pod build_object(std::uint32_t type, std::uint32_t id, std::uint32_t key, float value)
    {
        std::uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, type, id);
        spa_pod_builder_prop(&builder, key, 0);
        if (type == SPA_TYPE_OBJECT_ParamRoute)
        {
            spa_pod_builder_int(&builder, static_cast<int>(value));
        }
        else
        {
            spa_pod_builder_float(&builder, value);
        }
        return spa::pod(static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame)));
    }
} // namespace

// A program that binds in its registry callbacks while a sync is in flight: that sync's done
// comes before the answers. Futures read there lose them; the callbacks get every one.
TEST_F(Pending, EveryBindMadeWhileASyncIsInFlightIsAnsweredThroughItsCallback)
{
    std::vector<std::string> names;
    for (int i = 0; i < 6; i++)
    {
        names.push_back(unique_name("in-flight"));
    }
    make_sinks(names);
    const std::set<std::string> wanted(names.begin(), names.end());

    registry fresh(c());
    bool first_done = false;
    std::size_t early_losses = 0;
    std::string early_message;
    std::vector<std::future<result<node>>> futures;
    std::map<std::uint32_t, pending<node>> waiting;
    std::set<std::string> answered;
    std::vector<std::string> failures;

    // Sent before the announcements are dispatched: its done overtakes the answers.
    auto in_flight = c().sync(
        [&](result<void> done)
        {
            ASSERT_TRUE(done.has_value());
            first_done = true;
            for (auto &f : futures)
            {
                auto read = f.get();
                if (!read)
                {
                    early_losses++;
                    early_message = read.error().what();
                }
            }
        });
    auto listener = fresh.listen<registry_listener>();
    listener.on<registry_event::global>(
        [&](const global &g)
        {
            const auto name = g.props.find(PW_KEY_NODE_NAME);
            if (g.type != node::type || name == g.props.end() || wanted.count(name->second) == 0U)
            {
                return;
            }
            futures.push_back(fresh.bind<node>(g.id, update_strategy::none));
            waiting.emplace(g.id,
                            fresh.bind<node>(g.id,
                                             [&, id = g.id](result<node> bound)
                                             {
                                                 if (!bound)
                                                 {
                                                     failures.emplace_back(bound.error().what());
                                                     return;
                                                 }
                                                 EXPECT_EQ(bound->id(), id);
                                                 answered.insert(bound->info().props.at(PW_KEY_NODE_NAME));
                                                 waiting.erase(id); // drops its own pending
                                             }));
        });

    ASSERT_TRUE(pump_until([&] { return answered.size() == wanted.size() || !failures.empty(); }));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(answered, wanted);
    EXPECT_TRUE(waiting.empty());
    ASSERT_TRUE(first_done);
    // The future form read on that done: what it says, and how to wait instead.
    EXPECT_EQ(early_losses, wanted.size());
    EXPECT_NE(early_message.find("had not arrived"), std::string::npos) << early_message;
    EXPECT_NE(early_message.find("pending::then"), std::string::npos) << early_message;
}

TEST_F(Pending, HoldsTheAnswerUntilTakenAndSaysWhenItHasNotCome)
{
    const auto name = unique_name("held");
    make_sinks({name});
    const auto id = sinks.front().id();
    // A global is bound once this connection has been told of it.
    c().update(update_strategy::sync);

    auto answer = reg->bind<node>(id);
    EXPECT_FALSE(answer.ready());
    EXPECT_TRUE(answer.waiting());
    auto early = answer.take();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().res(), -EAGAIN);

    ASSERT_TRUE(pump_until([&] { return answer.ready(); }));
    EXPECT_TRUE(answer.ready()); // asking does not consume it
    auto taken = answer.take();
    ASSERT_TRUE(taken.has_value()) << taken.error().what();
    EXPECT_EQ(taken->info().props.at(PW_KEY_NODE_NAME), name);
    EXPECT_FALSE(answer.ready());
    EXPECT_EQ(answer.take().error().res(), -EALREADY);

    // A callback given after the answer came runs at once.
    auto late = reg->bind<node>(id);
    ASSERT_TRUE(pump_until([&] { return late.ready(); }));
    bool ran = false;
    late.then([&](result<node> bound) { ran = bound.has_value(); });
    EXPECT_TRUE(ran);

    // A global that does not exist: the daemon's refusal is the answer.
    std::optional<error> refused;
    auto unknown = reg->bind<node>(0xfffff0U, [&](result<node> bound) { refused = bound.error(); });
    ASSERT_TRUE(pump_until([&] { return refused.has_value(); }));
    EXPECT_LT(refused->res(), 0);
}

TEST_F(Pending, ALinkIsMadeWithItsPropertiesAndADroppedRequestMakesNone)
{
    const auto from = unique_name("from");
    const auto to = unique_name("to");
    make_sinks({from, to});
    const auto outputs = port_ids(from, true);
    const auto inputs = port_ids(to, false);
    ASSERT_EQ(outputs.size(), 2U);
    ASSERT_EQ(inputs.size(), 2U);

    // Dropped at once: the callback never runs and the link does not stay.
    bool dropped_ran = false;
    {
        auto dropped = c().create_simple<pipewire::link>(inputs[0], outputs[0],
                                                         [&](result<pipewire::link>) { dropped_ran = true; });
    }

    // Two links in flight at once, one lingering past its client and with a property of its
    // own; the other with neither.
    std::optional<core> linker(std::in_place, *ctx);
    std::optional<result<pipewire::link>> kept;
    std::optional<result<pipewire::link>> other_link;
    auto lingering = linker->create_simple<pipewire::link>(
        inputs[1], outputs[1], properties{{"object.linger", "true"}, {"pending-test.mark", "kept"}},
        [&](result<pipewire::link> l) { kept = std::move(l); });
    auto plain = linker->create_simple<pipewire::link>(
        inputs[0], outputs[0], [&](result<pipewire::link> l) { other_link = std::move(l); });
    ASSERT_TRUE(pump_until([&] { return kept && other_link; }));
    ASSERT_TRUE(kept->has_value()) << kept->error().what();
    ASSERT_TRUE(other_link->has_value()) << other_link->error().what();
    EXPECT_FALSE(dropped_ran);
    const auto lingering_id = (*kept)->id();
    EXPECT_EQ(test_support::dumped(test_support::objects_of("Link") + " | select(.id == " +
                                   std::to_string(lingering_id) + ") | .info.props.\"pending-test.mark\""),
              "kept\n");
    EXPECT_EQ(links_between_ports(outputs[0], inputs[0]), 1U);

    kept.reset();
    other_link.reset();
    linker.reset();
    // The lingering link stays, the other goes with its client.
    EXPECT_TRUE(wait_until([&] { return links_between_ports(outputs[0], inputs[0]) == 0U; }));
    EXPECT_EQ(links_between_ports(outputs[1], inputs[1]), 1U);
    test_support::output_of("pw-cli destroy " + std::to_string(lingering_id) + " >/dev/null 2>&1");
}

TEST_F(Pending, ASetParamIsAnsweredWithTheDaemonsRefusalOrItsSuccess)
{
    make_sinks({unique_name("params")});
    auto &sink = sinks.front();
    std::optional<result<void>> refused;
    std::optional<result<void>> accepted;
    // Both in flight at once; a null sink has no routes, and takes a volume.
    auto route = sink.set_param(
        SPA_PARAM_Route, build_object(SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route, SPA_PARAM_ROUTE_index, 0),
        [&](result<void> r) { refused = std::move(r); });
    auto volume = sink.set_param(SPA_PARAM_Props,
                                 build_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, 0.5F),
                                 [&](result<void> r) { accepted = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return refused && accepted; }));
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().res(), -EOPNOTSUPP);
    EXPECT_TRUE(accepted->has_value()) << accepted->error().what();

    // A handle that holds no POD sends nothing and answers at once.
    auto empty = build_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, 0.5F);
    empty.destroy();
    std::optional<int> unsent;
    auto none = sink.set_param(SPA_PARAM_Props, empty, [&](result<void> r) { unsent = r.error().res(); });
    EXPECT_EQ(unsent, -EINVAL);
}

TEST_F(Pending, SyncsAreAnsweredInTheOrderTheyWereSent)
{
    std::vector<int> order;
    std::vector<pending<void>> syncs;
    for (int i = 0; i < 5; i++)
    {
        syncs.push_back(c().sync([&order, i](result<void> done) { order.push_back(done ? i : -1); }));
    }
    ASSERT_TRUE(pump_until([&] { return order.size() == 5U; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Requests waiting when the daemon dies are answered with an error, never left waiting.
TEST(PendingBrokenConnection, WaitingRequestsGetAnErrorWhenTheDaemonDies)
{
    test_support::environment_guard environment;
    test_support::private_session session("pending-dying");
    main_loop loop;
    context ctx(loop);
    core c(ctx);
    registry reg(c);
    c.update(update_strategy::sync);
    const auto sink = test_support::dumped_node_id("test-sink");
    ASSERT_TRUE(sink.has_value());

    const pid_t daemon = session.daemon_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::vector<int> codes;
    auto note = [&](int res)
    {
        codes.push_back(res);
        loop.quit();
    };
    auto sync = c.sync([&](result<void> r) { note(r ? 0 : r.error().res()); });
    auto bound = reg.bind<node>(*sink, [&](result<node> r) { note(r ? 0 : r.error().res()); });
    test_support::loop_event kill_it(loop, [&] { session.kill_daemon(); });
    kill_it.signal();
    while (codes.size() < 2U)
    {
        loop.run();
    }
    EXPECT_EQ(codes, (std::vector<int>{-EPIPE, -EPIPE}));
    EXPECT_FALSE(c.connected());

    // A request made after the loss is answered at once.
    std::optional<int> late;
    auto after = c.sync([&](result<void> r) { late = r ? 0 : r.error().res(); });
    EXPECT_EQ(late, -EPIPE);
}
