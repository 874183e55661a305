#include <tolvane/core.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/spa/pod.hpp>
#include <tolvane/volume.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>
#include <spa/param/param.h>

#include "connected_test.hpp"
#include "session.hpp"

using pipewire::node;
using pipewire::properties;
using pipewire::update_strategy;
using test_support::output_of;
using test_support::wait_until;

namespace
{
    class Volume : public test_support::connected_test
    {
      protected:
        void SetUp() override
        {
            connected_test::SetUp();
            test_support::require_program("wpctl", "wireplumber");
        }

        // A running null sink with three channels, owned by this client, once the session
        // manager has configured it. PipeWire 1.x keeps the Props given to a suspended adapter
        // node for when it starts, so it always runs. Its ports appear when the session manager
        // sets the port configuration; PipeWire 1.4 and later may take Props given before that
        // and lose them at a later change of the node.
        node create_sink()
        {
            static int counter = 0;
            auto props = test_support::owned_sink_properties("volume-test-" + std::to_string(getpid()) + "-" +
                                                                 std::to_string(counter++),
                                                             "[FL FR LFE]", true);
            auto created =
                c().create<node>("adapter", props, node::type, node::version, update_strategy::sync).get();
            EXPECT_TRUE(created.has_value()) << created.error().what();
            const auto id = created->id();
            EXPECT_TRUE(pump_until(
                [&]
                {
                    auto bound = reg->bind<node>(id, update_strategy::sync).get();
                    return bound && bound->info().n_input_ports == 3;
                }))
                << "the session manager never gave the sink its ports";
            return std::move(created.value());
        }

        // What wpctl shows on its standard output, such as "Volume: 0.50 [MUTED]"; what
        // libpipewire logs goes to its standard error.
        static std::string wpctl_volume(std::uint32_t id)
        {
            return output_of("wpctl get-volume " + std::to_string(id));
        }

        // The node's volume as its Props parameter holds it now.
        std::optional<pipewire::volume_state> current(node &sink)
        {
            auto params = sink.params();
            c().update(update_strategy::sync);
            auto values = params.get();
            auto props = values.find(SPA_PARAM_Props);
            if (props == values.end())
            {
                return std::nullopt;
            }
            return pipewire::read_volume(props->second);
        }

        static bool all_near(const pipewire::volume_state &state, float level, std::size_t channels)
        {
            if (state.channels.size() != channels)
            {
                return false;
            }
            for (float channel : state.channels)
            {
                if (std::fabs(channel - level) > 0.005F)
                {
                    return false;
                }
            }
            return true;
        }
    };
} // namespace

TEST_F(Volume, ALevelSetThroughVolumePropsIsWhatWpctlShows)
{
    auto sink = create_sink();
    const auto id = sink.id();
    ASSERT_TRUE(pump_until([&] { return current(sink).has_value(); }));
    ASSERT_EQ(current(sink)->channels.size(), 3U);

    sink.set_param(SPA_PARAM_Props, pipewire::volume_props(0.5F, 3));
    c().update(update_strategy::sync);
    EXPECT_TRUE(wait_until([&] { return wpctl_volume(id).rfind("Volume: 0.50", 0) == 0; }))
        << wpctl_volume(id);

    sink.set_param(SPA_PARAM_Props, pipewire::mute_props(true));
    c().update(update_strategy::sync);
    EXPECT_TRUE(wait_until([&] { return wpctl_volume(id).find("Volume: 0.50 [MUTED]") == 0; }))
        << wpctl_volume(id);
}

TEST_F(Volume, AChangeWpctlMakesReadsBackOnTheCubicScaleWithTheMasterVolumeApart)
{
    auto sink = create_sink();
    const auto id = sink.id();
    ASSERT_TRUE(pump_until([&] { return current(sink).has_value(); }));

    output_of("wpctl set-volume " + std::to_string(id) + " 0.3");
    output_of("wpctl set-mute " + std::to_string(id) + " 1");
    std::optional<pipewire::volume_state> state;
    EXPECT_TRUE(pump_until(
        [&]
        {
            state = current(sink);
            return state && all_near(*state, 0.3F, 3) && state->mute == true;
        }))
        << wpctl_volume(id);
    ASSERT_TRUE(state);
    // wpctl leaves the master gain as it was.
    EXPECT_EQ(state->master, 1.0F);
}
