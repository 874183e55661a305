/*
 * Gives tests a PipeWire session of their own and ways to run commands against it. A
 * private_session forks a supervisor, which starts the bus, PipeWire, the session manager and, if
 * installed, the pulse server, and sends their pids back over a pipe ending with a "started" line.
 * The owner then points its own environment at the session, connects through the library and makes
 * a null sink before the constructor returns. Signals carry the owner's later orders to the
 * supervisor, which stops the daemons and deletes the session folder as it ends. Separate helpers
 * run shell commands, poll for conditions and manage single child processes.
 */
#include "session.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/timer.hpp>

#include "text.hpp"

namespace test_support
{
    namespace
    {
        using steady = std::chrono::steady_clock;
        using namespace std::chrono_literals;

        // How long each part of the session may take to come up.
        constexpr auto start_limit = 10s;
        // How long a daemon may take to end after SIGTERM before it gets SIGKILL.
        constexpr auto end_limit = 3s;

        // Folds a wait status into one number as a shell does: an exit with 3 gives 3, and death
        // by SIGKILL (9) gives 137. A status that is neither gives -1.
        int decode(int status)
        {
            if (WIFEXITED(status))
            {
                return WEXITSTATUS(status);
            }
            if (WIFSIGNALED(status))
            {
                return 128 + WTERMSIG(status);
            }
            return -1;
        }

        // The last lines of a log, for a message about what did not come up.
        std::string end_of_log(const std::string &path)
        {
            auto all = lines(read_file(path));
            const size_t keep = 20;
            std::string text = "the end of " + path + ":";
            // Starts at the first line to keep: 50 lines start at index 30 and give the last 20,
            // while 5 lines start at 0. The size is compared before the subtraction because an
            // unsigned difference below zero would wrap round to a huge index.
            for (size_t i = all.size() > keep ? all.size() - keep : 0; i < all.size(); i++)
            {
                text += "\n  " + all[i];
            }
            return all.empty() ? path + " is empty" : text;
        }

        // The signals the supervisor reads from its signalfd: they are blocked from its fork on.
        sigset_t supervisor_signals()
        {
            // The owner blocks this set before the fork and the supervisor opens its signalfd on
            // it. Both need the same set: a signal that the signalfd covers but that is not
            // blocked would still take its default action, which for SIGTERM ends the process.
            sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1})
            {
                sigaddset(&set, s);
            }
            return set;
        }

        // argv as execv() takes it; the strings must outlive the result.
        std::vector<char *> exec_argv(const std::vector<std::string> &argv)
        {
            std::vector<char *> args;
            args.reserve(argv.size() + 1);
            for (const auto &arg : argv)
            {
                args.push_back(const_cast<char *>(arg.c_str()));
            }
            // execv() finds the end of the arguments by this null pointer, which is why one more
            // slot than argv.size() was reserved.
            args.push_back(nullptr);
            return args;
        }

        // Like find_program(), but a missing program becomes an exception that names the package
        // to install, so a caller never gets an empty path.
        std::string required_program(const std::string &name, const std::string &package)
        {
            auto path = find_program(name);
            if (path.empty())
            {
                throw std::runtime_error(missing_program(name, package));
            }
            return path;
        }

        // The configuration folder (XDG_CONFIG_HOME) for the installed session manager:
        // WirePlumber 0.4 reads Lua, 0.5 SPA-JSON and warns about Lua files it finds.
        std::string wireplumber_config(const std::string &wireplumber)
        {
            // The path goes through a shell and so is quoted. The time limit keeps a hanging
            // program from blocking the caller; its output then lacks the marker and the lookup
            // below throws.
            auto version = run("timeout 5 " + shell_quoted(wireplumber) + " --version 2>/dev/null").out;
            const std::string marker = "libwireplumber ";
            auto at = version.find(marker);
            if (at == std::string::npos)
            {
                throw std::runtime_error(
                    "cannot tell the version of wireplumber from 'wireplumber --version'");
            }
            // Compares the four characters after the marker, including the second dot:
            // "libwireplumber 0.4.17" selects the Lua folder, while "0.5.2" or a later "0.40.1"
            // selects the other one.
            const bool lua = version.compare(at + marker.size(), 4, "0.4.") == 0;
            return source_dir() + (lua ? "/tests/support/wireplumber-0.4" : "/tests/support/wireplumber-0.5");
        }

        // Whether something accepts connections on the Unix socket at path.
        bool accepts(const std::string &path)
        {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path must hold the path and its terminating null, so a path exactly as long as
            // the array is already too long. Such a path counts as not accepting, because cutting
            // it short would test a different socket.
            if (path.size() >= sizeof(address.sun_path))
            {
                return false;
            }
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
            {
                return false;
            }
            // A socket file can exist before its server listens, so a completed connect() is the
            // test, not the presence of the file. The connection is closed again without sending
            // anything.
            const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
            close(fd);
            return ok;
        }

        // What the supervisor needs, worked out before it is forked.
        struct plan
        {
            // The session folder, which holds the logs, the state folder and the runtime folder;
            // finish() deletes it with all its contents.
            std::string dir;
            std::string runtime;
            // The process that made the session. Signals are judged by whether they come from this
            // pid and whether it is still the supervisor's parent.
            pid_t owner = -1;
            int report = -1; // the writing end of the report pipe
            std::string dbus;
            std::string pipewire;
            std::string wireplumber;
            std::string pulse; // empty when pipewire-pulse is not installed
            std::string wireplumber_config;
        };

        // The supervisor: a child of the session's owner that starts the daemons as its
        // children, reports their pids and its readiness on the report pipe, and on its
        // death signal (or the owner's stop) ends them and removes the folder. It runs in a
        // forked copy of a process that may have other threads, so it never returns and
        // uses nothing of what those threads may hold but the allocator.
        class supervisor_process
        {
            // One started daemon. The entry stays in the list after the daemon ends, with running
            // cleared, so that its pid is not signalled once the kernel may have given it to
            // another process.
            struct child
            {
                std::string name;
                pid_t pid;
                bool running;
            };

            // A reference, not a copy: the plan must live as long as this object. The constructor
            // of private_session keeps it on its stack, and run() never returns there.
            const plan &m_plan;
            int m_signals = -1;
            // Set by take_signals() and acted on by the loops in run() and wait_for(), so that
            // ending happens at a known point and not in the middle of starting a daemon.
            bool m_ending = false;
            pid_t m_group = -1; // a process group of the owner's that ends with the session
            std::vector<child> m_children;

            // Writes the whole text, going on after a partial write and after an interruption. Any
            // other failure drops the rest silently: with SIGPIPE ignored, an owner that closed
            // its end shows up here as an error from write().
            void report(const std::string &text) const
            {
                size_t done = 0;
                while (done < text.size())
                {
                    auto n = write(m_plan.report, text.data() + done, text.size() - done);
                    if (n < 0 && errno == EINTR)
                    {
                        continue;
                    }
                    if (n <= 0)
                    {
                        return;
                    }
                    done += static_cast<size_t>(n);
                }
            }

            void reap()
            {
                int status = 0;
                pid_t pid = 0;
                // Pending SIGCHLDs merge into one, so a single signal can stand for several ended
                // children. The loop therefore collects until waitpid() gives 0 (the others still
                // run) or -1 (no children left).
                while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                {
                    for (auto &c : m_children)
                    {
                        if (c.pid == pid)
                        {
                            c.running = false;
                        }
                    }
                }
            }

            // Reads the signals that came: children that ended are reaped, and an end
            // signal ends the session. The kernel's death signal for a thread of the owner
            // that ended while the owner lives on (it comes from the owner, as a plain
            // SIGTERM, and the owner is still the parent) is no reason to end; the owner's
            // own stop() is queued with sigqueue and so told apart.
            void take_signals()
            {
                signalfd_siginfo info{};
                // The descriptor does not block, so the loop ends when the queue is empty and
                // read() fails.
                while (read(m_signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                {
                    if (info.ssi_signo == SIGCHLD)
                    {
                        continue;
                    }
                    if (info.ssi_signo == SIGUSR1)
                    {
                        // The group id is taken only from a signal queued by the owner, since a
                        // plain kill() carries no value. A later hand-over replaces an earlier
                        // one.
                        if (info.ssi_code == SI_QUEUE && static_cast<pid_t>(info.ssi_pid) == m_plan.owner)
                        {
                            m_group = info.ssi_int;
                        }
                        continue;
                    }
                    // All three conditions must hold for the signal to be passed over. When the
                    // whole owner has ended, the supervisor has another parent, getppid() no
                    // longer matches and the session ends. A SIGTERM from another process fails
                    // the pid test and ends it too.
                    const bool thread_ended = info.ssi_code == SI_USER &&
                                              static_cast<pid_t>(info.ssi_pid) == m_plan.owner &&
                                              getppid() == m_plan.owner;
                    if (!thread_ended)
                    {
                        m_ending = true;
                    }
                }
                // Done on each call, not just after a SIGCHLD, so the running flags are up to date
                // whenever take_signals() returns.
                reap();
            }

            void pause_for(std::chrono::milliseconds interval) const
            {
                // Waits on the signalfd instead of sleeping, so a signal cuts the pause short.
                // Nothing is read here: unless take_signals() follows, the next pause would return
                // at once.
                pollfd fd{m_signals, POLLIN, 0};
                poll(&fd, 1, static_cast<int>(interval.count()));
            }

            bool running(const std::string &name) const
            {
                for (const auto &c : m_children)
                {
                    if (c.name == name)
                    {
                        return c.running;
                    }
                }
                return false;
            }

            // Starts a daemon with its output in DIR/NAME.log. It gets SIGKILL when the
            // supervisor ends.
            void spawn(const std::string &name, const std::vector<std::string> &argv,
                       const std::vector<std::string> &variables = {})
            {
                // Built before the fork, so the child finds its argument array ready. The pointers
                // lead into argv, which the child's copy of memory keeps until execv().
                auto args = exec_argv(argv);
                const std::string log = m_plan.dir + "/" + name + ".log";
                const pid_t self = getpid();
                const pid_t pid = fork();
                if (pid == 0)
                {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    // A supervisor that ended between fork() and prctl() sends no death signal any
                    // more. The changed parent reveals that case, and the child leaves instead of
                    // running on without a keeper.
                    if (getppid() != self)
                    {
                        _exit(127);
                    }
                    sigset_t none;
                    sigemptyset(&none);
                    // The signal mask survives execv(). With the supervisor's mask left in place,
                    // the daemon would start with SIGTERM blocked and might have to be killed
                    // after the time limit.
                    sigprocmask(SIG_SETMASK, &none, nullptr);
                    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1})
                    {
                        // Ignored signals also stay ignored across execv(), and the supervisor
                        // ignores SIGPIPE; the daemon gets the default actions back.
                        signal(s, SIG_DFL);
                    }
                    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    const int in = open("/dev/null", O_RDONLY);
                    dup2(in, 0);
                    // Both output streams share one open file and thus one offset, so their lines
                    // follow each other in the log instead of overwriting each other.
                    dup2(out, 1);
                    dup2(out, 2);
                    for (const auto &variable : variables)
                    {
                        // putenv() keeps the pointer itself. That holds here because the strings
                        // stay in place until execv() copies the environment, and the change
                        // touches just this child, not the daemons started after it.
                        putenv(const_cast<char *>(variable.c_str()));
                    }
                    execv(args[0], args.data());
                    _exit(127);
                }
                if (pid < 0)
                {
                    fail(name, "could not be started: " + std::string(std::strerror(errno)));
                }
                // A daemon that ends at once is not missed: children are reaped in take_signals(),
                // which runs later in the same thread, when the entry is already in the list.
                m_children.push_back({name, pid, true});
            }

            // Waits until ready() holds, for at most start_limit; fails the start when it
            // does not, when the daemon has ended, or when the session is to end meanwhile.
            void wait_for(const std::string &name, const std::string &what,
                          const std::function<bool()> &ready)
            {
                // Each round tests ready() first, so a daemon that is up counts as up even if the
                // deadline has just passed. Signals are taken before the running flag is read,
                // because reaping is what clears that flag.
                const auto deadline = steady::now() + start_limit;
                while (!ready())
                {
                    take_signals();
                    if (m_ending)
                    {
                        finish(1);
                    }
                    if (!running(name))
                    {
                        fail(name, "ended before it " + what);
                    }
                    if (steady::now() >= deadline)
                    {
                        fail(name,
                             "did not " + what + " within " + std::to_string(start_limit.count()) + " s");
                    }
                    pause_for(20ms);
                }
            }

            // The owner searches the report for "failed " and shows what follows, so this prefix
            // must match the one in the constructor of private_session. The log is read before
            // finish() deletes the folder it lies in.
            [[noreturn]] void fail(const std::string &name, const std::string &why)
            {
                report("failed " + name + " " + why + "; " + end_of_log(m_plan.dir + "/" + name + ".log") +
                       "\n");
                finish(1);
            }

          public:
            explicit supervisor_process(const plan &p) : m_plan(p) {}

            // Starts the daemons in the order of their needs, each wait ending before the next
            // daemon that relies on it is spawned, then idles until told to end. Each way out goes
            // through finish(), so control never gets back into the copied stack of the owner.
            [[noreturn]] void run()
            {
                const sigset_t ends = supervisor_signals();
                // The signals were blocked before the fork, so one that arrived earlier is still
                // pending and can be read from this descriptor.
                m_signals = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
                // Whatever this process inherited stays out of the daemons.
                for (int fd = 3; fd < 1024; fd++)
                {
                    // The report pipe was opened close-on-exec and the signalfd is too, so the
                    // daemons do not inherit them. A daemon holding the report pipe would keep the
                    // owner from seeing its end when the supervisor dies.
                    if (fd != m_plan.report && fd != m_signals)
                    {
                        close(fd);
                    }
                }
                // Signals meant for the owner's process group (a terminal's Ctrl-C) reach
                // only the owner; its end then ends the session.
                setpgid(0, 0);
                prctl(PR_SET_NAME, "session-keeper");
                // A report the owner no longer reads must not end the supervisor.
                signal(SIGPIPE, SIG_IGN);

                std::error_code ignored;
                std::filesystem::create_directories(m_plan.runtime, ignored);
                // Sets the mode outright, whatever umask was inherited: a runtime directory is
                // meant to be accessible to its user alone.
                chmod(m_plan.runtime.c_str(), 0700);
                std::filesystem::create_directories(m_plan.dir + "/state", ignored);
                // Applied to the supervisor itself, so that the daemons forked from now on inherit
                // it. It must come before the first spawn().
                environment_of(m_plan.runtime).apply();
                // The session manager restores volumes and routes it saved in earlier
                // sessions; a state folder of the session's own keeps it from those of the
                // user and of other sessions.
                setenv("XDG_STATE_HOME", (m_plan.dir + "/state").c_str(), 1);

                const auto bus = m_plan.runtime + "/bus";
                spawn("dbus",
                      {m_plan.dbus, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus});
                wait_for("dbus", "listen on " + bus, [&] { return accepts(bus); });

                spawn("pipewire", {m_plan.pipewire});
                const auto socket = m_plan.runtime + "/pipewire-0";
                wait_for("pipewire", "listen on " + socket, [&] { return accepts(socket); });
                // There is no wait here, as the session manager has no socket to probe. The owner
                // judges it later by the metadata it publishes, in connect_and_make_sink().
                spawn("wireplumber", {m_plan.wireplumber}, {"XDG_CONFIG_HOME=" + m_plan.wireplumber_config});
                if (!m_plan.pulse.empty())
                {
                    spawn("pipewire-pulse", {m_plan.pulse});
                    const auto pulse = m_plan.runtime + "/pulse/native";
                    wait_for("pipewire-pulse", "listen on " + pulse, [&] { return accepts(pulse); });
                }
                for (const auto &c : m_children)
                {
                    report("pid " + c.name + " " + std::to_string(c.pid) + "\n");
                }
                // Must be the last line of the report: the owner stops reading once it has seen
                // it, so pids sent after it could be lost.
                report("started\n");

                while (!m_ending)
                {
                    // The second is just an upper bound; a signal wakes the pause immediately, so
                    // ending is not delayed by it.
                    pause_for(1000ms);
                    take_signals();
                }
                finish(0);
            }

            // Ends the owner's process group handed over with end_with_session() and the
            // daemons (SIGTERM, SIGCONT for a stopped one, then SIGKILL after end_limit),
            // removes the folder and exits.
            [[noreturn]] void finish(int status)
            {
                // Without a group handed over the value is -1, and negating it would address
                // process 1 instead of a group; 0 would mean the supervisor's own group.
                if (m_group > 0)
                {
                    kill(-m_group, SIGTERM);
                    kill(-m_group, SIGCONT);
                }
                for (const auto &c : m_children)
                {
                    if (c.running)
                    {
                        kill(c.pid, SIGTERM);
                        // A stopped process keeps SIGTERM pending and cannot act on it until it is
                        // continued.
                        kill(c.pid, SIGCONT);
                    }
                }
                const auto deadline = steady::now() + end_limit;
                auto any_running = [this]
                {
                    for (const auto &c : m_children)
                    {
                        if (c.running)
                        {
                            return true;
                        }
                    }
                    return false;
                };
                while (any_running() && steady::now() < deadline)
                {
                    pause_for(20ms);
                    // Needed for the loop to end early: it reaps the daemons that ended and clears
                    // the flags that any_running() reads. Without it each end would take the full
                    // limit.
                    take_signals();
                }
                // The group had as long as the daemons took; what ignores SIGTERM goes now.
                if (m_group > 0)
                {
                    kill(-m_group, SIGKILL);
                }
                for (const auto &c : m_children)
                {
                    if (c.running)
                    {
                        kill(c.pid, SIGKILL);
                        // Waits for the kill to take effect, so that the daemon no longer writes
                        // into the folder while it is being removed.
                        waitpid(c.pid, nullptr, 0);
                    }
                }
                std::error_code ignored;
                std::filesystem::remove_all(m_plan.dir, ignored);
                // Not exit(): this is a forked copy of the owner, and its exit handlers, static
                // destructors and unflushed output belong to the owner.
                _exit(status);
            }
        };

        // Runs the loop until done() holds, the connection breaks or limit passes; returns
        // done()'s last value. Bounded even when the daemon stops answering.
        bool run_until(pipewire::main_loop &loop, const pipewire::core &core, std::chrono::milliseconds limit,
                       const std::function<bool()> &done)
        {
            const auto deadline = steady::now() + limit;
            // The timer makes the loop come back every 10 ms even when no event arrives; without
            // it, run() could wait for ever on a silent daemon. The conditions are looked at
            // between events, on the loop's own thread.
            pipewire::timer tick(loop,
                                 [&]
                                 {
                                     if (done() || !core.connected() || steady::now() >= deadline)
                                     {
                                         loop.quit();
                                     }
                                 });
            tick.start(std::chrono::nanoseconds(0), 10ms);
            loop.run();
            // The loop may have stopped for the deadline or a lost connection, so the condition is
            // asked once more to tell success from giving up. done() must therefore bear being
            // called again.
            return done();
        }
    } // namespace

    // Changes the calling process for good, replacing values that are already there; nothing is
    // restored later. Children started afterwards inherit the result.
    void session_environment::apply() const
    {
        for (const auto &[name, value] : set)
        {
            setenv(name.c_str(), value.c_str(), 1);
        }
        for (const auto &name : unset)
        {
            unsetenv(name.c_str());
        }
    }

    // Builds an argument list that runs argv through env, leaving this process unchanged. The
    // order matters to env: first its -u options, then the NAME=value pairs, then the command, as
    // in env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR=/x/run pw-cli.
    std::vector<std::string> session_environment::command(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> full{"env"};
        for (const auto &name : unset)
        {
            full.insert(full.end(), {"-u", name});
        }
        for (const auto &[name, value] : set)
        {
            full.push_back(name);
            full.back() += "=" + value;
        }
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // The same as command() but as text to put before a shell command, hence the space at the end.
    // Values are quoted for the shell; names are written as they are.
    std::string session_environment::shell_prefix() const
    {
        std::string prefix = "env";
        for (const auto &name : unset)
        {
            prefix += " -u " + name;
        }
        for (const auto &[name, value] : set)
        {
            prefix += " " + name + "=" + shell_quoted(value);
        }
        return prefix + " ";
    }

    // Lists what to set and what to unset. The two unset variables would take precedence over
    // XDG_RUNTIME_DIR and could lead clients to a daemon outside the session.
    session_environment environment_of(const std::string &runtime_dir)
    {
        // Pulse clients (paplay, parec, pactl) talk to the session's pulse server.
        return {{{"XDG_RUNTIME_DIR", runtime_dir},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir + "/bus"},
                 {"PULSE_SERVER", "unix:" + runtime_dir + "/pulse/native"},
                 {"PULSE_COOKIE", runtime_dir + "/pulse/cookie"}},
                {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}};
    }

    std::string find_program(const std::string &name)
    {
        const char *path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');)
        {
            // An empty entry in PATH stands for the current directory: "/usr/bin::/bin" tries
            // /usr/bin, then ".", then /bin. The first match wins, and no match gives an empty
            // string.
            auto candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
            {
                return candidate;
            }
        }
        return {};
    }

    std::string missing_program(const std::string &name, const std::string &package)
    {
        return "'" + name + "' is missing: install the Debian package " + package +
               " (scripts/install-deps.sh installs everything)";
    }

    std::string source_dir()
    {
        return TOLVANE_SOURCE_DIR;
    }

    // Collects the standard output of a shell command; its error output goes where this process's
    // own goes. The status follows decode(), and -1 with no output means that the command could
    // not be started.
    command_result run(const std::string &command)
    {
        command_result result{-1, {}};
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe)
        {
            return result;
        }
        std::array<char, 4096> buffer{};
        size_t n = 0;
        // Reads to the end before pclose(), so the command can write more than a pipe holds
        // without getting stuck or being cut off.
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        {
            result.out.append(buffer.data(), n);
        }
        result.status = decode(pclose(pipe));
        return result;
    }

    bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds interval)
    {
        // The predicate is tried at least once, even with a timeout of zero, and once more after
        // the deadline, so a condition met during the last sleep still counts. The sleep is not
        // shortened, so the call can overrun by up to one interval.
        auto deadline = steady::now() + timeout;
        while (true)
        {
            if (predicate())
            {
                return true;
            }
            if (steady::now() >= deadline)
            {
                return predicate();
            }
            std::this_thread::sleep_for(interval);
        }
    }

    private_session::private_session(const std::string &name, const std::string &sink)
    {
        plan p;
        // The programs are looked up before anything is created, so a missing one throws without
        // leaving a folder behind.
        p.dbus = required_program("dbus-daemon", "dbus-daemon");
        p.pipewire = required_program("pipewire", "pipewire");
        p.wireplumber = required_program("wireplumber", "wireplumber");
        p.pulse = find_program("pipewire-pulse");
        p.wireplumber_config = wireplumber_config(p.wireplumber);

        std::string pattern = "/tmp/tolvane-" + name + "-XXXXXX";
        // mkdtemp() writes the unique name over the X characters in place, so pattern holds the
        // real path afterwards.
        if (!mkdtemp(pattern.data()))
        {
            throw std::runtime_error("cannot make a session folder: " + std::string(std::strerror(errno)));
        }
        m_dir = pattern;
        p.dir = m_dir;
        p.runtime = runtime_dir();
        p.owner = getpid();

        std::array<int, 2> report{-1, -1};
        if (pipe2(report.data(), O_CLOEXEC) != 0)
        {
            std::filesystem::remove_all(m_dir);
            throw std::runtime_error("cannot make the session's report pipe");
        }
        p.report = report[1];

        // The end signals stay blocked from the fork on: the supervisor reads them from a
        // signalfd, and one that comes before it is ready waits for it.
        const sigset_t ends = supervisor_signals();
        sigset_t before;
        // The previous mask is kept, so that the owner gets back exactly what it had once the fork
        // is done; the supervisor goes on with the signals blocked.
        pthread_sigmask(SIG_BLOCK, &ends, &before);
        m_supervisor = fork();
        if (m_supervisor == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // An owner that ended before the call sends no death signal.
            if (getppid() != p.owner)
            {
                std::error_code ignored;
                std::filesystem::remove_all(p.dir, ignored);
                _exit(1);
            }
            supervisor_process(p).run();
        }
        // Saved at once, because the calls that follow may change errno before the message is
        // built.
        const int fork_error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // The owner must give up its copy of the writing end: as long as one is open, read() would
        // never report that the supervisor has gone.
        close(report[1]);
        if (m_supervisor < 0)
        {
            close(report[0]);
            std::filesystem::remove_all(m_dir);
            throw std::runtime_error("cannot start the session's supervisor: " +
                                     std::string(std::strerror(fork_error)));
        }

        // Every wait of the supervisor is bounded, so it answers well within this.
        std::string printed;
        // This comes to 40 s. The supervisor waits for at most three sockets of 10 s each, so its
        // own message about a failure arrives before this limit.
        const auto deadline = steady::now() + 4 * start_limit;
        while (printed.find("started\n") == std::string::npos && steady::now() < deadline)
        {
            pollfd fd{report[0], POLLIN, 0};
            // The short timeout brings the loop back to its deadline check ten times a second when
            // nothing is reported.
            if (poll(&fd, 1, 100) <= 0)
            {
                continue;
            }
            std::array<char, 1024> chunk{};
            auto n = read(report[0], chunk.data(), chunk.size());
            // Zero means that the supervisor closed the pipe by exiting, so nothing more will
            // come; an interrupted read is simply tried again.
            if (n == 0 || (n < 0 && errno != EINTR))
            {
                break;
            }
            if (n > 0)
            {
                printed.append(chunk.data(), static_cast<size_t>(n));
            }
        }
        close(report[0]);
        if (printed.find("started\n") == std::string::npos)
        {
            // The destructor does not run for an object whose constructor throws, so the
            // supervisor has to be ended and collected here. If it has already exited, it remains
            // as a zombie until this call, and its pid still belongs to it.
            stop();
            auto failed = printed.find("failed ");
            // Skips the 7 characters of "failed ", so "failed dbus ended ..." is shown as "dbus
            // ended ...".
            throw std::runtime_error("the private PipeWire session in " + m_dir + " did not start: " +
                                     (failed != std::string::npos ? trimmed(printed.substr(failed + 7))
                                                                  : "its supervisor gave no answer"));
        }
        for (const auto &line : lines(printed))
        {
            std::istringstream words(line);
            std::string kind;
            daemon d;
            // A line such as "pid pipewire 4711" gives a daemon; "started" has no second word, so
            // the extraction fails and the line is passed over.
            if (words >> kind >> d.name >> d.pid && kind == "pid")
            {
                m_daemons.push_back(d);
            }
        }

        // The library finds the daemon through the environment, so this must precede the
        // connection. It stays in force afterwards, and the commands a test runs later reach the
        // session as well.
        environment().apply();
        try
        {
            connect_and_make_sink(sink);
        }
        catch (const std::exception &error)
        {
            stop();
            throw std::runtime_error("the private PipeWire session in " + m_dir +
                                     " did not start: " + error.what());
        }
    }

    // Judges the session ready through the library: a connection, the session manager's
    // "default" metadata, and a null sink whose ports the session manager has configured.
    void private_session::connect_and_make_sink(const std::string &sink)
    {
        auto log = [this](const std::string &name) { return end_of_log(m_dir + "/" + name + ".log"); };
        pipewire::main_loop loop;
        pipewire::context ctx(loop);
        std::optional<pipewire::core> core;
        const auto deadline = steady::now() + start_limit;
        while (!core)
        {
            auto connected = pipewire::core::connect(ctx);
            if (connected)
            {
                core.emplace(std::move(*connected));
            }
            else if (steady::now() >= deadline)
            {
                throw std::runtime_error("cannot connect to pipewire: " +
                                         std::string(connected.error().what()) + "; " + log("pipewire"));
            }
            else
            {
                std::this_thread::sleep_for(50ms);
            }
        }

        // The map mirrors the daemon's objects by id, but changes only while the loop runs and
        // delivers events. That is why the conditions below are tested inside run_until().
        pipewire::registry registry(*core);
        std::map<std::uint32_t, pipewire::global> globals;
        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::global>([&](const pipewire::global &g) { globals[g.id] = g; });
        listener.on<pipewire::registry_event::global_removed>([&](std::uint32_t id) { globals.erase(id); });
        // The pointers lead into the map and hold until the loop runs again, when an object may be
        // replaced or erased. Callers use the result at once and do not keep it.
        auto find = [&](const std::string &type, const std::string &key, const std::string &value)
        {
            std::vector<const pipewire::global *> found;
            for (const auto &[id, g] : globals)
            {
                auto at = g.props.find(key);
                if (g.type == type && at != g.props.end() && at->second == value)
                {
                    found.push_back(&g);
                }
            }
            return found;
        };

        // The supervisor reaps a session manager that ended at once.
        const pid_t manager = pid_of("wireplumber");
        bool manager_ended = false;
        const bool published =
            run_until(loop, *core, start_limit,
                      [&]
                      {
                          // Signal 0 delivers nothing and just tests whether the process exists.
                          // This works because the supervisor reaps it; an unreaped process would
                          // still seem to be there.
                          manager_ended = ::kill(manager, 0) != 0;
                          return manager_ended ||
                                 !find("PipeWire:Interface:Metadata", "metadata.name", "default").empty();
                      });
        // Has to be asked before published: the condition also holds when the manager ended, so
        // run_until() then returns true without any metadata.
        if (manager_ended)
        {
            throw std::runtime_error("wireplumber ended before it published the \"default\" metadata; " +
                                     log("wireplumber"));
        }
        if (!published)
        {
            throw std::runtime_error("wireplumber did not publish the \"default\" metadata within " +
                                     std::to_string(start_limit.count()) + " s; " + log("wireplumber"));
        }

        // object.linger keeps the sink in the daemon after this function returns and its
        // connection closes. The two audio positions are what has_ports() counts on below.
        const pipewire::properties props{
            {"factory.name", "support.null-audio-sink"},
            {"node.name", sink},
            {"node.description", sink},
            {"media.class", "Audio/Sink"},
            {"audio.position", "[FL FR]"},
            {"object.linger", "true"},
            {"monitor.channel-volumes", "true"},
        };
        auto created = core->create<pipewire::node>("adapter", props, pipewire::node::type,
                                                    pipewire::node::version, pipewire::update_strategy::none);
        // The daemon answers the creation before a sync sent after it.
        bool answered = false;
        // The number returned identifies this one request. The listener may be added after it,
        // since the answer is delivered only once the loop runs.
        const int seq = core->sync(0);
        auto core_events = core->listen<pipewire::core_listener>();
        // Id 0 is the core object itself. The flag stays set once the matching answer has come,
        // even if other done events follow.
        core_events.on<pipewire::core_event::done>([&](std::uint32_t id, int done)
                                                   { answered = answered || (id == 0 && done == seq); });
        if (seq < 0 || !run_until(loop, *core, start_limit, [&] { return answered; }))
        {
            throw std::runtime_error("pipewire did not answer the creation of the null sink within " +
                                     std::to_string(start_limit.count()) + " s; " + log("pipewire"));
        }
        // The sync was answered, so the outcome of the creation is known by now and is either the
        // node or an error.
        auto node = created.get();
        if (!node)
        {
            throw std::runtime_error("pipewire did not make the null sink " + sink + ": " +
                                     std::string(node.error().what()));
        }
        const auto node_id = std::to_string(node->id());
        auto has_ports = [&]
        {
            size_t inputs = 0;
            for (const auto *port : find("PipeWire:Interface:Port", "node.id", node_id))
            {
                auto direction = port->props.find("port.direction");
                inputs += direction != port->props.end() && direction->second == "in" ? 1 : 0;
            }
            // One input port for each of FL and FR. The sink's monitor ports have the direction
            // "out" and are not counted, so the sink is ready when its playback side is complete.
            return inputs == 2;
        };
        if (!run_until(loop, *core, start_limit, has_ports))
        {
            throw std::runtime_error("the null sink " + sink + " got no ports within " +
                                     std::to_string(start_limit.count()) + " s; " + log("wireplumber"));
        }
    }

    private_session::~private_session()
    {
        stop();
    }

    // Looks up the pids reported at the start, which are not updated when a daemon ends. A name
    // that was not started, such as pipewire-pulse when it is not installed, gives -1.
    pid_t private_session::pid_of(const std::string &name) const
    {
        for (const auto &d : m_daemons)
        {
            if (d.name == name)
            {
                return d.pid;
            }
        }
        return -1;
    }

    // Simulates a crash: the clients go before the server, and none of them can clean up. The bus
    // and the supervisor live on, so the folder is still removed by stop().
    void private_session::kill_daemon()
    {
        for (const char *name : {"pipewire-pulse", "wireplumber", "pipewire"})
        {
            const pid_t pid = pid_of(name);
            // Guards against the -1 of pid_of(), with which kill() would signal each process this
            // user may reach.
            if (pid > 0)
            {
                ::kill(pid, SIGKILL);
            }
        }
    }

    void private_session::signal_daemon(int signal)
    {
        const pid_t pid = daemon_pid();
        if (pid <= 0 || ::kill(pid, signal) != 0)
        {
            throw std::runtime_error("the session's daemon is gone");
        }
    }

    void private_session::stop_session_manager()
    {
        const pid_t pid = pid_of("wireplumber");
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        {
            throw std::runtime_error("the session has no session manager");
        }
        // The supervisor reaps it at once.
        if (!wait_until([pid] { return ::kill(pid, 0) != 0; }))
        {
            throw std::runtime_error("the session manager did not end");
        }
    }

    // Hands a process group to the supervisor, which ends it along with the daemons, even if the
    // owner dies first. The call must come from the process that made the session, as the
    // supervisor compares the sender's pid. One group is remembered, and the latest replaces the
    // one before.
    void private_session::end_with_session(pid_t process_group)
    {
        sigval value{};
        value.sival_int = process_group;
        if (m_supervisor <= 0 || sigqueue(m_supervisor, SIGUSR1, value) != 0)
        {
            throw std::runtime_error("the session's supervisor is gone");
        }
    }

    // May be called repeatedly: the pid is cleared at the end and later calls return at once. It
    // waits for the supervisor to exit, so on return the daemons have ended and the session folder
    // has been dealt with.
    void private_session::stop()
    {
        if (m_supervisor <= 0)
        {
            return;
        }
        // Queued, so that the supervisor tells it from the kernel's death signal for a
        // thread of this process that ended.
        sigqueue(m_supervisor, SIGTERM, sigval{});
        int status = 0;
        // A signal handled in this process can interrupt the wait, which is then resumed;
        // returning early would leave the supervisor unreaped.
        while (waitpid(m_supervisor, &status, 0) < 0 && errno == EINTR)
        {
        }
        m_supervisor = -1;
    }

    private_session &shared_session()
    {
        // A static object whose constructor throws is constructed anew on the next call.
        // Remembering the message makes later callers fail at once instead of each waiting through
        // another start.
        static std::string failure;
        if (!failure.empty())
        {
            throw std::runtime_error(failure);
        }
        try
        {
            // Made on the first call and destroyed at normal program exit, which stops the
            // session.
            static private_session session("shared");
            return session;
        }
        catch (const std::exception &error)
        {
            failure = error.what();
            throw;
        }
    }

    child_process::child_process(const std::vector<std::string> &argv, const std::string &output_prefix)
    {
        // Together with the pid, the counter gives each child of this process its own output
        // files: the first gets "-0", the next "-1". A prefix given by the caller is used as it
        // is, so two children sharing one would write to the same files.
        static int counter = 0;
        std::string prefix = output_prefix;
        if (prefix.empty())
        {
            prefix = "/tmp/tolvane-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        }
        m_stdout = prefix + ".out";
        m_stderr = prefix + ".err";

        auto args = exec_argv(argv);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0)
        {
            // Dies with this process; the check covers a parent that ended before the call.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
            {
                _exit(127);
            }
            // The child leads a process group whose id is its own pid. Ctrl-C in the terminal does
            // not reach it directly, and its descendants can be signalled together with it.
            setpgid(0, 0);
            int out = open(m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // Looks argv[0] up in PATH, unlike the daemons, which are started by full path. If the
            // program cannot be run, the child exits with 127, as a shell would report it.
            execvp(args[0], args.data());
            _exit(127);
        }
    }

    // Ends a child that has not been collected yet, then deletes its output files, so out() and
    // err() have to be read before the object goes.
    child_process::~child_process()
    {
        if (m_pid > 0 && !m_status)
        {
            stop();
        }
        unlink(m_stdout.c_str());
        unlink(m_stderr.c_str());
    }

    bool child_process::running()
    {
        // waitpid() can collect a child just once, and its pid may be reused afterwards. The
        // stored status therefore answers all later calls without touching the pid.
        if (m_status)
        {
            return false;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_status = decode(status);
            return false;
        }
        return true;
    }

    // Returns the decoded status, or nothing if the child still runs after the timeout; it is left
    // running in that case. A timeout of zero makes it a plain check.
    std::optional<int> child_process::wait(std::chrono::milliseconds timeout)
    {
        wait_until([this] { return !running(); }, timeout, std::chrono::milliseconds(5));
        return m_status;
    }

    // Sends the signal, allows 5 s and then uses SIGKILL, so it returns even for a child that
    // ignores the signal, with 137 in that case. A child that had already ended gives its own
    // status and is not signalled.
    int child_process::stop(int signal)
    {
        if (!running())
        {
            return *m_status;
        }
        ::kill(m_pid, signal);
        if (!wait(std::chrono::seconds(5)))
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_status = decode(status);
        }
        return *m_status;
    }

    std::string child_process::out() const
    {
        // Reads what has been written so far, so it can be called while the child runs. As the
        // output goes to a file and not a pipe, a child that writes a lot does not stall when
        // nobody reads.
        return read_file(m_stdout);
    }
    std::string child_process::err() const
    {
        return read_file(m_stderr);
    }
} // namespace test_support
