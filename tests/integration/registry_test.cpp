/*
 * Runs a client library's registry listeners, bindings and destroy requests against a live
 * PipeWire session and checks the outcome from a second side. Objects come from command line tools
 * or from this client's own streams, and their state is read back as dump text and compared with
 * what the connection delivered. Where a running daemon can't produce an input on demand, the
 * tests feed it straight into libpipewire's hook lists or inject an error. Nothing reaches a
 * listener or settles a binding until events are dispatched, so the order of request, dispatch (a
 * sync update or pumping) and read is what many tests are about. The global operators new and
 * delete are replaced as well, so that one group of tests can count allocations.
 */
#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/core.h>
#include <pipewire/keys.h>
#include <pipewire/node.h>
#include <pipewire/permission.h>
#include <pipewire/proxy.h>
#include <pipewire/stream.h>
#include <pipewire/type.h>

#include "connected_test.hpp"
#include "core_events.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

using namespace pipewire;
using test_support::output_of;
using test_support::shared_session;
using test_support::wait_until;

namespace
{
    // The filter is appended to the selector of the named node as one jq pipeline. The answer is
    // trimmed text, so callers compare numbers through std::to_string.
    std::string jq_node(const std::string &name, const std::string &filter)
    {
        return test_support::trimmed(
            test_support::dumped(test_support::objects_of("Node", "node.name", name) + " | " + filter));
    }

    using test_support::dumped_node_id;

    // The process id keeps test programs that run side by side apart, and the counter keeps calls
    // within one program apart: "gone" might give registry-test-gone-1234-0, and the next call
    // ends in -1.
    std::string unique_name(const std::string &what)
    {
        static int counter = 0;
        return "registry-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    // A null sink that another client (pw-cli) creates and that outlives it, so this test's
    // connection sees it come and go as any other client's object.
    class external_node
    {
        // Declared before m_id and set first: the constructor's wait looks the node up by this
        // name.
        std::string m_name;
        // Empty when the node never showed up in the dump, and again after destroy(), so tests
        // have to check it before dereferencing.
        std::optional<std::uint32_t> m_id;

      public:
        // The properties are pasted into a single-quoted shell argument, so they may hold double
        // quotes but no single quote. Without object.linger the node would go away as soon as
        // pw-cli disconnects.
        explicit external_node(const std::string &what,
                               const std::string &props = "media.class=Audio/Sink audio.position=[FL FR]")
            : m_name(unique_name(what))
        {
            output_of("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                      m_name + " " + props + " object.linger=true }' >/dev/null");
            // Each poll assigns m_id, so the last poll's answer is what stays. If the wait gives
            // up, m_id is empty and the constructor still returns normally, which leaves the
            // failure for the test to assert.
            wait_until([this] { return (m_id = dumped_node_id(m_name)).has_value(); });
        }
        ~external_node() { destroy(); }
        external_node(const external_node &) = delete;
        external_node &operator=(const external_node &) = delete;

        [[nodiscard]] const std::string &name() const { return m_name; }
        [[nodiscard]] std::optional<std::uint32_t> id() const { return m_id; }

        // Returns once the dump no longer shows the node, or once the wait gives up. Clearing m_id
        // last turns a second call into a no-op, so a test may destroy the node early and let the
        // destructor run as well.
        void destroy()
        {
            if (m_id)
            {
                test_support::run("pw-cli destroy " + std::to_string(*m_id) + " >/dev/null 2>&1");
                const auto name = m_name;
                wait_until([&] { return !dumped_node_id(name); });
                m_id.reset();
            }
        }
    };

    // The aliases of this fixture only give groups of tests their own suite names; the set-up is
    // the same for all of them.
    class Registry : public test_support::connected_test
    {
      protected:
        // Looks the id up afresh on each call. An ASSERT can't be used in a function that returns
        // a value, so a missing sink is recorded as a failure and the caller goes on with
        // SPA_ID_INVALID.
        std::uint32_t sink_id()
        {
            auto id = dumped_node_id("test-sink");
            EXPECT_TRUE(id.has_value()) << "the session's test-sink is missing";
            return id.value_or(SPA_ID_INVALID);
        }
    };

    using RegistryListener = Registry;
    using Binding = Registry;

    // Turns the dump's letters into the daemon's mask: "rx" gives PW_PERM_R | PW_PERM_X. A
    // character other than r, w, x or m adds no bit, and an empty string gives 0.
    std::uint32_t permission_bits(const std::string &letters)
    {
        std::uint32_t bits = 0;
        for (char letter : letters)
        {
            bits |= letter == 'r'   ? PW_PERM_R
                    : letter == 'w' ? PW_PERM_W
                    : letter == 'x' ? PW_PERM_X
                    : letter == 'm' ? PW_PERM_M
                                    : 0U;
        }
        return bits;
    }

    bool contains(const std::vector<std::uint32_t> &ids, std::uint32_t id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // The errors the daemon reports on the connection: the independent record of what a
    // failed binding has to pass on unchanged.
    struct daemon_errors
    {
        // Declared before the listener and so destroyed after it, as the listener's callback
        // writes here.
        std::vector<error> reported;
        core_listener listener;

        // The callback captures this, so the object must stay where it was built. Build it before
        // the request that is meant to fail, or the error is dispatched with nobody recording it.
        explicit daemon_errors(core &c) : listener(c.listen<core_listener>())
        {
            listener.on<core_event::error>([this](std::uint32_t, int seq, int res, const std::string &message)
                                           { reported.emplace_back(seq, res, message); });
        }

        // Demands exactly one reported error, so an unrelated second one fails the test too. The
        // ASSERT returns from this function alone, which is enough to guard the reads of
        // reported[0]. A res of -EPIPE is what a binding yields when it is read before its answer
        // was dispatched.
        void expect_passed_on(const error &e) const
        {
            ASSERT_EQ(reported.size(), 1U);
            EXPECT_EQ(e.seq(), reported[0].seq());
            EXPECT_EQ(e.res(), reported[0].res());
            EXPECT_STREQ(e.what(), reported[0].what());
            EXPECT_NE(e.res(), -EPIPE) << "the daemon's answer was not waited for";
        }
    };

    // Counts the hooks in a list that libpipewire does not expose: a probe hook appended to it
    // walks the ring back to itself, passing the list head and every other hook once.
    std::size_t proxy_hooks(pw_proxy *target)
    {
        // Static because the hook refers to this table for as long as it is registered. Its
        // callbacks are all null, so the probe reacts to no event.
        static const pw_proxy_events no_events = []
        {
            pw_proxy_events events{};
            events.version = PW_VERSION_PROXY_EVENTS;
            return events;
        }();
        spa_hook probe{};
        pw_proxy_add_listener(target, &probe, &no_events, nullptr);
        std::size_t links = 0;
        // The probe goes in at the end, so its next link is the list head. With one other hook the
        // walk meets the head and then that hook: links is 2 and the result is 1.
        for (spa_list *at = probe.link.next; at != &probe.link; at = at->next)
        {
            ++links;
        }
        // The probe lives on this stack frame, so it has to be unlinked before the function
        // returns.
        spa_hook_remove(&probe);
        // The one taken off is the list head, which is a link in the ring but no hook.
        return links - 1;
    }

    // Counts the listeners for the object's own events, such as a node's info, which are kept
    // apart from the proxy's events counted above. libpipewire hands this list out, so it can be
    // walked directly without a probe.
    std::size_t object_hooks(pw_proxy *target)
    {
        std::size_t n = 0;
        spa_hook *hook = nullptr;
        spa_list_for_each(hook, &pw_proxy_get_object_listeners(target)->list, link)
        {
            ++n;
        }
        return n;
    }
} // namespace

TEST_F(RegistryListener, DeliversTheAnnouncementAndTheRemovalOfAnotherClientsNode)
{
    // Keyed by id, and emplace keeps the first announcement if an id were to be announced twice.
    std::map<std::uint32_t, global> globals;
    std::vector<std::uint32_t> removed;
    auto listener = reg->listen<registry_listener>();
    listener.on<registry_event::global>([&](const global &g) { globals.emplace(g.id, g); });
    listener.on<registry_event::global_removed>([&](std::uint32_t id) { removed.push_back(id); });
    // A listener with only the announcement slot set drops the removal.
    auto announcements_only = reg->listen<registry_listener>();
    int announced = 0;
    announcements_only.on<registry_event::global>([&](const global &) { ++announced; });

    external_node sink("announced");
    ASSERT_TRUE(sink.id().has_value());
    const auto id = *sink.id();
    // The constructor only waited for the node to appear in the dump. This connection learns of it
    // when its own events are dispatched, which is what the pumping does.
    ASSERT_TRUE(pump_until([&] { return globals.count(id) == 1; }));

    const auto &g = globals.at(id);
    EXPECT_EQ(g.type, node::type);
    EXPECT_EQ(std::to_string(g.version), jq_node(sink.name(), ".version"));
    // The dump lists permissions as an array of letters; joined without a separator, they can be
    // read letter by letter.
    EXPECT_EQ(g.permissions, permission_bits(jq_node(sink.name(), ".permissions | join(\"\")")));
    ASSERT_EQ(g.props.count("node.name"), 1U);
    EXPECT_EQ(g.props.at("node.name"), sink.name());
    // What the registry announces is a subset of the node's description, value for value.
    for (const auto &[key, value] : g.props)
    {
        // The announced values are strings while the dump may show the same value as a JSON
        // number, so tostring brings both to text. The key stands in brackets and quotes because
        // property names contain dots, which jq would otherwise read as a path.
        EXPECT_EQ(value, jq_node(sink.name(), ".info.props[\"" + key + "\"] | tostring")) << key;
    }
    EXPECT_GT(announced, 0);

    sink.destroy();
    ASSERT_TRUE(pump_until([&] { return contains(removed, id); }));
}

namespace
{
    // An announcement as either slot gave it, kept for comparison after the call.
    struct seen_global
    {
        std::uint32_t id{};
        std::uint32_t version{};
        std::uint32_t permissions{};
        std::string type;
        std::map<std::string, std::string> props;

        // Compares all five fields, so two equal lists of records also agree in order and in every
        // property.
        bool operator==(const seen_global &other) const
        {
            return std::tie(id, version, permissions, type, props) ==
                   std::tie(other.id, other.version, other.permissions, other.type, other.props);
        }
    };

    // GoogleTest finds this by argument-dependent lookup and prints readable records when a
    // comparison fails.
    void PrintTo(const seen_global &g, std::ostream *out)
    {
        *out << g.id << ' ' << g.type << " v" << g.version << " perms " << g.permissions << " {";
        for (const auto &[key, value] : g.props)
        {
            *out << ' ' << key << '=' << value;
        }
        *out << " }";
    }

    // Copies the type and each key and value into strings, as the view refers to memory that
    // belongs to the announcement being dispatched.
    seen_global seen(const global_view &g)
    {
        seen_global record{g.id, g.version, g.permissions, std::string{g.type}, {}};
        for (const auto [key, value] : g.props)
        {
            record.props.emplace(key, value);
        }
        return record;
    }

    // Brings the owned record into the same form as the view's, so that one operator== can compare
    // the two.
    seen_global seen(const global &g)
    {
        return seen_global{g.id, g.version, g.permissions, g.type, {g.props.begin(), g.props.end()}};
    }
} // namespace

TEST_F(RegistryListener, TheViewAndTheCopyOfEachAnnouncementAgree)
{
    // One node to create: a label for messages, the properties given to pw-cli, and the media
    // class the announcement should then carry.
    struct node_case
    {
        const char *what;
        std::string props;
        std::string media_class;
    };
    const std::vector<node_case> cases{
        {"sink", "media.class=Audio/Sink audio.position=[FL FR]", "Audio/Sink"},
        {"playback", "media.class=Stream/Output/Audio application.name=view-player", "Stream/Output/Audio"},
        {"source", "media.class=Audio/Source node.description=\"A described source\"", "Audio/Source"},
    };
    // Held by pointer because external_node can be neither copied nor moved, which a growing
    // vector would need.
    std::vector<std::unique_ptr<external_node>> made;
    for (const auto &c : cases)
    {
        made.push_back(std::make_unique<external_node>(c.what, c.props));
        ASSERT_TRUE(made.back()->id().has_value()) << c.what;
    }

    // Both slots of one listener, and the view alone on another; each announcement in order.
    std::vector<seen_global> viewed;
    std::vector<seen_global> copied;
    std::vector<seen_global> viewed_alone;
    // One letter for each call of the first listener, in the order the calls came: v for the view
    // slot, c for the copy slot.
    std::vector<char> order;
    auto both = reg->listen<registry_listener>();
    both.on<registry_event::announced>(
        [&](const global_view &g)
        {
            viewed.push_back(seen(g));
            order.push_back('v');
        });
    both.on<registry_event::global>(
        [&](const global &g)
        {
            copied.push_back(seen(g));
            order.push_back('c');
        });
    auto alone = reg->listen<registry_listener>();
    alone.on<registry_event::announced>([&](const global_view &g) { viewed_alone.push_back(seen(g)); });

    // Searches the copies, which are the second slot's work, so by the time a node is found here
    // its view has been recorded too.
    auto announced = [&](std::uint32_t id)
    { return std::any_of(copied.begin(), copied.end(), [id](const seen_global &g) { return g.id == id; }); };
    ASSERT_TRUE(pump_until(
        [&] {
            return std::all_of(made.begin(), made.end(),
                               [&](const auto &node) { return announced(*node->id()); });
        }));

    // Every global the daemon has, of every type: the same record both ways.
    ASSERT_GT(viewed.size(), cases.size());
    // Compares the whole sequences: an announcement that reached only one slot, or reached the two
    // in a different order, fails here.
    EXPECT_EQ(viewed, copied);
    EXPECT_EQ(viewed_alone, viewed);
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        // Each announcement fills two places, so even indexes have to be views and odd ones
        // copies. Index 5, for example, is the copy of announcement 2.
        ASSERT_EQ(order[i], i % 2 == 0 ? 'v' : 'c') << "announcement " << i / 2 << ": the view goes first";
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const auto id = *made[i]->id();
        auto it =
            std::find_if(viewed.begin(), viewed.end(), [id](const seen_global &g) { return g.id == id; });
        ASSERT_NE(it, viewed.end());
        EXPECT_EQ(it->type, node::type);
        // Indexing inserts an empty string for a missing key, so an absent property fails the
        // comparison instead of throwing. It may also change the record, which is harmless only
        // because the lists were compared before this loop.
        EXPECT_EQ(it->props["node.name"], made[i]->name());
        EXPECT_EQ(it->props["media.class"], cases[i].media_class);
        EXPECT_EQ(std::to_string(it->version), jq_node(made[i]->name(), ".version"));
    }
}

namespace
{
    // Every allocation through operator new in this program, the library's included: the record
    // an announcement copies goes through it.
    std::atomic<std::size_t> allocations{0};
} // namespace

// A replacement of operator new must stand in the global namespace, hence the break between the
// unnamed ones.
[[gnu::noinline]] void *operator new(std::size_t size)
{
    // Relaxed order is enough: only the total matters, and no other data is published through it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may answer a request for zero bytes with null, which would look like a failure here,
    // while operator new has to return a usable pointer. Asking for one byte avoids that.
    if (void *block = std::malloc(size == 0 ? 1 : size))
    {
        return block;
    }
    throw std::bad_alloc{};
}

// Out of line, as operator new: inlined, GCC reads malloc and free beside new and delete as a
// mismatch.
[[gnu::noinline]] void operator delete(void *block) noexcept
{
    std::free(block);
}

// The size goes unused, because free finds the extent of the block itself.
[[gnu::noinline]] void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}

// The other forms of a single object too, so that every new and every delete of the program
// meet in malloc and free (GoogleTest makes some with the nothrow form).
[[gnu::noinline]] void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // Counted like the throwing form, but a failure is passed on as null, since this form must not
    // throw.
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

// Called by the language itself when a constructor throws after a nothrow new, so it has to match
// that form's malloc.
[[gnu::noinline]] void operator delete(void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}

// Forwards to the single-object form, which does the counting. Counting here as well would record
// each array twice.
[[gnu::noinline]] void *operator new[](std::size_t size)
{
    return operator new(size);
}

[[gnu::noinline]] void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

[[gnu::noinline]] void operator delete[](void *block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete[](void *block, std::size_t) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}

namespace
{
    // Feeds announcements in through libpipewire's dispatch of registry events, as the daemon's
    // would come: a node with eight properties each.
    class RegistryListenerInPlace : public Registry
    {
      protected:
        // Together with count this gives the ids 50000 to 50999 for one measured run.
        static constexpr std::uint32_t first_id = 50000;
        static constexpr std::uint32_t count = 1000;
        // The dictionary below points into this array, and one test compares a value's address
        // with items[3], the node.name entry. Keep that index in step when entries are added or
        // moved.
        const std::array<spa_dict_item, 8> items{{
            SPA_DICT_ITEM_INIT("object.serial", "50000"),
            SPA_DICT_ITEM_INIT("factory.id", "18"),
            SPA_DICT_ITEM_INIT("client.id", "33"),
            SPA_DICT_ITEM_INIT("node.name", "in-place-player"),
            SPA_DICT_ITEM_INIT("node.description", "A player whose properties are read in place"),
            SPA_DICT_ITEM_INIT("media.class", "Stream/Output/Audio"),
            SPA_DICT_ITEM_INIT("media.role", "Music"),
            SPA_DICT_ITEM_INIT("object.path", "in-place:player:0"),
        }};
        // The flags are 0 because the items are not in key order. Marking the dictionary as sorted
        // would make libspa look keys up by binary search and miss some of them.
        const spa_dict dict{0, static_cast<std::uint32_t>(items.size()), items.data()};
        // Kept as a single pointer so that a test can compare the very address passed in with the
        // one the view gives out.
        const char *const type = PW_TYPE_INTERFACE_Node;

        // The call runs each listener's callback before it returns, so no dispatching is needed
        // and the effects can be checked on the next line. In the macro, global names the event
        // slot, 0U is the lowest events version accepted, and the rest are the event's arguments.
        void announce(std::uint32_t id)
        {
            spa_hook_list_call(pw_proxy_get_object_listeners(reinterpret_cast<pw_proxy *>(reg->get())),
                               pw_registry_events, global, 0U, id, PW_PERM_R | PW_PERM_X, type, 3U, &dict);
        }

        // The allocations that many announcements cost.
        std::size_t allocations_of_announcements()
        {
            // The difference covers everything allocated in between, the callbacks' own work
            // included. A callback that is being measured must therefore not allocate, or its cost
            // is charged to the library.
            const auto before = allocations.load();
            for (std::uint32_t id = first_id; id < first_id + count; ++id)
            {
                announce(id);
            }
            return allocations.load() - before;
        }
    };
} // namespace

TEST_F(RegistryListenerInPlace, TheViewReadsTheCallersMemoryAndNoCopyIsMadeForAnEmptyOwnedSlot)
{
    // The callback for the view touches only this counter and the flag beside it, so it adds no
    // allocation of its own to the measurement.
    std::size_t viewed = 0;
    bool in_place = true;
    auto listener = reg->listen<registry_listener>();
    listener.on<registry_event::announced>(
        [&](const global_view &g)
        {
            ++viewed;
            // Compares addresses, not text: a copy with equal contents would fail. The flag stays
            // false after the first mismatch, so one bad announcement among the thousand is
            // enough.
            in_place = in_place && g.props.get() == &dict && g.type.data() == type &&
                       g.props.get("node.name").data() == items[3].value;
        });

    const auto alone = allocations_of_announcements();
    EXPECT_EQ(viewed, count);
    EXPECT_TRUE(in_place) << "the view copied the announcement";
    EXPECT_EQ(alone, 0U) << "announcements read through the view alone allocated";

    // The owned slot set: its record is built, a map node and strings for each property.
    std::size_t copied = 0;
    // Fills the second slot of the same listener while the view's slot stays set, so the next run
    // pays for both.
    listener.on<registry_event::global>([&](const global &g) { copied += g.props.size(); });
    const auto with_copy = allocations_of_announcements();
    EXPECT_EQ(copied, count * items.size());
    // 1000 announcements of 8 properties make 8000 map nodes at the least. This also gives the
    // zero above its meaning, as it shows that the counter does see allocations made inside the
    // library.
    EXPECT_GE(with_copy, count * items.size()) << "the counter misses the library's allocations";

    // Emptied again, it costs nothing again.
    listener.on<registry_event::global>({});
    EXPECT_EQ(allocations_of_announcements(), 0U);
}

TEST_F(RegistryListenerInPlace, TheViewsCallbackMayDestroyTheListenerOrSetTheOwnedSlot)
{
    // Destroyed in the first callback: the second slot, set, is not called.
    std::optional<registry_listener> doomed;
    // Held in an optional so that the callback can end the listener's life while it is being
    // called.
    doomed.emplace(reg->listen<registry_listener>());
    int owned_calls = 0;
    int view_calls = 0;
    doomed->on<registry_event::global>([&](const global &) { ++owned_calls; });
    doomed->on<registry_event::announced>(
        [&](const global_view &)
        {
            ++view_calls;
            // Has to be the callback's last step, as the listener it was called from no longer
            // exists afterwards.
            doomed.reset();
        });
    announce(first_id);
    EXPECT_EQ(view_calls, 1);
    EXPECT_EQ(owned_calls, 0);
    EXPECT_FALSE(doomed.has_value());

    // A callback the first sets for the second slot gets the same announcement.
    auto listener = reg->listen<registry_listener>();
    std::vector<std::uint32_t> owned_ids;
    // Each announcement sets the owned slot anew before that slot is called. So 50001 is already
    // delivered to the callback set during its own dispatch, and 50002 comes once, not twice,
    // although the slot was filled before.
    listener.on<registry_event::announced>(
        [&](const global_view &)
        { listener.on<registry_event::global>([&](const global &g) { owned_ids.push_back(g.id); }); });
    announce(first_id + 1);
    announce(first_id + 2);
    EXPECT_EQ(owned_ids, (std::vector<std::uint32_t>{first_id + 1, first_id + 2}));
}

namespace
{
    // One unusual announcement. Either pointer may be null, and the label also becomes the test's
    // name.
    struct odd_global
    {
        const char *what;
        const spa_dict *props;
        const char *type;
    };

    // A dictionary that exists but holds nothing, as opposed to the null pointer of the
    // NoDictionary case. The test parameters keep its address, so it has to have static lifetime.
    const spa_dict no_items = SPA_DICT_INIT(nullptr, 0);

    void PrintTo(const odd_global &g, std::ostream *out)
    {
        *out << g.what;
    }

    class RegistryListenerConverts : public Registry, public ::testing::WithParamInterface<odd_global>
    {
    };
} // namespace

TEST_P(RegistryListenerConverts, AGlobalWithoutPropertiesToAnEmptyDictionary)
{
    // No global of a running daemon comes without properties, so the announcement is fed in
    // through libpipewire's dispatch of registry events.
    const auto param = GetParam();
    std::vector<global> received;
    auto listener = reg->listen<registry_listener>();
    listener.on<registry_event::global>(
        [&](const global &g)
        {
            // The daemon's own globals may reach this listener as well, so only the id that is fed
            // in below is kept.
            if (g.id == 4242)
            {
                received.push_back(g);
            }
        });

    spa_hook_list_call(pw_proxy_get_object_listeners(reinterpret_cast<pw_proxy *>(reg->get())),
                       pw_registry_events, global, 0U, 4242U, PW_PERM_R, param.type, 3U, param.props);

    ASSERT_EQ(received.size(), 1U);
    EXPECT_TRUE(received[0].props.empty());
    EXPECT_EQ(received[0].version, 3U);
    EXPECT_EQ(received[0].permissions, static_cast<std::uint32_t>(PW_PERM_R));
    // A null type has to arrive as an empty string, since a std::string can't be built from a null
    // pointer.
    EXPECT_EQ(received[0].type, param.type ? param.type : "");
}

// The label serves as the name's suffix, as in NoType. GoogleTest accepts only letters, digits and
// underscores there, and the names have to differ.
INSTANTIATE_TEST_SUITE_P(Odd, RegistryListenerConverts,
                         ::testing::Values(odd_global{"EmptyDictionary", &no_items, PW_TYPE_INTERFACE_Node},
                                           odd_global{"NoDictionary", nullptr, PW_TYPE_INTERFACE_Node},
                                           odd_global{"NoType", &no_items, nullptr}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Binding, WithSyncIsReadyAtOnce)
{
    const auto id = sink_id();

    // The sync strategy makes the round trip within bind, so the future can be read straight away
    // with no update in between.
    auto bound = reg->bind<node>(id, update_strategy::sync).get();

    ASSERT_TRUE(bound.has_value()) << bound.error().what();
    EXPECT_EQ(bound->id(), id);
    EXPECT_EQ(bound->info().id, id);
    EXPECT_EQ(bound->info().props.at("node.name"), "test-sink");
    // The calls are qualified because node has static members named type and version, which hide
    // the functions it inherits from proxy.
    EXPECT_EQ(bound->proxy::type(), node::type);
    EXPECT_EQ(bound->proxy::version(), node::version);
}

TEST_F(Binding, WithNoneThenARoundTripGivesWhatSyncGives)
{
    const auto id = sink_id();

    // With none, bind only sends the request. The next line dispatches the answer, and until then
    // reading the future would yield an error.
    auto later = reg->bind<node>(id, update_strategy::none);
    c().update(update_strategy::sync);
    auto deferred = later.get();
    auto at_once = reg->bind<node>(id, update_strategy::sync).get();

    ASSERT_TRUE(deferred.has_value()) << deferred.error().what();
    ASSERT_TRUE(at_once.has_value()) << at_once.error().what();
    EXPECT_EQ(deferred->id(), at_once->id());
    EXPECT_EQ(deferred->info().props, at_once->info().props);
    EXPECT_EQ(deferred->info().max_input_ports, at_once->info().max_input_ports);
    EXPECT_EQ(deferred->info().params.size(), at_once->info().params.size());
}

TEST_F(Binding, ReadsTheDescriptionAsItStandsWhenReadWithEveryUpdateMergedIn)
{
    // Streams of this client, whose properties change while their bindings wait to be read.
    struct renamed
    {
        // The name and title a stream starts with, followed by the titles it is given later, in
        // order. With no updates the first title is the one expected at the end.
        std::string before;
        std::vector<std::string> updates;
        pw_stream *stream = nullptr;
        std::future<result<node>> binding;
    };
    std::vector<renamed> streams(3);
    streams[0].before = "title-a";
    streams[0].updates = {"title-b"};
    streams[1].before = "title-c";
    streams[1].updates = {"title-d", "title-e"};
    streams[2].before = "title-f";
    for (auto &s : streams)
    {
        // The stream takes ownership of the properties, so they are not freed here. The closing
        // nullptr ends the variable argument list.
        s.stream = pw_stream_new(c().get(), s.before.c_str(),
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                   "Playback", PW_KEY_MEDIA_NAME, s.before.c_str(), nullptr));
        ASSERT_NE(s.stream, nullptr);
        // No format and no autoconnect flag are given: the stream only has to become a node in the
        // daemon, not to play.
        ASSERT_GE(
            pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_NONE, nullptr, 0), 0);
    }
    ASSERT_TRUE(wait_until(
        [&]
        {
            // The node id comes with the daemon's answer, so every poll makes a round trip before
            // it looks. Without it the id would stay invalid for the whole ten seconds.
            c().update(update_strategy::sync);
            return std::all_of(streams.begin(), streams.end(),
                               [](const renamed &s)
                               { return pw_stream_get_node_id(s.stream) != SPA_ID_INVALID; });
        },
        std::chrono::seconds(10)));

    for (auto &s : streams)
    {
        // The binding is requested before the properties change, and with none it dispatches
        // nothing, so the changes are made while the result is still waiting.
        s.binding = reg->bind<node>(pw_stream_get_node_id(s.stream), update_strategy::none);
        for (const auto &title : s.updates)
        {
            // Only this key is updated; the stream merges it into the properties it already has,
            // which the check on the media category below relies on.
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_NAME, title.c_str());
            const spa_dict dict = SPA_DICT_INIT(&item, 1);
            ASSERT_GE(pw_stream_update_properties(s.stream, &dict), 0);
        }
    }
    // Each update goes to the daemon before this sync, and its description comes back before the done.
    c().update(update_strategy::sync);
    c().update(update_strategy::sync);
    for (auto &s : streams)
    {
        auto bound = s.binding.get();
        ASSERT_TRUE(bound.has_value()) << bound.error().what();
        const auto &props = bound->info().props;
        // For the second stream this expects title-e, the last of title-c, title-d and title-e.
        // The third has no updates and must still show title-f.
        EXPECT_EQ(props.at(PW_KEY_MEDIA_NAME), s.updates.empty() ? s.before : s.updates.back()) << s.before;
        // What the updates left alone is still there.
        EXPECT_EQ(props.at(PW_KEY_MEDIA_CATEGORY), "Playback") << s.before;
        // A merged description has to keep the mark that its properties changed, whichever update
        // was the last to come in.
        EXPECT_NE(bound->info().change_mask & PW_NODE_CHANGE_MASK_PROPS, 0U) << s.before;
    }
    for (auto &s : streams)
    {
        // The streams are raw pointers with no owner, and they have to go while the connection
        // they were made on still exists.
        pw_stream_destroy(s.stream);
    }
}

TEST_F(Binding, ReadBeforeTheAnswerWasDispatchedYieldsAnErrorInsteadOfBlocking)
{
    // Nothing has been dispatched between the request and the read. Waiting here could never end,
    // since the thread that would dispatch the answer is the one that waits.
    auto early = reg->bind<node>(sink_id(), update_strategy::none).get();

    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().res(), -EPIPE);
    // The unanswered request leaves the connection usable.
    c().update(update_strategy::sync);
    EXPECT_TRUE(c().connected());
}

TEST_F(Binding, AGlobalThatIsGoneYieldsTheDaemonsErrorAndNothingElseBreaks)
{
    std::vector<std::uint32_t> removed;
    auto listener = reg->listen<registry_listener>();
    listener.on<registry_event::global_removed>([&](std::uint32_t id) { removed.push_back(id); });
    // Listens before the request is sent, so that the daemon's error is caught when the binding's
    // round trip dispatches it.
    daemon_errors reported(c());
    external_node sink("gone");
    ASSERT_TRUE(sink.id().has_value());
    const auto id = *sink.id();
    // Takes in what the daemon has sent about the new node, so that its removal is what remains to
    // be learned.
    c().update(update_strategy::sync);

    // Removed by the other client; this connection has not dispatched the removal yet.
    sink.destroy();
    auto bound = reg->bind<node>(id, update_strategy::sync).get();

    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().res(), -ENOENT) << bound.error().what();
    reported.expect_passed_on(bound.error());
    // The removal may have been dispatched along with the failed binding or may still be on its
    // way; pumping covers both.
    ASSERT_TRUE(pump_until([&] { return contains(removed, id); }));
    EXPECT_TRUE(c().connected());
    EXPECT_TRUE(reg->bind<node>(sink_id(), update_strategy::sync).get().has_value());
}

TEST_F(Binding, AGlobalOfAnotherInterfaceYieldsTheDaemonsError)
{
    daemon_errors reported(c());

    // The id exists, so this is not the case of a missing object: it is the core, asked for as a
    // node. The error code is not fixed here, only that it equals the one the daemon reported.
    auto core_as_node = reg->bind<node>(PW_ID_CORE, update_strategy::sync).get();

    ASSERT_FALSE(core_as_node.has_value());
    reported.expect_passed_on(core_as_node.error());
    EXPECT_TRUE(c().connected());
}

namespace
{
    // An interface libpipewire has no protocol for: it cannot even build the proxy.
    class unknown_interface : public proxy
    {
      public:
        using raw_type = pw_proxy;
        // Declared here and defined after the class, as a static std::string that is not inline
        // can't be initialised inside it.
        static const std::string type;
        static const std::uint32_t version = 3;

        explicit unknown_interface(proxy &&base) : proxy(std::move(base)) {}

        // proxy::bind runs at once, in the capture, so whatever it sets up is in place before
        // anything is dispatched. Only the conversion is deferred: it runs on the thread that
        // calls get(), and an error passes through map unchanged.
        static std::future<result<unknown_interface>> bind(pw_proxy *raw)
        {
            return std::async(
                std::launch::deferred,
                [f = proxy::bind(raw)]() mutable -> result<unknown_interface>
                { return f.get().map([](proxy &&p) { return unknown_interface(std::move(p)); }); });
        }
    };
    const std::string unknown_interface::type = "Tolvane:Interface:Unknown";
} // namespace

TEST_F(Binding, WithoutAProxyFromLibpipewireYieldsAnError)
{
    auto by_id = reg->bind<unknown_interface>(sink_id(), update_strategy::sync).get();
    ASSERT_FALSE(by_id.has_value());
    // Only the sign is checked, because this failure arises on the client's side and there is no
    // daemon error to compare it with.
    EXPECT_LT(by_id.error().res(), 0);

    // The factory is a real one, so the creation can only fail over the interface type that is
    // asked for.
    properties props{{"factory.name", "support.null-audio-sink"}};
    auto created =
        c().create<proxy>("adapter", props, unknown_interface::type, 3, update_strategy::sync).get();
    ASSERT_FALSE(created.has_value());
    EXPECT_LT(created.error().res(), 0);

    auto no_proxy = proxy::bind(nullptr).get();
    ASSERT_FALSE(no_proxy.has_value());
    EXPECT_LT(no_proxy.error().res(), 0);

    auto no_node = node::bind(nullptr).get();
    ASSERT_FALSE(no_node.has_value());
    EXPECT_LT(no_node.error().res(), 0);
    EXPECT_TRUE(c().connected());
}

namespace
{
    // One answer to feed in. seq and res matter only for a failed one; a bound one carries zeros.
    struct answer
    {
        enum kind
        {
            bound,
            failed,
        } what;
        int seq;
        int res;
    };

    // The answers in the order they are delivered, and the outcome they should lead to. The
    // expected seq and res are read only when no value is expected.
    struct settle_case
    {
        const char *name;
        std::vector<answer> answers;
        bool expect_value;
        int expect_seq;
        int expect_res;
    };

    void PrintTo(const settle_case &c, std::ostream *out)
    {
        *out << c.name;
    }

    class BindingSettles : public Registry, public ::testing::WithParamInterface<settle_case>
    {
      protected:
        // Delivers the answers at once, before the daemon's own bound event is dispatched.
        void deliver(pw_proxy *raw, std::uint32_t global_id)
        {
            // Nothing is dispatched from the daemon between the answers, so they arrive exactly in
            // the order of the case.
            for (const auto &a : GetParam().answers)
            {
                if (a.what == answer::bound)
                {
                    // Makes the proxy emit its bound event immediately, with the real global id,
                    // just as the daemon's answer would later.
                    pw_proxy_set_bound_id(raw, global_id);
                }
                else
                {
                    test_support::inject_error(c(), pw_proxy_get_id(raw), a.seq, a.res, "refused");
                }
            }
        }
    };
} // namespace

TEST_P(BindingSettles, OnceWithTheFirstAnswerForAProxy)
{
    const auto id = sink_id();
    // Bound through the C function rather than through the library's registry, because the test
    // needs the raw proxy to deliver answers to it.
    auto *raw =
        static_cast<pw_proxy *>(pw_registry_bind(reg->get(), id, node::type.c_str(), node::version, 0));
    ASSERT_NE(raw, nullptr);
    // Has to come before deliver, since an answer given with no hook in place would be lost.
    auto future = proxy::bind(raw);

    deliver(raw, id);
    // Brings in the daemon's real answer on top of the injected ones. A binding that is already
    // settled must not change because of it.
    c().update(update_strategy::sync);
    auto result = future.get();

    const auto &expected = GetParam();
    // An ASSERT, because the checks below read error(), which exists only when there is no value.
    ASSERT_EQ(result.has_value(), expected.expect_value);
    if (!expected.expect_value)
    {
        EXPECT_EQ(result.error().seq(), expected.expect_seq);
        EXPECT_EQ(result.error().res(), expected.expect_res);
        EXPECT_STREQ(result.error().what(), "refused");
    }
}

// A node needs its description besides the bound event. In BoundThenError the error therefore
// comes while the description is still due, and the binding must nevertheless end with a value
// once the sync has brought it.
TEST_P(BindingSettles, OnceWithTheFirstAnswerForANode)
{
    const auto id = sink_id();
    auto *raw =
        static_cast<pw_proxy *>(pw_registry_bind(reg->get(), id, node::type.c_str(), node::version, 0));
    ASSERT_NE(raw, nullptr);
    auto future = node::bind(reinterpret_cast<pw_node *>(raw));

    deliver(raw, id);
    c().update(update_strategy::sync);
    auto result = future.get();

    const auto &expected = GetParam();
    ASSERT_EQ(result.has_value(), expected.expect_value);
    if (expected.expect_value)
    {
        EXPECT_EQ(result->info().id, id);
    }
    else
    {
        EXPECT_EQ(result.error().seq(), expected.expect_seq);
        EXPECT_EQ(result.error().res(), expected.expect_res);
    }
}

// In TwoErrors the pairs 11, -EIO and 12, -EINVAL come in that order and the first is expected.
// The differing numbers are what shows which answer won.
INSTANTIATE_TEST_SUITE_P(
    Answers, BindingSettles,
    ::testing::Values(
        settle_case{
            "TwoErrors", {{answer::failed, 11, -EIO}, {answer::failed, 12, -EINVAL}}, false, 11, -EIO},
        settle_case{"BoundThenError", {{answer::bound, 0, 0}, {answer::failed, 13, -EIO}}, true, 0, 0},
        settle_case{
            "ErrorThenBound", {{answer::failed, 14, -EPERM}, {answer::bound, 0, 0}}, false, 14, -EPERM}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Binding, DroppingTheFutureUnreadDestroysTheProxyAnsweredOrNot)
{
    const auto id = sink_id();
    for (const bool answered : {false, true})
    {
        SCOPED_TRACE(answered ? "after the answer" : "before the answer");
        auto *raw =
            static_cast<pw_proxy *>(pw_registry_bind(reg->get(), id, node::type.c_str(), node::version, 0));
        ASSERT_NE(raw, nullptr);
        // libpipewire frees a destroyed proxy without unlinking its hooks: this one leaves in
        // the destroy event itself.
        struct watch
        {
            spa_hook hook{};
            pw_proxy_events events{};
            bool destroyed = false;
        } seen;
        seen.events.version = PW_VERSION_PROXY_EVENTS;
        // A lambda without captures, as it must convert to a C function pointer. The watch object
        // comes in through data, the last argument of pw_proxy_add_listener.
        seen.events.destroy = [](void *data)
        {
            auto *self = static_cast<watch *>(data);
            self->destroyed = true;
            spa_hook_remove(&self->hook);
        };
        pw_proxy_add_listener(raw, &seen.hook, &seen.events, &seen);

        {
            // The block sets the future's lifetime: its end drops the future without get() having
            // been called, and the proxy must be gone by the line after it.
            auto future = node::bind(reinterpret_cast<pw_node *>(raw));
            if (answered)
            {
                c().update(update_strategy::sync);
            }
            // Guards the check after the block: a proxy destroyed earlier, by the round trip for
            // instance, would otherwise pass as well.
            EXPECT_FALSE(seen.destroyed);
        }
        EXPECT_TRUE(seen.destroyed);
        // The daemon takes the destruction as any other: the connection stays good.
        c().update(update_strategy::sync);
        EXPECT_TRUE(c().connected());
    }
}

TEST_F(Binding, ReadingTheResultRemovesItsHooks)
{
    const auto id = sink_id();
    auto *raw =
        static_cast<pw_proxy *>(pw_registry_bind(reg->get(), id, node::type.c_str(), node::version, 0));
    ASSERT_NE(raw, nullptr);
    // Taken before node::bind, so that hooks already in the list are left out of the comparison.
    const auto object_baseline = object_hooks(raw);
    auto future = node::bind(reinterpret_cast<pw_node *>(raw));
    c().update(update_strategy::sync);
    // The description came in, but the binding keeps the newest until it is read.
    EXPECT_EQ(object_hooks(raw), object_baseline + 1);

    auto bound = future.get();
    ASSERT_TRUE(bound.has_value());
    // Left: the handle's own registration, which takes itself out when libpipewire destroys
    // the proxy.
    EXPECT_EQ(proxy_hooks(raw), 1U);
    EXPECT_EQ(object_hooks(raw), object_baseline);
}

namespace
{
    class BindingOfADestroyedProxy : public Registry, public ::testing::WithParamInterface<bool>
    {
    };
} // namespace

TEST_P(BindingOfADestroyedProxy, YieldsAnErrorAndLeavesNoHookBehind)
{
    // Destroyed before the round trip, the description has not come and its hook is still
    // in; after it, only the proxy's own hook is. libpipewire frees the proxy without
    // unlinking either, so both have to come out in time (the sanitizer build checks).
    const bool after_round_trip = GetParam();
    auto *raw = static_cast<pw_proxy *>(
        pw_registry_bind(reg->get(), sink_id(), node::type.c_str(), node::version, 0));
    ASSERT_NE(raw, nullptr);
    auto future = node::bind(reinterpret_cast<pw_node *>(raw));
    if (after_round_trip)
    {
        c().update(update_strategy::sync);
    }

    // Destroys the proxy behind the binding's back. From here on raw is dangling, and only the
    // future may still be used.
    pw_proxy_destroy(raw);
    c().update(update_strategy::sync);
    auto bound = future.get();

    ASSERT_FALSE(bound.has_value());
    // The error is the same in both cases: even a description that had already arrived is no use
    // once its proxy is gone.
    EXPECT_EQ(bound.error().res(), -EPIPE);
}

INSTANTIATE_TEST_SUITE_P(When, BindingOfADestroyedProxy, ::testing::Bool(),
                         [](const auto &info)
                         { return info.param ? "AfterTheRoundTrip" : "BeforeTheRoundTrip"; });

TEST(ReadmeExample, IsTheListNodesProgramAndPrintsEveryNodePwDumpShows)
{
#ifndef TOLVANE_EXAMPLES_DIR
    GTEST_SKIP() << "the examples are not built (TOLVANE_BUILD_EXAMPLES is off)";
#else
    // The README shows the library's pattern for handlers: bind with update_strategy::none,
    // read after a round trip. It must be the program that is built and run here.
    const auto readme = test_support::read_file(test_support::source_dir() + "/README.md");
    // Includes the opening fence and its newline, so that adding its length to the position found
    // leads to the first character of the code.
    const std::string opening = "## The library\n\n```cpp\n";
    auto start = readme.find(opening);
    ASSERT_NE(start, std::string::npos) << "the README has no library example";
    start += opening.size();
    const auto end = readme.find("```\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(start, end - start),
              test_support::read_file(test_support::source_dir() + "/examples/list_nodes.cpp"))
        << "the README's example differs from examples/list_nodes.cpp";

    // A plain TEST has no fixture behind it, so the session is asked for here, before the example
    // program is run against it.
    shared_session();
    const auto listed = test_support::run(std::string(TOLVANE_EXAMPLES_DIR) + "/list-nodes");
    EXPECT_EQ(listed.status, 0);
    // Drops nodes that have no name and prints each of the rest as its id, a space and its name,
    // the form the example program has to match.
    const auto dumped = test_support::dumped(test_support::objects_of("Node") +
                                             " | select(.info.props.\"node.name\" != null) | "
                                             "\"\\(.id) \\(.info.props.\"node.name\")\"");
    // Keeps two empty lists from passing as equal.
    ASSERT_FALSE(dumped.empty());
    // Sorted on both sides, so only the set of lines counts and not the order in which either
    // program lists the nodes.
    EXPECT_EQ(test_support::sorted_lines(listed.out), test_support::sorted_lines(dumped));
#endif
}

TEST_F(RegistryListener, MayOutliveItsRegistryAndThenHearsNothing)
{
    std::optional<registry_listener> listener;
    listener.emplace(reg->listen<registry_listener>());
    int announced = 0;
    listener->on<registry_event::global>([&](const global &) { ++announced; });
    c().update(update_strategy::sync);
    // Shows that the listener did hear announcements while the registry lived; without this, a
    // dead listener would pass the rest of the test.
    ASSERT_GT(announced, 0);
    ASSERT_TRUE(listener->registered());

    // libpipewire frees the registry's proxy, and its list of listeners with it.
    reg.reset();
    EXPECT_FALSE(listener->registered()) << "the registry's destruction must end the registration";
    c().update(update_strategy::sync);

    // Destroyed after the registry: the sanitizer build sees any write into the freed list.
    listener.reset();
}

namespace
{
    // The ids of the links pw-dump shows from one node's outputs into another's inputs.
    std::vector<std::uint32_t> dumped_links(std::uint32_t output_node, std::uint32_t input_node)
    {
        // The property names contain hyphens, which jq would read as a subtraction after a plain
        // dot, hence the quoted form in brackets.
        const auto listed = test_support::dumped(
            test_support::objects_of("Link") +
            " | select(.info[\"output-node-id\"] == " + std::to_string(output_node) +
            " and .info[\"input-node-id\"] == " + std::to_string(input_node) + ") | .id");
        std::vector<std::uint32_t> ids;
        std::size_t start = 0;
        while (start < listed.size())
        {
            const auto end = listed.find('\n', start);
            // On a last line without a newline, end is npos and the length becomes a huge number,
            // which substr cuts to what is left.
            const auto line = test_support::trimmed(listed.substr(start, end - start));
            if (!line.empty())
            {
                ids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
            }
            // For "41\n38\n" start goes from 0 to 3 to 6, where the loop ends, and the sorted
            // result is 38, 41. After a last line without a newline it jumps to the end directly.
            start = end == std::string::npos ? listed.size() : end + 1;
        }
        // Sorted so that callers can compare the ids as a whole with another sorted list.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    using RegistryDestroy = Registry;
} // namespace

TEST_F(RegistryDestroy, RemovesLinksAnotherClientMadeAndAnswersEachRequestWithItsOwnResult)
{
    external_node from("destroy-from");
    external_node into("destroy-into");
    ASSERT_TRUE(from.id() && into.id());
    // pw-link's links linger once it has exited: they are another client's objects.
    for (const char *side : {"FL", "FR"})
    {
        // The default properties of external_node give each sink the channels FL and FR, and with
        // them the monitor and playback ports named here.
        const auto command = "pw-link " + from.name() + ":monitor_" + side + " " + into.name() +
                             ":playback_" + side + " >/dev/null 2>&1";
        // Retried because a node can be listed before its ports can be linked. The wait ends with
        // the first success, so each link is made once.
        ASSERT_TRUE(wait_until([&] { return test_support::run(command).status == 0; })) << command;
    }
    std::vector<std::uint32_t> links;
    // Demanding exactly two links also makes links[0] and links[1] valid below.
    ASSERT_TRUE(wait_until([&] { return (links = dumped_links(*from.id(), *into.id())).size() == 2; }));
    const auto listed = output_of("pw-link -l");
    // Confirms that pw-link lists the link in this form, so that its absence at the end of the
    // test means something.
    EXPECT_NE(listed.find(from.name() + ":monitor_FL"), std::string::npos) << listed;

    // Watched through the registry as well: every removal is announced.
    std::vector<std::uint32_t> removed;
    auto watcher = reg->listen<registry_listener>();
    watcher.on<registry_event::global_removed>([&](std::uint32_t id) { removed.push_back(id); });

    // Refusals and successes in flight together, each answered on its own.
    auto unknown = reg->destroy(999999);
    auto first = reg->destroy(links[0]);
    auto core_object = reg->destroy(PW_ID_CORE);
    auto second = reg->destroy(links[1]);
    // One round trip dispatches the answers to all four requests, after which each future can be
    // read in any order.
    c().update(update_strategy::sync);

    const auto unknown_result = unknown.get();
    ASSERT_FALSE(unknown_result);
    EXPECT_EQ(unknown_result.error().res(), -ENOENT) << unknown_result.error().what();
    const auto core_result = core_object.get();
    ASSERT_FALSE(core_result) << "the daemon destroyed its own core";
    // Unlike the unknown id, the core does exist, so the refusal carries a different code. That
    // tells whether the two failures were kept apart.
    EXPECT_EQ(core_result.error().res(), -EPERM) << core_result.error().what();
    const auto first_result = first.get();
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // touched on a successful result.
    EXPECT_TRUE(first_result) << first_result.error().what();
    const auto second_result = second.get();
    EXPECT_TRUE(second_result) << second_result.error().what();

    EXPECT_TRUE(dumped_links(*from.id(), *into.id()).empty());
    EXPECT_EQ(output_of("pw-link -l").find(from.name() + ":monitor_FL"), std::string::npos);
    std::sort(removed.begin(), removed.end());
    // Both lists are sorted by now. Equality means that each link was announced as removed once
    // and that nothing else was; the two sinks still exist at this point.
    EXPECT_EQ(removed, links);
    EXPECT_TRUE(c().connected());
}

TEST_F(RegistryDestroy, ReadBeforeTheAnswerWasDispatchedIsAnErrorNotAWait)
{
    auto early = reg->destroy(999999);
    // Read with no dispatch since the request, so this is the connection's own -EPIPE and not the
    // -ENOENT that the daemon gives for this id.
    const auto result = early.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().res(), -EPIPE);
    // The refusal that comes later reaches no one, and the connection stays up.
    c().update(update_strategy::sync);
    EXPECT_TRUE(c().connected());
}
