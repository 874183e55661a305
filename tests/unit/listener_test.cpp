#include <tolvane/listener.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <spa/utils/hook.h>
#include <spa/utils/list.h>

using pipewire::listener;

namespace
{
    // An events table of the same shape as libpipewire's: a version, then callbacks.
    struct ping_events
    {
        std::uint32_t version;
        void (*ping)(void *data);
    };

    const ping_events counting_events{0, [](void *data) { ++*static_cast<int *>(data); }};

    // A real hook list, the kind libpipewire keeps in every object, with helpers to register
    // on it and to emit on it.
    class HookList : public ::testing::Test
    {
      protected:
        spa_hook_list list{};

        void SetUp() override { spa_hook_list_init(&list); }

        void add(spa_hook *hook, int *counter)
        {
            spa_hook_list_append(&list, hook, &counting_events, counter);
        }

        // A registration on a list that belongs to no proxy, as listener::add makes it.
        void add(listener &l, int *counter)
        {
            l.add(nullptr, [&](spa_hook *hook) { add(hook, counter); });
        }

        void ping() { spa_hook_list_call(&list, ping_events, ping, 0); }

        std::size_t size() const
        {
            std::size_t n = 0;
            spa_hook *hook = nullptr;
            spa_list_for_each(hook, &list.list, link)
            {
                ++n;
            }
            return n;
        }
    };
} // namespace

TEST_F(HookList, ANeverRegisteredListenerIsDestroyedWithoutTouchingAnyList)
{
    int other = 0;
    spa_hook plain{};
    add(&plain, &other);

    {
        listener idle;
        EXPECT_NE(idle.get(), nullptr);
    }

    ping();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(size(), 1U);
    spa_hook_remove(&plain);
}

TEST_F(HookList, TheDestructorRemovesARegisteredHook)
{
    int count = 0;
    {
        listener l;
        add(l, &count);
        ping();
        EXPECT_EQ(count, 1);
    }

    ping();
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(spa_list_is_empty(&list.list));
}

TEST_F(HookList, AMoveKeepsTheHookRegisteredUnderItsNewOwner)
{
    int count = 0;
    std::optional<listener> original;
    original.emplace();
    add(*original, &count);
    spa_hook *hook = original->get();

    listener moved(std::move(*original));
    EXPECT_EQ(moved.get(), hook) << "the hook must stay at its address";
    EXPECT_EQ(original->get(), nullptr);

    // The moved-from listener owns nothing: neither destroy() nor its destructor may take
    // the hook out.
    original->destroy();
    original.reset();
    ping();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size(), 1U);

    moved.destroy();
    ping();
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(spa_list_is_empty(&list.list));
}

TEST_F(HookList, AMoveAssignmentRemovesTheOldHookFirstAndKeepsTheNewOne)
{
    int old_count = 0;
    int new_count = 0;
    listener target;
    add(target, &old_count);
    {
        listener source;
        add(source, &new_count);
        target = std::move(source);
    }

    ping();
    EXPECT_EQ(old_count, 0) << "the hook the target held before must be gone";
    EXPECT_EQ(new_count, 1) << "the taken-over hook must survive the moved-from source";
    EXPECT_EQ(size(), 1U);

    target.destroy();
    EXPECT_TRUE(spa_list_is_empty(&list.list));
}

TEST_F(HookList, DestroyingTwiceLeavesTheListIntact)
{
    // The list is changed between the two calls, so that a second removal through the stale
    // links of the first would put the removed neighbour back into the list. The hook is
    // registered without added(), so the listener alone must make the second call harmless.
    int twice_count = 0;
    int neighbour_count = 0;
    int later_count = 0;
    listener twice;
    spa_hook neighbour{};
    spa_hook later{};
    add(twice.get(), &twice_count);
    add(&neighbour, &neighbour_count);

    twice.destroy();
    spa_hook_remove(&neighbour);
    add(&later, &later_count);
    twice.destroy();

    ping();
    EXPECT_EQ(twice_count, 0);
    EXPECT_EQ(neighbour_count, 0);
    EXPECT_EQ(later_count, 1);
    EXPECT_EQ(size(), 1U);
    spa_hook_remove(&later);
}

TEST_F(HookList, DestroyAfterTheListWasCleanedLeavesLaterHooksAlone)
{
    // libpipewire may clean a list itself; a listener registered through add() must not
    // remove its hook a second time afterwards.
    int count = 0;
    int later_count = 0;
    spa_hook later{};
    {
        listener l;
        add(l, &count);
        spa_hook_list_clean(&list);
        add(&later, &later_count);
        l.destroy();
    }

    ping();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(later_count, 1);
    EXPECT_EQ(size(), 1U);
    spa_hook_remove(&later);
}

TEST_F(HookList, ARegistrationReplacesTheListenersEarlierOne)
{
    int first = 0;
    int second = 0;
    listener l;
    add(l, &first);
    EXPECT_TRUE(l.registered());
    add(l, &second);

    ping();
    EXPECT_EQ(first, 0) << "the earlier registration must be gone";
    EXPECT_EQ(second, 1);
    EXPECT_EQ(size(), 1U);

    l.destroy();
    EXPECT_FALSE(l.registered());
    EXPECT_TRUE(spa_list_is_empty(&list.list));
}

namespace
{
    // Listeners whose callback destroys one of them while the list is being emitted.
    struct dropping
    {
        std::optional<listener> self;
        std::optional<listener> *victim = nullptr;
        int calls = 0;
    };

    const ping_events dropping_events{0, [](void *data)
                                      {
                                          auto *d = static_cast<dropping *>(data);
                                          ++d->calls;
                                          d->victim->reset();
                                      }};
} // namespace

TEST_F(HookList, AListenerDestroyedWhileItsListIsEmittedLeavesTheRestOfTheEmissionIntact)
{
    // Each case: the first listener's callback destroys a listener (itself, or the one that
    // comes next), and the hooks around them must still be called exactly once.
    for (const bool itself : {true, false})
    {
        SCOPED_TRACE(itself ? "itself" : "the next one");
        int before = 0;
        int after = 0;
        listener first_plain;
        add(first_plain, &before);
        dropping d;
        d.self.emplace();
        d.self->add(nullptr,
                    [&](spa_hook *hook) { spa_hook_list_append(&list, hook, &dropping_events, &d); });
        std::optional<listener> next;
        next.emplace();
        int next_calls = 0;
        add(*next, &next_calls);
        listener last_plain;
        add(last_plain, &after);
        d.victim = itself ? &d.self : &next;

        ping();

        EXPECT_EQ(before, 1);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(next_calls, itself ? 1 : 0) << "a destroyed listener must not be called";
        EXPECT_EQ(after, 1);
        EXPECT_EQ(size(), 3U);

        first_plain.destroy();
        d.self.reset();
        next.reset();
        last_plain.destroy();
        EXPECT_TRUE(spa_list_is_empty(&list.list));
    }
}
