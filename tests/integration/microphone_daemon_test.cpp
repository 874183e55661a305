// The microphone mode when the daemon fails it: the daemon goes away while the mode runs, or
// refuses to create the microphone. Each test has a daemon of its own.

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "graph.hpp"
#include "microphone.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "temporary_directory.hpp"

using namespace test_support;

namespace
{
    // A daemon that can do everything the microphone mode needs except create the microphone:
    // it loads no adapter module, so it has no "adapter" factory. Runs in its own runtime
    // directory, which this process's environment points at while it lives.
    class daemon_without_adapter
    {
        // Declared first, so it is removed after the daemon has gone.
        temporary_directory m_dir{"no-adapter"};
        std::unique_ptr<child_process> m_daemon;

      public:
        daemon_without_adapter()
        {
            mkdir((m_dir / "run").c_str(), 0700);

            std::ofstream(m_dir / "no-adapter.conf") << R"(
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-access }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-link-factory }
]
)";
            setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
            unsetenv("PIPEWIRE_REMOTE");
            unsetenv("PIPEWIRE_RUNTIME_DIR");
            m_daemon = std::make_unique<child_process>(
                std::vector<std::string>{"pipewire", "-c", m_dir / "no-adapter.conf"}, m_dir / "pipewire");
        }

        // Whether the daemon is accepting clients.
        bool ready() const
        {
            struct stat st
            {
            };
            return m_daemon->running() && stat((m_dir / "run/pipewire-0").c_str(), &st) == 0;
        }
        std::string log() const { return m_daemon->err(); }
    };

    // An exit by the tool's own decision with a failure status, not by a signal or a crash.
    bool failed_by_itself(const std::optional<int> &status)
    {
        return status && *status != 0 && *status < 128;
    }
} // namespace

TEST(MicrophoneDaemon, ExitsWithAMessageWhenTheDaemonGoesAway)
{
    // How soon the tool exits is measured in bench/.
    ASSERT_NO_FATAL_FAILURE(require_program("pw-play", "pipewire-bin"));
    ASSERT_NO_FATAL_FAILURE(require_program("jq", "jq"));
    ASSERT_NO_FATAL_FAILURE(require_program("sox", "sox"));
    private_session session("mic-daemon-gone");

    const std::string target = "gone-player";
    auto tool = start_microphone_mode(target);
    auto player = play(target, "Orchard", tone_file(440, 30));
    ASSERT_TRUE(wait_for_output(*tool, target, [](const mode_output &out) { return out.links.size() == 2; }))
        << tool->out() << tool->err();

    session.kill_daemon();
    auto status = tool->wait(std::chrono::minutes(10));
    ASSERT_TRUE(status) << "the tool still runs without its daemon";
    EXPECT_TRUE(failed_by_itself(status)) << "status " << *status << "\n" << tool->err();
    EXPECT_NE(tool->err().find("Connection to the PipeWire daemon lost"), std::string::npos) << tool->err();
    EXPECT_TRUE(parse_mode_output(tool->out(), target).malformed.empty()) << tool->out();
}

TEST(MicrophoneDaemon, ExitsWithTheDaemonsReasonWhenItRefusesTheMicrophone)
{
    ASSERT_NO_FATAL_FAILURE(require_program("pipewire", "pipewire"));
    daemon_without_adapter daemon;
    ASSERT_TRUE(wait_until([&] { return daemon.ready(); })) << daemon.log();

    child_process tool({tool_path(), "anything"});
    auto status = tool.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the tool still runs without a microphone:\n" << tool.out();
    EXPECT_TRUE(failed_by_itself(status)) << "status " << *status << "\n" << tool.err();

    // The daemon's own message for the refused request, and its result code spelled out.
    const std::string err = tool.err();
    EXPECT_NE(err.find("Failed to create the virtual microphone"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown factory name adapter"), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(tool.out().find("Link"), std::string::npos) << tool.out();
}

TEST(MicrophoneDaemon, SaysOnceThatAFrozenDaemonDoesNotAnswerAndGoesOnWhenItDoes)
{
    ASSERT_NO_FATAL_FAILURE(require_program("jq", "jq"));
    private_session session("mic-frozen");
    const std::string line = "The PipeWire daemon has not answered in 10 seconds; still waiting for it\n";

    session.signal_daemon(SIGSTOP);
    child_process tool({tool_path(), "frozen"});
    const bool said =
        wait_until([&] { return tool.err().find(line) != std::string::npos; }, std::chrono::seconds(20));
    // What it wrote while the daemon was stopped: nothing. Read before the daemon goes on,
    // which it answers at once.
    const std::string out_while_frozen = tool.out();
    session.signal_daemon(SIGCONT);
    ASSERT_TRUE(said) << tool.err();
    EXPECT_TRUE(tool.running()) << tool.err();
    EXPECT_EQ(out_while_frozen, "");

    // Once it answers, the mode goes on as always, and says nothing more about it.
    graph g;
    EXPECT_TRUE(graph_reaches(g, has_microphone)) << tool.err();
    EXPECT_TRUE(wait_for_output(tool, "frozen",
                                [](const mode_output &out) { return was_added(out, microphone_name); }))
        << tool.out();
    const auto err = tool.err();
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_TRUE(tool.running()) << tool.err();
}

TEST(MicrophoneDaemon, SaysWhenItsMicrophoneGetsNoPortsWithoutASessionManager)
{
    ASSERT_NO_FATAL_FAILURE(require_program("jq", "jq"));
    private_session session("mic-no-manager");
    session.stop_session_manager();

    child_process tool({tool_path(), "lonely"});
    const std::string line = "The virtual microphone has no input ports after 5 seconds: is a session "
                             "manager (WirePlumber) running?\n";
    ASSERT_TRUE(
        wait_until([&] { return tool.err().find(line) != std::string::npos; }, std::chrono::seconds(20)))
        << tool.err();
    EXPECT_TRUE(tool.running()) << tool.err();
    // The daemon made the microphone; only a session manager would give it its ports.
    graph g;
    ASSERT_TRUE(graph_reaches(g, [](const graph &g) { return g.node_named(microphone_name).has_value(); }));
    const auto mic = g.node_named(microphone_name);
    EXPECT_TRUE(g.ports_of(mic->id, false).empty()) << describe(g);
    EXPECT_TRUE(was_added(parse_mode_output(tool.out(), "lonely"), microphone_name)) << tool.out();
}
