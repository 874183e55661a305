#pragma once

#include <cstdlib>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_support
{
    // How start_program() and start_process() set a child up before it runs anything. What
    // is left empty or false, the child has as this process has it.
    struct process_setup
    {
        // What the kernel sends the child when the thread that started it ends
        // (PR_SET_PDEATHSIG); 0 for nothing.
        int death_signal = SIGKILL;
        // The exit status of a child whose parent ended before the death signal was set,
        // which therefore never comes; orphaned runs in it first.
        int orphan_status = 127;
        std::function<void()> orphaned;
        // Blocked in the child from the fork on, so that one that comes early waits for it;
        // the calling thread's mask is as before once the call returns.
        std::vector<int> blocked_signals;
        // The child starts with no signal blocked, whatever it inherited.
        bool unblock_signals = false;
        // Set back to their default action: one that is ignored stays ignored across exec.
        std::vector<int> default_signals;
        // A process group of its own, whose id is the child's pid.
        bool own_group = false;
        // Files for standard input, output and error, opened before the fork; output and
        // errors are created or truncated, and one path for both shares one file.
        std::string input;
        std::string output;
        std::string errors;
        // NAME=value entries the program gets on top of this process's environment.
        std::vector<std::string> environment;
    };

    // Why a child could not be started; what() names the program and says why.
    class start_error : public std::runtime_error
    {
      public:
        enum class stage
        {
            prepare, // before the fork: a file to open, the pipe the child reports on
            fork,
            setup, // in the child, before it ran anything
            exec,
        };

        start_error(stage where, int error, const std::string &what)
            : std::runtime_error(what), m_where(where), m_error(error)
        {
        }
        [[nodiscard]] stage where() const { return m_where; }
        // The errno value.
        [[nodiscard]] int error() const { return m_error; }

      private:
        stage m_where;
        int m_error;
    };

    // The one way the tests, the session and tolvane-session start a process: forks, sets
    // the child up and runs argv[0] (looked up in PATH unless it has a slash) with argv.
    // Returns the pid once the child runs the program; throws start_error when the fork, the
    // set-up or exec fails, having waited for a child that could not exec.
    pid_t start_program(const std::vector<std::string> &argv, const process_setup &setup = {});
    // The same for a child that runs body, which never returns (if it does, or throws, the
    // child exits with 127), in place of a program; name is what an error calls it. Returns
    // once the child is set up.
    pid_t start_process(const std::string &name, const process_setup &setup,
                        const std::function<void()> &body);
    // kill() for one process: a pid <= 0, which kill() takes for a group or for every
    // process, is refused (false, errno EINVAL). Safe in a signal handler.
    bool signal_process(pid_t pid, int signal);
    // kill() for the process group whose id is group: a group <= 1 is refused, as kill(-1)
    // reaches every process and kill(0) the caller's own group. Safe in a signal handler.
    bool signal_group(pid_t group, int signal);
    // Waits for the child pid to end, through interruptions; returns its exit status, or 128
    // + the signal that ended it. Empty, with errno set, when pid is no child of this
    // process's; a pid <= 0, for which waitpid() takes any child, is refused (ECHILD).
    std::optional<int> wait_for_exit(pid_t pid);

    // What points a program at the session whose runtime directory (XDG_RUNTIME_DIR) is
    // given: the variables to set and the ones to remove. Where this process cannot have
    // realtime scheduling, it also points libpipewire at a configuration without module-rt. Every way of
    // handing a session to a program (this process, the session's own daemons, a child, a shell command) goes
    // through it.
    struct session_environment
    {
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> unset;

        // Changes this process's environment. Not thread-safe: call it while no other thread
        // reads the environment.
        void apply() const;
        // argv run through env(1) with this environment.
        [[nodiscard]] std::vector<std::string> command(const std::vector<std::string> &argv) const;
        // The same as a prefix for a shell command line ("env -u ... NAME='value' ").
        [[nodiscard]] std::string shell_prefix() const;
    };
    session_environment environment_of(const std::string &runtime_dir);

    // Where this process may not have realtime scheduling (a user namespace's root), makes it
    // and what it starts do without module-rt, as environment_of does for a session: for a
    // test that makes a context of its own, with no session. Does nothing where realtime can
    // be had, or when XDG_CONFIG_HOME is set already. Call it before any other thread runs.
    void do_without_realtime_if_denied();

    // A private PipeWire session in a fresh folder under /tmp: a session bus, pipewire,
    // wireplumber with a configuration of its own (no hardware, no bluetooth, no login
    // session), pipewire-pulse when it is installed, and a null sink with its ports. The
    // constructor blocks until all of it is up (every wait bounded) and points this process's
    // environment at it, so libpipewire, pw-dump and every child started afterwards talk to
    // it. A session that cannot start throws std::runtime_error naming what did not come up
    // and the end of its log.
    //
    // The daemons run under a supervisor, a child of this process that gets SIGTERM from the
    // kernel when this process ends, however it ends (a SIGKILL included); it then ends the
    // daemons and removes the folder. The daemons get SIGKILL when the supervisor ends. The
    // kernel sends the supervisor that signal too when the thread that made the session ends
    // while the process lives on; the supervisor tells the two apart and keeps the session
    // then, so the session may be made on any thread.
    class private_session
    {
        struct daemon
        {
            std::string name;
            pid_t pid = -1;
        };

        std::string m_dir;
        pid_t m_supervisor = -1;
        std::vector<daemon> m_daemons;

        [[nodiscard]] pid_t pid_of(const std::string &name) const;
        void connect_and_make_sink(const std::string &sink);

      public:
        explicit private_session(const std::string &name = "session", const std::string &sink = "test-sink");
        ~private_session();

        private_session(const private_session &) = delete;
        private_session &operator=(const private_session &) = delete;

        [[nodiscard]] const std::string &dir() const { return m_dir; }
        // The runtime directory (XDG_RUNTIME_DIR) of the session.
        [[nodiscard]] std::string runtime_dir() const { return m_dir + "/run"; }
        // What points a program at this session.
        [[nodiscard]] session_environment environment() const { return environment_of(runtime_dir()); }
        // The process that runs the session; the daemons are its children.
        [[nodiscard]] pid_t supervisor() const { return m_supervisor; }
        // The PipeWire daemon's process.
        [[nodiscard]] pid_t daemon_pid() const { return pid_of("pipewire"); }
        // Ends the daemon, the session manager and the pulse server with SIGKILL, as a crash
        // would; the session's folder stays until stop().
        void kill_daemon();
        // Sends a signal to the daemon alone: SIGSTOP freezes it, SIGCONT lets it go on.
        // Throws when the daemon is gone.
        void signal_daemon(int signal);
        // Ends the session manager and waits (at most 10 s) until it is gone: the daemon runs
        // on alone, as on a system that has none. Throws when it does not end.
        void stop_session_manager();
        // Hands a process group of this process's to the session: when the session ends,
        // however this process ends, its members get SIGTERM, and SIGKILL once the daemons
        // have ended. Throws when the supervisor is gone.
        void end_with_session(pid_t process_group);
        // Ends the session and waits until every process it started is gone and its folder
        // is removed. Blocks for at most a few seconds.
        void stop();
    };

    // The session shared by all tests of one executable; started on first use and stopped
    // when the executable exits. One that could not start throws again
    // at every later use, without a second try.
    private_session &shared_session();

    // A program started in its own process group with its output in files. The constructor
    // throws start_error when the program cannot be started or run. The destructor ends it
    // (SIGTERM, then SIGKILL) if it is still running; should this process end first, however
    // it ends, the program gets SIGKILL. Construct it on a thread that outlives it: the kernel
    // sends that signal when the creating thread ends.
    class child_process
    {
        std::string m_program;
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
        // This and the calls below throw std::system_error when the program cannot be waited
        // for (another wait took it).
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

    // The program's path in PATH, or empty.
    std::string find_program(const std::string &name);
    // What to say of a program that is missing: the package to install.
    std::string missing_program(const std::string &name, const std::string &package);
    // Fails the current test, with the package to install, when a program is missing.
    void require_program(const std::string &program, const std::string &package);

    std::string source_dir();
    std::string tool_path();

    // Restores the variables a private session changes, so that other tests keep using the
    // shared session.
    class environment_guard
    {
        std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;

      public:
        environment_guard()
        {
            for (const char *name :
                 {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
            {
                const char *value = std::getenv(name);
                m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            }
        }
        ~environment_guard()
        {
            for (const auto &[name, value] : m_saved)
            {
                if (value)
                {
                    setenv(name.c_str(), value->c_str(), 1);
                }
                else
                {
                    unsetenv(name.c_str());
                }
            }
        }
        environment_guard(const environment_guard &) = delete;
        environment_guard &operator=(const environment_guard &) = delete;
    };
} // namespace test_support
