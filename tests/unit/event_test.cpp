/*
 * Checks single event slots, handlers that group slots by enumerator, and the hub through which
 * one object's event reaches several listeners. fire() on a slot runs its callback or, when it is
 * empty, does nothing. For the hub tests fake_source supplies the object: on() fills its own
 * slots, listen() makes a listener with slots of its own, and deliver() runs the object's slot
 * first, then the listeners'. Many callbacks append to a list of strings, so one comparison checks
 * order and number of calls. Several replace or destroy the very thing that runs them and then go
 * on using their captures.
 */
#include <tolvane/listener.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using pipewire::event;
using pipewire::event_handler;

namespace
{
    enum class test_event
    {
        first,
        second,
        third,
    };

    // Counts how often a source was converted into the slot's parameter type, so a test can
    // see whether fire() converted anything.
    struct counted
    {
        int value = 0;
    };

    struct source
    {
        int value;
        // The count lives outside the object, so the const conversion can raise it and copies of a
        // source share it.
        int *conversions;

        operator counted() const // NOLINT(google-explicit-constructor): the conversion is the point
        {
            ++*conversions;
            return counted{value};
        }
    };

    using counted_slot = event<test_event::first, void(counted)>;
} // namespace

TEST(EventSlot, WithoutACallbackDropsTheEventWithoutConvertingItsArguments)
{
    counted_slot slot;
    int conversions = 0;

    EXPECT_FALSE(slot);
    slot.fire(source{7, &conversions});

    // Zero shows that the slot looks for a callback before it builds the counted parameter.
    EXPECT_EQ(conversions, 0);
}

TEST(EventSlot, WithACallbackConvertsOnceAndCallsItOnce)
{
    counted_slot slot;
    std::vector<int> received;
    int conversions = 0;
    slot.set([&](counted c) { received.push_back(c.value); });

    slot.fire(source{7, &conversions});

    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(received, std::vector<int>{7});
}

TEST(EventSlot, SettingASecondCallbackReplacesTheFirst)
{
    event<test_event::first, void(int)> slot;
    std::vector<std::string> calls;
    slot.set([&](int v) { calls.push_back("first " + std::to_string(v)); });
    slot.set([&](int v) { calls.push_back("second " + std::to_string(v)); });

    slot.fire(3);

    EXPECT_EQ(calls, std::vector<std::string>{"second 3"});
}

TEST(EventSlot, SettingAnEmptyFunctionEmptiesTheSlot)
{
    event<test_event::first, void(int)> slot;
    int calls = 0;
    slot.set([&](int) { ++calls; });
    // The braces make an empty callback, which must leave the slot testing false, not holding
    // something to call.
    slot.set({});

    slot.fire(1);

    EXPECT_FALSE(slot);
    EXPECT_EQ(calls, 0);
}

TEST(EventSlot, MakesTheStringOfAMessageOnlyWhenACallbackIsSet)
{
    // The core error slot receives a C string from libpipewire; a null one would throw while
    // becoming a std::string, so an empty slot must not even try.
    event<test_event::first, void(int, const std::string &)> slot;
    const char *null_message = nullptr;
    // The pointer must travel through fire() as a const char *; an early conversion to std::string
    // would fail here.
    EXPECT_NO_THROW(slot.fire(1, null_message));

    std::string received;
    slot.set([&](int, const std::string &message) { received = message; });
    slot.fire(1, "connection error");
    EXPECT_EQ(received, "connection error");
}

TEST(EventSlot, LetsAnExceptionFromTheCallbackPassThrough)
{
    event<test_event::first, void()> slot;
    slot.set([] { throw std::runtime_error("from the callback"); });

    EXPECT_THROW(slot.fire(), std::runtime_error);
}

TEST(EventHandler, FindsEachSlotByItsEnumerator)
{
    // Two slots with the same signature must still be told apart by their enumerators.
    event_handler<event<test_event::first, void(int)>, event<test_event::second, void(int)>,
                  event<test_event::third, void(const std::string &)>>
        handler;
    std::vector<std::string> calls;
    // Set in the order second, first, third but fired as first, second, third, so a mix-up between
    // the two int slots shows in both the text and the number.
    handler.at<test_event::second>().set([&](int v) { calls.push_back("second " + std::to_string(v)); });
    handler.at<test_event::first>().set([&](int v) { calls.push_back("first " + std::to_string(v)); });
    handler.at<test_event::third>().set([&](const std::string &v) { calls.push_back("third " + v); });

    handler.at<test_event::first>().fire(1);
    handler.at<test_event::second>().fire(2);
    handler.at<test_event::third>().fire("x");

    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 2", "third x"}));
}

TEST(EventHandler, StartsWithEverySlotEmpty)
{
    // The handler is const, so this also needs at() and the slot's test for a callback to work on
    // a const object.
    const event_handler<event<test_event::first, void(int)>, event<test_event::second, void()>> handler;

    EXPECT_FALSE(handler.at<test_event::first>());
    EXPECT_FALSE(handler.at<test_event::second>());
}

TEST(EventSlot, ACallbackThatReplacesOrEmptiesItsOwnSlotFinishesOnTheFunctionItStartedWith)
{
    // The callback's own state is a heap string, so a callback destroyed while it runs reads
    // freed memory after set() (the sanitizer build reports it).
    for (const bool replace : {true, false})
    {
        SCOPED_TRACE(replace ? "replaced" : "emptied");
        event<test_event::first, void(int)> slot;
        std::vector<std::string> calls;
        const std::string first_name(64, 'a');
        slot.set(
            [&slot, &calls, replace, name = first_name](int v)
            {
                if (replace)
                {
                    // From here the slot holds another function, but the running one must stay
                    // alive until it returns, since name is still read below.
                    slot.set([&calls](int w) { calls.push_back("second " + std::to_string(w)); });
                }
                else
                {
                    slot.set({});
                }
                calls.push_back(name + " " + std::to_string(v));
            });

        // The first call runs the original callback in both rounds. The second reaches the
        // replacement, which adds "second 2", or an empty slot, which adds nothing.
        slot.fire(1);
        slot.fire(2);

        std::vector<std::string> expected{first_name + " 1"};
        if (replace)
        {
            expected.emplace_back("second 2");
        }
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(static_cast<bool>(slot), replace);
    }
}

TEST(EventSlot, ACallbackMayDestroyTheSlotThatRunsIt)
{
    std::optional<event<test_event::first, void(int)>> slot;
    slot.emplace();
    std::vector<std::string> calls;
    slot->set(
        [&slot, &calls, name = std::string(64, 'b')](int v)
        {
            // This ends the slot's life inside its own fire(). The captures must outlast it, and
            // fire() may not touch the slot once the callback returns.
            slot.reset();
            calls.push_back(name + " " + std::to_string(v));
        });

    slot->fire(1);

    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(calls, std::vector<std::string>{std::string(64, 'b') + " 1"});
}

TEST(EventSlot, ACallbackThatFiresItsOwnSlotAgainAfterReplacingItReachesTheNewFunction)
{
    // A nested dispatch (a round trip inside a callback) delivers the next event while the
    // first call still runs.
    event<test_event::first, void(int)> slot;
    std::vector<std::string> calls;
    slot.set(
        [&](int v)
        {
            slot.set([&calls](int w) { calls.push_back("new " + std::to_string(w)); });
            // With v = 1 this passes 2 to the new function, which records "new 2" before the outer
            // call resumes and records "old 1".
            slot.fire(v + 1);
            calls.push_back("old " + std::to_string(v));
        });

    slot.fire(1);

    EXPECT_EQ(calls, (std::vector<std::string>{"new 2", "old 1"}));
}

namespace
{
    // An object that owns its events, as stream, metadata and graph do: its own slots and its
    // listeners' share one hub, closed when the object goes.
    class fake_source
    {
      public:
        using event_type = test_event;
        using handler_type = event_handler<event<test_event::first, void(int)>,
                                           event<test_event::second, void(const std::string &)>>;
        using hub_type = pipewire::event_hub<handler_type>;

      private:
        // Shared, so that a delivery in progress can hold the hub after the object that made it is
        // gone.
        std::shared_ptr<hub_type> m_hub = std::make_shared<hub_type>();

      public:
        fake_source() = default;
        // A copy would share the hub, and the destructor of either object would close it for both.
        fake_source(const fake_source &) = delete;
        fake_source &operator=(const fake_source &) = delete;
        // Closing makes deliver() return false and wanted() report no callback, even while
        // listeners still exist.
        ~fake_source() { m_hub->close(); }

        [[nodiscard]] std::shared_ptr<hub_type> hub() const { return m_hub; }

        template <test_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            m_hub->own().template at<E>().set(std::move(callback));
        }
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        // What a source's C callback does: keeps the hub, delivers, and touches itself no more
        // when a callback destroyed it.
        static bool fire(const std::shared_ptr<hub_type> &hub, int value)
        {
            // True means that the source still exists after the delivery; false, that the hub was
            // closed before it or during it.
            return hub_type::deliver<test_event::first>(hub, value);
        }
    };

    using fake_listener = pipewire::event_listener<fake_source>;
} // namespace

TEST(EventHub, TheObjectsOwnSlotHearsFirstThenEachListenerInTheOrderTheyWereMade)
{
    fake_source source;
    std::vector<std::string> calls;
    auto second = source.listen<fake_listener>();
    auto third = source.listen<fake_listener>();
    // Callbacks are set in the reverse of the expected order, which shows that the listeners'
    // order comes from their making.
    third.on<test_event::first>([&](int v) { calls.push_back("third " + std::to_string(v)); });
    second.on<test_event::first>([&](int v) { calls.push_back("second " + std::to_string(v)); });
    source.on<test_event::first>([&](int v) { calls.push_back("own " + std::to_string(v)); });
    // Another event's slot hears nothing of this one.
    second.on<test_event::second>([&](const std::string &) { calls.emplace_back("wrong slot"); });

    EXPECT_TRUE(fake_source::fire(source.hub(), 1));
    // Emptying one party's slot leaves the others'.
    second.on<test_event::first>({});
    EXPECT_TRUE(fake_source::fire(source.hub(), 2));

    EXPECT_EQ(calls, (std::vector<std::string>{"own 1", "second 1", "third 1", "own 2", "third 2"}));
}

TEST(EventHub, WantedSaysWhetherAnySlotOfTheEventHoldsACallback)
{
    fake_source source;
    auto hub = source.hub();
    EXPECT_FALSE(hub->wanted<test_event::first>());
    {
        // The listener lives just for this block, and its destructor has to take its callback out
        // of the count.
        auto l = source.listen<fake_listener>();
        l.on<test_event::first>([](int) {});
        EXPECT_TRUE(hub->wanted<test_event::first>());
        EXPECT_FALSE(hub->wanted<test_event::second>());
    }
    EXPECT_FALSE(hub->wanted<test_event::first>()) << "a destroyed listener's slot counts no more";
    source.on<test_event::first>([](int) {});
    EXPECT_TRUE(hub->wanted<test_event::first>());
}

TEST(EventHub, ListenersDestroyedDuringADeliveryHearNothingMoreAndTheRestStillHear)
{
    // A callback destroys its own listener and the next one; the one after still hears, and
    // later deliveries reach only those left.
    fake_source source;
    std::vector<std::string> calls;
    std::optional<fake_listener> first;
    std::optional<fake_listener> second;
    first.emplace(source.listen<fake_listener>());
    second.emplace(source.listen<fake_listener>());
    auto third = source.listen<fake_listener>();
    first->on<test_event::first>(
        [&, name = std::string(64, 'f')](int v)
        {
            // The first reset destroys the listener whose callback is running, yet name is read
            // afterwards. The second removes a listener whose turn in this delivery is still to
            // come, so "second 1" is missing from the result.
            first.reset();
            second.reset();
            calls.push_back(name.substr(0, 5) + " " + std::to_string(v));
        });
    second->on<test_event::first>([&](int v) { calls.push_back("second " + std::to_string(v)); });
    third.on<test_event::first>([&](int v) { calls.push_back("third " + std::to_string(v)); });

    EXPECT_TRUE(fake_source::fire(source.hub(), 1));
    EXPECT_TRUE(fake_source::fire(source.hub(), 2));

    EXPECT_EQ(calls, (std::vector<std::string>{"fffff 1", "third 1", "third 2"}));
}

TEST(EventHub, AListenerMadeDuringADeliveryHearsFromTheNextEventOn)
{
    fake_source source;
    std::vector<std::string> calls;
    std::vector<fake_listener> made;
    made.reserve(4);
    source.on<test_event::first>(
        [&](int v)
        {
            calls.push_back("own " + std::to_string(v));
            if (made.empty())
            {
                // Made halfway through event 1, this listener must wait for event 2: the result
                // has "late 2" but no "late 1". The check for an empty vector keeps event 2 from
                // making another.
                made.push_back(source.listen<fake_listener>());
                made.back().on<test_event::first>([&](int w)
                                                  { calls.push_back("late " + std::to_string(w)); });
            }
        });

    fake_source::fire(source.hub(), 1);
    fake_source::fire(source.hub(), 2);

    EXPECT_EQ(calls, (std::vector<std::string>{"own 1", "own 2", "late 2"}));
}

TEST(EventHub, ACallbackThatDestroysTheSourceEndsTheDeliveryAndListenersOutliveIt)
{
    std::optional<fake_source> source;
    source.emplace();
    std::vector<std::string> calls;
    auto before = source->listen<fake_listener>();
    auto after = source->listen<fake_listener>();
    before.on<test_event::first>(
        [&](int v)
        {
            // Closes the hub in the middle of the delivery, so after, though it still exists, is
            // not called and the delivery returns false.
            source.reset();
            calls.push_back("before " + std::to_string(v));
        });
    after.on<test_event::first>([&](int v) { calls.push_back("after " + std::to_string(v)); });

    // Fetched beforehand, because the source is gone when the second delivery and wanted() need
    // the hub.
    auto hub = source->hub();
    EXPECT_FALSE(fake_source::fire(hub, 1)) << "the caller must learn that its object is gone";
    EXPECT_FALSE(fake_source::fire(hub, 2));
    EXPECT_FALSE(hub->wanted<test_event::first>());

    EXPECT_EQ(calls, std::vector<std::string>{"before 1"});
    // Both listeners are destroyed after the source, at the end of the test.
}

TEST(EventHub, AMovedListenerKeepsItsRegistrationAndItsSlots)
{
    fake_source source;
    int calls = 0;
    auto first = source.listen<fake_listener>();
    first.on<test_event::first>([&](int) { ++calls; });
    std::optional<fake_listener> moved{std::move(first)};

    fake_source::fire(source.hub(), 1);
    // Destroying the new owner must end the registration: event 1 raises calls to 1, event 2
    // leaves it there. A count of 2 would mean that a registration survived the reset, or that the
    // move had left two.
    moved.reset();
    fake_source::fire(source.hub(), 2);

    EXPECT_EQ(calls, 1);
}
