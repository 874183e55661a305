// The example programs, run against the private session; pw-dump and pw-metadata say what
// their output should be.

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

namespace
{
    using test_support::trimmed;

    // One node as list-volumes prints it, or as pw-dump shows it ("-" for no volume).
    struct volume_line
    {
        std::string name;
        // Kept as text because it can hold several figures and a marker, as in "0.25 0.25
        // [MUTED]". dumped_channel_volumes also keeps its raw gains and mute flag here until it
        // has rewritten them.
        std::string volume;
    };

    // Splits lines of id, name and volume at tabs, the volume being the rest of the line with its
    // spaces. "42\ttest-sink\t0.25 0.25" becomes entry 42 with name "test-sink" and volume "0.25
    // 0.25". An empty name is kept, but a line whose volume is empty or absent is dropped, which
    // is why the dump filters must print something in that field.
    std::map<std::uint32_t, volume_line> parse(const std::string &text)
    {
        std::map<std::uint32_t, volume_line> lines;
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream fields{line};
            std::string id;
            volume_line entry;
            if (std::getline(fields, id, '\t') && std::getline(fields, entry.name, '\t') &&
                std::getline(fields, entry.volume))
            {
                // A repeated id keeps its first line, and an id that does not start with a number
                // makes stoul throw.
                lines.emplace(static_cast<std::uint32_t>(std::stoul(id)), entry);
            }
        }
        return lines;
    }

    // Prints the dump in the three-field form that parse reads. The figure is the node's single
    // volume property, not its channel volumes; SetUp uses it to see whether a stream has its
    // Props yet.
    std::map<std::uint32_t, volume_line> dumped_volumes()
    {
        return parse(test_support::dumped(test_support::objects_of("Node") +
                                          " | \"\\(.id)\\t\\(.info.props.\"node.name\" // "
                                          "\"\")\\t\\(.info.params.Props[0].volume // \"-\")\""));
    }

    // Each node's channel volumes from pw-dump on wpctl's scale (the cube root of the gain),
    // as list-volumes should print them.
    std::map<std::uint32_t, volume_line> dumped_channel_volumes()
    {
        // The third field carries the linear gains followed by the mute flag, such as "0.015625
        // 0.015625 true". A node without channel volumes leaves just "false" there, so parse still
        // keeps its line.
        auto raw = parse(
            test_support::dumped(test_support::objects_of("Node") +
                                 " | \"\\(.id)\\t\\(.info.props.\"node.name\" // "
                                 "\"\")\\t\\((.info.params.Props[0].channelVolumes // []) "
                                 "| map(tostring) | join(\" \")) \\(.info.params.Props[0].mute // false)\""));
        for (auto &[id, line] : raw)
        {
            std::istringstream fields{line.volume};
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
            {
                words.push_back(word);
            }
            // The last word is the mute flag.
            const bool muted = !words.empty() && words.back() == "true";
            // Removes the flag so that only gains are left to convert; pop_back on an empty vector
            // would be undefined.
            if (!words.empty())
            {
                words.pop_back();
            }
            std::string text;
            for (const auto &gain : words)
            {
                char figure[32];
                // A gain of 0.015625 has the cube root 0.25 and prints as "0.25". Two decimals are
                // needed because the result is compared with list-volumes as text.
                std::snprintf(figure, sizeof(figure), "%.2f", std::cbrt(std::stod(gain)));
                text += (text.empty() ? "" : " ") + std::string(figure);
            }
            // A node without gains gets "-" even when its mute flag is set. The example above ends
            // as "0.25 0.25 [MUTED]".
            line.volume = text.empty() ? "-" : muted ? text + " [MUTED]" : text;
        }
        return raw;
    }

    // The id of the node with this "node.name"; 0 when there is none.
    std::uint32_t node_id(const std::string &name)
    {
        // Id 0 belongs to the PipeWire core, so it cannot be mistaken for a node.
        return test_support::dumped_node_id(name).value_or(0);
    }

    // A minute of silence (8 kHz, mono, 16 bit), for a stream to play.
    std::string silence_file()
    {
        auto path = test_support::shared_session().dir() + "/examples-silence.wav";
        const std::uint32_t rate = 8000;
        // 8000 samples of two bytes for 60 seconds make 960000 bytes.
        const std::uint32_t data_size = rate * 2 * 60;
        std::ofstream out(path, std::ios::binary);
        // Both helpers write the number's bytes in host order, which matches the little-endian
        // fields of a WAV file on a little-endian machine.
        auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
        auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
        out.write("RIFF", 4);
        // The RIFF size leaves out the first eight bytes of the file: 36 bytes of remaining header
        // plus the data, here 960036.
        u32(36 + data_size);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1); // PCM
        u16(1); // mono
        u32(rate);
        // Bytes per second, 16000 here. The two fields after it are the bytes per frame and the
        // bits per sample, and all three must change together with the sample format or the
        // channel count.
        u32(rate * 2);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(data_size);
        const std::vector<char> zeros(data_size, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        // The output stream is flushed and closed as the function returns, so the file is complete
        // before the player gets its path.
        return path;
    }

    bool same_volume(const std::string &a, const std::string &b)
    {
        // "-" is no number and would make stod throw, so it is compared as text and equals only
        // itself.
        if (a == "-" || b == "-")
        {
            return a == b;
        }
        // The two texts may print the same gain with different precision, so the last digits are
        // allowed to differ.
        return std::fabs(std::stod(a) - std::stod(b)) < 1e-4;
    }

    // Runs the examples with a playback stream of another program on the daemon, at volume
    // 0.6. The session manager stores stream volumes on disk, keyed by media role (then
    // application and node name), and restores them in every later session: the stream gets
    // a role and name of its own, so a volume set here never reaches anyone else's streams.
    class Examples : public ::testing::Test
    {
      protected:
        std::string dir;
        // Serves as both media role and node name. The pid keeps it apart from other runs, while
        // tests in the same process share it and so may get back a volume that an earlier one
        // left.
        const std::string stream = "tolvane-examples-" + std::to_string(getpid());
        // Optional so that SetUp can start the player after its checks and a test can end it
        // early.
        std::optional<test_support::child_process> player;

        void SetUp() override
        {
#ifndef TOLVANE_EXAMPLES_DIR
            GTEST_SKIP() << "the examples are not built (TOLVANE_BUILD_EXAMPLES is off)";
#else
            dir = TOLVANE_EXAMPLES_DIR;
            for (const char *program : {"list-volumes", "set-volume", "default-sink"})
            {
                ASSERT_EQ(access((dir + "/" + program).c_str(), X_OK), 0)
                    << "no example program " << dir << "/" << program;
            }
            test_support::shared_session();
            test_support::require_program("jq", "jq");
            test_support::require_program("pw-metadata", "pipewire-bin");
            test_support::require_program("pw-cat", "pipewire-bin");

            player.emplace(std::vector<std::string>{"pw-cat", "--playback", "--media-role", stream,
                                                    "--volume", "0.6", "-P", "{ node.name = " + stream + " }",
                                                    silence_file()});
            ASSERT_TRUE(test_support::wait_until(
                [&] { return node_id(stream) != 0 && dumped_volumes().at(node_id(stream)).volume != "-"; }))
                << "the player's stream did not appear: " << player->err();
#endif
        }

        std::string program(const std::string &name) const
        {
            return dir + "/" + name;
        }
    };
} // namespace

TEST_F(Examples, ListVolumesPrintsEveryNodeWithTheChannelVolumesWpctlShows)
{
    // wpctl sets every channel to the cube of its level; list-volumes shows the level.
    const auto stream_id = std::to_string(node_id(stream));
    const auto sink_id = std::to_string(node_id("test-sink"));
    test_support::output_of("wpctl set-volume " + stream_id + " 0.5");
    test_support::output_of("wpctl set-volume " + sink_id + " 0.25");
    test_support::output_of("wpctl set-mute " + sink_id + " 1");
    // The listing and the dump below are two separate snapshots, so the changes must have settled
    // before either is taken.
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            return trimmed(test_support::output_of("wpctl get-volume " + stream_id)) == "Volume: 0.50" &&
                   trimmed(test_support::output_of("wpctl get-volume " + sink_id)) == "Volume: 0.25 [MUTED]";
        }));

    auto listed = parse(test_support::output_of(program("list-volumes")));
    auto dumped = dumped_channel_volumes();
    // Equal sizes, together with finding every dumped id in the listing, show that both hold the
    // same nodes.
    ASSERT_EQ(listed.size(), dumped.size());
    for (const auto &[id, expected] : dumped)
    {
        SCOPED_TRACE("node " + std::to_string(id) + " " + expected.name);
        ASSERT_EQ(listed.count(id), 1U);
        EXPECT_EQ(listed.at(id).name, expected.name);
        EXPECT_EQ(listed.at(id).volume, expected.volume);
    }
    // The two drivers have no volume; the sink and the stream have one.
    EXPECT_EQ(listed.size(), 4U);
    // The stereo sink has a figure for each channel and the marker once at the end; the mono
    // stream has a single figure.
    EXPECT_EQ(listed.at(node_id("test-sink")).volume, "0.25 0.25 [MUTED]");
    EXPECT_EQ(listed.at(node_id(stream)).volume, "0.50");

    // The session outlives this test, so the stream and the sink go back to full volume and the
    // sink is unmuted.
    test_support::output_of("wpctl set-volume " + stream_id + " 1");
    test_support::output_of("wpctl set-volume " + sink_id + " 1");
    test_support::output_of("wpctl set-mute " + sink_id + " 0");
}

namespace
{
    // The figure wpctl shows for a node ("0.50" of "Volume: 0.50 [MUTED]").
    std::string wpctl_figure(std::uint32_t id)
    {
        const auto shown = trimmed(test_support::output_of("wpctl get-volume " + std::to_string(id)));
        // The prefix is eight characters long and the figure the next four, so "Volume: 0.50
        // [MUTED]" gives "0.50". Text without the prefix is returned whole, so a failed comparison
        // shows what wpctl said.
        return shown.rfind("Volume: ", 0) == 0 ? shown.substr(8, 4) : shown;
    }
} // namespace

TEST_F(Examples, SetVolumeSetsEveryChannelAsWpctlDoesAndPrintsTheLevelReadBack)
{
    for (const auto &[name, level, figure] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {stream, "0.3", "0.30"},
             {stream, "0.75", "0.75"},
             {"test-sink", "0.4", "0.40"},
         })
    {
        SCOPED_TRACE(name + " " + level);
        const auto id = node_id(name);
        // Standard error is merged into the output, so the exact comparison below also fails on a
        // stray warning.
        auto result = test_support::run(program("set-volume") + " " + name + " " + level + " 2>&1");
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, name + ": " + figure + "\n");
        EXPECT_EQ(wpctl_figure(id), figure);
        // Every channel holds the cube of the level, as after "wpctl set-volume".
        const auto cube = std::to_string(std::pow(std::stod(level), 3.0));
        for (const auto &channel : test_support::lines(test_support::dumped(
                 test_support::objects_of("Node") + " | select(.id == " + std::to_string(id) +
                 ") | .info.params.Props[0].channelVolumes[]")))
        {
            // For level 0.3 the expected gain is 0.027 and for 0.75 it is 0.421875.
            EXPECT_TRUE(same_volume(channel, cube)) << channel << " against " << cube;
        }
    }
    test_support::output_of("wpctl set-volume " + std::to_string(node_id(stream)) + " 1");
    test_support::output_of("wpctl set-volume " + std::to_string(node_id("test-sink")) + " 1");
}

TEST_F(Examples, SetVolumeRefusesBadInputWithAMessage)
{
    struct bad_case
    {
        std::string arguments;
        // The cases expect 2 for arguments the program cannot use and 1 for a well-formed request
        // that the named node cannot meet.
        int status;
        std::string message;
    };
    // Read before the refused calls and compared after them, to show that none of them changed the
    // stream's volume.
    const auto before = wpctl_figure(node_id(stream));
    // The usage cases are no arguments, a missing level, a level that is not a number and a
    // negative one.
    for (const auto &[arguments, status, message] : std::vector<bad_case>{
             {"", 2, "Usage: "},
             {stream, 2, "Usage: "},
             {stream + " loud", 2, "Usage: "},
             {stream + " -1", 2, "Usage: "},
             {"tolvane-nobody-here 0.5", 1, "tolvane-nobody-here: no node has that name"},
             // A driver has no Props parameter at all.
             {"Dummy-Driver 0.5", 1, "Dummy-Driver: has no channel volumes"},
         })
    {
        SCOPED_TRACE(arguments);
        auto result = test_support::run(program("set-volume") + " " + arguments + " 2>&1");
        EXPECT_EQ(result.status, status);
        EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
    }
    EXPECT_EQ(wpctl_figure(node_id(stream)), before);
}

TEST_F(Examples, DefaultSinkPrintsTheNameInTheDefaultMetadata)
{
    // The session manager names the default sink shortly after the sink appears.
    std::string expected;
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            // sed cuts the JSON value out of the line and jq takes the bare name from it, so
            // {"name":"test-sink"} gives test-sink. While the key is unset, jq gets no input and
            // prints nothing, and the polling goes on.
            expected = trimmed(test_support::output_of("pw-metadata -n default 0 default.audio.sink | sed -n "
                                                       "\"s/.* value:'\\(.*\\)' type:.*/\\1/p\" | "
                                                       "jq -r .name"));
            return !expected.empty();
        }));
    EXPECT_EQ(trimmed(test_support::output_of(program("default-sink"))), expected);
    // Pins the name itself, since the comparison above would also hold if both readings named some
    // other sink.
    EXPECT_EQ(expected, "test-sink");
}
