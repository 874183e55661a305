#include <dump.hpp>
#include <session.hpp>
#include <temporary_directory.hpp>
#include <text.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::private_session;
using test_support::read_file;
using testing::HasSubstr;
using lines = std::vector<std::string>;

namespace
{
    lines sorted(lines items)
    {
        std::sort(items.begin(), items.end());
        return items;
    }

    // The ids of the nodes carrying the given test label, as the daemon reports them.
    lines labelled_nodes(const private_session &session, const std::string &label)
    {
        auto dump = test_support::run(
            session.environment().shell_prefix() + "pw-dump 2>/dev/null | jq -r " +
            test_support::shell_quoted(test_support::objects_of("Node", "tolvane.test", label) + " | .id"));
        return dump.status == 0 ? test_support::lines(dump.out) : lines{"pw-dump failed"};
    }

    // Makes nodes with the daemon's adapter factory, each with exactly the properties given
    // plus a label to find them by, kept after pw-cli leaves. Returns the label.
    std::string create_nodes(const private_session &session, const lines &node_properties)
    {
        test_support::require_program("pw-cli", "pipewire-bin");
        test_support::require_program("jq", "jq");
        static int counter = 0;
        auto label = "case-" + std::to_string(counter++);

        // One pw-cli per node: it returns once the daemon has made the node, while its
        // interactive mode may leave before the last request was handled.
        for (const auto &props : node_properties)
        {
            auto created =
                test_support::run(session.environment().shell_prefix() +
                                  "timeout 20 pw-cli create-node adapter '{ "
                                  "factory.name=support.null-audio-sink object.linger=true tolvane.test=" +
                                  label + " " + props + " }' >/dev/null 2>&1");
            EXPECT_EQ(created.status, 0) << "pw-cli could not create a node with " << props;
        }
        EXPECT_TRUE(test_support::wait_until(
            [&] { return labelled_nodes(session, label).size() == node_properties.size(); }))
            << "the daemon does not show the created nodes";
        return label;
    }

    void destroy_nodes(const private_session &session, const std::string &label)
    {
        // pw-cli's interactive mode would not know the ids yet.
        for (const auto &id : labelled_nodes(session, label))
        {
            test_support::run(session.environment().shell_prefix() + "timeout 20 pw-cli destroy " + id +
                              " >/dev/null 2>&1");
        }
        EXPECT_TRUE(test_support::wait_until([&] { return labelled_nodes(session, label).empty(); }))
            << "nodes of " << label << " were not removed";
    }

    // Nodes that exist for one scope.
    class test_nodes
    {
        const private_session &m_session;
        std::string m_label;

      public:
        test_nodes(const private_session &session, const lines &node_properties)
            : m_session(session), m_label(create_nodes(session, node_properties))
        {
        }
        ~test_nodes() { destroy_nodes(m_session, m_label); }

        test_nodes(const test_nodes &) = delete;
        test_nodes &operator=(const test_nodes &) = delete;
    };

    struct listing
    {
        std::optional<int> status; // none: still running after the timeout
        lines out;
        std::string err;
    };

    listing finish(child_process &tool)
    {
        auto status = tool.wait(20s);
        auto out = tool.out();
        auto result = listing{status, test_support::lines(out), tool.err()};
        if (!out.empty() && out.back() != '\n')
        {
            // Every name is a whole line: a missing last newline shows as a line of its own.
            result.out.emplace_back("<no newline at the end>");
        }
        return result;
    }

    listing list_targets(const private_session &session)
    {
        child_process tool(session.environment().command({test_support::tool_path(), "--list-targets"}));
        return finish(tool);
    }

    const std::string playback = "media.class=Stream/Output/Audio ";

    // Passes one client's connection through to the daemon, and cuts it off at the first
    // request the client sends after a given number of core sync requests: from the client's
    // side the daemon stops answering at a known point in the listing, and is gone when the
    // test kills it. The cut comes before the relay reads the daemon again, so nothing the
    // daemon sends in answer to that request reaches the client, however fast it answers.
    class cutting_relay
    {
        test_support::temporary_directory m_dir{"relay"};
        std::string m_upstream;
        int m_cut_after;
        int m_listen = -1;
        std::atomic<bool> m_stop{false};
        std::promise<void> m_cut;
        std::thread m_thread;

        static constexpr std::size_t header_size = 16;
        static constexpr std::size_t max_fds = 28;

        // Moves one chunk, with any file descriptors it carries; false when from is closed.
        static bool forward(int from, int to, std::string *seen)
        {
            char data[65536];
            char control[CMSG_SPACE(sizeof(int) * max_fds)];
            iovec iov{data, sizeof data};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
            if (n <= 0)
            {
                return false;
            }
            if (seen)
            {
                seen->append(data, static_cast<std::size_t>(n));
            }
            iov.iov_len = static_cast<std::size_t>(n);
            if (msg.msg_controllen == 0)
            {
                msg.msg_control = nullptr;
            }
            bool sent = sendmsg(to, &msg, MSG_NOSIGNAL) == n;
            for (auto *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                {
                    auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; i++)
                    {
                        int fd = -1;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        close(fd);
                    }
                }
            }
            return sent;
        }

        static int connect_to(const std::string &path)
        {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            {
                close(fd);
                return -1;
            }
            return fd;
        }

        bool wait_readable(int fd)
        {
            pollfd p{fd, POLLIN, 0};
            while (!m_stop)
            {
                if (poll(&p, 1, 50) > 0)
                {
                    return true;
                }
            }
            return false;
        }

        void serve()
        {
            if (!wait_readable(m_listen))
            {
                return;
            }
            int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            int daemon = connect_to(m_upstream);
            std::string from_client;
            std::size_t next_header = 0;
            int syncs = 0;
            bool cut = false;

            while (client >= 0 && daemon >= 0 && !m_stop)
            {
                pollfd fds[2] = {{client, static_cast<short>(cut ? 0 : POLLIN), 0}, {daemon, POLLIN, 0}};
                if (poll(fds, 2, 50) <= 0)
                {
                    continue;
                }
                if (fds[0].revents && !forward(client, daemon, &from_client))
                {
                    break;
                }
                // Each message starts with its target id and, in the next word, the opcode
                // in the top byte and the payload size below it. A sync is opcode 2 of the
                // core, object 0.
                while (!cut && from_client.size() >= next_header + header_size)
                {
                    std::uint32_t words[2];
                    std::memcpy(words, from_client.data() + next_header, sizeof words);
                    const bool sync = words[0] == 0 && (words[1] >> 24) == 2;
                    if (!sync && syncs == m_cut_after)
                    {
                        cut = true;
                        m_cut.set_value();
                    }
                    syncs += sync ? 1 : 0;
                    next_header += header_size + (words[1] & 0xffffff);
                }
                if (fds[1].revents)
                {
                    // After the cut the daemon's answers are dropped, until it dies.
                    char sink[65536];
                    bool open = cut ? read(daemon, sink, sizeof sink) > 0 : forward(daemon, client, nullptr);
                    if (!open)
                    {
                        break;
                    }
                }
            }
            if (client >= 0)
            {
                close(client);
            }
            if (daemon >= 0)
            {
                close(daemon);
            }
        }

      public:
        cutting_relay(const std::string &daemon_socket, int cut_after_syncs)
            : m_upstream(daemon_socket), m_cut_after(cut_after_syncs)
        {
            m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, (m_dir / "pipewire-0").c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
                << strerror(errno);
            EXPECT_EQ(listen(m_listen, 4), 0);
            m_thread = std::thread([this] { serve(); });
        }

        ~cutting_relay()
        {
            m_stop = true;
            m_thread.join();
            close(m_listen);
        }

        cutting_relay(const cutting_relay &) = delete;
        cutting_relay &operator=(const cutting_relay &) = delete;

        // The runtime directory in which a client finds the relay as its daemon.
        [[nodiscard]] const std::string &runtime_dir() const { return m_dir.path(); }
        // Ready once the connection has been cut.
        [[nodiscard]] std::future<void> cut() { return m_cut.get_future(); }
    };
} // namespace

TEST(ListTargets, PrintsTheNamesOfPlaybackStreamsFromThePropertiesTheDaemonReports)
{
    // The naming rule has its table in the unit test. Here: each of the names it reads, and the
    // media class, come from what the daemon reports, and the listing leaves out what it leaves
    // out itself (a stream without a name, Chromium's input stream).
    auto &session = test_support::shared_session();
    test_nodes nodes(
        session,
        {playback +
             "application.name=\"Music Player\" application.process.binary=player node.name=player-out",
         playback + "application.process.binary=second node.name=second-out",
         playback + "node.name=third-out", playback, playback + "application.name=\"Chromium input\"",
         "media.class=Stream/Input/Audio application.name=Recorder node.name=recorder"});

    auto result = list_targets(session);

    EXPECT_EQ(result.status, 0);
    // The order is not fixed, duplicates would show.
    EXPECT_EQ(sorted(result.out), sorted({"Music Player", "second", "third-out"}));
    EXPECT_EQ(result.err, "");
}

TEST(ListTargets, PrintsEveryNameOnceAmongManyStreams)
{
    // Many nodes make the bindings nest deeply inside one another's round trips.
    auto &session = test_support::shared_session();
    lines props;
    lines expected;
    for (int i = 0; i < 40; i++)
    {
        auto name = "app-" + std::to_string(i / 2); // every name twice
        props.push_back(playback + "application.name=" + name + " node.name=stream-" + std::to_string(i));
        if (i % 2 == 0)
        {
            expected.push_back(name);
        }
    }
    test_nodes nodes(session, props);

    auto result = list_targets(session);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sorted(result.out), sorted(expected));
    EXPECT_EQ(result.err, "");
}

TEST(ListTargets, PrintsTheNameARealPlayerGivesItsStream)
{
    test_support::require_program("pw-play", "pipewire-bin");
    test_support::require_program("sox", "sox");
    auto &session = test_support::shared_session();
    const auto wav = session.dir() + "/silence.wav";
    ASSERT_EQ(test_support::run("sox -n -r 48000 -c 2 '" + wav + "' trim 0 60").status, 0);

    child_process player(session.environment().command(
        {"pw-play", "--properties",
         "{ node.name = \"tolvane-test-player\" application.name = \"Test Player\" }", wav}));
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            return test_support::run(session.environment().shell_prefix() +
                                     "pw-dump 2>/dev/null | jq -e '[.[] | select(.info.props[\"node.name\"] "
                                     "== \"tolvane-test-player\")] | length == 1' >/dev/null")
                       .status == 0;
        }))
        << "the player's stream did not appear: " << player.err();

    auto result = list_targets(session);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines{"Test Player"});
    EXPECT_EQ(result.err, "");
}

TEST(ListTargets, PrintsNothingAndSucceedsWithoutPlaybackStreams)
{
    // A session of its own, since the other tests add streams to the shared one; it still
    // has its sink and the daemon's driver nodes.
    private_session session("empty");

    auto result = list_targets(session);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines{});
    EXPECT_EQ(result.err, "");
}

TEST(ListTargetsConnectionLoss, FailsWithAMessageWhenTheDaemonDiesBeforeAnswering)
{
    private_session session("frozen");
    const pid_t daemon = session.daemon_pid();
    // A stopped daemon still takes the connection, but answers nothing.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);

    // Through a relay that says when the tool's first request has passed: the tool is
    // connected then, and waits for the answer.
    cutting_relay relay(session.runtime_dir() + "/pipewire-0", 0);
    auto connected = relay.cut();
    child_process tool(test_support::environment_of(relay.runtime_dir())
                           .command({test_support::tool_path(), "--list-targets"}));
    const bool waiting = connected.wait_for(20s) == std::future_status::ready;
    session.kill_daemon();
    ASSERT_TRUE(waiting) << "the tool never waited for the daemon: " << tool.err();

    auto result = finish(tool);

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Connection to the PipeWire daemon lost"));
    EXPECT_EQ(result.out, lines{});
}

TEST(ListTargetsConnectionLoss, FailsWithAMessageWhenTheDaemonDiesMidListing)
{
    private_session session("dying");
    lines names;
    lines props;
    for (int i = 0; i < 30; i++)
    {
        names.push_back("app-" + std::to_string(i));
        props.push_back(playback + "application.name=" + names.back());
    }
    // Left for the session's end: the daemon will be gone.
    create_nodes(session, props);

    // The listing's first round trip brings the announcements, and the tool binds the nodes
    // as they come. The cut comes with the first binding request, so no binding is answered,
    // whichever of the daemon's answers and the tool's next request is first.
    cutting_relay relay(session.runtime_dir() + "/pipewire-0", 1);
    auto cut = relay.cut();
    child_process tool(test_support::environment_of(relay.runtime_dir())
                           .command({test_support::tool_path(), "--list-targets"}));
    bool was_cut = cut.wait_for(20s) == std::future_status::ready;
    session.kill_daemon();
    ASSERT_TRUE(was_cut) << "the listing never got that far: " << tool.err();

    auto result = finish(tool);

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Connection to the PipeWire daemon lost"));
    // What was printed is real, once each, and the list is not passed off as complete.
    EXPECT_LT(result.out.size(), names.size());
    auto printed = sorted(result.out);
    EXPECT_EQ(std::adjacent_find(printed.begin(), printed.end()), printed.end());
    for (const auto &line : result.out)
    {
        EXPECT_THAT(names, testing::Contains(line));
    }
}

TEST(ListTargetsOutput, FailsWithAMessageWhenItsOutputCannotBeWritten)
{
    auto &session = test_support::shared_session();
    test_nodes nodes(session, {playback + "application.name=Unwritten"});
    test_support::temporary_directory dir{"unwritable"};

    struct output_case
    {
        const char *what;
        std::string redirection; // of the shell that runs the tool
        std::string message;
    };
    const std::vector<output_case> cases{
        {"a full device", ">/dev/full", "Cannot write to standard output: No space left on device"},
        {"a closed output", ">&-", "Cannot write to standard output: Bad file descriptor"},
        // A FIFO opened by both ends, whose reading end is then closed: a pipe nobody reads.
        {"a pipe whose reader is gone", "4<>'" + dir / "fifo" + "' 5>'" + dir / "fifo" + "' 4<&- >&5 5>&-",
         "Cannot write to standard output: Broken pipe"},
    };
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        child_process tool(session.environment().command(
            {"sh", "-c", "exec \"$0\" --list-targets " + c.redirection, test_support::tool_path()}));
        auto result = finish(tool);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message + "\n");
    }
}

TEST(ListTargetsFrozenDaemon, GivesUpWithAMessageWhenTheDaemonDoesNotAnswer)
{
    private_session session("stopped");
    const pid_t daemon = session.daemon_pid();
    // A stopped daemon still takes the connection, but answers nothing.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);

    child_process tool(session.environment().command({test_support::tool_path(), "--list-targets"}));
    // The tool waits 10 s; finish allows 20.
    auto result = finish(tool);
    kill(daemon, SIGCONT);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "The PipeWire daemon did not answer\n");
    EXPECT_EQ(result.out, lines{});

    // Once it answers again, so does the listing.
    auto again = list_targets(session);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
}
