// Descriptions read in place without keeping the object: every kind's view against the same
// object bound and kept, many requests in flight answered once each, objects that go while
// their description is asked for, cancelling (also from another request's reader), memory
// that stays flat over many waves, and requests waiting when the daemon dies.

#include <tolvane/client.hpp>
#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/device.hpp>
#include <tolvane/link.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>
#include <tolvane/pending.hpp>
#include <tolvane/port.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "changing_nodes.hpp"
#include "connected_test.hpp"
#include "dump.hpp"
#include "loop_event.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;

namespace
{
    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "describe-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    // What a fresh registry announces, by type: ids in the order they came. (A registry
    // announces each global once, when the loop first runs after it is made.)
    std::map<std::string, std::vector<std::uint32_t>> announced(core &c)
    {
        std::map<std::string, std::vector<std::uint32_t>> ids;
        registry fresh{c};
        auto listener = fresh.listen<registry_listener>();
        listener.on<registry_event::announced>([&](const global_view &global)
                                               { ids[std::string{global.type}].push_back(global.id); });
        c.update(update_strategy::sync);
        return ids;
    }

    template <typename Info> std::vector<std::uint32_t> param_ids(const Info &info)
    {
        std::vector<std::uint32_t> ids;
        for (const auto &param : info.params)
        {
            ids.push_back(param.id);
        }
        return ids;
    }

    class Describe : public test_support::connected_test
    {
      protected:
        // Null sinks of another connection of this process, gone with the test.
        std::optional<core> other;
        std::vector<node> sinks;

        std::vector<std::string> make_sinks(int count)
        {
            other.emplace(*ctx);
            std::vector<std::string> names;
            for (int i = 0; i < count; i++)
            {
                names.push_back(unique_name("sink"));
                auto made = other
                                ->create<node>("adapter", test_support::owned_sink_properties(names.back()),
                                               node::type, node::version, update_strategy::sync)
                                .get();
                EXPECT_TRUE(made.has_value()) << made.error().what();
                if (made)
                {
                    sinks.push_back(std::move(*made));
                }
            }
            // PipeWire 1.x binds only what the client's registry has been told of: this
            // connection's round trip lets the announcements of the new sinks in.
            c().update(update_strategy::sync);
            return names;
        }

        void TearDown() override
        {
            sinks.clear();
            other.reset();
            connected_test::TearDown();
        }

        // Describes every announced object of T's type and binds each as well; the view's copy
        // must be the kept object's description, field for field. Returns how many were
        // compared.
        template <typename T, typename Compare> std::size_t compare_with_bound(Compare &&compare)
        {
            const auto ids = announced(c())[T::type];
            std::map<std::uint32_t, decltype(std::declval<const typename T::info_view &>().copy())> described;
            std::vector<pending<void>> asked;
            for (const auto id : ids)
            {
                asked.push_back(reg->describe<T>(id, [&described, id](const typename T::info_view &view)
                                                 { described.emplace(id, view.copy()); }));
            }
            std::vector<std::pair<std::uint32_t, pending<T>>> bound;
            for (const auto id : ids)
            {
                bound.emplace_back(id, reg->bind<T>(id));
            }
            c().update(update_strategy::sync);
            std::size_t compared = 0;
            for (auto &[id, answer] : bound)
            {
                auto object = answer.take();
                if (!object)
                {
                    continue; // gone on the way
                }
                const auto found = described.find(id);
                EXPECT_NE(found, described.end()) << "no description of " << id;
                if (found != described.end())
                {
                    compare(found->second, object->info());
                    compared++;
                }
            }
            return compared;
        }
    };
} // namespace

// Each view, copied, is what the same object bound and kept describes.
TEST_F(Describe, EachKindsViewCopiedIsTheKeptObjectsDescription)
{
    make_sinks(3);
    EXPECT_GE(compare_with_bound<node>(
                  [](const node_info &seen, const node_info &kept)
                  {
                      EXPECT_EQ(seen.id, kept.id);
                      EXPECT_EQ(seen.props, kept.props);
                      EXPECT_EQ(seen.max_input_ports, kept.max_input_ports);
                      EXPECT_EQ(seen.n_input_ports, kept.n_input_ports);
                      EXPECT_EQ(seen.n_output_ports, kept.n_output_ports);
                      EXPECT_EQ(seen.error, kept.error);
                      EXPECT_EQ(param_ids(seen), param_ids(kept));
                  }),
              3U);
    // The session's own sink has its ports by now (the new ones get theirs once the session
    // manager has configured them).
    EXPECT_GE(compare_with_bound<port>(
                  [](const port_info &seen, const port_info &kept)
                  {
                      EXPECT_EQ(seen.id, kept.id);
                      EXPECT_EQ(seen.direction, kept.direction);
                      EXPECT_EQ(seen.props, kept.props);
                      EXPECT_EQ(param_ids(seen), param_ids(kept));
                  }),
              4U);
    EXPECT_GE(compare_with_bound<client>(
                  [](const client_info &seen, const client_info &kept)
                  {
                      EXPECT_EQ(seen.id, kept.id);
                      EXPECT_EQ(seen.props, kept.props);
                  }),
              2U);
    compare_with_bound<device>(
        [](const device_info &seen, const device_info &kept)
        {
            EXPECT_EQ(seen.id, kept.id);
            EXPECT_EQ(seen.props, kept.props);
            EXPECT_EQ(param_ids(seen), param_ids(kept));
        });
    compare_with_bound<pipewire::link>(
        [](const link_info &seen, const link_info &kept)
        {
            EXPECT_EQ(seen.id, kept.id);
            EXPECT_EQ(seen.input_port_id, kept.input_port_id);
            EXPECT_EQ(seen.output_node_id, kept.output_node_id);
            EXPECT_EQ(seen.props, kept.props);
        });
}

// Many requests in flight, asked from the announcements themselves: each read once, with what
// pw-dump has for that node, and each answered once with success after its reader ran.
TEST_F(Describe, ManyInFlightFromTheAnnouncementsAreEachReadOnceAndAnsweredAfter)
{
    const auto names = make_sinks(8);
    std::map<std::uint32_t, std::string> read;
    std::map<std::uint32_t, int> reads;
    std::vector<std::uint32_t> answered_after_read;
    std::vector<pending<void>> asked;
    registry fresh{c()};
    auto listener = fresh.listen<registry_listener>();
    listener.on<registry_event::announced>(
        [&](const global_view &global)
        {
            if (global.type != node::type)
            {
                return;
            }
            const auto id = global.id;
            asked.push_back(fresh.describe<node>(id,
                                                 [&read, &reads, id](const node_info_view &view)
                                                 {
                                                     read[id] = std::string{view.props.get("node.name")};
                                                     reads[id]++;
                                                 }));
            asked.back().then(
                [&, id](result<void> done)
                {
                    EXPECT_TRUE(done.has_value()) << done.error().what();
                    if (reads[id] == 1)
                    {
                        answered_after_read.push_back(id);
                    }
                });
        });
    c().update(update_strategy::sync); // the announcements, and every request sent
    c().update(update_strategy::sync); // every description
    EXPECT_EQ(answered_after_read.size(), asked.size());
    for (const auto &[id, count] : reads)
    {
        EXPECT_EQ(count, 1) << id;
    }
    for (const auto &name : names)
    {
        const auto id = test_support::dumped_node_id(name);
        ASSERT_TRUE(id.has_value()) << name;
        EXPECT_EQ(read[*id], name);
    }
}

// Objects destroyed while their descriptions are asked for: every request is answered once,
// either read then success or the daemon's error without a read, and none read is one that
// had gone before the request reached the daemon.
TEST_F(Describe, ObjectsThatGoOnTheWayAreAnsweredOnceEachWithAReadOrAnError)
{
    const auto names = make_sinks(40);
    std::vector<std::uint32_t> ids;
    for (const auto &sink : sinks)
    {
        ids.push_back(sink.info().id);
    }
    std::map<std::uint32_t, int> reads;
    std::map<std::uint32_t, int> successes;
    std::map<std::uint32_t, int> failures;
    std::vector<pending<void>> asked;
    // Every other sink is gone before the requests are sent (the round trip of its own
    // connection says the daemon has destroyed it), the rest go right after.
    std::vector<node> later;
    for (std::size_t i = 1; i < sinks.size(); i += 2)
    {
        later.push_back(std::move(sinks[i]));
    }
    sinks.clear();
    other->update(update_strategy::sync);
    for (const auto id : ids)
    {
        asked.push_back(reg->describe<node>(id, [&reads, id](const node_info_view &) { reads[id]++; }));
        asked.back().then([&, id](result<void> done) { (done ? successes : failures)[id]++; });
    }
    later.clear();
    other->update(update_strategy::none);
    c().update(update_strategy::sync);
    ASSERT_TRUE(pump_until([&] { return successes.size() + failures.size() == ids.size(); }));
    for (std::size_t i = 0; i < ids.size(); i++)
    {
        const auto id = ids[i];
        EXPECT_EQ(successes[id] + failures[id], 1) << id;
        EXPECT_EQ(reads[id], successes[id]) << id;
        if (i % 2 == 0)
        {
            EXPECT_EQ(failures[id], 1) << "gone before the request, yet read: " << id;
        }
    }
}

// Dropping a pending cancels its read, also from inside another request's reader; the
// others still come.
TEST_F(Describe, DroppingAPendingCancelsItsReadEvenFromAnotherReader)
{
    make_sinks(6);
    std::vector<std::uint32_t> ids;
    for (const auto &sink : sinks)
    {
        ids.push_back(sink.info().id);
    }
    std::vector<std::uint32_t> read;
    std::vector<pending<void>> asked(ids.size());
    // The first reader drops the second and the third; the last is dropped at once.
    asked[0] = reg->describe<node>(ids[0],
                                   [&](const node_info_view &)
                                   {
                                       read.push_back(ids[0]);
                                       asked[1] = {};
                                       asked[2] = {};
                                       asked[0] = {}; // its own, while it runs
                                   });
    for (std::size_t i = 1; i < ids.size(); i++)
    {
        asked[i] =
            reg->describe<node>(ids[i], [&read, id = ids[i]](const node_info_view &) { read.push_back(id); });
    }
    asked.back() = {};
    c().update(update_strategy::sync);

    EXPECT_EQ(read, (std::vector<std::uint32_t>{ids[0], ids[3], ids[4]}));
    for (const std::size_t kept : {3U, 4U})
    {
        ASSERT_TRUE(asked[kept].ready()) << kept;
        const auto answer = asked[kept].take();
        EXPECT_TRUE(answer.has_value()) << kept << ": " << answer.error().what();
    }
}

// Nothing is kept once a description is read: the proxy goes when its reader has run, so
// answered requests still held cost only their answer, and once dropped nothing at all.
TEST_F(Describe, AReadDescriptionKeepsNoProxyAndDroppedAnswersLeaveNothing)
{
    make_sinks(20);
    const auto all = announced(c());
    std::size_t reads = 0;
    // One wave asks for every node and port; held keeps its pendings when given.
    auto wave = [&](std::vector<pending<void>> &held)
    {
        for (const auto &[type, ids] : all)
        {
            for (const auto id : ids)
            {
                if (type == node::type)
                {
                    held.push_back(reg->describe<node>(id, [&](const node_info_view &) { reads++; }));
                }
                else if (type == port::type)
                {
                    held.push_back(reg->describe<port>(id, [&](const port_info_view &) { reads++; }));
                }
            }
        }
        c().update(update_strategy::sync);
    };
    constexpr int waves = 40;
    // libpipewire's buffers grow to the largest burst and stay: the first waves warm them,
    // and a later jump is bounded, while a leak grows with every request.
    for (int i = 0; i < 4; i++)
    {
        std::vector<pending<void>> dropped;
        wave(dropped);
    }
    const std::size_t warm = mallinfo2().uordblks;
    std::vector<pending<void>> held;
    for (int i = 0; i < waves; i++)
    {
        wave(held);
    }
    const std::size_t holding = mallinfo2().uordblks;
    const std::size_t requests = held.size();
    std::vector<pending<void>>{}.swap(held); // its storage too
    for (int i = 0; i < waves; i++)
    {
        std::vector<pending<void>> dropped;
        wave(dropped);
    }
    const std::size_t after = mallinfo2().uordblks;

    ASSERT_GT(requests, static_cast<std::size_t>(waves) * 20U);
    // Every request of every wave was read: the warm ones, the held and the dropped.
    EXPECT_EQ(reads, requests / waves * (4 + 2 * waves));
    const double per_held = (static_cast<double>(holding) - static_cast<double>(warm)) / requests;
    std::printf("%zu requests held: %.0f bytes each; %zd bytes more after as many dropped\n", requests,
                per_held, static_cast<std::ptrdiff_t>(after - warm));
    // An answered pending is a small record; a proxy with its listeners is several times that.
    EXPECT_LT(per_held, 400.0);
    EXPECT_LT(after, warm + 48 * 1024);
}

// A listener's described slot gets each new description read in place, the same as its info
// slot gets converted, for several streams whose properties change at once; a described
// callback that destroys its listener leaves the info slot silent.
TEST_F(Describe, ListenersGetEachDescriptionInPlaceAsTheyGetItConverted)
{
    constexpr int streams = 3;
    std::vector<std::unique_ptr<test_support::changing_stream>> players;
    std::vector<std::string> names;
    for (int i = 0; i < streams; i++)
    {
        names.push_back(unique_name("player"));
        players.push_back(std::make_unique<test_support::changing_stream>(
            test_support::property_list{{"node.name", names.back()}, {"media.name", "title-0"}}));
    }
    std::vector<node> bound;
    for (const auto &name : names)
    {
        std::optional<std::uint32_t> id;
        ASSERT_TRUE(pump_until([&] { return (id = test_support::dumped_node_id(name)).has_value(); }));
        // pw-dump may see the node before this connection has been told of it (see make_sinks).
        c().update(update_strategy::sync);
        auto made = reg->bind<node>(*id, update_strategy::sync).get();
        ASSERT_TRUE(made.has_value()) << made.error().what();
        bound.push_back(std::move(*made));
    }

    // Per stream, the titles each slot saw, in order.
    std::vector<std::vector<std::string>> in_place(streams), converted(streams);
    std::vector<node_listener> listeners;
    for (int i = 0; i < streams; i++)
    {
        listeners.push_back(bound[i].listen<node_listener>());
        listeners.back().on<node_event::described>(
            [&in_place, i](const node_info_view &info)
            {
                if (const auto title = info.props.find("media.name"))
                {
                    in_place[i].emplace_back(*title);
                    EXPECT_EQ(info.copy().props.at("media.name"), *title);
                }
            });
        listeners.back().on<node_event::info>(
            [&converted, i](const node_info &info)
            {
                if (const auto found = info.props.find("media.name"); found != info.props.end())
                {
                    converted[i].push_back(found->second);
                }
            });
    }
    // One that goes in its first described call: its info slot must never run.
    auto doomed = std::make_optional(bound[0].listen<node_listener>());
    int doomed_infos = 0;
    doomed->on<node_event::described>([&doomed](const node_info_view &) { doomed.reset(); });
    doomed->on<node_event::info>([&doomed_infos](const node_info &) { doomed_infos++; });

    for (int round = 1; round <= 3; round++)
    {
        for (auto &player : players)
        {
            player->update({{"media.name", "title-" + std::to_string(round)}});
        }
    }
    ASSERT_TRUE(pump_until(
        [&]
        {
            for (const auto &titles : in_place)
            {
                if (titles.empty() || titles.back() != "title-3")
                {
                    return false;
                }
            }
            return true;
        }));
    for (int i = 0; i < streams; i++)
    {
        EXPECT_EQ(in_place[i], converted[i]) << names[i];
    }
    EXPECT_FALSE(doomed.has_value());
    EXPECT_EQ(doomed_infos, 0);
}

// Requests waiting when the daemon dies are answered with -EPIPE, and read nothing.
TEST(DescribeBrokenConnection, WaitingRequestsGetAnErrorWhenTheDaemonDies)
{
    test_support::environment_guard environment;
    test_support::private_session session("describe-dying");
    main_loop loop;
    context ctx(loop);
    core c(ctx);
    registry reg(c);
    const auto ids = announced(c)[node::type];
    ASSERT_GE(ids.size(), 2U);

    const pid_t daemon = session.daemon_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    int reads = 0;
    std::vector<int> codes;
    std::vector<pending<void>> asked;
    for (const auto id : ids)
    {
        asked.push_back(reg.describe<node>(id, [&reads](const node_info_view &) { reads++; }));
        asked.back().then(
            [&](result<void> done)
            {
                codes.push_back(done ? 0 : done.error().res());
                if (codes.size() == ids.size())
                {
                    loop.quit();
                }
            });
    }
    test_support::loop_event kill_it(loop, [&] { session.kill_daemon(); });
    kill_it.signal();
    while (codes.size() < ids.size())
    {
        loop.run();
    }
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(codes, std::vector<int>(ids.size(), -EPIPE));
    // A request made after the loss is answered at once.
    auto late = reg.describe<node>(ids.front(), [&reads](const node_info_view &) { reads++; });
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.take().error().res(), -EPIPE);
}
