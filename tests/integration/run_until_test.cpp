// main_loop::run_until on a live connection: waits for what other clients do, times out when
// nothing comes, ends on a quit from a registry callback or on the loss of the connection; and
// registry::create, which reports a broken connection instead of a registry that hears nothing.

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"

using namespace std::chrono_literals;
using namespace pipewire;
using test_support::dumped_node_id;
using test_support::wait_until;

namespace
{
    std::string unique_name(const std::string &what)
    {
        // One counter serves every prefix, so in process 4242 the calls unique_name("node") and
        // unique_name("never-made") give run-until-node-4242-0 and run-until-never-made-4242-1.
        // The process id keeps concurrent test programs on one daemon apart.
        static int counter = 0;
        return "run-until-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    // Null sinks that another client (pw-cli, in the background) creates, lingering after it
    // exits; whatever is left of them is destroyed at the end.
    class external_nodes
    {
        std::vector<std::string> m_names;
        // Optional because the process can only be made once the constructor body has put its
        // script together.
        std::optional<test_support::child_process> m_maker;

      public:
        explicit external_nodes(std::size_t count)
        {
            std::string script;
            for (std::size_t i = 0; i < count; i++)
            {
                m_names.push_back(unique_name("node"));
                // The single quotes keep the shell from reading the braces and brackets, so a name
                // must hold no quote or space. The semicolon lets the next node be made even if
                // this pw-cli fails.
                script += "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                          m_names.back() +
                          " media.class=Audio/Sink audio.position=[FL FR] object.linger=true }' >/dev/null; ";
            }
            // Nothing waits for the script here: the nodes may appear at any time after the
            // constructor returns.
            m_maker.emplace(std::vector<std::string>{"sh", "-c", script});
        }
        ~external_nodes()
        {
            // The maker comes first: a node it created after the lookup below would be left on the
            // daemon.
            m_maker->wait(10s);
            for (const auto &name : m_names)
            {
                // A node the test has already destroyed, or that was never made, has no id and is
                // skipped.
                if (auto id = dumped_node_id(name))
                {
                    test_support::run("pw-cli destroy " + std::to_string(*id) + " >/dev/null 2>&1");
                }
            }
        }
        external_nodes(const external_nodes &) = delete;
        external_nodes &operator=(const external_nodes &) = delete;

        [[nodiscard]] const std::vector<std::string> &names() const { return m_names; }
    };

    // The nodes a registry announces, by name, while it lives.
    struct announced_nodes
    {
        // Entries are added or replaced but never removed, so a name here means the node was
        // announced at some time, not that it still exists.
        std::map<std::string, std::uint32_t> ids;
        // Declared after ids so that it is destroyed first; its callback writes to ids.
        registry_listener listener;

        explicit announced_nodes(registry &reg) : listener(reg.listen<registry_listener>())
        {
            // The callback holds this, so the object has to stay at its address while it listens.
            listener.on<registry_event::global>(
                [this](const global &g)
                {
                    auto name = g.props.find("node.name");
                    if (g.type == "PipeWire:Interface:Node" && name != g.props.end())
                    {
                        ids.insert_or_assign(name->second, g.id);
                    }
                });
        }

        [[nodiscard]] bool has_all(const std::vector<std::string> &names) const
        {
            for (const auto &name : names)
            {
                if (ids.count(name) == 0)
                {
                    return false;
                }
            }
            return true;
        }
    };

    using RunUntil = test_support::connected_test;
} // namespace

TEST_F(RunUntil, WaitsForNodesAnotherClientMakesAndDestroysThemThroughTheRegistry)
{
    announced_nodes seen(*reg);
    c().update(update_strategy::sync);
    const external_nodes made(3);
    // The loop has not run since the nodes were requested, so their announcements cannot have been
    // handled yet, however fast the shell was.
    ASSERT_FALSE(seen.has_all(made.names()));

    EXPECT_EQ(loop->run_until([&] { return seen.has_all(made.names()); }, 20s), run_result::held);
    ASSERT_TRUE(seen.has_all(made.names()));

    std::vector<std::future<result<void>>> answers;
    for (const auto &name : made.names())
    {
        EXPECT_EQ(dumped_node_id(name), seen.ids.at(name)) << name;
        answers.push_back(reg->destroy(seen.ids.at(name)));
    }
    // One round trip serves all the requests. It comes before get(), which would block this thread
    // on a future that is not ready.
    c().update(update_strategy::sync);
    for (std::size_t i = 0; i < answers.size(); i++)
    {
        const auto answer = answers[i].get();
        EXPECT_TRUE(answer) << made.names()[i] << ": " << answer.error().what();
        // The dump is asked because seen keeps the ids of destroyed nodes.
        EXPECT_FALSE(dumped_node_id(made.names()[i])) << made.names()[i] << " is still there";
    }
}

TEST_F(RunUntil, TimesOutWhenWhatItWaitsForNeverComes)
{
    announced_nodes seen(*reg);
    const std::vector<std::string> nobody{unique_name("never-made")};
    // Taken before the wait begins, on a clock that never steps back, so the measured time cannot
    // fall short of a full 300ms wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop->run_until([&] { return seen.has_all(nobody); }, 300ms), run_result::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // The connection stays usable.
    c().update(update_strategy::sync);
    EXPECT_TRUE(c().connected());
}

TEST_F(RunUntil, EndsOnAQuitFromARegistryCallback)
{
    const external_nodes made(1);
    bool quit_seen = false;
    auto quitter = reg->listen<registry_listener>();
    quitter.on<registry_event::global>(
        [&](const global &g)
        {
            auto name = g.props.find("node.name");
            // Without the name check, any node already on the daemon would end the wait.
            if (name != g.props.end() && name->second == made.names().front())
            {
                quit_seen = true;
                loop->quit();
            }
        });

    // The predicate never holds, which leaves the quit as the expected end before the 20s run out.
    EXPECT_EQ(loop->run_until([] { return false; }, 20s), run_result::quit);
    // A lost connection also ends the loop with quit; the flag shows that the callback did it.
    EXPECT_TRUE(quit_seen);
}

TEST(RegistryCreate, AnnouncesOnALiveConnectionAndFailsOnceItHasBroken)
{
    const test_support::environment_guard environment;
    std::optional<test_support::private_session> session;
    session.emplace("run-until-dying");
    {
        // This scope ends the client's objects before the session is stopped below.
        main_loop loop;
        context ctx(loop);
        auto made_core = core::connect(ctx);
        ASSERT_TRUE(made_core) << made_core.error().what();
        core &c = *made_core;

        auto made = registry::create(c);
        ASSERT_TRUE(made) << made.error().what();
        // Moved after its listener was made: the listener still hears it.
        announced_nodes seen(*made);
        registry reg = std::move(*made);
        // Besides proving that announcements arrive, this records the id of test-sink that the
        // destroy request below looks up.
        EXPECT_EQ(loop.run_until([&] { return seen.has_all({"test-sink"}); }, 20s), run_result::held);

        session->kill_daemon();
        // The core quits the loop when it learns that the connection is gone.
        EXPECT_EQ(loop.run_until([&] { return false; }, 20s), run_result::quit);
        ASSERT_FALSE(c.connected());

        const auto late = registry::create(c);
        ASSERT_FALSE(late) << "a registry on a broken connection";
        EXPECT_EQ(late.error().res(), -EPIPE) << late.error().what();
        // Read without another update: the daemon is gone and cannot answer, so the error has to
        // come from the client's side.
        const auto destroyed = reg.destroy(seen.ids.at("test-sink")).get();
        ASSERT_FALSE(destroyed);
        EXPECT_EQ(destroyed.error().res(), -EPIPE) << destroyed.error().what();
    }
    session->stop();
}
