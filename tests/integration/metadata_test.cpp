// Metadata objects bound from the registry: the session manager's "default" one and one the
// test creates, checked against what pw-metadata shows.

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/metadata.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/core.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-metadata.h>
#include <spa/utils/hook.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"

namespace
{
    struct connection : test_support::connection
    {
        // Each global is announced once per registry, so one listener keeps them all.
        std::map<std::uint32_t, pipewire::global> globals;
        pipewire::registry_listener listener = watch();

        pipewire::registry_listener watch()
        {
            auto watcher = registry.listen<pipewire::registry_listener>();
            watcher.on<pipewire::registry_event::global>([this](const pipewire::global &global)
                                                         { globals.insert_or_assign(global.id, global); });
            watcher.on<pipewire::registry_event::global_removed>([this](std::uint32_t id)
                                                                 { globals.erase(id); });
            return watcher;
        }

        // The id of the metadata global whose "metadata.name" is name.
        std::optional<std::uint32_t> find(const std::string &name)
        {
            core.update(pipewire::update_strategy::sync);
            for (const auto &[id, global] : globals)
            {
                auto it = global.props.find("metadata.name");
                if (global.type == pipewire::metadata::type && it != global.props.end() && it->second == name)
                {
                    return id;
                }
            }
            return std::nullopt;
        }
    };

    // One entry as pw-metadata prints it: subject, value and type, by key.
    using shown = std::map<std::string, std::tuple<std::uint32_t, std::string, std::string>>;

    // serve runs while pw-metadata does, for metadata that this process implements, at most
    // once an interval.
    shown entries_shown(
        const std::string &name, const std::function<void()> &serve = [] {},
        std::chrono::milliseconds interval = std::chrono::milliseconds(20))
    {
        static const std::regex line{R"(^update: id:(\d+) key:'(.*)' value:'(.*)' type:'(.*)'$)"};
        shown result;
        test_support::child_process reader{{"timeout", "10", "pw-metadata", "-n", name}};
        EXPECT_TRUE(test_support::wait_until(
            [&]
            {
                serve();
                return !reader.running();
            },
            std::chrono::seconds(10), interval))
            << "pw-metadata did not finish";
        std::istringstream out{reader.out()};
        for (std::string text; std::getline(out, text);)
        {
            std::smatch m;
            if (std::regex_match(text, m, line))
            {
                // pw-metadata prints a missing type as "(null)".
                auto type = m[4] == "(null)" ? std::string{} : m[4].str();
                result.emplace(m[2],
                               std::make_tuple(static_cast<std::uint32_t>(std::stoul(m[1])), m[3], type));
            }
        }
        return result;
    }

    shown entries_of(const pipewire::metadata::entries &entries)
    {
        shown result;
        for (const auto &[key, entry] : entries)
        {
            result.emplace(key, std::make_tuple(entry.subject, entry.value, entry.type));
        }
        return result;
    }

    class Metadata : public test_support::suite_connection_test<connection>
    {
      protected:
        void SetUp() override
        {
            suite_connection_test::SetUp();
            test_support::require_program("pw-metadata", "pipewire-bin");
        }
    };

    // A metadata object of the test's own. The "metadata" factory makes a global that the
    // creating client implements, so the entries live in this process: a local implementation,
    // exported through that factory, which the test changes with pw_metadata_set_property.
    // It is exported on a second connection on the same loop: the daemon asks the implementer
    // for the entries when a client binds such an object (and may hold the binder back until
    // it answers), so binder and implementer cannot share one connection, and a round trip of
    // either serves both.
    class OwnMetadata : public Metadata
    {
      protected:
        std::string name = "test-meta-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::optional<pipewire::core> implementer;
        pw_impl_metadata *impl = nullptr;
        pw_metadata *local = nullptr;
        pw_proxy *exported = nullptr;
        std::uint32_t id = 0;

        void SetUp() override
        {
            Metadata::SetUp();
            test_support::require_program("jq", "jq");
            ASSERT_EQ(test_support::dumped("[" + test_support::objects_of("Factory") +
                                           " | select(.info.name == \"metadata\")] | length"),
                      "1\n")
                << "the daemon offers no \"metadata\" factory: its configuration does not load "
                   "libpipewire-module-metadata";

            implementer.emplace(c().context);
            impl = pw_context_create_metadata(c().context.get(), name.c_str(), nullptr, 0);
            ASSERT_NE(impl, nullptr);
            local = pw_impl_metadata_get_implementation(impl);
            pipewire::properties props{{"metadata.name", name}};
            exported =
                pw_core_export(implementer->get(), PW_TYPE_INTERFACE_Metadata, &props.get()->dict, local, 0);
            ASSERT_NE(exported, nullptr);

            // The same key for two subjects, the higher one first; an entry without a type.
            set(7, "shared.key", "Spa:String", "from-7");
            set(3, "shared.key", "Spa:String", "from-3");
            set(0, "untyped", nullptr, "plain");
            set(0, "json", "Spa:String:JSON", R"({"name":"x"})");
            implementer->update(pipewire::update_strategy::sync);
            ASSERT_EQ(shown_when([](const shown &now) { return now.size() == 3; }).size(), 3U)
                << "the daemon does not show the entries the test set";

            auto found = c().find(name);
            ASSERT_TRUE(found);
            id = *found;
        }

        void TearDown() override
        {
            if (exported)
            {
                pw_proxy_destroy(exported);
            }
            if (impl)
            {
                pw_impl_metadata_destroy(impl);
            }
            implementer.reset();
            c().core.update(pipewire::update_strategy::sync);
            Metadata::TearDown();
        }

        void set(std::uint32_t subject, const char *key, const char *type, const char *value)
        {
            pw_metadata_set_property(local, subject, key, type, value);
        }

        // What pw-metadata shows of this metadata. The daemon asks this process for the
        // entries, and a reader need not wait for them (one run takes a few milliseconds), so
        // round trips serve the daemon back to back while pw-metadata runs.
        shown shown_now()
        {
            return entries_shown(
                name, [this] { c().core.update(pipewire::update_strategy::sync); },
                std::chrono::milliseconds(0));
        }

        // What pw-metadata shows once it shows what expected accepts, read again until then,
        // for a bounded time: whether a reader gets the answer of this process before it
        // finishes is the daemon's affair, and releases differ.
        shown shown_when(const std::function<bool(const shown &)> &expected)
        {
            shown now;
            test_support::wait_until(
                [&]
                {
                    now = shown_now();
                    return expected(now);
                });
            return now;
        }
    };
} // namespace

TEST_F(Metadata, DefaultHoldsTheEntriesPwMetadataShows)
{
    // The session manager names the default sink shortly after the sink appears.
    ASSERT_TRUE(
        test_support::wait_until([] { return entries_shown("default").count("default.audio.sink") == 1; }));

    auto id = c().find("default");
    ASSERT_TRUE(id) << "no metadata global is named \"default\"";
    auto bind = [&]
    { return c().registry.bind<pipewire::metadata>(*id, pipewire::update_strategy::sync).get(); };
    auto bound = bind();
    ASSERT_TRUE(bound) << bound.error().what();
    EXPECT_EQ(bound->id(), *id);
    // The session manager implements this metadata, and newer daemons may answer a binder's
    // round trip before it has answered with the entries: bind again, for a bounded time,
    // until they are in. pw-metadata reads them the same way.
    test_support::wait_until(
        [&]
        {
            if (bound && bound->properties().count("default.audio.sink") == 1)
            {
                return true;
            }
            bound = bind();
            return false;
        });
    ASSERT_TRUE(bound) << bound.error().what();

    const auto &entries = bound->properties();
    shown daemon;
    test_support::wait_until(
        [&]
        {
            daemon = entries_shown("default");
            return daemon.count("default.audio.sink") == 1;
        });
    EXPECT_EQ(entries_of(entries), daemon);
    ASSERT_EQ(entries.count("default.audio.sink"), 1U);
    EXPECT_EQ(entries.at("default.audio.sink").value, R"({"name":"test-sink"})");
    EXPECT_EQ(entries.at("default.audio.sink").type, "Spa:String:JSON");
}

TEST_F(OwnMetadata, KeepsTheFirstReportOfAKeyAndAnEmptyTypeForAMissingOne)
{
    auto bound = c().registry.bind<pipewire::metadata>(id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    auto entries = bound->properties();

    ASSERT_EQ(entries.size(), 3U);
    // Subject 7 was set first, so its report came first; a map ordered by subject would
    // have kept 3.
    ASSERT_EQ(entries.count("shared.key"), 1U);
    EXPECT_EQ(entries.at("shared.key").subject, 7U);
    EXPECT_EQ(entries.at("shared.key").value, "from-7");
    EXPECT_EQ(entries.at("shared.key").type, "Spa:String");
    ASSERT_EQ(entries.count("untyped"), 1U);
    EXPECT_EQ(entries.at("untyped").type, "");
    EXPECT_EQ(entries.at("untyped").value, "plain");
    EXPECT_EQ(entries.at("json").value, R"({"name":"x"})");

    // pw-metadata agrees on every key it shows once.
    auto daemon =
        shown_when([](const shown &now) { return now.count("untyped") == 1 && now.count("json") == 1; });
    for (const char *key : {"untyped", "json"})
    {
        ASSERT_EQ(daemon.count(key), 1U) << key;
        EXPECT_EQ(entries_of(entries).at(key), daemon.at(key)) << key;
    }
}

TEST_F(OwnMetadata, PropertiesIsASnapshotTakenWhenTheResultIsRead)
{
    auto bound = c().registry.bind<pipewire::metadata>(id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    const auto first = bound->properties();

    set(0, "late.key", "Spa:String", "after");
    implementer->update(pipewire::update_strategy::sync);
    c().core.update(pipewire::update_strategy::sync);
    ASSERT_TRUE(test_support::wait_until([&] { return shown_now().count("late.key") == 1; }));

    const auto second = bound->properties();
    EXPECT_EQ(entries_of(first), entries_of(second));
    EXPECT_EQ(second.count("late.key"), 0U);
    EXPECT_EQ(second.size(), 3U);
}

TEST_F(OwnMetadata, ReportsOfRemovalsWhileBindingAddNothing)
{
    // The binding has the current entries after the round trip, and its result is not read
    // yet, so it still collects.
    auto future = c().registry.bind<pipewire::metadata>(id, pipewire::update_strategy::none);
    c().core.update(pipewire::update_strategy::sync);

    set(0, "ghost", nullptr, nullptr); // removes a key that never was: a key, no type, no value
    set(0, "added.while.binding", "Spa:String", "yes");
    set(0, "json", nullptr, nullptr); // removes an entry already reported
    pw_metadata_clear(local);         // removes everything: no key at all
    // The daemon has passed the changes on once the implementer's round trip is done; the
    // binder's own round trip then delivers them.
    implementer->update(pipewire::update_strategy::sync);
    c().core.update(pipewire::update_strategy::sync);

    auto bound = future.get();
    ASSERT_TRUE(bound) << bound.error().what();
    auto entries = bound->properties();
    EXPECT_EQ(entries.count("ghost"), 0U);
    EXPECT_EQ(entries.count(""), 0U);
    EXPECT_EQ(entries.count("added.while.binding"), 1U);
    // The first report of each key stands; reports of removals change nothing.
    EXPECT_EQ(entries.count("json"), 1U);
    EXPECT_EQ(entries.size(), 4U);
    // The daemon really removed them all.
    EXPECT_TRUE(shown_when([](const shown &now) { return now.empty(); }).empty());
}

TEST_F(Metadata, BindingAGlobalThatDoesNotExistYieldsTheDaemonsError)
{
    auto bound = c().registry.bind<pipewire::metadata>(999999, pipewire::update_strategy::sync).get();
    ASSERT_FALSE(bound);
    EXPECT_LT(bound.error().res(), 0);
}

TEST_F(OwnMetadata, SetAndEraseFailOnceTheObjectIsRemoved)
{
    auto bound = c().registry.bind<pipewire::metadata>(id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    EXPECT_TRUE(bound->set(0, "before", "", "yes"));

    // The implementer's export goes, and with it the global.
    pw_proxy_destroy(exported);
    exported = nullptr;
    implementer->update(pipewire::update_strategy::sync);
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            c().core.update(pipewire::update_strategy::sync);
            return !c().find(name);
        }));

    const auto set = bound->set(0, "after", "", "no");
    ASSERT_FALSE(set);
    EXPECT_LT(set.error().res(), 0);
    const auto erased = bound->erase(0, "before");
    ASSERT_FALSE(erased);
    EXPECT_LT(erased.error().res(), 0);
}

TEST(MetadataDaemonGone, SetAndEraseFailOnceTheConnectionHasBroken)
{
    const test_support::environment_guard environment;
    std::optional<test_support::private_session> session;
    session.emplace("metadata-dying");
    {
        connection c;
        std::optional<std::uint32_t> id;
        ASSERT_TRUE(test_support::wait_until([&] { return (id = c.find("default")).has_value(); }));
        auto bound = c.registry.bind<pipewire::metadata>(*id, pipewire::update_strategy::sync).get();
        ASSERT_TRUE(bound) << bound.error().what();
        const std::string key = "tolvane.test.gone";
        ASSERT_TRUE(bound->set(0, key, "", "yes"));

        session->kill_daemon();
        // The core quits the loop when it learns that the connection is gone.
        while (c.core.connected() && c.loop.run_until([&] { return !c.core.connected(); },
                                                      std::chrono::seconds(10)) == pipewire::run_result::quit)
        {
        }
        ASSERT_FALSE(c.core.connected());

        const auto set = bound->set(0, key, "", "no");
        ASSERT_FALSE(set) << "set succeeded on a broken connection";
        EXPECT_EQ(set.error().res(), -EPIPE) << set.error().what();
        const auto erased = bound->erase(0, key);
        ASSERT_FALSE(erased) << "erase succeeded on a broken connection";
        EXPECT_EQ(erased.error().res(), -EPIPE) << erased.error().what();
    }
    session->stop();
}
