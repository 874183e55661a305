/*
 * Checks how main loops start, quit and nest, and which loop a context gets, by running real loops
 * in this process. The quit tests signal an event before calling run, so the callback is
 * dispatched from inside run and its quit is what lets run return. Flags set in the callbacks then
 * show how far each one got.
 */
#include <tolvane/context.hpp>
#include <tolvane/main_loop.hpp>

#include <cstdint>
#include <functional>
#include <utility>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <pipewire/context.h>
#include <pipewire/loop.h>
#include <pipewire/pipewire.h>

#include "loop_event.hpp"

using pipewire::context;
using pipewire::main_loop;

namespace
{
    // Counts over the whole process and is not reset between tests.
    int init_calls = 0;
} // namespace

// Stands in for libpipewire's pw_init for every caller in this process (the library's calls
// resolve to the executable's definition first), counts the call and hands it on.
extern "C" void pw_init(int *argc, char **argv[])
{
    ++init_calls;
    using init_function = void (*)(int *, char ***);
    // RTLD_NEXT skips this definition and finds the library's; a plain call to pw_init here would
    // recurse.
    static auto *real = reinterpret_cast<init_function>(dlsym(RTLD_NEXT, "pw_init"));
    real(argc, argv);
}

namespace
{
    using test_support::loop_event;

    // A run that never returns would hang the program; ctest's timeout ends it.
    using MainLoop = ::testing::Test;
} // namespace

TEST_F(MainLoop, ASecondMainLoopDoesNotInitialiseTheLibraryAgain)
{
    main_loop first;
    EXPECT_EQ(init_calls, 1);
    main_loop second;
    EXPECT_EQ(init_calls, 1);
}

TEST_F(MainLoop, AQuitFromACallbackEndsTheRunThatDispatchedItOnceTheCallbackHasFinished)
{
    main_loop loop;
    int calls = 0;
    bool finished = false;
    loop_event stop(loop,
                    [&]
                    {
                        ++calls;
                        loop.quit();
                        // Set after quit, so it stays false if quit does not return to the
                        // callback.
                        finished = true;
                    });

    stop.signal();
    loop.run();

    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);
}

TEST_F(MainLoop, AQuitInANestedRunEndsTheEnclosingRunTooAndRunningAgainResumes)
{
    main_loop loop;
    int quits = 0;
    bool nested_returned = false;
    bool resumed = false;

    loop_event inner(loop,
                     [&]
                     {
                         ++quits;
                         loop.quit();
                     });
    loop_event outer(loop,
                     [&]
                     {
                         // Signalled from within the outer callback, so the nested run dispatches
                         // it and its single quit has to end both runs.
                         inner.signal();
                         loop.run();
                         nested_returned = true;
                     });
    loop_event resume(loop,
                      [&]
                      {
                          resumed = true;
                          loop.quit();
                      });

    outer.signal();
    loop.run();
    EXPECT_TRUE(nested_returned);
    EXPECT_EQ(quits, 1) << "the enclosing run must return without a quit of its own";

    // If the earlier quit still held, this run would return before the callback and leave resumed
    // false.
    resume.signal();
    loop.run();
    EXPECT_TRUE(resumed);
}

TEST_F(MainLoop, AContextIsCreatedOnTheLoopItWasGiven)
{
    main_loop loop;
    context ctx(loop);

    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(ctx.get_loop(), &loop);
    // Asks libpipewire itself, where the check above only compares the wrapper's address.
    EXPECT_EQ(pw_context_get_main_loop(ctx.get()), loop.get());
}
