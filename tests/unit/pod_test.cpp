/*
 * Tests the spa::pod handle on PODs held in plain memory. A handle made from a non-const pointer
 * is a view of the caller's memory, while one made from a const pointer owns a copy, so many tests
 * cast their pointer just to choose between the two. Well-formed PODs come from built, and raw_pod
 * supplies bodies or type ids that the builder would not produce. Writes are checked in the raw
 * body bytes as well as through the handle, and a built object must outlive the views into its
 * buffer.
 */
#include <tolvane/spa/pod.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/pod.h>

#include "pod_memory.hpp"

using pipewire::spa::pod;
using pipewire::spa::pod_type;

namespace
{
    using test_support::pod_memory;
    using test_support::raw_pod;

    // POD memory of exactly the size the POD claims, so that the address sanitizer reports any
    // read past it.
    pod_memory exact_copy(const spa_pod *source)
    {
        // Header plus body, without the padding that follows a POD in a buffer: a bool takes 8 + 4
        // = 12 bytes here, not 16.
        const std::size_t size = SPA_POD_SIZE(source);
        auto *memory = static_cast<spa_pod *>(std::malloc(size));
        std::memcpy(memory, source, size);
        return pod_memory(memory);
    }

    // Builds PODs with SPA's own builder into a buffer of its own.
    class built
    {
        // PODs are laid out on 8-byte boundaries. The buffer does not grow, so the PODs made by
        // one object have to fit in it together.
        alignas(8) std::uint8_t m_buffer[1024]{};
        spa_pod_builder m_builder{};

        // Notes the builder's offset before the build step and returns the address at that offset,
        // where the new POD's header lands. The builder pads to 8 bytes, so after a bool at offset
        // 0 the next POD starts at 16. Earlier pointers stay valid because the buffer never moves.
        template <typename Build> spa_pod *add(Build &&build)
        {
            const std::uint32_t start = m_builder.state.offset;
            build(&m_builder);
            return static_cast<spa_pod *>(SPA_PTROFF(m_buffer, start, void));
        }

      public:
        built() { spa_pod_builder_init(&m_builder, m_buffer, sizeof(m_buffer)); }
        // The builder holds a pointer to m_buffer, so a copied object would go on writing into the
        // buffer of the original.
        built(const built &) = delete;
        built &operator=(const built &) = delete;

        spa_pod *boolean(bool value)
        {
            return add([&](spa_pod_builder *builder) { spa_pod_builder_bool(builder, value); });
        }
        spa_pod *num_float(float value)
        {
            return add([&](spa_pod_builder *builder) { spa_pod_builder_float(builder, value); });
        }
        spa_pod *string(const char *value)
        {
            return add([&](spa_pod_builder *builder) { spa_pod_builder_string(builder, value); });
        }
        spa_pod *props(float volume, bool mute)
        {
            return add(
                [&](spa_pod_builder *builder)
                {
                    spa_pod_frame frame{};
                    spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
                    spa_pod_builder_prop(builder, SPA_PROP_volume, 0);
                    spa_pod_builder_float(builder, volume);
                    spa_pod_builder_prop(builder, SPA_PROP_mute, 0);
                    spa_pod_builder_bool(builder, mute);
                    spa_pod_builder_pop(builder, &frame);
                });
        }
    };

    // Reads the body without going through the handle, so a wrong write cannot be hidden by an
    // equally wrong read. SPA stores a bool as a 32-bit integer, hence 0 or 1.
    std::int32_t bool_body(const spa_pod *value)
    {
        std::int32_t body = 0;
        std::memcpy(&body, SPA_POD_BODY_CONST(value), sizeof(body));
        return body;
    }
} // namespace

TEST(PodCopy, SurvivesTheDestructionOfItsSource)
{
    built source;
    pod_memory memory = exact_copy(source.boolean(true));

    const pod copy(static_cast<const spa_pod *>(memory.get()));
    // The source goes before the first read: a handle that had only kept the pointer would now
    // read freed memory.
    memory.reset();

    EXPECT_EQ(copy.type(), pod_type::boolean);
    EXPECT_TRUE(copy.as<bool>());
}

TEST(PodWrite, ThroughAViewChangesTheViewedObject)
{
    built source;
    spa_pod *object = source.props(1.0F, false);
    auto *mute = spa_pod_find_prop(object, nullptr, SPA_PROP_mute);
    ASSERT_NE(mute, nullptr);

    // The lookup returns a const property, and a const pointer would give a copy. The cast selects
    // the view, and the write is legal because the property lies in the builder's own non-const
    // buffer.
    pod view(const_cast<spa_pod *>(&mute->value));
    view.write(true);

    EXPECT_EQ(view.get(), &mute->value);
    EXPECT_EQ(bool_body(&mute->value), 1);
}

TEST(PodWrite, ThroughACopyLeavesTheSourceUntouched)
{
    built source;
    spa_pod *value = source.boolean(false);

    pod copy(static_cast<const spa_pod *>(value));
    copy.write(true);

    EXPECT_NE(copy.get(), value);
    EXPECT_TRUE(copy.as<bool>());
    EXPECT_EQ(bool_body(value), 0);
}

TEST(PodWrite, FloatRoundTripsInPlace)
{
    built source;
    // 0.25 and 0.75 are exact in binary, so the results can be compared with plain equality.
    spa_pod *value = source.num_float(0.25F);

    pod view(value);
    view.write(0.75F);

    float stored = 0.0F;
    std::memcpy(&stored, SPA_POD_BODY(value), sizeof(stored));
    EXPECT_EQ(stored, 0.75F);
    EXPECT_EQ(view.as<float>(), 0.75F);
}

TEST(PodDescription, ReportsTypeSizeAndNameFromTheRootTable)
{
    built source;
    struct expectation
    {
        spa_pod *value;
        pod_type type;
        std::size_t size;
        const char *name;
    };
    // Sizes are those of the body, without the 8-byte header. The string counts its terminator, 2
    // + 1 = 3. The object has 8 bytes for its type and id, then two properties of 24 each: key and
    // flags 8, value header 8, value 4, padding 4; 8 + 2 * 24 = 56.
    const expectation cases[] = {
        {source.boolean(true), pod_type::boolean, 4, "Spa:Bool"},
        {source.num_float(1.5F), pod_type::num_float, 4, "Spa:Float"},
        {source.string("ab"), pod_type::string, 3, "Spa:String"},
        {source.props(0.5F, true), pod_type::object, 56, "Spa:Pod:Object"},
    };

    for (const auto &expected : cases)
    {
        SCOPED_TRACE(expected.name);
        // The first handle is a view and the second a copy; both must describe the POD alike.
        for (const pod &handle : {pod(expected.value), pod(static_cast<const spa_pod *>(expected.value))})
        {
            EXPECT_EQ(handle.type(), expected.type);
            EXPECT_EQ(handle.size(), expected.size);
            EXPECT_EQ(handle.name(), expected.name);
            ASSERT_NE(handle.get_type(), nullptr);
            EXPECT_STREQ(handle.get_type()->name, expected.name);
        }
    }
}

// An unknown type is no error: the raw id is still reported, the table entry is null and the name
// is empty.
TEST(PodDescription, ATypeIdWithoutATableEntryHasAnEmptyName)
{
    pod_memory memory = raw_pod(0x7fff0001, {0, 0, 0, 0});
    const pod handle(memory.get());

    EXPECT_EQ(static_cast<std::uint32_t>(handle.type()), 0x7fff0001U);
    EXPECT_EQ(handle.get_type(), nullptr);
    EXPECT_EQ(handle.name(), "");
}

TEST(PodString, ReadsTheTextUpToItsTerminator)
{
    built source;
    const pod handle(static_cast<const spa_pod *>(source.string("node")));
    EXPECT_EQ(handle.as<std::string>(), "node");

    // The body is four bytes long but has a NUL at index 2, so the text ends there and the 'd' is
    // left out.
    pod_memory embedded = raw_pod(SPA_TYPE_String, {'a', 'b', 0, 'd'});
    EXPECT_EQ(pod(embedded.get()).as<std::string>(), "ab");
}

TEST(PodString, StopsAtTheEndOfABodyWithoutTerminator)
{
    // The bytes after the body are not NUL, so an unbounded read would take them in.
    pod_memory memory = raw_pod(SPA_TYPE_String, {'a', 'b', 'c', 'd'}, 8, 'x');
    EXPECT_EQ(pod(memory.get()).as<std::string>(), "abcd");

    pod_memory empty = raw_pod(SPA_TYPE_String, {});
    EXPECT_EQ(pod(empty.get()).as<std::string>(), "");
}

TEST(PodValue, ABodyTooShortForItsTypeReadsAsZeroAndIsNotWritten)
{
    // A bool or float POD of size 0 followed by other bytes: nothing past the body is used.
    pod_memory boolean = raw_pod(SPA_TYPE_Bool, {}, 4, 0xff);
    // Two bytes of body where a float needs four: a full read would take in two of the 0xff bytes
    // behind it.
    pod_memory number = raw_pod(SPA_TYPE_Float, {0, 0}, 4, 0xff);
    pod bool_view(boolean.get());
    pod float_view(number.get());

    EXPECT_FALSE(bool_view.as<bool>());
    EXPECT_EQ(float_view.as<float>(), 0.0F);
    // Writing false is a real check here, since it would turn 0xff bytes behind the empty body
    // into zeros.
    bool_view.write(false);
    float_view.write(2.0F);

    const auto *after_bool = static_cast<const std::uint8_t *>(SPA_POD_BODY_CONST(boolean.get()));
    // Skips the two body bytes, so that the comparison covers just the filler.
    const auto *after_float = static_cast<const std::uint8_t *>(SPA_POD_BODY_CONST(number.get())) + 2;
    EXPECT_EQ(std::vector<std::uint8_t>(after_bool, after_bool + 4), std::vector<std::uint8_t>(4, 0xff));
    EXPECT_EQ(std::vector<std::uint8_t>(after_float, after_float + 4), std::vector<std::uint8_t>(4, 0xff));
}

// Under the address sanitizer a second free of the old copy, or a leak of it, fails this.
TEST(PodMove, AssignmentFreesTheOldCopyAndKeepsTheSourcesCopy)
{
    built source;
    pod target(static_cast<const spa_pod *>(source.num_float(1.0F)));
    auto moved = std::make_unique<pod>(static_cast<const spa_pod *>(source.num_float(2.0F)));
    // The address is kept to show that the move hands over the same memory instead of making
    // another copy.
    spa_pod *kept = moved->get();

    target = std::move(*moved);
    moved.reset();

    EXPECT_EQ(target.get(), kept);
    EXPECT_EQ(target.as<float>(), 2.0F);
}

TEST(PodMove, ConstructionHandsTheCopyOn)
{
    built source;
    auto original = std::make_unique<pod>(static_cast<const spa_pod *>(source.string("ab")));
    spa_pod *kept = original->get();

    const pod moved(std::move(*original));
    original.reset();

    EXPECT_EQ(moved.get(), kept);
    EXPECT_EQ(moved.as<std::string>(), "ab");
}

// The view points into the array inside source, which is not heap memory of its own. Freeing it,
// on assignment or when target ends, would be an invalid free.
TEST(PodMove, AssigningAViewOverACopyFreesOnlyTheCopy)
{
    built source;
    spa_pod *viewed = source.boolean(true);
    pod target(static_cast<const spa_pod *>(source.num_float(1.0F)));

    target = pod(viewed);

    EXPECT_EQ(target.get(), viewed);
    EXPECT_TRUE(target.as<bool>());
}

// The first call leaves the handle null, which makes the second call, and the destructor after it,
// do nothing.
TEST(PodDestroy, ReleasesTheCopyOnlyOnce)
{
    built source;
    pod copy(static_cast<const spa_pod *>(source.boolean(true)));
    copy.destroy();
    copy.destroy();
    EXPECT_EQ(copy.get(), nullptr);
}

// The checks must hold in release builds too, where NDEBUG is defined.
TEST(PodDeathTest, WrongTypedAccessStopsWithTheAssertedExpression)
{
    built source;
    pod boolean(source.boolean(true));
    pod number(source.num_float(1.0F));

    // EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
    // writes to stderr, so the handles here stay usable for the next check. The parentheses are
    // escaped because the pattern is a regular expression.
    EXPECT_DEATH(static_cast<void>(boolean.as<float>()),
                 "Assertion `type\\(\\) == pod_type::num_float' failed");
    EXPECT_DEATH(boolean.write(1.0F), "Assertion `type\\(\\) == pod_type::num_float' failed");
    EXPECT_DEATH(static_cast<void>(number.as<bool>()), "Assertion `type\\(\\) == pod_type::boolean' failed");
    EXPECT_DEATH(number.write(true), "Assertion `type\\(\\) == pod_type::boolean' failed");
    EXPECT_DEATH(static_cast<void>(number.as<std::string>()),
                 "Assertion `type\\(\\) == pod_type::string' failed");
}

TEST(PodDeathTest, ANullOrEmptyHandleStopsWithItsMessage)
{
    EXPECT_DEATH(pod{static_cast<spa_pod *>(nullptr)}, "a spa::pod is made from a null pointer");
    EXPECT_DEATH(pod{static_cast<const spa_pod *>(nullptr)}, "a spa::pod is made from a null pointer");

    built source;
    pod copy(static_cast<const spa_pod *>(source.boolean(true)));
    copy.destroy();
    EXPECT_DEATH(static_cast<void>(copy.type()), "holds no POD \\(moved from or destroyed\\)");
    EXPECT_DEATH(static_cast<void>(copy.size()), "holds no POD");
    EXPECT_DEATH(static_cast<void>(copy.name()), "holds no POD");
    EXPECT_DEATH(static_cast<void>(copy.as<bool>()), "holds no POD");
    EXPECT_DEATH(copy.write(true), "holds no POD");
    // get_type() and get() answer null on an empty handle instead of stopping the process, unlike
    // the accessors above.
    EXPECT_EQ(copy.get_type(), nullptr);

    pod moved(static_cast<const spa_pod *>(source.num_float(1.0F)));
    pod target = std::move(moved);
    EXPECT_DEATH(static_cast<void>(moved.type()), "holds no POD"); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.get(), nullptr);                               // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.as<float>(), 1.0F);
}
