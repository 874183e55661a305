// The microphone mode beside other clients that work against it: they remove its microphone or
// its links, take its name, put control characters into their names, or offer ports that carry
// no audio. The daemon's graph (pw-dump, pw-mon) is the judge, with the tool's own lines.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "text.hpp"

using namespace test_support;

namespace
{
    // The one global whose "test.tag" property has that value; for nodes whose names the
    // graph snapshot cannot hold (a newline splits its lines).
    std::optional<std::uint32_t> tagged(const std::string &tag)
    {
        const auto found = run("pw-dump 2>/dev/null | jq -r '.[] | select(.info.props[\"test.tag\"] == \"" +
                               tag + "\") | .id'");
        std::istringstream in(found.out);
        std::uint32_t id = 0;
        if (found.status != 0 || !(in >> id))
        {
            return std::nullopt;
        }
        return id;
    }

    // The serial numbers of the links that start at the port: unlike ids, which the daemon
    // hands out again at once, a serial names one object only.
    std::set<std::string> link_serials(std::uint32_t from, std::uint32_t to)
    {
        const auto found =
            run("pw-dump 2>/dev/null | jq -r '.[] | select(.type == \"PipeWire:Interface:Link\" and "
                ".info[\"output-port-id\"] == " +
                std::to_string(from) + " and .info[\"input-port-id\"] == " + std::to_string(to) +
                ") | .info.props[\"object.serial\"]'");
        std::set<std::string> serials;
        std::istringstream in(found.out);
        for (std::string serial; in >> serial;)
        {
            serials.insert(serial);
        }
        return serials;
    }

    // Whether a property of a global holds exactly the text that json decodes to.
    bool property_is(std::uint32_t id, const std::string &key, const std::string &json)
    {
        return run("pw-dump 2>/dev/null | jq -e --argjson want '\"" + json + "\"' '.[] | select(.id == " +
                   std::to_string(id) + ") | .info.props[\"" + key + "\"] == $want' >/dev/null")
                   .status == 0;
    }

    std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            result.push_back(line);
        }
        return result;
    }

    bool has_line(const std::string &text, const std::string &line)
    {
        for (const auto &l : lines_of(text))
        {
            if (l == line)
            {
                return true;
            }
        }
        return false;
    }

    // The exit code of a program that ended by itself, or nothing.
    std::optional<int> exit_code_of(child_process &program)
    {
        return program.wait(std::chrono::seconds(10));
    }

    class HostileClients : public microphone_test
    {
    };
} // namespace

TEST_F(HostileClients, TheToolEndsWithAMessageWhenAnotherClientRemovesItsMicrophone)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-cli", "pipewire-bin"));
    const std::string target = "nothing-is-called-so";
    auto tool = start_microphone_mode(target);
    graph g;
    ASSERT_TRUE(graph_reaches(g, has_microphone));
    auto mic = microphone_inputs_of(g);

    const auto destroyed = run("pw-cli destroy " + std::to_string(mic->node) + " 2>&1");
    ASSERT_EQ(destroyed.status, 0) << destroyed.out;

    auto status = exit_code_of(*tool);
    ASSERT_TRUE(status) << "the tool kept running without its microphone:\n" << tool->out();
    EXPECT_EQ(*status, 1) << tool->err();
    // After the hint that nothing plays under the target.
    EXPECT_TRUE(ends_with(tool->err(), "\nThe virtual microphone was removed\n")) << tool->err();
    // Its removal is reported like any node's, as the last line.
    const auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_TRUE(ends_with(tool->out(), "\nRemoved: " + microphone_name + "\n")) << tool->out();
    EXPECT_EQ(out.removed, std::vector<std::string>{microphone_name}) << tool->out();
}

TEST_F(HostileClients, LinksAPortAgainWhenAnotherClientRemovesItsLink)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-cli", "pipewire-bin"));
    const std::string target = "medlar";
    auto tool = start_microphone_mode(target);
    auto player = play("medlar-player", "Orchard", long_tone());
    graph g;
    ASSERT_TRUE(graph_reaches(g, feeds_microphone("medlar-player"))) << tool->out();
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out();

    // Both of the tool's links go; the ports stay.
    const auto outputs = outputs_of(g, "medlar-player");
    std::set<std::string> removed;
    for (const auto &port : outputs)
    {
        const auto link = links_into_microphone_from(g, port.id).at(0);
        const auto serials = link_serials(port.id, link.input_port);
        removed.insert(serials.begin(), serials.end());
        const auto destroyed = run("pw-cli destroy " + std::to_string(link.id) + " 2>&1");
        ASSERT_EQ(destroyed.status, 0) << destroyed.out;
    }

    auto relinked = [&](const graph &g)
    {
        if (!g.linked_by_side("medlar-player", microphone_name, 2))
        {
            return false;
        }
        for (const auto &port : outputs)
        {
            for (const auto &serial :
                 link_serials(port.id, links_into_microphone_from(g, port.id).at(0).input_port))
            {
                if (removed.count(serial) != 0)
                {
                    return false;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(graph_reaches(g, relinked)) << tool->out();

    // Each port has its line again, and both lines name the input of its side.
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 4; }))
        << tool->out();
    auto mic = microphone_inputs_of(g);
    ASSERT_TRUE(mic);
    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    for (const auto &port : outputs)
    {
        const auto lines = out.links_from(port.id);
        ASSERT_EQ(lines.size(), 2U) << tool->out();
        for (const auto &line : lines)
        {
            EXPECT_EQ(line.microphone_port, port.channel == "FL" ? mic->fl : mic->fr) << tool->out();
        }
    }
    EXPECT_TRUE(tool->running()) << tool->err();
}

TEST_F(HostileClients, TriesARefusedPortOnceMoreForEachLinkIntoTheMicrophoneThatGoes)
{
    const std::string target = "quince";
    const std::string player_name = "quince-player";
    const std::string other_name = "lime-player";
    auto tool = start_microphone_mode(target);

    // Before the tool sees them, another client links the target's FL output and a stream that
    // does not match to the microphone's FL input.
    held tool_held(tool->pid());
    ASSERT_TRUE(tool_held.holding());
    auto player = play(player_name, "Orchard", long_tone());
    auto other = play(other_name, "Orchard", long_tone());
    graph g;
    ASSERT_NO_FATAL_FAILURE(link_ahead_of_the_tool({{player_name, "FL"}, {other_name, "FL"}}, g));
    tool_held.resume();

    auto player_node = g.node_named(player_name);
    ASSERT_TRUE(player_node) << describe(g);
    auto fl = g.port_of(player_node->id, true, "FL");
    ASSERT_TRUE(fl) << describe(g);
    auto refusals = [&](const mode_output &out)
    {
        std::size_t failed = 0;
        for (const auto &line : out.links_from(fl->id))
        {
            failed += line.microphone_port ? 0 : 1;
        }
        return failed;
    };
    ASSERT_TRUE(wait_for_output(*tool, target, [&](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    auto out = parse_mode_output(tool->out(), target);
    ASSERT_EQ(out.links_from(fl->id).size(), 1U) << tool->out();
    EXPECT_EQ(refusals(out), 1U) << tool->out();

    // The other stream's link into the microphone goes: the refused port is tried once more,
    // and refused again, since its own pair is still linked. It is not tried in a loop: walks
    // that follow leave it alone.
    const auto unmade = run("pw-link -d " + other_name + ":output_FL " + microphone_name + ":input_FL 2>&1");
    ASSERT_EQ(unmade.status, 0) << unmade.out;
    EXPECT_TRUE(wait_for_output(*tool, target,
                                [&](const mode_output &out) { return out.links_from(fl->id).size() == 2; }))
        << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));
    out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_EQ(out.links_from(fl->id).size(), 2U) << tool->out();
    EXPECT_EQ(refusals(out), 2U) << tool->out();
    EXPECT_EQ(out.links.size(), 3U) << tool->out();
    EXPECT_TRUE(tool->running()) << tool->err();
}

TEST_F(HostileClients, NamesWithControlCharactersAreWrittenEscapedInBothModes)
{
    // Each name is given to pw-play as JSON text, which turns the escapes into the raw bytes.
    struct name_case
    {
        std::string tag;
        std::string node_json;        // node.name as JSON text
        std::string application_json; // application.name as JSON text
        std::string node_written;     // the "Added  : " line's name
        std::string application_written;
    };
    const std::vector<name_case> cases{
        {"forger", R"(hostile\nLink   : hostile:1 -> 2\u001b[31m\u0007end)", R"(Evil\r\nApp\u007f)",
         R"(hostile\nLink   : hostile:1 -> 2\x1b[31m\aend)", R"(Evil\r\nApp\x7f)"},
        {"plain", R"(hostile-plain Caf\u00e9 \u266a back\\slash)", R"(Plain Caf\u00e9 \\n)",
         "hostile-plain Caf\xc3\xa9 \xe2\x99\xaa back\\\\slash", "Plain Caf\xc3\xa9 \\\\n"},
    };
    const std::string target = "hostile";

    auto tool = start_microphone_mode(target);
    std::vector<std::unique_ptr<child_process>> players;
    for (const auto &c : cases)
    {
        players.push_back(play(c.node_json, c.application_json, long_tone(), "test.tag = \"" + c.tag + "\""));
    }

    std::vector<std::uint32_t> ids;
    for (const auto &c : cases)
    {
        std::optional<std::uint32_t> id;
        ASSERT_TRUE(wait_until([&] { return (id = tagged(c.tag)).has_value(); })) << c.tag;
        // The daemon holds the names as they were given, control characters included.
        EXPECT_TRUE(property_is(*id, "node.name", c.node_json)) << c.tag;
        EXPECT_TRUE(property_is(*id, "application.name", c.application_json)) << c.tag;
        ids.push_back(*id);
    }
    auto all_linked = [&](const graph &g)
    {
        for (auto id : ids)
        {
            if (!g.linked_by_side(id, microphone_name, 2))
            {
                return false;
            }
        }
        return true;
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, all_linked)) << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    // The listing: one line per name, each as written above.
    const auto listed = run(tool_path() + " --list-targets");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(controls_in(listed.out), "") << listed.out;
    for (const auto &c : cases)
    {
        EXPECT_TRUE(has_line(listed.out, c.application_written)) << c.tag << ":\n" << listed.out;
    }

    // The microphone mode: every line whole, no line forged, every link from a real port.
    players.front().reset();
    const std::string removed_line = "Removed: " + cases.front().node_written;
    ASSERT_TRUE(wait_until([&] { return has_line(tool->out(), removed_line); })) << tool->out();
    const std::string out = tool->out();
    EXPECT_EQ(controls_in(out), "") << out;
    for (const auto &c : cases)
    {
        EXPECT_TRUE(has_line(out, "Added  : " + c.node_written)) << c.tag << ":\n" << out;
    }
    auto parsed = parse_mode_output(out, target);
    EXPECT_TRUE(parsed.malformed.empty()) << out;
    EXPECT_TRUE(parsed.links_from(1).empty()) << out;
    EXPECT_EQ(parsed.links.size(), 4U) << out;
    for (const auto &line : parsed.links)
    {
        EXPECT_TRUE(line.microphone_port) << out;
    }
}

TEST_F(HostileClients, DoesNotStartBesideAnotherNodeNamedLikeItsMicrophone)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-mon", "pipewire-bin"));
    ASSERT_NO_FATAL_FAILURE(require_program("pw-loopback", "pipewire-bin"));
    ASSERT_NO_FATAL_FAILURE(require_program("stdbuf", "coreutils"));
    struct holder_case
    {
        std::string what;
        std::vector<std::string> argv;
    };
    const std::vector<holder_case> cases{
        {"a first instance of the tool", {tool_path(), "first-instance"}},
        {"another program's node",
         {"pw-loopback", "--capture-props", "node.name=" + microphone_name, "--playback-props",
          "node.name=name-holder-playback"}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        graph g;
        ASSERT_TRUE(graph_reaches(g, [](const graph &g) { return !g.node_named(microphone_name); }));
        child_process holder(c.argv);
        ASSERT_TRUE(
            graph_reaches(g, [](const graph &g) { return g.node_named(microphone_name).has_value(); }));
        auto first = g.node_named(microphone_name);

        // Every node the daemon announces while the second tool runs, with its properties.
        const std::string log = shared_session().dir() + "/monitor-" + std::to_string(first->id) + ".log";
        child_process monitor({"sh", "-c", "exec stdbuf -oL pw-mon -N > '" + log + "'"});
        ASSERT_TRUE(wait_until(
            [&]
            {
                std::ifstream in(log);
                std::stringstream text;
                text << in.rdbuf();
                return text.str().find("node.name = \"" + microphone_name + "\"") != std::string::npos;
            }))
            << "pw-mon showed nothing";

        child_process second({tool_path(), "second-instance"});
        auto status = exit_code_of(second);
        ASSERT_TRUE(status) << "the second tool kept running:\n" << second.out();
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(second.err(), "A virtual microphone named tolvane-rurozez already exists\n");
        EXPECT_EQ(second.out(), "");

        // pw-mon sees every node added after it started; a node of the second tool would be a
        // second one of that name.
        g = current_graph();
        monitor.stop(SIGINT);
        std::ifstream in(log);
        std::size_t added = 0;
        bool in_added = false;
        for (std::string line; std::getline(in, line);)
        {
            if (line == "added:" || line == "changed:" || line == "removed:")
            {
                in_added = line == "added:";
            }
            else if (in_added && line.find("node.name = \"" + microphone_name + "\"") != std::string::npos)
            {
                added++;
                in_added = false;
            }
        }
        EXPECT_EQ(added, 1U) << "nodes named " << microphone_name << " announced";
        auto still = g.node_named(microphone_name);
        ASSERT_TRUE(still) << describe(g);
        EXPECT_EQ(still->id, first->id);
    }
}

TEST_F(HostileClients, LinksOnlyTheAudioPortsOfMatchingNodes)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pw-midiplay", "pipewire-bin"));
    // One note that lasts far longer than the test: the player never runs out.
    const std::string midi = shared_session().dir() + "/long-note.mid";
    {
        const char bytes[] = "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60"
                             "MTrk\x00\x00\x00\x0c\x00\x90\x3c\x40\xad\x00\x80\x3c\x40\x00\xff\x2f\x00";
        std::ofstream(midi, std::ios::binary).write(bytes, sizeof bytes - 1);
    }
    const std::string target = "oboe";
    auto tool = start_microphone_mode(target);
    // Nothing takes MIDI in this session: left unconnected, the player just waits.
    child_process keyboard(
        {"pw-midiplay", "--properties", "{ node.name = \"oboe-keyboard\" node.autoconnect = false }", midi});
    auto player = play("oboe-player", "Orchard", long_tone());

    auto both = [](const graph &g) {
        return outputs_of(g, "oboe-keyboard").size() == 1 &&
               g.linked_by_side("oboe-player", microphone_name, 2);
    };
    graph g;
    ASSERT_TRUE(graph_reaches(g, both)) << tool->out();
    ASSERT_NO_FATAL_FAILURE(settle(*tool, target));

    g = current_graph();
    const auto midi_port = outputs_of(g, "oboe-keyboard").at(0);
    const auto format = run("pw-dump | jq -r '.[] | select(.id == " + std::to_string(midi_port.id) +
                            ") | .info.props[\"format.dsp\"]'");
    // "8 bit raw midi" on PipeWire 0.3, "32 bit raw UMP" on 1.x: any format but audio.
    ASSERT_NE(format.out, "\n");
    ASSERT_EQ(format.out.find("audio"), std::string::npos) << format.out;
    EXPECT_TRUE(links_into_microphone_from(g, midi_port.id).empty()) << describe(g);
    EXPECT_TRUE(g.linked_by_side("oboe-player", microphone_name, 2)) << describe(g);

    auto out = parse_mode_output(tool->out(), target);
    EXPECT_TRUE(out.malformed.empty()) << tool->out();
    EXPECT_TRUE(out.links_from(midi_port.id).empty()) << tool->out();
    EXPECT_EQ(out.links.size(), 2U) << tool->out();
}
