/*
 * Checks nodes held through the library against a running PipeWire daemon: what their description
 * and parameters say, and who owns the remote object when a handle is moved, destroyed or cut off
 * from its core. The fixture creates null sinks or binds to existing nodes, and many results are
 * compared with pw-dump and pw-cli, which see the daemon as separate clients. Requests are
 * answered in a round trip, so a test typically sends, updates with sync and then reads.
 * pump_until serves conditions that need this client to receive events, wait_until those that ask
 * just the outside tools.
 */
#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/spa/pod.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/node.h>
#include <pipewire/proxy.h>
#include <spa/debug/types.h>
#include <spa/param/param-types.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/hook.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;
using test_support::lines;
using test_support::output_of;
using test_support::shared_session;
using test_support::trimmed;
using test_support::wait_until;

namespace
{
    // Picks one object out of the dump by its id and applies the filter to it. The result is
    // trimmed text, so callers turn numbers into strings before comparing. An id that is not in
    // the dump selects nothing and gives an empty string.
    std::string jq_node(std::uint32_t id, const std::string &filter)
    {
        return trimmed(test_support::dumped(".[] | select(.id == " + std::to_string(id) + ") | " + filter));
    }

    // The answer comes from the daemon's dump and not from this client's proxies, so it holds even
    // after a handle has been emptied.
    bool node_exists(const std::string &name)
    {
        return test_support::dumped_node_id(name).has_value();
    }

    // The process id separates test programs running at the same time, and the counter separates
    // calls within one, as in node-test-muted-4711-0 followed by node-test-muted-4711-1.
    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "node-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    class Node : public test_support::connected_test
    {
      protected:
        // A null sink owned by this client: it goes away with its proxy.
        // A sink that always_process keeps running, without a stream to feed it.
        node create_sink(const std::string &name, core *through = nullptr, bool always_process = false)
        {
            auto props = test_support::owned_sink_properties(name, "[FL FR]", always_process);
            // Without a core of its own the sink goes through the fixture's connection. A test
            // that wants to disconnect passes another core, so that the fixture's registry keeps
            // working.
            auto &owner = through ? *through : c();
            auto created =
                owner.create<node>("adapter", props, node::type, node::version, update_strategy::sync).get();
            EXPECT_TRUE(created.has_value()) << created.error().what();
            // The handle owns the remote object, so it is moved out of the result and ownership
            // passes to the caller.
            return std::move(created.value());
        }

        // A fresh binding carries the node's description as it is now.
        node_info current_info(std::uint32_t id)
        {
            auto bound = reg->bind<node>(id, update_strategy::sync).get();
            EXPECT_TRUE(bound.has_value()) << bound.error().what();
            // The description is returned by value, because the binding it comes from ends with
            // this function.
            return bound->info();
        }
    };

    using Proxy = Node;

    // Keyed by id, the flags can be compared whatever order the parameters were listed in. If an
    // id occurs twice, emplace keeps the first entry.
    std::map<std::uint32_t, std::uint32_t> param_flags(const node_info &info)
    {
        std::map<std::uint32_t, std::uint32_t> flags;
        for (const auto &p : info.params)
        {
            flags.emplace(p.id, p.flags);
        }
        return flags;
    }

    // Compares two descriptions field by field, and of each parameter just the id and the flags.
    // The list sizes are compared too, because a repeated id collapses in the map: ids 2, 2, 3 and
    // ids 2, 3 would otherwise look alike.
    bool same(const node_info &a, const node_info &b)
    {
        return a.id == b.id && a.max_input_ports == b.max_input_ports &&
               a.max_output_ports == b.max_output_ports && a.n_input_ports == b.n_input_ports &&
               a.n_output_ports == b.n_output_ports && a.props == b.props && a.state == b.state &&
               a.error == b.error && a.change_mask == b.change_mask && param_flags(a) == param_flags(b) &&
               a.params.size() == b.params.size();
    }

    std::set<std::string> param_names(const node_info &info)
    {
        std::set<std::string> names;
        for (const auto &p : info.params)
        {
            // The short name is the part after the last colon, so Spa:Enum:ParamId:Props becomes
            // Props, the form pw-dump uses for its keys.
            names.insert(spa_debug_type_find_short_name(spa_type_param, p.id));
        }
        return names;
    }

    // The parameter list as pw-cli prints it: id, type name and access, in the node's order.
    std::vector<std::string> param_lines(const node_info &info)
    {
        std::vector<std::string> result;
        for (const auto &p : info.params)
        {
            // A readable and writable Props parameter gives "2 (Spa:Enum:ParamId:Props) rw", and a
            // missing right is shown as a dash. The text must match the group captured in
            // pw_cli_param_lines character for character.
            result.push_back(std::to_string(p.id) + " (" + spa_debug_type_find_name(spa_type_param, p.id) +
                             ") " + ((p.flags & SPA_PARAM_INFO_READ) ? "r" : "-") +
                             ((p.flags & SPA_PARAM_INFO_WRITE) ? "w" : "-"));
        }
        return result;
    }

    std::vector<std::string> pw_cli_param_lines(std::uint32_t id)
    {
        // Parameter lines are recognised by the leading star, the number, the type name and the
        // two access letters. The captured group leaves out the star and the space after it, so
        // that it equals what param_lines builds. Other lines of the output do not match and are
        // skipped.
        static const std::regex entry(R"(^\*\s+(\d+ \(Spa:Enum:ParamId:\w+\) [r-][w-])$)");
        std::vector<std::string> result;
        for (const auto &line : lines(output_of("pw-cli info " + std::to_string(id))))
        {
            std::smatch match;
            if (std::regex_match(line, match, entry))
            {
                result.push_back(match[1]);
            }
        }
        return result;
    }

    // Turns the names in pw-dump's change mask back into PipeWire's bits. For example input-ports
    // and state give 1 | 4 = 5, and the five names together give 31.
    std::uint64_t change_bits(const std::vector<std::string> &names)
    {
        const std::map<std::string, std::uint64_t> bits{
            {"input-ports", PW_NODE_CHANGE_MASK_INPUT_PORTS},
            {"output-ports", PW_NODE_CHANGE_MASK_OUTPUT_PORTS},
            {"state", PW_NODE_CHANGE_MASK_STATE},
            {"props", PW_NODE_CHANGE_MASK_PROPS},
            {"params", PW_NODE_CHANGE_MASK_PARAMS},
        };
        std::uint64_t mask = 0;
        for (const auto &name : names)
        {
            // at() throws for a name missing from the table, so an unknown one fails the test
            // instead of being dropped from the mask.
            mask |= bits.at(name);
        }
        return mask;
    }

    // A Props object built with SPA's builder, copied into an owned POD.
    spa::pod mute_props(bool mute)
    {
        // The object takes 40 bytes: 16 for its header, 8 for the property key and flags and 16
        // for the padded boolean. The builder writes into this local buffer, so the copy has to be
        // made before returning.
        std::uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
        // The key has to be written directly before its value, and both between the push and the
        // pop, which fills in the object's final size.
        spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
        spa_pod_builder_bool(&builder, mute);
        const auto *built = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
        return spa::pod(built);
    }
} // namespace

TEST_F(Node, DescriptionAgreesWithPwDump)
{
    auto sink = create_sink(unique_name("described"));
    const auto id = sink.id();
    // The session manager configures a new node for a while; compare once a fresh description
    // and pw-dump agree on the ports and on which parameters can be read.
    node_info info;
    // Each attempt binds anew and overwrites info, so the comparisons below use the very
    // description that satisfied the condition.
    ASSERT_TRUE(pump_until(
        [&]
        {
            info = current_info(id);
            return std::to_string(info.n_input_ports) == jq_node(id, ".info.\"n-input-ports\"") &&
                   param_lines(info) == pw_cli_param_lines(id);
        }))
        << "the description never settled to what pw-cli shows";

    EXPECT_EQ(info.id, id);
    EXPECT_EQ(std::to_string(info.max_input_ports), jq_node(id, ".info.\"max-input-ports\""));
    EXPECT_EQ(std::to_string(info.max_output_ports), jq_node(id, ".info.\"max-output-ports\""));
    EXPECT_EQ(std::to_string(info.n_input_ports), jq_node(id, ".info.\"n-input-ports\""));
    EXPECT_EQ(std::to_string(info.n_output_ports), jq_node(id, ".info.\"n-output-ports\""));
    EXPECT_EQ(pw_node_state_as_string(info.state), jq_node(id, ".info.state"));
    // The jq alternative operator turns a null error into an empty string, which is what the
    // description holds when there is none.
    EXPECT_EQ(info.error, jq_node(id, ".info.error // \"\""));
    // A fresh binding reports its fields as changed, and pw-dump is a new client too, so both
    // masks can be compared.
    EXPECT_EQ(info.change_mask, change_bits(lines(jq_node(id, ".info.\"change-mask\"[]"))));

    const auto dumped_params = lines(jq_node(id, ".info.params | keys[]"));
    EXPECT_EQ(param_names(info), std::set<std::string>(dumped_params.begin(), dumped_params.end()));

    const auto keys = lines(jq_node(id, ".info.props | keys[]"));
    // Equal sizes together with each dumped key being found mean that neither side has a property
    // the other lacks.
    ASSERT_EQ(info.props.size(), keys.size());
    for (const auto &key : keys)
    {
        ASSERT_EQ(info.props.count(key), 1U) << key;
        // pw-dump may print a value as a bare JSON number or boolean, while the description holds
        // strings. tostring brings both to text.
        EXPECT_EQ(info.props.at(key), jq_node(id, ".info.props[\"" + key + "\"] | tostring")) << key;
    }
}

TEST_F(Node, InfoStaysTheFirstDescriptionAfterTheNodeChanges)
{
    // Running, so that PipeWire 1.x takes the Props at once (see the mute test below).
    auto sink = create_sink(unique_name("changing"), nullptr, true);
    const auto id = sink.id();
    // Props given before the session manager has configured the ports may be lost by
    // PipeWire 1.4 and later.
    ASSERT_TRUE(pump_until([&] { return current_info(id).n_input_ports == 2; }))
        << "the session manager never gave the sink its ports";
    auto bound = reg->bind<node>(id, update_strategy::sync).get();
    ASSERT_TRUE(bound.has_value()) << bound.error().what();
    // This is a copy. A reference into the binding would be compared with itself at the end and
    // could show no change.
    const auto first = bound->info();

    bound->set_param(SPA_PARAM_Props, mute_props(true));
    // Fresh bindings show that the daemon's description really has changed. Without this step the
    // last check could pass just because nothing had happened yet.
    ASSERT_TRUE(pump_until([&] { return !same(current_info(id), first); }))
        << "the node's description never changed";

    EXPECT_TRUE(same(bound->info(), first));
}

TEST_F(Node, ParamsOfANullSinkIncludeItsProps)
{
    auto sink = create_sink(unique_name("params"));
    const auto listed = param_flags(sink.info());
    ASSERT_EQ(listed.count(SPA_PARAM_Props), 1U);

    auto future = sink.params();
    // The parameter requests are answered during this round trip. Reading the future without it
    // gives an empty collection, as the next test shows.
    c().update(update_strategy::sync);
    auto params = future.get();

    ASSERT_EQ(params.count(SPA_PARAM_Props), 1U);
    const auto &props = params.at(SPA_PARAM_Props);
    // The type is checked before the cast, since the object's type and id fields exist only in a
    // POD of that kind.
    ASSERT_EQ(props.type(), spa::pod_type::object);
    const auto *object = reinterpret_cast<const spa_pod_object *>(props.get());
    EXPECT_EQ(object->body.type, static_cast<std::uint32_t>(SPA_TYPE_OBJECT_Props));
    EXPECT_EQ(object->body.id, static_cast<std::uint32_t>(SPA_PARAM_Props));
    // The node may leave a listed parameter unanswered, so the check runs one way: what came back
    // must have been listed.
    for (const auto &[id, param] : params)
    {
        EXPECT_EQ(listed.count(id), 1U) << "parameter " << id << " was not asked for";
    }
}

TEST_F(Node, ParamsReadWithoutARoundTripAreEmpty)
{
    auto sink = create_sink(unique_name("unsynced"));

    // No update runs between the request and the read, so no answer can have been handled. get()
    // hands over what has been collected so far instead of waiting for it.
    auto params = sink.params().get();

    EXPECT_TRUE(params.empty());
}

TEST_F(Node, AParamsCollectionMayOutliveItsNode)
{
    // The optional lets the node end in the middle of the test while the future stays alive.
    std::optional<node> sink(create_sink(unique_name("outlived")));
    auto future = sink->params();

    // The node's proxy is freed once the daemon confirms; the collection's hook must be out
    // of it by then (the sanitizer build checks).
    sink.reset();
    c().update(update_strategy::sync);

    EXPECT_TRUE(future.get().empty());
}

TEST_F(Node, SetParamWithMutedPropsChangesWhatPwDumpShows)
{
    // PipeWire 1.x keeps the Props given to a suspended adapter node for when it starts, and
    // until then reports the old ones: pw-dump sees the change on a node that runs.
    auto sink = create_sink(unique_name("muted"), nullptr, true);
    const auto id = sink.id();
    // The starting value is pinned down first, so that a later true can be put down to the
    // request.
    ASSERT_EQ(jq_node(id, ".info.params.Props[0].mute"), "false");

    sink.set_param(SPA_PARAM_Props, mute_props(true));
    c().update(update_strategy::sync);

    // The round trip ends before the new value is sure to show in a dump made by another client,
    // so the dump is polled.
    EXPECT_TRUE(wait_until([&] { return jq_node(id, ".info.params.Props[0].mute") == "true"; }));
}

TEST_F(Proxy, AMoveKeepsTheRemoteObjectAndAMoveAssignmentDestroysTheOneHeldBefore)
{
    std::vector<std::uint32_t> removed;
    auto listener = reg->listen<registry_listener>();
    listener.on<registry_event::global_removed>([&](std::uint32_t id) { removed.push_back(id); });
    const auto first_name = unique_name("first");
    const auto second_name = unique_name("second");
    // Optionals allow the moved-from handles to be destroyed at a chosen point, before the daemon
    // is asked what is left.
    std::optional<node> first(create_sink(first_name));
    std::optional<node> second(create_sink(second_name));
    const auto first_id = first->id();
    const auto second_id = second->id();

    node holder(std::move(*first));
    first.reset();
    // Had the moved-from handle sent a destroy request, this round trip would have carried it out,
    // so the check for the name that follows means something.
    c().update(update_strategy::sync);
    EXPECT_EQ(holder.id(), first_id);
    EXPECT_TRUE(node_exists(first_name)) << "destroying a moved-from handle destroyed the object";

    holder = std::move(*second);
    second.reset();
    // The count must be exactly one, so the assignment has destroyed the node held before, and
    // done so once. The second node's id must not turn up in the same list.
    ASSERT_TRUE(pump_until([&] { return std::count(removed.begin(), removed.end(), first_id) == 1; }));
    EXPECT_FALSE(node_exists(first_name));
    EXPECT_TRUE(node_exists(second_name));
    EXPECT_EQ(holder.id(), second_id);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), second_id), 0);
}

TEST_F(Proxy, DestroyingExplicitlyThenDroppingTheHandleDestroysTheObjectOnce)
{
    const auto name = unique_name("destroyed");
    auto sink = create_sink(name);

    sink.destroy();
    // The second call finds no proxy left and has to do nothing. The destructor at the end of the
    // test makes a third attempt of the same kind.
    sink.destroy();
    c().update(update_strategy::sync);

    // The qualified call asks for the underlying pw_proxy, because node has a get() of its own
    // that returns the pw_node.
    EXPECT_EQ(sink.proxy::get(), nullptr);
    EXPECT_TRUE(wait_until([&] { return !node_exists(name); }));
}

TEST_F(Proxy, StopsSendingRequestsOnceItsCoreHasDisconnected)
{
    const auto name = unique_name("orphaned");
    // A second connection on the same context can be dropped while the fixture's own core stays
    // up.
    std::optional<core> other(std::in_place, *ctx);
    auto sink = create_sink(name, &*other);
    ASSERT_FALSE(sink.removed());

    // libpipewire marks the proxies of a disconnected core removed; a request on one would
    // go to a closed connection.
    other.reset();

    EXPECT_TRUE(sink.removed());
    // Neither this call nor the next may send anything. They have to return normally, the second
    // with an empty collection.
    sink.set_param(SPA_PARAM_Props, mute_props(true));
    EXPECT_TRUE(sink.params().get().empty());
    // The sink belonged to the closed connection, so the daemon removes it together with that
    // client.
    EXPECT_TRUE(wait_until([&] { return !node_exists(name); }));
}

TEST_F(Proxy, IsRemovedOnceTheDaemonRemovesTheObject)
{
    const auto name = unique_name("removed");
    auto sink = create_sink(name);
    // The same node now has two proxies, one from creating it and one from binding. Destroying it
    // through the first lets the second learn of the removal from the daemon.
    auto bound = reg->bind<node>(sink.id(), update_strategy::sync).get();
    ASSERT_TRUE(bound.has_value()) << bound.error().what();
    ASSERT_FALSE(bound->removed());

    sink.destroy();

    EXPECT_TRUE(pump_until([&] { return bound->removed(); }));
    bound->set_param(SPA_PARAM_Props, mute_props(true));
    EXPECT_TRUE(bound->params().get().empty());
}

TEST_F(Proxy, ABindingReadAfterItsCoreDisconnectedHandsOverARemovedObject)
{
    // The session's own sink is used because it belongs to another client and so survives the loss
    // of the second core.
    const auto sink = test_support::dumped_node_id("test-sink");
    ASSERT_TRUE(sink.has_value());
    const auto id = *sink;
    std::optional<core> other(std::in_place, *ctx);
    std::optional<registry> other_registry(std::in_place, *other);
    // With sync the answer arrives before the core goes away, so the future already holds the node
    // when it is read later.
    auto future = other_registry->bind<node>(id, update_strategy::sync);

    // The registry goes first because it was obtained from the core that is dropped next.
    other_registry.reset();
    other.reset();
    auto bound = future.get();

    ASSERT_TRUE(bound.has_value()) << bound.error().what();
    EXPECT_EQ(bound->info().id, id);
    EXPECT_TRUE(bound->removed());
}

TEST_F(Proxy, AHandleWhoseProxyIsDestroyedElsewhereOwnsNothing)
{
    const auto name = unique_name("taken");
    auto sink = create_sink(name);

    // This goes past the handle, which learns of it from the proxy's destroy event and must give
    // up its pointers.
    pw_proxy_destroy(sink.proxy::get());
    c().update(update_strategy::sync);

    EXPECT_EQ(sink.proxy::get(), nullptr);
    EXPECT_EQ(sink.get(), nullptr);
    EXPECT_TRUE(sink.removed());
    EXPECT_EQ(sink.id(), SPA_ID_INVALID);
    EXPECT_TRUE(sink.params().get().empty());
    EXPECT_TRUE(wait_until([&] { return !node_exists(name); }));
    // The handle's destructor must not destroy the proxy a second time.
}

TEST_F(Node, CreatingThroughAFactoryTheDaemonLacksYieldsItsError)
{
    std::vector<error> reported;
    // The listener is registered before the request, so the error is seen by both paths: this
    // callback and the result of create. They must agree on sequence number, code and message.
    auto listener = c().listen<core_listener>();
    listener.on<core_event::error>([&](std::uint32_t, int seq, int res, const std::string &message)
                                   { reported.emplace_back(seq, res, message); });
    properties props{{"node.name", unique_name("unmade")}};

    auto created =
        c().create<node>("tolvane-no-such-factory", props, node::type, node::version, update_strategy::sync)
            .get();

    ASSERT_FALSE(created.has_value());
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(created.error().seq(), reported[0].seq());
    EXPECT_EQ(created.error().res(), reported[0].res());
    EXPECT_STREQ(created.error().what(), reported[0].what());
    // An error about a single request leaves the connection usable.
    EXPECT_TRUE(c().connected());
}

TEST_F(Node, MayBeDroppedByACallbackThatRunsWhileOneOfItsEventsIsBeingDelivered)
{
    const auto name = unique_name("dropped-in-delivery");
    std::optional<node> sink(create_sink(name));

    // A listener of the node's own events, registered the way the library registers its
    // own, whose first parameter event drops the node while libpipewire is delivering it.
    struct dropper
    {
        std::optional<node> *sink;
        int calls = 0;
    } d{&sink};
    // The structure starts out zeroed, so the callbacks that are not set stay null and libpipewire
    // skips them.
    pw_node_events events{};
    events.version = 0;
    events.param = [](void *data, int, std::uint32_t, std::uint32_t, std::uint32_t, const spa_pod *)
    {
        // A lambda without captures converts to the C function pointer that is needed here, and
        // its state arrives through the data pointer. The call is counted before the node is
        // dropped.
        auto *self = static_cast<dropper *>(data);
        ++self->calls;
        self->sink->reset();
    };
    // Declared after d and events and so destroyed before them, because the registered hook keeps
    // pointers to both.
    listener watcher;
    // The raw pointer is taken now, while the optional still holds the node.
    auto *raw = sink->get();
    watcher.add(reinterpret_cast<pw_proxy *>(raw),
                [&](spa_hook *hook) { pw_node_add_listener(raw, hook, &events, &d); });
    // The collection's hook comes after the dropper's in the same list, so the delivery
    // goes on past the dropped node.
    auto collected = sink->params();
    ASSERT_TRUE(watcher.registered());

    // The parameter events are delivered here. The first one empties sink, and the sink has more
    // than one parameter, so a count above 1 would mean delivery continued to the dropped node.
    c().update(update_strategy::sync);

    EXPECT_EQ(d.calls, 1) << "a dropped node's events must not be delivered any more";
    EXPECT_FALSE(sink.has_value());
    EXPECT_FALSE(watcher.registered()) << "the node's destruction must end the registration";
    EXPECT_TRUE(collected.get().empty()) << "the collection was past its node's destruction";
    EXPECT_TRUE(wait_until([&] { return !node_exists(name); })) << "the dropped node is still on the daemon";
}
