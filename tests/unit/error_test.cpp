/*
 * Checks that an error carries its sequence number, result code and message intact, and that a
 * result passes errors through a map. The error tests compare all three fields through
 * expect_fields, after copies, moves, assignments and the loss of the source text. The result
 * tests use map, as tl::expected provides it, and watch whether the function is called.
 */
#include <tolvane/error.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

using pipewire::error;
using pipewire::result;

// Errors are values: an error must not be catchable as a std::exception.
static_assert(!std::is_convertible_v<error *, std::exception *>);

namespace
{
    void expect_fields(const error &e, int seq, int res, const std::string &message)
    {
        EXPECT_EQ(e.seq(), seq);
        EXPECT_EQ(e.res(), res);
        EXPECT_EQ(std::string(e.what()), message);
    }
} // namespace

TEST(Error, CopiesAndMovesKeepTheSequenceNumberResultCodeAndMessage)
{
    const error original{12, -ENOENT, "unknown global 42"};

    const error copied(original);
    expect_fields(copied, 12, -ENOENT, "unknown global 42");

    // Starts with other values, so an assignment that did nothing would be noticed.
    error assigned{0, 0, "other"};
    assigned = original;
    expect_fields(assigned, 12, -ENOENT, "unknown global 42");

    error source(original);
    const error moved(std::move(source));
    expect_fields(moved, 12, -ENOENT, "unknown global 42");

    error move_assigned{0, 0, "other"};
    move_assigned = error(original);
    expect_fields(move_assigned, 12, -ENOENT, "unknown global 42");

    // Neither copying it nor moving from its copies may have changed the original.
    expect_fields(original, 12, -ENOENT, "unknown global 42");
}

TEST(Error, KeepsItsMessageAfterTheReportedTextIsGone)
{
    // libpipewire's message is valid only while the event is dispatched.
    auto text = std::make_unique<std::string>("no such factory");
    const error e{3, -EINVAL, text->c_str()};
    // Overwriting the text before freeing it makes a kept pointer show up as x's, even if the
    // freed memory would still have held the old bytes.
    text->assign(text->size(), 'x');
    text.reset();

    expect_fields(e, 3, -EINVAL, "no such factory");
}

TEST(Error, TakesANullMessageAsEmpty)
{
    // A std::string must not be built from a null pointer, so the constructor has to treat this
    // case apart.
    const error e{1, -EIO, static_cast<const char *>(nullptr)};
    expect_fields(e, 1, -EIO, "");
}

TEST(Result, ATransformOfAnErrorDoesNotCallTheFunctionAndKeepsTheError)
{
    const result<int> failed = tl::unexpected(error{5, -EPERM, "denied"});
    bool called = false;

    auto mapped = failed.map(
        [&](int value)
        {
            called = true;
            return value + 1;
        });
    // A function that returns nothing maps to a result of void, which still has to carry the
    // error.
    auto mapped_to_void = failed.map([&](int) { called = true; });
    static_assert(std::is_same_v<decltype(mapped_to_void), tl::expected<void, error>>);

    EXPECT_FALSE(called);
    ASSERT_FALSE(mapped.has_value());
    expect_fields(mapped.error(), 5, -EPERM, "denied");
    ASSERT_FALSE(mapped_to_void.has_value());
    expect_fields(mapped_to_void.error(), 5, -EPERM, "denied");
}

TEST(Result, ATransformOfAValueCallsTheFunctionOnce)
{
    const result<int> ok = 41;
    // A count and not a flag, so that a second call would be seen as well.
    int calls = 0;

    auto mapped = ok.map(
        [&](int value)
        {
            ++calls;
            return value + 1;
        });

    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, 42);
}
