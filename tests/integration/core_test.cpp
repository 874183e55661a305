#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/registry.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/core.h>
#include <pipewire/loop.h>
#include <pipewire/node.h>
#include <pipewire/proxy.h>
#include <pipewire/type.h>

#include "core_events.hpp"
#include "dump.hpp"
#include "loop_event.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;
using test_support::private_session;
using test_support::shared_session;

namespace
{
    using done_event = std::pair<std::uint32_t, int>;

    // Every done event the core delivers, in order.
    struct done_log
    {
        std::vector<done_event> events;
        core_listener listener;

        explicit done_log(core &c) : listener(c.listen<core_listener>())
        {
            listener.on<core_event::done>([this](std::uint32_t id, int seq)
                                          { events.emplace_back(id, seq); });
        }

        [[nodiscard]] bool saw(done_event event) const
        {
            return std::find(events.begin(), events.end(), event) != events.end();
        }
    };

    using test_support::inject_done;
    using test_support::loop_event;

    class Core : public ::testing::Test
    {
      protected:
        void SetUp() override { test_support::shared_session(); }

        main_loop loop;
        std::optional<context> ctx;
        std::optional<core> connection;

        core &connect()
        {
            ctx.emplace(loop);
            connection.emplace(*ctx);
            return *connection;
        }

        void TearDown() override
        {
            connection.reset();
            ctx.reset();
        }
    };

    using RoundTrip = Core;
    using CoreListener = Core;

    // One line of what pw-dump shows of the daemon's core.
    std::string jq_core(const std::string &filter)
    {
        return test_support::trimmed(
            test_support::dumped(test_support::objects_of("Core") + " | .info | " + filter));
    }
} // namespace

TEST_F(Core, ConnectsAndReceivesTheDaemonsDescription)
{
    auto &c = connect();
    std::vector<core_info> infos;
    auto listener = c.listen<core_listener>();
    listener.on<core_event::info>([&](const core_info &info) { infos.push_back(info); });

    c.update(update_strategy::sync);

    ASSERT_TRUE(c.connected());
    ASSERT_FALSE(infos.empty());
    const auto &info = infos.front();
    EXPECT_EQ(info.id, 0U);
    EXPECT_EQ(info.name, jq_core(".name"));
    EXPECT_EQ(info.version, jq_core(".version"));
    EXPECT_EQ(info.user_name, jq_core(".\"user-name\""));
    EXPECT_EQ(info.host_name, jq_core(".\"host-name\""));
    EXPECT_EQ(std::to_string(info.cookie), jq_core(".cookie"));
    ASSERT_EQ(info.props.count("core.name"), 1U);
    EXPECT_EQ(info.props.at("core.name"), jq_core(".props.\"core.name\""));
    EXPECT_EQ(std::to_string(info.props.size()), jq_core(".props | length"));
}

TEST_F(RoundTrip, ReturnsAfterItsOwnDoneWhenStartedInsideAnotherRoundTripsDispatch)
{
    auto &c = connect();
    done_log log(c);
    const int trigger = c.sync(0);
    std::optional<std::vector<done_event>> at_inner_return;

    auto nesting = c.listen<core_listener>();
    nesting.on<core_event::done>(
        [&](std::uint32_t, int seq)
        {
            if (seq == trigger && !at_inner_return)
            {
                // The outer round trip's sync is already on its way: its done is dispatched
                // while this inner round trip waits, and must not end it.
                c.update(update_strategy::sync);
                at_inner_return = log.events;
            }
        });

    c.update(update_strategy::sync);
    const auto at_outer_return = log.events;

    // Three dones with rising sequence numbers: the trigger, the outer and the inner one.
    ASSERT_TRUE(at_inner_return.has_value());
    ASSERT_EQ(at_inner_return->size(), 3U) << "the inner wait must outlast the outer's done";
    EXPECT_EQ((*at_inner_return)[0], done_event(0, trigger));
    EXPECT_LT((*at_inner_return)[1].second, (*at_inner_return)[2].second);
    EXPECT_EQ(at_outer_return, *at_inner_return)
        << "the outer wait's done was dispatched during the inner wait and must end it at once";
}

TEST_F(RoundTrip, KeepsWaitingAfterAQuitMeantForSomeoneElse)
{
    auto &c = connect();
    done_log log(c);
    // Sequence numbers rise by one per request, so the round trip's own is the next one.
    const int own = c.sync(0) + 1;
    loop_event foreign_quit(loop, [&] { loop.quit(); });

    foreign_quit.signal();
    c.update(update_strategy::sync);

    EXPECT_TRUE(log.saw({0, own}));
}

namespace
{
    struct foreign_done
    {
        const char *what;
        std::uint32_t id;
        int seq_offset; // relative to the round trip's own sequence number
    };

    void PrintTo(const foreign_done &d, std::ostream *out)
    {
        *out << "a done " << d.what;
    }

    class RoundTripIgnores : public Core, public ::testing::WithParamInterface<foreign_done>
    {
    };
} // namespace

TEST_P(RoundTripIgnores, ADoneMeantForAnotherWait)
{
    auto &c = connect();
    done_log log(c);
    const int own = c.sync(0) + 1;
    const auto foreign = GetParam();
    // Delivered at the start of the wait, before the daemon's answer can be in: a wait that
    // took it for its own would return without having seen its done.
    loop_event deliver(loop, [&] { inject_done(c, foreign.id, own + foreign.seq_offset); });

    deliver.signal();
    c.update(update_strategy::sync);

    ASSERT_TRUE(log.saw({foreign.id, own + foreign.seq_offset})) << "the foreign done was not delivered";
    EXPECT_TRUE(log.saw({0, own})) << "the wait ended on the done " << foreign.what;
    EXPECT_EQ(log.events.back(), done_event(0, own));
}

INSTANTIATE_TEST_SUITE_P(Foreign, RoundTripIgnores,
                         ::testing::Values(foreign_done{"with another sequence number", 0, 1},
                                           foreign_done{"of another object", 12345, 0}),
                         [](const auto &info)
                         { return info.param.id == 0 ? "OtherSequence" : "OtherObject"; });

TEST_F(RoundTrip, ADoneForAnEarlierSyncOfOursDoesNotEndIt)
{
    auto &c = connect();
    done_log log(c);
    const int earlier = pw_core_sync(c.get(), PW_ID_CORE, 0);
    const int own = earlier + 1;

    c.update(update_strategy::sync);

    EXPECT_EQ(log.events, (std::vector<done_event>{{0, earlier}, {0, own}}));
}

TEST_F(RoundTrip, WithStrategyNoneDispatchesNothing)
{
    auto &c = connect();
    done_log log(c);
    const int pending = c.sync(0);
    // Wait until the answer is ready to be dispatched, so a strategy that dispatched would
    // deliver it.
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            pollfd ready{pw_loop_get_fd(loop.get()), POLLIN, 0};
            return poll(&ready, 1, 0) == 1;
        }));

    c.update(update_strategy::none);
    c.update<update_strategy::none>();
    EXPECT_TRUE(log.events.empty());

    c.update(update_strategy::sync);
    EXPECT_TRUE(log.saw({0, pending}));
}

TEST_F(CoreListener, TwoListenersOnOneCoreBothReceiveEveryDone)
{
    auto &c = connect();
    done_log first(c);
    done_log second(c);
    const int extra = c.sync(0);

    c.update(update_strategy::sync);

    EXPECT_TRUE(first.saw({0, extra}));
    EXPECT_EQ(first.events.size(), 2U);
    EXPECT_EQ(first.events, second.events);
}

TEST_F(CoreListener, MovedIntoAContainerKeepsItsRegistration)
{
    auto &c = connect();
    std::vector<int> seqs;
    std::vector<core_listener> listeners;
    {
        auto l = c.listen<core_listener>();
        l.on<core_event::done>([&](std::uint32_t, int seq) { seqs.push_back(seq); });
        listeners.push_back(std::move(l));
    }

    c.update(update_strategy::sync);
    EXPECT_EQ(seqs.size(), 1U);

    listeners.clear();
    c.update(update_strategy::sync);
    EXPECT_EQ(seqs.size(), 1U) << "a destroyed listener must no longer be called";
}

TEST_F(CoreListener, ReceivesTheDaemonsErrorAboutAnotherObjectWithoutBreakingTheConnection)
{
    auto &c = connect();
    registry reg(c);
    struct reported
    {
        std::uint32_t id;
        int seq;
        int res;
        std::string message;
    };
    std::vector<reported> errors;
    auto listener = c.listen<core_listener>();
    listener.on<core_event::error>(
        [&](std::uint32_t id, int seq, int res, const std::string &message) {
            errors.push_back({id, seq, res, message});
        });
    // A listener with only its done slot set drops the same error.
    done_log quiet(c);

    // Binding an id that names no global makes the daemon report an error on the new proxy.
    auto *bogus =
        static_cast<pw_proxy *>(pw_registry_bind(reg.get(), 0x7ffff0, PW_TYPE_INTERFACE_Node, 3, 0));
    ASSERT_NE(bogus, nullptr);
    c.update(update_strategy::sync);

    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].id, pw_proxy_get_id(bogus));
    EXPECT_EQ(errors[0].res, -ENOENT);
    EXPECT_FALSE(errors[0].message.empty());
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(quiet.events.size(), 1U);
    pw_proxy_destroy(bogus);
}

TEST(CoreDeathTest, WithoutADaemonConstructionSaysSoAndExitsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A runtime directory that does not exist holds no daemon socket.
    const std::string nowhere = "/nonexistent/tolvane-no-daemon";

    EXPECT_EXIT(
        {
            setenv("XDG_RUNTIME_DIR", nowhere.c_str(), 1);
            setenv("PIPEWIRE_RUNTIME_DIR", nowhere.c_str(), 1);
            unsetenv("PIPEWIRE_REMOTE");
            main_loop loop;
            context ctx(loop);
            core c(ctx);
        },
        ::testing::ExitedWithCode(1), "Failed to connect core");
}

TEST(CoreConnect, WithoutADaemonReturnsTheErrorAndTheProgramCarriesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child, so that the changed environment reaches no other test.
    EXPECT_EXIT(
        {
            setenv("XDG_RUNTIME_DIR", "/nonexistent/tolvane-no-daemon", 1);
            setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/tolvane-no-daemon", 1);
            unsetenv("PIPEWIRE_REMOTE");
            main_loop loop;
            context ctx(loop);
            auto connected = core::connect(ctx);
            if (connected.has_value() || connected.error().res() >= 0)
            {
                std::exit(2);
            }
            std::fprintf(stderr, "refused: %s\n", connected.error().what());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "refused: Failed to connect core: ");
}

TEST_F(Core, ConnectGivesAWorkingCoreThatMayBeMovedBeforeUse)
{
    ctx.emplace(loop);
    auto connected = core::connect(*ctx);
    ASSERT_TRUE(connected.has_value()) << connected.error().what();
    core moved = std::move(*connected);
    connected = tl::unexpected(error{0, -EINVAL, "gone"}); // the moved-from core goes here
    ASSERT_TRUE(moved.connected());

    done_log log{moved};
    const int seq = moved.sync(0);
    ASSERT_GE(seq, 0);
    moved.update(update_strategy::sync);
    EXPECT_TRUE(log.saw({PW_ID_CORE, seq}));
    registry reg{moved};
    moved.update(update_strategy::sync);
    EXPECT_TRUE(moved.connected());
}

namespace
{

    class BrokenConnection : public ::testing::Test
    {
      protected:
        std::optional<private_session> dying;
    };

    pid_t daemon_pid(const private_session &session)
    {
        return session.daemon_pid();
    }
} // namespace

TEST_F(BrokenConnection, EndsTheWaitingRoundTripAndMarksTheCoreDisconnected)
{
    test_support::environment_guard environment;
    auto &session = dying.emplace("dying");
    main_loop loop;
    context ctx(loop);
    core c(ctx);
    c.update(update_strategy::sync);
    ASSERT_TRUE(c.connected());

    // A stopped daemon cannot answer the sync, so the wait is still on when the daemon is
    // killed from inside it.
    const pid_t daemon = daemon_pid(session);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    loop_event kill_it(loop, [&] { session.kill_daemon(); });
    kill_it.signal();

    c.update(update_strategy::sync);
    EXPECT_FALSE(c.connected());

    // Later round trips have nothing to wait for and return at once.
    c.update(update_strategy::sync);
    EXPECT_FALSE(c.connected());
}

namespace
{
    // A callback of a core listener that changes its own registration while it runs.
    enum class own_change
    {
        replace, // on<>() with a new function
        clear,   // on<>() with an empty one
        drop,    // destroys the listener
    };

    class CoreListenerCallback : public Core, public ::testing::WithParamInterface<own_change>
    {
    };
} // namespace

TEST_P(CoreListenerCallback, ThatChangesItsOwnRegistrationFinishesOnTheFunctionItStartedWith)
{
    auto &c = connect();
    std::optional<core_listener> listener;
    listener.emplace(c.listen<core_listener>());
    std::vector<std::string> calls;
    // A heap string held by the running function: read after the change, it shows (in the
    // sanitizer build) whether that function was destroyed while it ran.
    const std::string name(64, 'o');
    listener->on<core_event::done>(
        [&, name](std::uint32_t, int)
        {
            switch (GetParam())
            {
            case own_change::replace:
                listener->on<core_event::done>([&](std::uint32_t, int)
                                               { calls.emplace_back("replacement"); });
                break;
            case own_change::clear:
                listener->on<core_event::done>({});
                break;
            case own_change::drop:
                listener.reset();
                break;
            }
            calls.push_back(name);
        });

    c.update(update_strategy::sync);
    c.update(update_strategy::sync);

    std::vector<std::string> expected{name};
    if (GetParam() == own_change::replace)
    {
        expected.emplace_back("replacement");
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(listener.has_value(), GetParam() != own_change::drop);
    EXPECT_TRUE(c.connected());
}

INSTANTIATE_TEST_SUITE_P(Own, CoreListenerCallback,
                         ::testing::Values(own_change::replace, own_change::clear, own_change::drop),
                         [](const auto &info)
                         {
                             switch (info.param)
                             {
                             case own_change::replace:
                                 return "Replace";
                             case own_change::clear:
                                 return "Clear";
                             case own_change::drop:
                                 return "Drop";
                             }
                             return "";
                         });

namespace
{
    // An error on the core, as libpipewire would deliver it.
    struct core_error
    {
        const char *what;
        std::uint32_t id;
        int res;
        const char *message;
        bool ends_connection;
    };

    void PrintTo(const core_error &e, std::ostream *out)
    {
        *out << e.what;
    }

    void inject_error(const core &c, const core_error &e)
    {
        test_support::inject_error(c, e.id, 0, e.res, e.message);
    }

    class CoreError : public Core, public ::testing::WithParamInterface<core_error>
    {
    };
} // namespace

TEST_P(CoreError, EndsTheConnectionExactlyWhenLibpipewireReportsItsLoss)
{
    auto &c = connect();
    c.update(update_strategy::sync);
    done_log log(c);
    const auto e = GetParam();

    inject_error(c, e);
    c.update(update_strategy::sync);

    EXPECT_EQ(c.connected(), !e.ends_connection);
    // A lost connection answers nothing: the round trip must not even wait for its done.
    EXPECT_EQ(log.events.empty(), e.ends_connection);
}

INSTANTIATE_TEST_SUITE_P(
    Reported, CoreError,
    ::testing::Values(
        // libpipewire's own report of a broken connection, with the code of what failed.
        core_error{"HungUp", PW_ID_CORE, -EPIPE, "connection error", true},
        core_error{"Reset", PW_ID_CORE, -ECONNRESET, "connection error", true},
        core_error{"ProtocolError", PW_ID_CORE, -EPROTO, "connection error", true},
        core_error{"OutOfMemory", PW_ID_CORE, -ENOMEM, "connection error", true},
        core_error{"ResetWithOtherText", PW_ID_CORE, -ECONNRESET, "lost", true},
        // The daemon's reports about single requests leave the connection up.
        core_error{"UnknownResource", PW_ID_CORE, -ENOENT, "unknown resource 7 op:1", false},
        core_error{"InvalidMessage", PW_ID_CORE, -EINVAL, "invalid message id:0 op:3", false},
        core_error{"AnotherObjectsPipe", 42, -EPIPE, "connection error", false}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Core, KeepsItsConnectionAfterTheDaemonReportsAnErrorOnTheCoreObject)
{
    auto &c = connect();
    c.update(update_strategy::sync);
    struct reported
    {
        std::uint32_t id;
        int res;
    };
    std::vector<reported> errors;
    auto listener = c.listen<core_listener>();
    listener.on<core_event::error>(
        [&](std::uint32_t id, int, int res, const std::string &) {
            errors.push_back({id, res});
        });

    // Destroying an id the daemon never gave out makes it report an error on the core itself.
    auto *stranger = pw_proxy_new(reinterpret_cast<pw_proxy *>(c.get()), PW_TYPE_INTERFACE_Node, 3, 0);
    ASSERT_NE(stranger, nullptr);
    pw_core_destroy(c.get(), stranger);
    c.update(update_strategy::sync);

    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].id, PW_ID_CORE);
    EXPECT_NE(errors[0].res, -EPIPE);
    EXPECT_TRUE(c.connected());
    done_log log(c);
    c.update(update_strategy::sync);
    EXPECT_EQ(log.events.size(), 1U) << "the round trip after the error must be answered";
    pw_proxy_destroy(stranger);
}

namespace
{
    // A connection of its own, to whatever session the environment names, once a round trip
    // has been answered on it.
    struct own_connection
    {
        main_loop loop;
        context ctx{loop};
        core c{ctx};

        own_connection() { c.update(update_strategy::sync); }
    };
} // namespace

TEST_F(BrokenConnection, EndsTheWaitingRoundTripWhateverTheCodeOfTheLoss)
{
    test_support::environment_guard environment;
    static std::optional<private_session> stalled;
    stalled.emplace("stalled");
    // The daemon goes on before the session is stopped, after the connection is gone.
    struct stop_session
    {
        pid_t daemon = 0;
        ~stop_session()
        {
            if (daemon > 0)
            {
                ::kill(daemon, SIGCONT);
            }
            stalled.reset();
        }
    } stop_at_end;
    own_connection own;
    ASSERT_TRUE(own.c.connected());

    // A stopped daemon cannot answer, so only the report of the loss can end the wait.
    stop_at_end.daemon = daemon_pid(*stalled);
    ASSERT_GT(stop_at_end.daemon, 0);
    ASSERT_EQ(::kill(stop_at_end.daemon, SIGSTOP), 0);
    loop_event report(own.loop,
                      [&] {
                          inject_error(own.c, {"Reset", PW_ID_CORE, -ECONNRESET, "connection error", true});
                      });
    report.signal();

    own.c.update(update_strategy::sync);

    EXPECT_FALSE(own.c.connected());
}

TEST_F(CoreListener, MayOutliveItsCoreAndThenHearsNothing)
{
    auto &c = connect();
    std::optional<core_listener> listener;
    listener.emplace(c.listen<core_listener>());
    int dones = 0;
    listener->on<core_event::done>([&](std::uint32_t, int) { ++dones; });
    c.update(update_strategy::sync);
    ASSERT_EQ(dones, 1);
    ASSERT_TRUE(listener->registered());

    // The disconnect frees the core's proxy, and its list of listeners with it.
    connection.reset();
    EXPECT_FALSE(listener->registered()) << "the disconnect must end the registration";

    // Destroyed after the core: the sanitizer build sees any write into the freed list.
    listener.reset();
    EXPECT_EQ(dones, 1);
}
