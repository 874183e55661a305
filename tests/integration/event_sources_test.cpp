// The rules every slot set with on<E>() keeps, checked on each kind of source against the real
// daemon: a stream, a metadata object and a graph (on the object and on a listener), the core
// and the registry (on a listener). A callback replaces its own slot, empties it, destroys
// its listener and, for a graph, destroys the source; a second slot on the same source
// witnesses that the events really went on.

#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/graph.hpp>
#include <tolvane/metadata.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"

using pipewire::update_strategy;

namespace
{
    using heard_type = std::function<void()>;

    // The slot of one source under test, and a second slot for the same event on that source.
    class probe
    {
      public:
        virtual ~probe() = default;
        // Sets the slot under test; an empty function empties it.
        virtual void set(heard_type heard) = 0;
        // Destroys the listener that holds the slot under test; false for a slot on the object.
        virtual bool drop_listener() = 0;
        // Destroys the source; false where that is not allowed from its callbacks.
        virtual bool drop_source() { return false; }
        // Makes the daemon (or the stream) send at least one more event.
        virtual void provoke() = 0;
    };

    // A callback of the slot's own type that ignores its arguments; empty for an empty heard.
    template <typename Callback> Callback wrap(heard_type heard)
    {
        if (!heard)
        {
            return {};
        }
        return [heard = std::move(heard)](const auto &...) { heard(); };
    }

    // A source that owns its events (stream, metadata, graph): the slot under test is on the
    // object or on a listener made before the witness; the witness is a listener made last.
    template <typename Source, auto E> class owning_probe : public probe
    {
        using callback_type = typename Source::handler_type::template slot_type<E>::callback_type;
        using listener_type = pipewire::event_listener<Source>;

      protected:
        std::optional<Source> m_source;
        std::optional<listener_type> m_tested;
        std::optional<listener_type> m_witness;
        std::function<void(Source &, heard_type)> m_set_on_object;

      public:
        // on_object: the slot under test is set with set_on_object (the object's on<E>, or an
        // equivalent such as metadata::on_change); otherwise on a listener. The source is made
        // in place from args, since a graph cannot be moved.
        template <typename... Args>
        owning_probe(bool on_object, heard_type witness,
                     std::function<void(Source &, heard_type)> set_on_object, Args &&...args)
            : m_set_on_object(std::move(set_on_object))
        {
            m_source.emplace(std::forward<Args>(args)...);
            if (!on_object)
            {
                m_tested.emplace(m_source->template listen<listener_type>());
            }
            else if (!m_set_on_object)
            {
                m_set_on_object = [](Source &s, heard_type heard)
                { s.template on<E>(wrap<callback_type>(std::move(heard))); };
            }
            m_witness.emplace(m_source->template listen<listener_type>());
            m_witness->template on<E>(wrap<callback_type>(std::move(witness)));
        }

        void set(heard_type heard) override
        {
            if (m_tested)
            {
                m_tested->template on<E>(wrap<callback_type>(std::move(heard)));
            }
            else
            {
                m_set_on_object(*m_source, std::move(heard));
            }
        }

        bool drop_listener() override
        {
            if (!m_tested)
            {
                return false;
            }
            m_tested.reset();
            return true;
        }
    };

    // A core or a registry: the slot under test and the witness are on listeners.
    template <typename Listener, auto E> class listening_probe : public probe
    {
        using callback_type = typename Listener::handler_type::template slot_type<E>::callback_type;

        std::optional<Listener> m_tested;
        Listener m_witness;
        std::function<void()> m_provoke;

      public:
        template <typename Source>
        listening_probe(Source &source, heard_type witness, std::function<void()> provoke)
            : m_tested(source.template listen<Listener>()), m_witness(source.template listen<Listener>()),
              m_provoke(std::move(provoke))
        {
            m_witness.template on<E>(wrap<callback_type>(std::move(witness)));
        }

        void set(heard_type heard) override
        {
            m_tested->template on<E>(wrap<callback_type>(std::move(heard)));
        }

        bool drop_listener() override
        {
            m_tested.reset();
            return true;
        }

        void provoke() override { m_provoke(); }
    };

    class EventSources;

    struct source_case
    {
        const char *name;
        std::unique_ptr<probe> (*make)(EventSources &, heard_type witness);
        bool on_listener;     // the slot under test is on a listener
        bool may_drop_source; // its callbacks may destroy the source
    };

    class EventSources : public test_support::connected_test,
                         public ::testing::WithParamInterface<source_case>
    {
      protected:
        std::vector<pipewire::node> nodes;
        int made = 0;

        void TearDown() override
        {
            nodes.clear();
            connected_test::TearDown();
        }

      public:
        pipewire::core &core() { return c(); }
        pipewire::registry &registry() { return *reg; }

        // A null sink of this client's: a new global, and a new node for a graph.
        void make_node()
        {
            const auto name = "event-sources-" + std::to_string(getpid()) + "-" + std::to_string(++made);
            auto node = c().create<pipewire::node>("adapter", test_support::owned_sink_properties(name),
                                                   pipewire::node::type, pipewire::node::version,
                                                   update_strategy::sync)
                            .get();
            ASSERT_TRUE(node) << node.error().what();
            nodes.push_back(std::move(*node));
        }

        // The session manager's "default" metadata, bound.
        std::optional<pipewire::metadata> bind_default()
        {
            std::optional<std::uint32_t> id;
            auto watcher = reg->listen<pipewire::registry_listener>();
            watcher.on<pipewire::registry_event::global>(
                [&](const pipewire::global &global)
                {
                    auto name = global.props.find("metadata.name");
                    if (global.type == pipewire::metadata::type && name != global.props.end() &&
                        name->second == "default")
                    {
                        id = global.id;
                    }
                });
            if (!pump_until([&] { return id.has_value(); }))
            {
                return std::nullopt;
            }
            auto bound = reg->bind<pipewire::metadata>(*id, update_strategy::sync).get();
            if (!bound)
            {
                return std::nullopt;
            }
            return std::move(*bound);
        }

        // Provokes events until done holds, each time pumping until the witness has heard
        // more; false when the source went quiet or done never held.
        bool provoke_until(probe &p, const int &witnessed, const std::function<bool()> &done)
        {
            for (int round = 0; round < 20 && !done(); ++round)
            {
                const int before = witnessed;
                p.provoke();
                if (!pump_until([&] { return witnessed > before; }))
                {
                    return false;
                }
            }
            return done();
        }
    };

    // Connects and disconnects in turn: each gives at least one state change.
    class stream_probe : public owning_probe<pipewire::stream, pipewire::stream_event::state_changed>
    {
        bool m_connected = false;

      public:
        using owning_probe::owning_probe;

        void provoke() override
        {
            if (m_connected)
            {
                ASSERT_TRUE(m_source->disconnect());
            }
            else
            {
                ASSERT_TRUE(m_source->connect(pipewire::stream_direction::playback, pipewire::audio_format{},
                                              {},
                                              [](pipewire::audio_buffer &buffer)
                                              { std::fill_n(buffer.f32(), buffer.samples(), 0.0F); }));
            }
            m_connected = !m_connected;
        }
    };

    std::unique_ptr<probe> make_stream(EventSources &t, heard_type witness, bool on_object)
    {
        const auto name = "event-sources-stream-" + std::to_string(getpid());
        auto made = pipewire::stream::create(t.core(), name, pipewire::properties{{"node.name", name}});
        if (!made)
        {
            ADD_FAILURE() << made.error().what();
            return nullptr;
        }
        return std::make_unique<stream_probe>(on_object, std::move(witness), nullptr, std::move(*made));
    }

    // Sets an entry of this process's, with a new value each time.
    class metadata_probe : public owning_probe<pipewire::metadata, pipewire::metadata_event::changed>
    {
        // Process-wide: an entry set to the value it has already is not reported again.
        static inline int m_value = 0;

      public:
        using owning_probe::owning_probe;

        ~metadata_probe() override
        {
            if (m_source)
            {
                (void)m_source->erase(0, key());
            }
        }

        static std::string key() { return "test.event-sources." + std::to_string(getpid()); }

        void provoke() override { ASSERT_TRUE(m_source->set(0, key(), "", std::to_string(++m_value))); }
    };

    std::unique_ptr<probe> make_metadata(EventSources &t, heard_type witness, bool on_object,
                                         bool through_on_change = false)
    {
        auto bound = t.bind_default();
        if (!bound)
        {
            ADD_FAILURE() << "no \"default\" metadata";
            return nullptr;
        }
        std::function<void(pipewire::metadata &, heard_type)> set_on_object;
        if (through_on_change)
        {
            set_on_object = [](pipewire::metadata &md, heard_type heard)
            {
                md.on_change(heard ? [heard](const pipewire::metadata_change &) { heard(); }
                                   : std::function<void(const pipewire::metadata_change &)>{});
            };
        }
        return std::make_unique<metadata_probe>(on_object, std::move(witness), std::move(set_on_object),
                                                std::move(*bound));
    }

    // Each new node of this client's is added to the graph; the graph may be destroyed from
    // its callbacks.
    class graph_probe : public owning_probe<pipewire::graph, pipewire::graph_event::added>
    {
        EventSources &m_test;

      public:
        graph_probe(EventSources &test, bool on_object, heard_type witness)
            : owning_probe(on_object, std::move(witness), nullptr, test.registry(),
                           std::vector<pipewire::graph_filter>{{pipewire::node::type, {}, false}}),
              m_test(test)
        {
        }

        void provoke() override { m_test.make_node(); }

        bool drop_source() override
        {
            m_source.reset();
            return true;
        }
    };

    std::unique_ptr<probe> make_graph(EventSources &t, heard_type witness, bool on_object)
    {
        return std::make_unique<graph_probe>(t, on_object, std::move(witness));
    }

    std::unique_ptr<probe> make_core(EventSources &t, heard_type witness)
    {
        return std::make_unique<listening_probe<pipewire::core_listener, pipewire::core_event::done>>(
            t.core(), std::move(witness), [&t] { t.core().update(update_strategy::sync); });
    }

    std::unique_ptr<probe> make_registry(EventSources &t, heard_type witness)
    {
        return std::make_unique<
            listening_probe<pipewire::registry_listener, pipewire::registry_event::global>>(
            t.registry(), std::move(witness), [&t] { t.make_node(); });
    }

    const source_case sources[] = {
        {"StreamOn", [](EventSources &t, heard_type w) { return make_stream(t, std::move(w), true); }, false,
         false},
        {"StreamListener", [](EventSources &t, heard_type w) { return make_stream(t, std::move(w), false); },
         true, false},
        {"MetadataOn", [](EventSources &t, heard_type w) { return make_metadata(t, std::move(w), true); },
         false, false},
        {"MetadataOnChange",
         [](EventSources &t, heard_type w) { return make_metadata(t, std::move(w), true, true); }, false,
         false},
        {"MetadataListener",
         [](EventSources &t, heard_type w) { return make_metadata(t, std::move(w), false); }, true, false},
        {"GraphOn", [](EventSources &t, heard_type w) { return make_graph(t, std::move(w), true); }, false,
         true},
        {"GraphListener", [](EventSources &t, heard_type w) { return make_graph(t, std::move(w), false); },
         true, true},
        {"CoreListener", make_core, true, false},
        {"RegistryListener", make_registry, true, false},
    };

    std::vector<source_case> sources_where(bool source_case::*flag)
    {
        std::vector<source_case> kept;
        std::copy_if(std::begin(sources), std::end(sources), std::back_inserter(kept),
                     [flag](const source_case &c) { return c.*flag; });
        return kept;
    }

    std::string case_name(const ::testing::TestParamInfo<source_case> &info)
    {
        return info.param.name;
    }

    // The sources whose slot under test is on a listener, and those whose callbacks may destroy
    // the source.
    class ListenerSources : public EventSources
    {
    };
    class DestroyableSources : public EventSources
    {
    };
} // namespace

TEST_P(EventSources, ACallbackThatReplacesItsOwnSlotFinishesAndTheNextEventReachesTheNewOne)
{
    int witnessed = 0;
    auto p = GetParam().make(*this, [&] { ++witnessed; });
    ASSERT_TRUE(p);
    int old_calls = 0;
    int new_calls = 0;
    int old_after_replacing = 0;
    p->set(
        [&]
        {
            ++old_calls;
            p->set([&] { ++new_calls; });
            // Still running, on the function it started with.
            ++old_after_replacing;
        });

    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return new_calls > 0; }));
    EXPECT_EQ(old_calls, 1);
    EXPECT_EQ(old_after_replacing, 1);

    // Replacing from outside a callback works the same way.
    int third_calls = 0;
    p->set([&] { ++third_calls; });
    const int new_before = new_calls;
    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return third_calls > 0; }));
    EXPECT_EQ(new_calls, new_before);
}

TEST_P(EventSources, ACallbackThatEmptiesItsOwnSlotHearsNothingMore)
{
    int witnessed = 0;
    auto p = GetParam().make(*this, [&] { ++witnessed; });
    ASSERT_TRUE(p);
    int calls = 0;
    int witnessed_at_call = -1;
    p->set(
        [&]
        {
            ++calls;
            witnessed_at_call = witnessed;
            p->set({});
        });

    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return calls > 0; }));
    // Two more events after the one that emptied the slot reach only the witness.
    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return witnessed >= witnessed_at_call + 3; }));
    EXPECT_EQ(calls, 1);
}

TEST_P(ListenerSources, ACallbackMayDestroyTheListenerThatHoldsItsSlot)
{
    int witnessed = 0;
    auto p = GetParam().make(*this, [&] { ++witnessed; });
    ASSERT_TRUE(p);
    int calls = 0;
    bool dropped = false;
    // Its state lives on the heap, so a callback freed while it runs is a use after free
    // that the sanitizer build reports.
    const std::string name(64, 'x');
    p->set(
        [&, name]
        {
            ++calls;
            dropped = p->drop_listener();
            EXPECT_EQ(name.size(), 64U);
        });

    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return calls > 0; }));
    ASSERT_TRUE(dropped);
    const int after = witnessed;
    ASSERT_TRUE(provoke_until(*p, witnessed, [&] { return witnessed >= after + 2; }));
    EXPECT_EQ(calls, 1);
}

TEST_P(DestroyableSources, ACallbackMayDestroyTheSource)
{
    int witnessed = 0;
    auto p = GetParam().make(*this, [&] { ++witnessed; });
    ASSERT_TRUE(p);
    int calls = 0;
    bool dropped = false;
    int witnessed_at_drop = -1;
    p->set(
        [&]
        {
            ++calls;
            witnessed_at_drop = witnessed;
            dropped = p->drop_source();
        });

    // The first event may come while the source is being made (the graph's survey).
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            if (calls == 0)
            {
                p->provoke();
            }
            c().update(update_strategy::sync);
            return calls > 0;
        }));
    ASSERT_TRUE(dropped);
    // The witness, heard after the slot under test, heard nothing of that event, and its
    // listener, which outlives the source, hears nothing more.
    EXPECT_EQ(witnessed, witnessed_at_drop);
    make_node();
    c().update(update_strategy::sync);
    EXPECT_EQ(witnessed, witnessed_at_drop);
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, EventSources, ::testing::ValuesIn(sources), case_name);
INSTANTIATE_TEST_SUITE_P(Sources, ListenerSources,
                         ::testing::ValuesIn(sources_where(&source_case::on_listener)), case_name);
INSTANTIATE_TEST_SUITE_P(Sources, DestroyableSources,
                         ::testing::ValuesIn(sources_where(&source_case::may_drop_source)), case_name);
