#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support
{
    // A private PipeWire session (session bus, pipewire, wireplumber and a null sink named
    // "test-sink") in a fresh runtime directory, run by scripts/private-session.sh with a
    // session manager configuration of its own (no login session, no hardware). The
    // constructor blocks until the session is up and points this process's environment at
    // it, so libpipewire, pw-dump and every child started afterwards talk to it. This process
    // holds the only writing end of a pipe to the session's supervisor: when the session is
    // stopped, or this process ends in any way (a SIGKILL included), the supervisor ends the
    // daemons and removes the directory. A session that cannot start fails the test with the
    // reason.
    class private_session
    {
        std::string m_dir;
        pid_t m_supervisor = -1;
        int m_owner = -1; // the writing end of the supervisor's standard input

      public:
        explicit private_session(const std::string &name = "session");
        ~private_session();

        private_session(const private_session &) = delete;
        private_session &operator=(const private_session &) = delete;

        [[nodiscard]] const std::string &dir() const { return m_dir; }
        // The runtime directory (XDG_RUNTIME_DIR) of the session.
        [[nodiscard]] std::string runtime_dir() const { return m_dir + "/run"; }
        // The process that runs the session; the daemons are its children.
        [[nodiscard]] pid_t supervisor() const { return m_supervisor; }
        // Ends the daemon and the session manager, as a crash would.
        void kill_daemon();
        // Sends a signal to the daemon alone: SIGSTOP freezes it, SIGCONT lets it go on.
        void signal_daemon(int signal);
        // Ends the session manager and waits until it is gone: the daemon runs on alone, as on
        // a system that has none.
        void stop_session_manager();
        // Ends the session and waits until every process it started is gone.
        void stop();
    };

    // The session shared by all tests of one executable; started on first use and stopped
    // when the executable exits.
    private_session &shared_session();

    // A program started in its own process group with its output in files. The destructor
    // ends it (SIGTERM, then SIGKILL) if it is still running; should this process end first,
    // however it ends, the program gets SIGKILL. Construct it on a thread that outlives it:
    // the kernel sends that signal when the creating thread ends.
    class child_process
    {
        pid_t m_pid = -1;
        std::string m_stdout;
        std::string m_stderr;
        std::optional<int> m_status;

      public:
        explicit child_process(const std::vector<std::string> &argv, const std::string &output_prefix = {});
        ~child_process();

        child_process(const child_process &) = delete;
        child_process &operator=(const child_process &) = delete;

        [[nodiscard]] pid_t pid() const { return m_pid; }
        [[nodiscard]] bool running();
        // Sends a signal and waits for the exit; returns the wait status.
        int stop(int signal = 15);
        // Waits at most timeout for the program to exit by itself.
        std::optional<int> wait(std::chrono::milliseconds timeout);
        [[nodiscard]] std::string out() const;
        [[nodiscard]] std::string err() const;
    };

    struct command_result
    {
        int status;      // the exit status, or 128 + signal
        std::string out; // standard output
    };

    // Runs a shell command and captures its standard output.
    command_result run(const std::string &command);
    // The standard output of a shell command; fails the current test when it exits non-zero.
    std::string output_of(const std::string &command);

    // Polls predicate until it holds or timeout passes; returns its last value.
    bool wait_until(const std::function<bool()> &predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::chrono::milliseconds interval = std::chrono::milliseconds(20));

    // Fails the current test, with the package to install, when a program is missing.
    void require_program(const std::string &program, const std::string &package);

    std::string source_dir();
    std::string tool_path();
} // namespace test_support
