// The graph view against the real daemon: what it reports by ready, its lookups next to
// pw-dump, removals, descriptions that change, objects that go while they are being bound, and
// streams by the hundred coming and going.

#include <tolvane/core.hpp>
#include <tolvane/graph.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/keys.h>
#include <pipewire/pipewire.h>
#include <pipewire/thread-loop.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/defs.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "graph.hpp"
#include "session.hpp"
#include "streams.hpp"

using namespace pipewire;
using test_support::graph_reaches;

namespace
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif

    const std::string node_type = "PipeWire:Interface:Node";
    const std::string port_type = "PipeWire:Interface:Port";
    const std::string link_type = "PipeWire:Interface:Link";

    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "graph-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    std::vector<std::uint32_t> ids_of(const std::vector<const graph_object *> &objects)
    {
        std::vector<std::uint32_t> ids;
        ids.reserve(objects.size());
        for (const auto *object : objects)
        {
            ids.push_back(object->id);
        }
        return ids;
    }

    // What a graph reported, in order.
    struct recorder
    {
        std::vector<std::uint32_t> added;
        std::vector<std::uint32_t> changed;
        std::vector<std::uint32_t> removed;
        // The properties of every node added as they were then, by node.name.
        std::map<std::string, spa::owned_dict> added_nodes;
        // The node.names reported before ready.
        std::set<std::string> nodes_at_ready;
        int ready = 0;

        // On the graph's own slots, or on a graph_listener's.
        template <typename Slots> void attach(Slots &g)
        {
            g.template on<graph_event::added>(
                [this](const graph_object &o)
                {
                    added.push_back(o.id);
                    if (o.type == node_type)
                    {
                        added_nodes[std::string{o.prop_or(PW_KEY_NODE_NAME, "")}] = o.props;
                    }
                });
            g.template on<graph_event::changed>([this](const graph_object &o) { changed.push_back(o.id); });
            g.template on<graph_event::removed>([this](const graph_object &o) { removed.push_back(o.id); });
            g.template on<graph_event::ready>(
                [this]
                {
                    ++ready;
                    for (const auto &[name, props] : added_nodes)
                    {
                        nodes_at_ready.insert(name);
                    }
                });
        }
    };

    // A stream of this process with properties it can change while it plays, on a loop thread
    // of its own, as an application that retitles its stream does.
    class retitled_stream
    {
        pw_thread_loop *m_loop = nullptr;
        pw_stream *m_stream = nullptr;

      public:
        retitled_stream(const std::string &name, const std::string &tag)
        {
            pw_init(nullptr, nullptr);
            m_loop = pw_thread_loop_new("retitled-stream", nullptr);
            pw_thread_loop_start(m_loop);
            pw_thread_loop_lock(m_loop);
            auto *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                            PW_KEY_NODE_NAME, name.c_str(), PW_KEY_APP_NAME, "Retitled",
                                            "graph.test.tag", tag.c_str(), nullptr);
            static const pw_stream_events events = []
            {
                pw_stream_events none{};
                none.version = PW_VERSION_STREAM_EVENTS;
                return none;
            }();
            m_stream =
                pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), name.c_str(), props, &events, nullptr);
            std::array<std::uint8_t, 1024> buffer{};
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = 48000;
            info.channels = 2;
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
            const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                           PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1);
            pw_thread_loop_unlock(m_loop);
        }

        ~retitled_stream()
        {
            pw_thread_loop_lock(m_loop);
            pw_stream_disconnect(m_stream);
            pw_stream_destroy(m_stream);
            pw_thread_loop_unlock(m_loop);
            pw_thread_loop_stop(m_loop);
            pw_thread_loop_destroy(m_loop);
        }

        retitled_stream(const retitled_stream &) = delete;
        retitled_stream &operator=(const retitled_stream &) = delete;

        void tag(const std::string &value)
        {
            pw_thread_loop_lock(m_loop);
            const spa_dict_item items[] = {SPA_DICT_ITEM_INIT("graph.test.tag", value.c_str())};
            const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
            pw_stream_update_properties(m_stream, &dict);
            pw_thread_loop_unlock(m_loop);
        }
    };

    // Playback streams in a child process of their own, so that this process's memory is the
    // graph's and its connection's alone; they go with the child, as a client's do when it
    // quits.
    class streams_elsewhere
    {
        pid_t m_pid = -1;

      public:
        explicit streams_elsewhere(const std::vector<std::string> &names)
        {
            m_pid = test_support::start_process("playback streams", {},
                                                [names]
                                                {
                                                    test_support::playback_streams streams{names};
                                                    for (;;)
                                                    {
                                                        pause();
                                                    }
                                                });
        }
        ~streams_elsewhere()
        {
            test_support::signal_process(m_pid, SIGKILL);
            test_support::wait_for_exit(m_pid);
        }
        streams_elsewhere(const streams_elsewhere &) = delete;
        streams_elsewhere &operator=(const streams_elsewhere &) = delete;
    };

    class graph_test : public test_support::connected_test
    {
      protected:
        // Round trips, from the test's own code (never from a handler), until the predicate
        // holds; false when it does not within the wait.
        bool pump(const std::function<bool()> &predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30))
        {
            return test_support::wait_until(
                [&]
                {
                    c().update(update_strategy::sync);
                    return predicate();
                },
                timeout, std::chrono::milliseconds(5));
        }

        // A null sink this client makes; destroying the pending (before or after its answer)
        // destroys the node.
        pending<pipewire::node> make_node(const std::string &name)
        {
            return c().create<pipewire::node>("adapter", test_support::owned_sink_properties(name),
                                              pipewire::node::type, pipewire::node::version,
                                              std::function<void(result<pipewire::node>)>{});
        }

        // pw-play processes, one per name, each playing a long tone as its own application.
        struct players
        {
            std::vector<std::string> names;
            std::vector<std::string> apps;
            std::vector<std::unique_ptr<test_support::child_process>> processes;
            std::string file = test_support::tone_file(440, 60);

            explicit players(std::size_t count)
            {
                for (std::size_t i = 0; i < count; i++)
                {
                    names.push_back(unique_name("player"));
                    apps.push_back(unique_name("app"));
                    processes.push_back(test_support::play(names.back(), apps.back(), file));
                }
            }
        };

        // Waits until pw-dump shows every player linked to the test sink, both channels.
        static ::testing::AssertionResult all_linked(const players &p, test_support::graph &seen)
        {
            return graph_reaches(
                seen,
                [&](const test_support::graph &g)
                {
                    return std::all_of(p.names.begin(), p.names.end(),
                                       [&](const std::string &name)
                                       { return g.links_between(name, "test-sink") == 2; });
                },
                std::chrono::seconds(30));
        }
    };

    // Six streams playing before the graph is made: all of them are reported by ready; bound,
    // with the properties of their description that their announcement lacks (media.name,
    // object.id), and unbound, without them.
    TEST_F(graph_test, ReportsEveryPlayingStreamByReady)
    {
        players p(6);
        test_support::graph seen;
        ASSERT_TRUE(all_linked(p, seen));

        for (const bool bind : {true, false})
        {
            SCOPED_TRACE(bind ? "bound" : "unbound");
            registry fresh{c()};
            graph g{
                fresh,
                {{node_type, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}, bind}, {port_type, {}, false}}};
            recorder events;
            events.attach(g);
            EXPECT_FALSE(g.ready());
            ASSERT_TRUE(pump([&] { return g.ready(); }));
            EXPECT_EQ(events.ready, 1);

            for (std::size_t i = 0; i < p.names.size(); i++)
            {
                SCOPED_TRACE(p.names[i]);
                EXPECT_EQ(events.nodes_at_ready.count(p.names[i]), 1U);
                const auto *node = g.node(p.names[i]);
                ASSERT_NE(node, nullptr);
                EXPECT_EQ(node->id, seen.node_named(p.names[i])->id);
                EXPECT_EQ(g.find(node->id), node);
                // The announcement has a few properties; the description all of them, such as
                // the file pw-play plays and the node's own id. Bound, the node has them when
                // it is added.
                if (bind)
                {
                    EXPECT_EQ(node->prop(PW_KEY_MEDIA_NAME), p.file);
                    EXPECT_EQ(node->number(PW_KEY_OBJECT_ID), node->id);
                    EXPECT_EQ(events.added_nodes[p.names[i]], node->props);
                }
                else
                {
                    EXPECT_EQ(node->prop(PW_KEY_MEDIA_NAME), std::nullopt);
                    EXPECT_EQ(node->number(PW_KEY_OBJECT_ID), std::nullopt);
                }
                EXPECT_EQ(node->prop(PW_KEY_APP_NAME), p.apps[i]);
                EXPECT_EQ(node->prop_or(PW_KEY_MEDIA_CLASS, ""), "Stream/Output/Audio");
                EXPECT_EQ(ids_of(g.ports(node->id, PW_DIRECTION_OUTPUT)).size(), 2U);
            }
            // The filter keeps streams only: the sink is not a stream.
            EXPECT_EQ(g.node("test-sink"), nullptr);
            EXPECT_TRUE(g.objects(link_type).empty());
            for (const auto *object : g.objects(node_type))
            {
                EXPECT_EQ(object->prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio");
            }
            // Nothing more is reported once the survey is complete: no ready again.
            c().update(update_strategy::sync);
            EXPECT_EQ(events.ready, 1);
        }
    }

    TEST_F(graph_test, NumbersOfProperties)
    {
        graph_object o;
        o.props = {{"good", "42"}, {"zero", "0"},  {"big", "4294967295"}, {"over", "4294967296"},
                   {"neg", "-1"},  {"text", "4a"}, {"empty", ""},         {"space", " 4"}};
        EXPECT_EQ(o.number("good"), 42U);
        EXPECT_EQ(o.number("zero"), 0U);
        EXPECT_EQ(o.number("big"), 4294967295U);
        for (const char *bad : {"over", "neg", "text", "empty", "space", "missing"})
        {
            EXPECT_EQ(o.number(bad), std::nullopt) << bad;
        }
        EXPECT_EQ(o.prop("text"), "4a");
        EXPECT_EQ(o.prop("missing"), std::nullopt);
        EXPECT_EQ(o.prop_or("missing", "fallback"), "fallback");
        EXPECT_EQ(o.prop_or("empty", "fallback"), "");
    }

    // Ports by node, direction and channel, and links by node or port ends, as pw-dump has them.
    TEST_F(graph_test, LookupsAgreeWithTheDaemon)
    {
        players p(3);
        test_support::graph seen;
        ASSERT_TRUE(all_linked(p, seen));

        graph g{c(), {}};
        ASSERT_TRUE(pump([&] { return g.ready(); }));
        // Both views are of a settled graph; one more round trip lets the graph hear what the
        // dump saw.
        seen = test_support::current_graph();
        c().update(update_strategy::sync);

        const auto sink = seen.node_named("test-sink");
        ASSERT_TRUE(sink);
        ASSERT_NE(g.node("test-sink"), nullptr);
        EXPECT_EQ(g.node("test-sink")->id, sink->id);

        for (const auto &name : p.names)
        {
            SCOPED_TRACE(name);
            const auto node = seen.node_named(name);
            ASSERT_TRUE(node);
            ASSERT_NE(g.node(name), nullptr);
            EXPECT_EQ(g.node(name)->id, node->id);

            for (const bool output : {true, false})
            {
                const auto direction = output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT;
                std::vector<std::uint32_t> expected;
                for (const auto &port : seen.ports_of(node->id, output))
                {
                    expected.push_back(port.id);
                }
                EXPECT_EQ(ids_of(g.ports(node->id, direction)), expected) << "output " << output;
            }
            for (const char *channel : {"FL", "FR"})
            {
                const auto port = seen.port_of(node->id, true, channel);
                ASSERT_TRUE(port) << channel;
                EXPECT_EQ(ids_of(g.ports(node->id, PW_DIRECTION_OUTPUT, channel)),
                          std::vector<std::uint32_t>{port->id})
                    << channel;
                EXPECT_TRUE(g.ports(node->id, PW_DIRECTION_INPUT, channel).empty()) << channel;

                // From the port: exactly its links, to anything and to the sink.
                std::vector<std::uint32_t> from_port;
                for (const auto &l : seen.links_from(port->id))
                {
                    from_port.push_back(l.id);
                }
                std::sort(from_port.begin(), from_port.end());
                EXPECT_EQ(ids_of(g.links(port->id, SPA_ID_INVALID)), from_port) << channel;
                EXPECT_EQ(ids_of(g.links(port->id, sink->id)), from_port) << channel;
                const auto sink_port = seen.port_of(sink->id, false, channel);
                ASSERT_TRUE(sink_port);
                EXPECT_EQ(ids_of(g.links(port->id, sink_port->id)), from_port) << channel;
            }
            EXPECT_TRUE(g.ports(node->id, PW_DIRECTION_OUTPUT, "RL").empty());

            std::vector<std::uint32_t> to_sink;
            for (const auto &l : seen.links_into(sink->id))
            {
                if (seen.ports.at(l.output_port).node == node->id)
                {
                    to_sink.push_back(l.id);
                }
            }
            std::sort(to_sink.begin(), to_sink.end());
            EXPECT_EQ(to_sink.size(), 2U);
            EXPECT_EQ(ids_of(g.links(node->id, sink->id)), to_sink);
            EXPECT_EQ(ids_of(g.links(node->id, SPA_ID_INVALID)), to_sink);
            // Links run from an output to an input: none from the sink to the stream.
            EXPECT_TRUE(g.links(sink->id, node->id).empty());
            EXPECT_TRUE(g.links(SPA_ID_INVALID, node->id).empty());
            for (const auto *link : g.links(node->id, sink->id))
            {
                EXPECT_EQ(link->number(PW_KEY_LINK_OUTPUT_NODE), node->id);
                EXPECT_EQ(link->number(PW_KEY_LINK_INPUT_NODE), sink->id);
            }
        }

        std::vector<std::uint32_t> into_sink;
        for (const auto &l : seen.links_into(sink->id))
        {
            into_sink.push_back(l.id);
        }
        std::sort(into_sink.begin(), into_sink.end());
        EXPECT_EQ(ids_of(g.links(SPA_ID_INVALID, sink->id)), into_sink);
        EXPECT_EQ(g.links(SPA_ID_INVALID, SPA_ID_INVALID).size(), seen.links.size());
        EXPECT_EQ(g.objects(link_type).size(), seen.links.size());
        EXPECT_EQ(g.objects(port_type).size(), seen.ports.size());
        EXPECT_EQ(g.objects(node_type).size(), test_support::dumped_count(test_support::objects_of("Node")));

        // objects() is by id, and holds each kind's objects.
        const auto all = ids_of(g.objects());
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
        EXPECT_EQ(all.size(), g.size());
        EXPECT_GT(g.size(),
                  g.objects(node_type).size() + g.objects(port_type).size() + g.objects(link_type).size());
    }

    // A player that stops: its node, ports and links are reported removed and no lookup finds
    // them; the other player stays.
    TEST_F(graph_test, RemovalIsReportedAndForgotten)
    {
        players p(2);
        test_support::graph seen;
        ASSERT_TRUE(all_linked(p, seen));

        graph g{c(), {{node_type, {}, true}, {port_type, {}, false}, {link_type, {}, false}}};
        recorder events;
        events.attach(g);
        // A listener hears every event the graph's own slots hear, independently of them.
        auto listening = g.listen<pipewire::graph_listener>();
        recorder heard;
        heard.attach(listening);
        ASSERT_TRUE(pump([&] { return g.ready(); }));

        const auto *gone = g.node(p.names[0]);
        ASSERT_NE(gone, nullptr);
        const auto gone_id = gone->id;
        const auto sink_id = g.node("test-sink")->id;
        std::set<std::uint32_t> its;
        its.insert(gone_id);
        for (const auto id : ids_of(g.ports(gone_id, PW_DIRECTION_OUTPUT)))
        {
            its.insert(id);
        }
        for (const auto id : ids_of(g.links(gone_id, SPA_ID_INVALID)))
        {
            its.insert(id);
        }
        ASSERT_EQ(its.size(), 5U) << "a node, two ports, two links";
        const auto links_into_sink = g.links(SPA_ID_INVALID, sink_id).size();

        p.processes[0]->stop();
        ASSERT_TRUE(pump([&] { return g.find(gone_id) == nullptr; }));
        // Its ports and links may go a little after the node.
        ASSERT_TRUE(pump(
            [&] {
                return std::all_of(its.begin(), its.end(),
                                   [&](std::uint32_t id) { return g.find(id) == nullptr; });
            }));
        const std::set<std::uint32_t> removed(events.removed.begin(), events.removed.end());
        for (const auto id : its)
        {
            EXPECT_EQ(removed.count(id), 1U) << id;
        }
        EXPECT_EQ(g.node(p.names[0]), nullptr);
        EXPECT_TRUE(g.ports(gone_id, PW_DIRECTION_OUTPUT).empty());
        EXPECT_TRUE(g.links(gone_id, SPA_ID_INVALID).empty());
        EXPECT_TRUE(g.links(gone_id, sink_id).empty());
        EXPECT_EQ(g.links(SPA_ID_INVALID, sink_id).size(), links_into_sink - 2);
        for (const auto &type : {std::string{}, node_type, port_type, link_type})
        {
            for (const auto *object : g.objects(type))
            {
                ASSERT_NE(object, nullptr) << type;
                EXPECT_EQ(its.count(object->id), 0U) << type;
            }
        }

        const auto *stays = g.node(p.names[1]);
        ASSERT_NE(stays, nullptr);
        EXPECT_EQ(g.links(stays->id, sink_id).size(), 2U);
        EXPECT_EQ(stays->prop(PW_KEY_MEDIA_NAME), p.file);

        EXPECT_EQ(heard.added, events.added);
        EXPECT_EQ(heard.removed, events.removed);
        EXPECT_EQ(heard.ready, 1);
        EXPECT_EQ(heard.nodes_at_ready, events.nodes_at_ready);
    }

    // A bound node follows its description: a property the stream changes is there, and
    // reported as changed; the lookups still find the node.
    TEST_F(graph_test, BoundObjectsFollowTheirProperties)
    {
        const auto name = unique_name("retitled");
        retitled_stream stream{name, "one"};
        graph g{c(), {{node_type, {{PW_KEY_NODE_NAME, name}}, true}}};
        recorder events;
        events.attach(g);
        ASSERT_TRUE(pump([&] { return g.node(name) != nullptr; }));
        const auto *node = g.node(name);
        EXPECT_EQ(node->prop("graph.test.tag"), "one");
        EXPECT_EQ(g.size(), 1U);

        stream.tag("two");
        ASSERT_TRUE(pump([&] { return g.node(name)->prop("graph.test.tag") == "two"; }));
        EXPECT_EQ(g.node(name), node) << "the same object, updated in place";
        ASSERT_FALSE(events.changed.empty());
        EXPECT_EQ(events.changed.back(), node->id);
        EXPECT_EQ(node->prop(PW_KEY_APP_NAME), "Retitled");
        EXPECT_EQ(node->prop(PW_KEY_NODE_NAME), name);
        EXPECT_EQ(g.size(), 1U);

        // A description whose properties stay as they are is no change: each change reported
        // from here on brings properties other than the ones before it. (The session may still
        // set properties of its own on a stream this new, which are changes.)
        spa::owned_dict before = node->props;
        int same_as_before = 0;
        auto heard = g.listen<graph_listener>();
        heard.on<graph_event::changed>(
            [&before, &same_as_before](const graph_object &o)
            {
                same_as_before += o.props == before ? 1 : 0;
                before = o.props;
            });
        stream.tag("two");
        // The tag set again, then a new one: once the new one is in, the stream's update
        // before it has been described too.
        stream.tag("three");
        ASSERT_TRUE(pump([&] { return g.node(name)->prop("graph.test.tag") == "three"; }));
        EXPECT_EQ(same_as_before, 0);
    }

    // Nodes this client makes and destroys as soon as they are announced, before the graph's
    // bind can answer: the graph hears every one and reports none.
    TEST_F(graph_test, ObjectsRemovedWhileBoundAreNeverReported)
    {
        constexpr std::size_t count = 40;
        std::map<std::string, pending<pipewire::node>> made;
        std::set<std::uint32_t> announced;
        // Registered before the graph's listener, so the node is destroyed before the graph
        // asks for it.
        registry_listener watcher{*reg};
        watcher.on<registry_event::global>(
            [&](const global &g)
            {
                const auto name = g.props.find(PW_KEY_NODE_NAME);
                if (name == g.props.end())
                {
                    return;
                }
                if (const auto found = made.find(name->second); found != made.end())
                {
                    announced.insert(g.id);
                    made.erase(found);
                }
            });
        graph g{*reg, {{node_type, {}, true}}};
        recorder events;
        events.attach(g);
        ASSERT_TRUE(pump([&] { return g.ready(); }));
        const auto before = g.size();

        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; i++)
        {
            names.push_back(unique_name("fleeting"));
            made.emplace(names.back(), make_node(names.back()));
        }
        ASSERT_TRUE(pump([&] { return announced.size() == count; }));
        // The removals and the failed binds have all come after a few round trips; and a node
        // made afterwards, which stays, is reported after them.
        const auto stays = unique_name("stays");
        auto kept = make_node(stays);
        ASSERT_TRUE(pump([&] { return g.node(stays) != nullptr; }));
        c().update(update_strategy::sync);

        for (const auto &name : names)
        {
            EXPECT_EQ(events.added_nodes.count(name), 0U) << name;
            EXPECT_EQ(g.node(name), nullptr) << name;
        }
        for (const auto id : announced)
        {
            // The node that stays may have one of their ids again.
            const auto *found = g.find(id);
            EXPECT_TRUE(found == nullptr || found->prop(PW_KEY_NODE_NAME) == stays) << id;
            EXPECT_EQ(std::count(events.removed.begin(), events.removed.end(), id), 0) << id;
        }
        EXPECT_EQ(g.size(), before + 1);
        EXPECT_EQ(test_support::dumped_count(test_support::objects_of("Node", "node.name", names.front())),
                  0U);
    }

    // Streams made and destroyed at once, in rounds, some before the graph has heard of them and
    // some while it binds them: whatever it reported was bound and went again, and it keeps
    // nothing of them.
    TEST_F(graph_test, StreamsThatComeAndGoAtOnceLeaveNothing)
    {
        graph g{c(), {{node_type, {}, true}, {port_type, {}, false}, {link_type, {}, false}}};
        recorder events;
        events.attach(g);
        ASSERT_TRUE(pump([&] { return g.ready(); }));
        const auto before = g.size();

        // The stream nodes announced, as another listener of the same client hears them.
        std::set<std::string> names;
        std::set<std::string> announced;
        registry_listener watcher{*reg};
        watcher.on<registry_event::global>(
            [&](const global &o)
            {
                const auto name = o.props.find(PW_KEY_NODE_NAME);
                if (name != o.props.end() && names.count(name->second) != 0)
                {
                    announced.insert(name->second);
                }
            });
        c().update(update_strategy::sync);

        for (int round = 0; round < 15; round++)
        {
            std::vector<std::string> batch;
            for (int i = 0; i < 20; i++)
            {
                batch.push_back(unique_name("burst"));
                names.insert(batch.back());
            }
            const auto heard = [&]
            {
                return std::count_if(batch.begin(), batch.end(),
                                     [&](const std::string &name) { return announced.count(name) != 0; });
            };
            test_support::playback_streams streams{batch};
            // Destroyed at once, once the first is announced (and its bind sent), or once all are.
            const std::ptrdiff_t wanted = round % 3 == 0 ? 0 : round % 3 == 1 ? 1 : 20;
            ASSERT_TRUE(test_support::wait_until(
                [&]
                {
                    c().update(update_strategy::sync);
                    return heard() >= wanted;
                },
                std::chrono::seconds(30), std::chrono::milliseconds(0)));
        }
        ASSERT_TRUE(pump([&] { return g.size() == before; })) << g.size() << " kept, " << before << " before";
        // One round trip more: a late report would show now.
        c().update(update_strategy::sync);
        EXPECT_EQ(g.size(), before);

        std::map<std::uint32_t, int> balance;
        for (const auto id : events.added)
        {
            ++balance[id];
        }
        for (const auto id : events.removed)
        {
            --balance[id];
        }
        // Each id reported as often as removed, but for what is still there (from before).
        for (const auto &[id, left] : balance)
        {
            EXPECT_EQ(left, g.find(id) != nullptr ? 1 : 0) << id;
        }
        std::size_t reported = 0;
        for (const auto &[name, props] : events.added_nodes)
        {
            if (names.count(name) != 0)
            {
                ++reported;
                // Only the description has the node's own id.
                EXPECT_TRUE(props.contains(PW_KEY_OBJECT_ID))
                    << name << " was reported before its bind answered";
            }
        }
        for (const auto &name : names)
        {
            EXPECT_EQ(g.node(name), nullptr);
        }
        // The rounds that waited for announcements made nodes; how many the graph reported
        // depends on how the daemon's answers and removals interleave.
        EXPECT_GE(announced.size(), 5U * 20U + 5U);
        RecordProperty("streams_made", static_cast<int>(names.size()));
        RecordProperty("streams_announced", static_cast<int>(announced.size()));
        RecordProperty("streams_reported", static_cast<int>(reported));
    }

    // 600 streams in six waves: after each wave the graph keeps what it kept before (the
    // memory in use settles), and at the end it agrees with pw-dump object for object.
    TEST_F(graph_test, ChurnLeavesTheGraphTrueAndFlat)
    {
        graph g{c(), {{node_type, {}, true}, {port_type, {}, false}, {link_type, {}, false}}};
        ASSERT_TRUE(pump([&] { return g.ready(); }));
        const auto before = g.size();

        constexpr int waves = 6;
        constexpr int per_wave = 100;
        std::vector<std::size_t> in_use_after;
        std::vector<std::size_t> in_use_during;
        for (int wave = 0; wave < waves; wave++)
        {
            SCOPED_TRACE(wave);
            std::vector<std::string> names;
            names.reserve(per_wave);
            for (int i = 0; i < per_wave; i++)
            {
                names.push_back(unique_name("wave"));
            }
            {
                streams_elsewhere streams{names};
                ASSERT_TRUE(pump(
                    [&]
                    {
                        return std::all_of(names.begin(), names.end(),
                                           [&](const std::string &name)
                                           {
                                               const auto *node = g.node(name);
                                               return node &&
                                                      g.ports(node->id, PW_DIRECTION_OUTPUT).size() == 2 &&
                                                      g.links(node->id, SPA_ID_INVALID).size() == 2;
                                           });
                    }));
                for (const auto &name : names)
                {
                    EXPECT_EQ(g.node(name)->number(PW_KEY_OBJECT_ID), g.node(name)->id);
                }
                in_use_during.push_back(mallinfo2().uordblks);
            }
            ASSERT_TRUE(pump([&] { return g.size() == before; }))
                << g.size() << " kept, " << before << " before";
            in_use_after.push_back(mallinfo2().uordblks);
        }

        // Object for object what pw-dump shows, once the session manager has settled. The
        // dump leaves out nodes whose names it cannot hold, so nodes are also counted.
        using ids = std::set<std::uint32_t>;
        const auto kept = [&](const std::string &type)
        {
            const auto found = ids_of(g.objects(type));
            return ids(found.begin(), found.end());
        };
        ids dumped_nodes;
        ids dumped_ports;
        ids dumped_links;
        const bool agree = test_support::wait_until(
            [&]
            {
                const auto snapshot = test_support::snapshot();
                const auto nodes = test_support::dumped_count(test_support::objects_of("Node"));
                c().update(update_strategy::sync);
                if (!snapshot || !nodes)
                {
                    return false;
                }
                dumped_nodes.clear();
                dumped_ports.clear();
                dumped_links.clear();
                for (const auto &[id, node] : snapshot->nodes)
                {
                    dumped_nodes.insert(id);
                }
                for (const auto &[id, port] : snapshot->ports)
                {
                    dumped_ports.insert(id);
                }
                for (const auto &link : snapshot->links)
                {
                    dumped_links.insert(link.id);
                }
                const auto nodes_kept = kept(node_type);
                return kept(port_type) == dumped_ports && kept(link_type) == dumped_links &&
                       std::includes(nodes_kept.begin(), nodes_kept.end(), dumped_nodes.begin(),
                                     dumped_nodes.end()) &&
                       nodes_kept.size() == *nodes;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(agree) << kept(node_type).size() << " nodes, " << kept(port_type).size() << " ports, "
                           << kept(link_type).size() << " links kept; pw-dump: " << dumped_nodes.size()
                           << ", " << dumped_ports.size() << ", " << dumped_links.size();
        EXPECT_EQ(g.size(), before);

        for (int wave = 0; wave < waves; wave++)
        {
            std::printf("wave %d: %zu bytes in use with its streams, %zu after\n", wave, in_use_during[wave],
                        in_use_after[wave]);
        }
        if (!sanitized)
        {
            // What one wave held at its height, and what each wave left in use after the second
            // (the first warms caches and pools up). Something kept of every wave's objects
            // shows in every wave; a pool or a table that grows once, in one.
            const auto height = in_use_during[1] - std::min(in_use_during[1], in_use_after[0]);
            std::size_t growing = 0;
            std::string growths;
            for (int wave = 2; wave < waves; wave++)
            {
                const auto growth = in_use_after[wave] - std::min(in_use_after[wave], in_use_after[wave - 1]);
                growing += growth > height / 100 ? 1 : 0;
                growths += " " + std::to_string(growth);
            }
            EXPECT_LE(growing, 1U) << "in use after each wave grows by" << growths
                                   << " bytes; one wave holds " << height;
            const auto total = in_use_after[waves - 1] - std::min(in_use_after[waves - 1], in_use_after[1]);
            EXPECT_LT(total, height / 10)
                << "in use grows by" << growths << " bytes; one wave holds " << height;
        }
    }

    // A callback may destroy the graph: nothing more is reported, nothing is touched.
    TEST_F(graph_test, CallbacksMayDestroyTheGraph)
    {
        for (const auto which : {graph_event::added, graph_event::ready, graph_event::removed})
        {
            SCOPED_TRACE(static_cast<int>(which));
            // Unbound, added comes from the registry's own event; bound, from the bind's answer.
            auto g = std::make_unique<graph>(
                c(), std::vector<graph_filter>{{node_type, {}, which != graph_event::added}});
            int calls = 0;
            const auto destroy = [&]
            {
                ++calls;
                g.reset();
            };
            const auto name = unique_name("doomed");
            std::optional<pending<pipewire::node>> doomed;
            switch (which)
            {
            case graph_event::added:
                g->on<graph_event::added>([&](const graph_object &) { destroy(); });
                break;
            case graph_event::ready:
                g->on<graph_event::ready>(destroy);
                break;
            default:
                g->on<graph_event::removed>(
                    [&](const graph_object &o)
                    {
                        EXPECT_EQ(o.prop(PW_KEY_NODE_NAME), name);
                        destroy();
                    });
                break;
            }
            if (which == graph_event::removed)
            {
                doomed.emplace(make_node(name));
                ASSERT_TRUE(pump([&] { return g->node(name) != nullptr; }));
                doomed.reset();
                ASSERT_TRUE(pump([&] { return calls > 0; }));
            }
            else
            {
                ASSERT_TRUE(pump([&] { return calls > 0; }));
            }
            EXPECT_EQ(g, nullptr);
            // More comes: a node made and destroyed.
            auto more = make_node(unique_name("after"));
            c().update(update_strategy::sync);
            more = pending<pipewire::node>{};
            c().update(update_strategy::sync);
            EXPECT_EQ(calls, 1);
        }
    }
} // namespace
