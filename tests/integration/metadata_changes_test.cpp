// Changes to metadata: entries this client sets, entries per subject, live changes made by
// pw-metadata, and a wait for the session manager's answer in its "default" metadata.

#include <tolvane/core.hpp>
#include <tolvane/metadata.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"

using namespace std::chrono_literals;
using pipewire::metadata;
using pipewire::metadata_change;
using pipewire::update_strategy;

namespace
{
    // What pw-metadata shows of the "default" metadata: value by subject and key.
    std::map<std::pair<std::uint32_t, std::string>, std::string> shown()
    {
        static const std::regex line{R"(^update: id:(\d+) key:'(.*)' value:'(.*)' type:'(.*)'$)"};
        std::map<std::pair<std::uint32_t, std::string>, std::string> result;
        std::istringstream out{test_support::output_of("timeout 10 pw-metadata -n default")};
        for (std::string text; std::getline(out, text);)
        {
            std::smatch m;
            if (std::regex_match(text, m, line))
            {
                result.emplace(std::make_pair(static_cast<std::uint32_t>(std::stoul(m[1])), m[2].str()),
                               m[3]);
            }
        }
        return result;
    }

    std::optional<std::string> shown_value(std::uint32_t subject, const std::string &key)
    {
        auto all = shown();
        auto found = all.find({subject, key});
        return found == all.end() ? std::nullopt : std::optional<std::string>{found->second};
    }

    std::string key_for(const std::string &what)
    {
        return "test." + what + "." + std::to_string(getpid());
    }

    class MetadataChanges : public test_support::connected_test
    {
      protected:
        void SetUp() override
        {
            connected_test::SetUp();
            test_support::require_program("pw-metadata", "pipewire-bin");
            // Each global is announced once per registry, at the first round trip.
            watcher.emplace(reg->listen<pipewire::registry_listener>());
            watcher->on<pipewire::registry_event::global>(
                [this](const pipewire::global &global)
                {
                    auto name = global.props.find("metadata.name");
                    if (global.type == metadata::type && name != global.props.end() &&
                        name->second == "default")
                    {
                        default_id = global.id;
                    }
                });
        }

        void TearDown() override
        {
            watcher.reset();
            connected_test::TearDown();
        }

        std::optional<pipewire::registry_listener> watcher;
        std::optional<std::uint32_t> default_id;

        // Two subjects: the daemon drops entries whose subject is no object it has, and from
        // PipeWire 1.6 on those whose subject the client may not attach metadata to (no M
        // permission, as on every metadata object). These are the session's sink and the
        // daemon's dummy driver, nodes that outlive every test.
        std::uint32_t subject_a = 0;
        std::uint32_t subject_b = 0;

        // The session manager's "default" metadata, bound; it sets the subjects.
        metadata bind_default()
        {
            EXPECT_TRUE(pump_until([&] { return default_id.has_value(); })) << "no \"default\" metadata";
            auto bound = reg->bind<metadata>(default_id.value_or(0), update_strategy::sync).get();
            EXPECT_TRUE(bound) << bound.error().what();
            subject_a = test_support::dumped_node_id("test-sink").value_or(0);
            subject_b = test_support::dumped_node_id("Dummy-Driver").value_or(0);
            EXPECT_NE(subject_a, 0U);
            EXPECT_NE(subject_b, 0U);
            return std::move(bound).value(); // throws, failing the test, when the bind failed
        }
    };
} // namespace

TEST_F(MetadataChanges, AnEntrySetIsSeenByPwMetadataAndAnErasedOneIsGone)
{
    auto meta = bind_default();
    const auto key = key_for("set");

    ASSERT_TRUE(meta.set(subject_a, key, "Spa:String", "first"));
    c().update(update_strategy::sync);
    EXPECT_TRUE(test_support::wait_until([&] { return shown_value(subject_a, key) == "first"; }));
    // The change comes back to this client as well.
    auto seen = meta.wait_for(*loop, subject_a, key, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->value, "first");
    EXPECT_EQ(seen->type, "Spa:String");

    ASSERT_TRUE(meta.erase(subject_a, key));
    c().update(update_strategy::sync);
    EXPECT_TRUE(test_support::wait_until([&] { return !shown_value(subject_a, key); }));
    EXPECT_TRUE(pump_until([&] { return !meta.find(subject_a, key); }));
}

TEST_F(MetadataChanges, EntriesOfTwoSubjectsThatShareAKeyAreBothKept)
{
    const auto key = key_for("shared");
    bind_default();
    test_support::output_of("pw-metadata -n default " + std::to_string(subject_a) + " " + key + " A");
    test_support::output_of("pw-metadata -n default " + std::to_string(subject_b) + " " + key + " B");
    ASSERT_TRUE(
        test_support::wait_until([&] { return shown_value(subject_a, key) && shown_value(subject_b, key); }));

    auto meta = bind_default();
    auto a = meta.find(subject_a, key);
    auto b = meta.find(subject_b, key);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->value, "A");
    EXPECT_EQ(b->value, "B");
    EXPECT_EQ(meta.current().at(subject_b).at(key).subject, subject_b);

    // Removing all entries of one subject leaves the other's.
    test_support::output_of("pw-metadata -n default -d " + std::to_string(subject_a));
    EXPECT_TRUE(pump_until([&] { return !meta.find(subject_a, key); }));
    EXPECT_TRUE(meta.find(subject_b, key));
    test_support::output_of("pw-metadata -n default -d " + std::to_string(subject_b) + " " + key);
}

TEST_F(MetadataChanges, AChangePwMetadataMakesReachesTheListenerAfterCurrentHoldsIt)
{
    auto meta = bind_default();
    const auto key = key_for("live");
    std::vector<metadata_change> changes;
    std::optional<std::string> current_when_told;
    // Two more parties hear the same changes: the object's slot, set with on<E>, and a listener.
    // on_change sets that same slot, so it is set first and then replaced by on_change.
    std::vector<metadata_change> replaced;
    meta.on<pipewire::metadata_event::changed>([&](const metadata_change &change)
                                               { replaced.push_back(change); });
    auto listening = meta.listen<pipewire::metadata_listener>();
    std::vector<metadata_change> heard;
    listening.on<pipewire::metadata_event::changed>(
        [&](const metadata_change &change)
        {
            if (change.key == key)
            {
                heard.push_back(change);
            }
        });
    meta.on_change(
        [&](const metadata_change &change)
        {
            if (change.key == key)
            {
                changes.push_back(change);
                auto entry = meta.find(change.subject, key);
                current_when_told = entry ? std::optional<std::string>{entry->value} : std::nullopt;
            }
        });

    test_support::output_of("pw-metadata -n default " + std::to_string(subject_a) + " " + key +
                            " '{\"name\":\"x\"}' Spa:String:JSON");
    ASSERT_TRUE(pump_until([&] { return !changes.empty(); }));
    EXPECT_EQ(changes.front().subject, subject_a);
    EXPECT_EQ(changes.front().type, "Spa:String:JSON");
    EXPECT_EQ(changes.front().value, R"({"name":"x"})");
    EXPECT_EQ(current_when_told, R"({"name":"x"})");

    test_support::output_of("pw-metadata -n default -d " + std::to_string(subject_a) + " " + key);
    ASSERT_TRUE(pump_until([&] { return changes.size() >= 2; }));
    EXPECT_FALSE(changes.back().value) << "a removal has no value";
    EXPECT_FALSE(current_when_told);

    ASSERT_EQ(heard.size(), changes.size());
    for (std::size_t i = 0; i < heard.size(); ++i)
    {
        EXPECT_EQ(heard[i].subject, changes[i].subject);
        EXPECT_EQ(heard[i].type, changes[i].type);
        EXPECT_EQ(heard[i].value, changes[i].value);
    }
    EXPECT_TRUE(replaced.empty()) << "on_change replaces the callback on<metadata_event::changed> set";
}

TEST_F(MetadataChanges, AWaitSeesTheSessionManagersNewDefaultSink)
{
    // A second sink, owned by this client, to make the default.
    const auto name = "metadata-test-sink-" + std::to_string(getpid());
    auto props = test_support::owned_sink_properties(name);
    auto sink = c().create<pipewire::node>("adapter", props, pipewire::node::type, pipewire::node::version,
                                           update_strategy::sync)
                    .get();
    ASSERT_TRUE(sink) << sink.error().what();

    auto meta = bind_default();
    const std::string wanted = R"({"name":")" + name + R"("})";
    ASSERT_TRUE(meta.set(0, "default.configured.audio.sink", "Spa:String:JSON", wanted));
    // The session manager answers after the daemon's own reply: the wait, not a round trip,
    // sees it.
    auto now = meta.wait_for(*loop, 0, "default.audio.sink", 5s,
                             [&](const pipewire::metadata_property &entry) { return entry.value == wanted; });
    ASSERT_TRUE(now) << "the session manager did not report the new default";
    EXPECT_EQ(now->type, "Spa:String:JSON");
    EXPECT_EQ(shown_value(0, "default.audio.sink"), wanted);

    // A value that never comes: the wait ends at its timeout.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(meta.wait_for(*loop, 0, "default.audio.sink", 200ms,
                               [](const pipewire::metadata_property &entry)
                               { return entry.value == "never"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    ASSERT_TRUE(meta.erase(0, "default.configured.audio.sink"));
    c().update(update_strategy::sync);
}
