// Bound objects followed live: a node listener hears the volume another program sets, a link
// listener sees a link fail with the daemon's reason, and a parameter the daemon refuses
// comes back to the caller with the daemon's message. wpctl and pw-dump change and judge the
// daemon's side.

#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/link.hpp>
#include <tolvane/link_listener.hpp>
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>
#include <tolvane/port.hpp>
#include <tolvane/port_listener.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/spa/pod.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/link.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;
using test_support::wait_until;

namespace
{
    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "live-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    // The channel volumes of a Props object; empty when it has none.
    std::vector<float> channel_volumes(const spa::pod &props)
    {
        const auto *prop = spa_pod_find_prop(props.get(), nullptr, SPA_PROP_channelVolumes);
        if (!prop)
        {
            return {};
        }
        float values[64];
        const auto n = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, 64);
        return std::vector<float>(values, values + n);
    }

    // A Props object with the master volume, built with SPA's builder.
    spa::pod volume_props(float volume)
    {
        alignas(8) std::uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        auto *pod = static_cast<spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(volume)));
        return spa::pod{static_cast<const spa_pod *>(pod)};
    }

    // A Route object: the route with this index on the first device.
    spa::pod route(std::int32_t index)
    {
        alignas(8) std::uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        auto *pod = static_cast<spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route, SPA_PARAM_ROUTE_index, SPA_POD_Int(index),
            SPA_PARAM_ROUTE_device, SPA_POD_Int(0)));
        return spa::pod{static_cast<const spa_pod *>(pod)};
    }

    class LiveObjects : public test_support::connected_test
    {
      protected:
        // A null sink owned by this client that keeps running (PipeWire 1.x applies Props to
        // a suspended node only once it starts).
        node create_sink(const std::string &name)
        {
            auto props = test_support::owned_sink_properties(name, "[FL FR]", true);
            auto created =
                c().create<node>("adapter", props, node::type, node::version, update_strategy::sync).get();
            EXPECT_TRUE(created.has_value()) << created.error().what();
            return std::move(created.value());
        }
    };
} // namespace

TEST_F(LiveObjects, AVolumeSetWithWpctlReachesTheNodeListenerAsAPropsParam)
{
    test_support::require_program("wpctl", "wireplumber");
    auto sink = create_sink(unique_name("volume"));
    const auto id = sink.id();

    std::vector<std::vector<float>> seen;
    bool described = false;
    auto listener = sink.listen<node_listener>();
    listener.on<node_event::param>(
        [&](int, std::uint32_t param_id, std::uint32_t, std::uint32_t, const spa::pod &param)
        {
            if (param_id == SPA_PARAM_Props)
            {
                seen.push_back(channel_volumes(param));
            }
        });
    listener.on<node_event::info>(
        [&](const node_info &info)
        {
            if ((info.change_mask & PW_NODE_CHANGE_MASK_PARAMS) != 0 && info.id == id)
            {
                described = true;
            }
        });
    sink.subscribe_params({SPA_PARAM_Props});
    // The subscription brings the current value at once.
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    ASSERT_EQ(seen.back().size(), 2U);

    ASSERT_EQ(test_support::run("wpctl set-volume " + std::to_string(id) + " 0.5").status, 0);
    // wpctl's 0.5 is on the cubic scale: each channel gets 0.5^3.
    const auto set = [&]
    {
        return !seen.empty() && seen.back().size() == 2U && std::fabs(seen.back()[0] - 0.125F) < 1e-4F &&
               std::fabs(seen.back()[1] - 0.125F) < 1e-4F;
    };
    EXPECT_TRUE(pump_until(set)) << "last channel volumes seen: "
                                 << (seen.back().empty() ? -1.0F : seen.back()[0]);
    EXPECT_TRUE(described) << "no description named the changed parameters";
    EXPECT_NE(test_support::output_of("wpctl get-volume " + std::to_string(id)).find("0.50"),
              std::string::npos);
    // The first description stays as it was.
    EXPECT_EQ(sink.info().id, id);
}

TEST_F(LiveObjects, ARefusedSetParamReachesItsCallerWithTheDaemonsMessage)
{
    // A null sink is no device and has no routes: the daemon refuses one. (Driver nodes, which
    // refused Props in PipeWire 0.3, take them in 1.6.)
    auto sink = create_sink(unique_name("refusing"));
    std::vector<error> reported;
    auto listener = sink.listen<node_listener>();
    listener.on<node_event::error>([&](const error &e) { reported.push_back(e); });

    auto refused = sink.set_param(SPA_PARAM_Route, route(0));
    c().update(update_strategy::sync);
    auto answer = refused.get();

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().res(), -EOPNOTSUPP);
    EXPECT_NE(std::string{answer.error().what()}.find("Route"), std::string::npos) << answer.error().what();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_STREQ(reported.at(0).what(), answer.error().what());

    // A parameter the node takes is accepted; an answer read too early is an error, not a
    // success nor a wait.
    auto early = sink.set_param(SPA_PARAM_Props, volume_props(0.5F)).get();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().res(), -EPIPE);
    auto accepted = sink.set_param(SPA_PARAM_Props, volume_props(0.5F));
    c().update(update_strategy::sync);
    auto taken = accepted.get();
    EXPECT_TRUE(taken.has_value()) << taken.error().what();

    // A handle that holds no POD sends nothing.
    auto empty = volume_props(0.5F);
    empty.destroy();
    auto unsent = sink.set_param(SPA_PARAM_Props, empty).get();
    ASSERT_FALSE(unsent.has_value());
    EXPECT_EQ(unsent.error().res(), -EINVAL);
}

TEST_F(LiveObjects, ALinkThatFailsIsSeenInTheErrorStateWithItsReason)
{
    test_support::require_program("pw-midiplay", "pipewire-bin");
    // One note that lasts far longer than the test: the player never runs out.
    const std::string midi = test_support::shared_session().dir() + "/live-long-note.mid";
    {
        const char bytes[] = "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60"
                             "MTrk\x00\x00\x00\x0c\x00\x90\x3c\x40\xad\x00\x80\x3c\x40\x00\xff\x2f\x00";
        std::ofstream(midi, std::ios::binary).write(bytes, sizeof bytes - 1);
    }
    // The ports this connection has been told of: PipeWire 1.4 and later refuse to link a
    // port before the creating client has been told of it, even one that pw-dump already
    // shows.
    std::set<std::uint32_t> announced;
    auto ports = reg->listen<registry_listener>();
    ports.on<registry_event::global>(
        [&](const global &object)
        {
            if (object.type == port::type)
            {
                announced.insert(object.id);
            }
        });
    // The errors the daemon reported: a link that fails has one, after the description that
    // says so.
    std::size_t errors = 0;
    auto core_errors = c().listen<core_listener>();
    core_errors.on<core_event::error>([&](std::uint32_t, int, int, const std::string &) { ++errors; });
    const auto keys = unique_name("keys");
    test_support::child_process keyboard(
        {"pw-midiplay", "--properties", "{ node.name = \"" + keys + "\" node.autoconnect = false }", midi});
    const auto sink = unique_name("audio-in");
    auto audio = create_sink(sink);

    // The MIDI output and an audio input of the sink, as pw-dump sees them.
    const auto port_of = [](const std::string &node_name, const std::string &direction)
    {
        auto node_id = test_support::dumped_node_id(node_name);
        if (!node_id)
        {
            return std::string{};
        }
        return test_support::trimmed(test_support::dumped(
            test_support::objects_of("Port") + " | select(.info.props.\"node.id\" == " +
            std::to_string(*node_id) + " and .info.direction == \"" + direction + "\") | .id"));
    };
    std::string output;
    std::string input;
    std::string other_input;
    const auto known = [&](const std::string &id)
    { return !id.empty() && announced.count(static_cast<std::uint32_t>(std::stoul(id))) == 1; };
    ASSERT_TRUE(pump_until(
        [&]
        {
            output = port_of(keys, "output");
            const auto inputs = test_support::lines(port_of(sink, "input"));
            input = inputs.size() == 2 ? inputs[0] : "";
            other_input = inputs.size() == 2 ? inputs[1] : "";
            return known(output) && known(input) && known(other_input);
        }))
        << keyboard.err();

    auto made = c().create_simple<pipewire::link>(static_cast<std::uint32_t>(std::stoul(input)),
                                                  static_cast<std::uint32_t>(std::stoul(output)),
                                                  update_strategy::sync)
                    .get();
    ASSERT_TRUE(made.has_value()) << made.error().what();

    std::vector<std::pair<pw_link_state, std::string>> states;
    auto listener = made->listen<link_listener>();
    listener.on<link_event::state>([&](pw_link_state state, const std::string &error)
                                   { states.emplace_back(state, error); });
    // What the link went through before the listener came is in its current state.
    const auto current = made->state();
    ASSERT_TRUE(pump_until([&] { return made->state().state == PW_LINK_STATE_ERROR; }))
        << "the link stays in " << pw_link_state_as_string(made->state().state);

    EXPECT_FALSE(made->state().error.empty());
    if (current.state != PW_LINK_STATE_ERROR)
    {
        // The listener heard the change that the current state shows.
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().first, PW_LINK_STATE_ERROR);
        EXPECT_EQ(states.back().second, made->state().error);
    }

    ASSERT_TRUE(pump_until([&] { return errors == 1U; }));

    // A result read only after the link failed still has the failure: the binding follows
    // the state until it is read, while info() keeps the first description.
    auto second = c().create_simple<pipewire::link>(static_cast<std::uint32_t>(std::stoul(other_input)),
                                                    static_cast<std::uint32_t>(std::stoul(output)),
                                                    update_strategy::none);
    // The daemon's error for the second link comes after its failed state: once it is in, the
    // binding has seen that state. (PipeWire 1.4 and later then destroy the link; 0.3 keeps it
    // in the error state.)
    ASSERT_TRUE(pump_until([&] { return errors == 2U; }))
        << test_support::dumped(test_support::objects_of("Link") + " | .info.state");
    auto late = second.get();
    ASSERT_TRUE(late.has_value()) << late.error().what();
    EXPECT_EQ(late->state().state, PW_LINK_STATE_ERROR);
    EXPECT_EQ(late->state().error, made->state().error);
    EXPECT_NE(late->info().state, PW_LINK_STATE_ERROR);
}

TEST_F(LiveObjects, APortListenerHearsTheSubscribedFormatParameters)
{
    auto sink = create_sink(unique_name("ports"));
    // The session manager may make the sink's ports anew while it configures the node: bind
    // one that stays.
    std::optional<port> bound;
    ASSERT_TRUE(wait_until(
        [&]
        {
            auto found = test_support::lines(test_support::dumped(
                test_support::objects_of("Port") + " | select(.info.props.\"node.id\" == " +
                std::to_string(sink.id()) + " and .info.direction == \"input\") | .id"));
            if (found.empty())
            {
                return false;
            }
            auto made =
                reg->bind<port>(static_cast<std::uint32_t>(std::stoul(found.front())), update_strategy::sync)
                    .get();
            if (made)
            {
                bound.emplace(std::move(*made));
            }
            return bound.has_value();
        }));

    std::vector<std::uint32_t> heard;
    auto listener = bound->listen<port_listener>();
    listener.on<port_event::param>(
        [&](int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa::pod &param)
        {
            EXPECT_EQ(param.type(), spa::pod_type::object);
            heard.push_back(id);
        });
    bound->subscribe_params({SPA_PARAM_EnumFormat});
    EXPECT_TRUE(pump_until([&] { return !heard.empty(); }));
    for (auto id : heard)
    {
        EXPECT_EQ(id, static_cast<std::uint32_t>(SPA_PARAM_EnumFormat));
    }
}

TEST_F(LiveObjects, ANodeListenerMayEndItselfInItsCallbackAndOutliveItsNode)
{
    std::optional<node> sink(create_sink(unique_name("lifetime")));
    std::optional<node_listener> listener(sink->listen<node_listener>());
    int calls = 0;
    listener->on<node_event::param>(
        [&](int, std::uint32_t, std::uint32_t, std::uint32_t, const spa::pod &)
        {
            calls++;
            listener.reset(); // the sanitizer build checks that nothing touches it afterwards
        });
    sink->subscribe_params({SPA_PARAM_Props, SPA_PARAM_EnumFormat});
    ASSERT_TRUE(pump_until([&] { return calls > 0; }));
    c().update(update_strategy::sync);
    EXPECT_EQ(calls, 1);

    // A listener that outlives its node hears nothing more, and its end is safe.
    node_listener outliving = sink->listen<node_listener>();
    bool removed = false;
    outliving.on<node_event::removed>([&] { removed = true; });
    sink.reset();
    c().update(update_strategy::sync);
    EXPECT_FALSE(outliving.registered());
    EXPECT_FALSE(removed); // the node's own end destroys the proxy; no removal is reported
}
