// The thread a loop stream's process callback runs on, in a session of its own: libpipewire
// runs a loop stream's cycle on its data thread when the loop is not running at that moment,
// so a program that runs its loop now and then (round trips, with work between) must still
// see every call on its own thread.

#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connected_test.hpp"

using test_support::connected_test;

TEST_F(connected_test, ALoopStreamIsCalledOnlyOnTheLoopThreadThoughTheLoopRunsNowAndThen)
{
    const auto here = std::this_thread::get_id();
    std::vector<pipewire::stream> streams;
    streams.reserve(3);
    std::atomic<int> calls{0};
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 3; i++)
    {
        const auto name = "loop-thread-" + std::to_string(i);
        auto made = pipewire::stream::create(c(), name, pipewire::properties{{"node.name", name}});
        ASSERT_TRUE(made.has_value()) << made.error().what();
        auto &s = streams.emplace_back(std::move(*made));
        pipewire::stream_options options;
        options.target = "test-sink";
        options.capture_sink = i % 2 == 0;
        ASSERT_TRUE(
            s.connect(i % 2 == 0 ? pipewire::stream_direction::capture : pipewire::stream_direction::playback,
                      {pipewire::sample_format::f32, 48000, 2, {}}, options,
                      [&](pipewire::audio_buffer &buffer)
                      {
                          calls.fetch_add(1);
                          if (std::this_thread::get_id() != here)
                          {
                              elsewhere.fetch_add(1);
                          }
                          if (float *samples = buffer.f32())
                          {
                              std::fill(samples, samples + buffer.samples(), 0.0F);
                          }
                      })
                .has_value());
    }
    // Linked first, with the loop running all the time.
    const auto running = [&](int wanted)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls.load() < wanted && std::chrono::steady_clock::now() < until)
        {
            (void)loop->run_until([&] { return calls.load() >= wanted; }, std::chrono::milliseconds(5));
        }
        return calls.load() >= wanted;
    };
    ASSERT_TRUE(running(20)) << calls.load() << " calls";

    // Then now and then, as a program that does other work between round trips.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until)
    {
        c().update(pipewire::update_strategy::sync);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(running(calls.load() + 20)) << calls.load() << " calls";
    EXPECT_EQ(elsewhere.load(), 0) << "of " << calls.load() << " calls";
    streams.clear();
    c().update(pipewire::update_strategy::sync);
}
