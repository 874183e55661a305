#include <tolvane/listener.hpp>

#include <optional>
#include <stdexcept>
#include <string>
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
                    slot.set([&calls](int w) { calls.push_back("second " + std::to_string(w)); });
                }
                else
                {
                    slot.set({});
                }
                calls.push_back(name + " " + std::to_string(v));
            });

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
            slot.fire(v + 1);
            calls.push_back("old " + std::to_string(v));
        });

    slot.fire(1);

    EXPECT_EQ(calls, (std::vector<std::string>{"new 2", "old 1"}));
}
