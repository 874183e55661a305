#include "session.hpp"

#include <algorithm>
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
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
        const std::vector<int> supervisor_signals{SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1};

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

        // A file descriptor that is closed when it goes.
        class descriptor
        {
            int m_fd = -1;

          public:
            descriptor() = default;
            explicit descriptor(int fd) : m_fd(fd) {}
            ~descriptor() { reset(); }
            descriptor(descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
            descriptor &operator=(descriptor &&other) noexcept
            {
                if (this != &other)
                {
                    reset();
                    m_fd = std::exchange(other.m_fd, -1);
                }
                return *this;
            }
            descriptor(const descriptor &) = delete;
            descriptor &operator=(const descriptor &) = delete;

            [[nodiscard]] int get() const { return m_fd; }
            void reset()
            {
                if (m_fd >= 0)
                {
                    close(m_fd);
                    m_fd = -1;
                }
            }
        };

        // fd, close-on-exec, moved above standard input, output and error when it is one of
        // them (this process may have closed them): the child's dup2() onto 0, 1 and 2 then
        // never overwrites a descriptor it still needs.
        int above_standard(int fd)
        {
            if (fd < 0 || fd > 2)
            {
                return fd;
            }
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int error = errno;
            close(fd);
            errno = error;
            return moved;
        }

        // The steps of a child's set-up, as it reports the one that failed.
        enum class start_step : int
        {
            death_signal,
            process_group,
            signal_mask,
            signal_action,
            redirection,
            exec,
        };

        const char *step_name(start_step step)
        {
            switch (step)
            {
            case start_step::death_signal:
                return "cannot set its death signal";
            case start_step::process_group:
                return "cannot make its process group";
            case start_step::signal_mask:
                return "cannot unblock its signals";
            case start_step::signal_action:
                return "cannot reset a signal's action";
            case start_step::redirection:
                return "cannot redirect its standard input and output";
            case start_step::exec:
                break;
            }
            return "cannot run it";
        }

        // What a child writes on its start pipe when a step fails, just before it exits. The
        // pipe is close-on-exec, so the parent reads either this or, once the program runs or
        // the body is about to, the end of the pipe.
        struct start_report
        {
            start_step step;
            int error;
        };

        // Everything a child needs, made before the fork: a forked copy of a process that may
        // have other threads makes system calls only until it runs what it was started for
        // (those threads may have held any lock, the allocator's among them, at the fork).
        struct child_plan
        {
            const process_setup &setup;
            pid_t parent;
            int report;                    // the writing end of the start pipe
            int report_read;               // its reading end, which the child closes
            std::array<int, 3> standard{}; // what becomes descriptors 0, 1 and 2; -1: inherited
            char **argv;                   // null for a body
            char **envp;                   // null for this process's environment
            const std::function<void()> *body;
        };

        [[noreturn]] void child_failed(const child_plan &plan, start_step step)
        {
            const start_report report{step, errno};
            while (write(plan.report, &report, sizeof(report)) < 0 && errno == EINTR)
            {
            }
            _exit(127);
        }

        [[noreturn]] void run_child(const child_plan &plan)
        {
            const process_setup &setup = plan.setup;
            if (setup.death_signal != 0 && prctl(PR_SET_PDEATHSIG, setup.death_signal) != 0)
            {
                child_failed(plan, start_step::death_signal);
            }
            // A parent that ended before the call sends no death signal.
            if (getppid() != plan.parent)
            {
                if (setup.orphaned)
                {
                    setup.orphaned();
                }
                _exit(setup.orphan_status);
            }
            if (setup.own_group && setpgid(0, 0) != 0)
            {
                child_failed(plan, start_step::process_group);
            }
            if (setup.unblock_signals)
            {
                sigset_t none;
                sigemptyset(&none);
                if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
                {
                    child_failed(plan, start_step::signal_mask);
                }
            }
            for (int s : setup.default_signals)
            {
                if (signal(s, SIG_DFL) == SIG_ERR)
                {
                    child_failed(plan, start_step::signal_action);
                }
            }
            for (int target = 0; target < 3; target++)
            {
                const int source = plan.standard[static_cast<size_t>(target)];
                if (source >= 0 && dup2(source, target) < 0)
                {
                    child_failed(plan, start_step::redirection);
                }
            }
            if (plan.argv != nullptr)
            {
                execvpe(plan.argv[0], plan.argv, plan.envp != nullptr ? plan.envp : environ);
                child_failed(plan, start_step::exec);
            }
            close(plan.report_read);
            close(plan.report);
            try
            {
                (*plan.body)();
            }
            catch (...)
            {
            }
            _exit(127);
        }

        // start_program() and start_process(): argv for a program, or body.
        pid_t start(const std::string &name, const process_setup &setup, const std::vector<std::string> *argv,
                    const std::function<void()> *body)
        {
            using stage = start_error::stage;
            auto why = [&name](int error) { return "cannot start " + name + ": " + std::strerror(error); };
            auto open_file = [&](const std::string &path, int flags)
            {
                descriptor fd(above_standard(open(path.c_str(), flags | O_CLOEXEC, 0644)));
                if (fd.get() < 0)
                {
                    const int error = errno;
                    throw start_error(stage::prepare, error,
                                      "cannot start " + name + ": cannot open " + path + ": " +
                                          std::strerror(error));
                }
                return fd;
            };
            constexpr int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
            descriptor input;
            descriptor output;
            descriptor errors;
            if (!setup.input.empty())
            {
                input = open_file(setup.input, O_RDONLY);
            }
            if (!setup.output.empty())
            {
                output = open_file(setup.output, write_flags);
            }
            if (!setup.errors.empty() && setup.errors != setup.output)
            {
                errors = open_file(setup.errors, write_flags);
            }

            std::vector<char *> args;
            std::vector<char *> envp;
            if (argv != nullptr)
            {
                args = exec_argv(*argv);
                if (!setup.environment.empty())
                {
                    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
                    for (char **entry = environ; *entry != nullptr; entry++)
                    {
                        const bool replaced =
                            std::any_of(setup.environment.begin(), setup.environment.end(),
                                        [&](const std::string &v) { return name_of(v) == name_of(*entry); });
                        if (!replaced)
                        {
                            envp.push_back(*entry);
                        }
                    }
                    for (const auto &variable : setup.environment)
                    {
                        envp.push_back(const_cast<char *>(variable.c_str()));
                    }
                    envp.push_back(nullptr);
                }
            }

            std::array<int, 2> ends{-1, -1};
            if (pipe2(ends.data(), O_CLOEXEC) != 0)
            {
                const int error = errno;
                throw start_error(stage::prepare, error, why(error));
            }
            descriptor report_read(above_standard(ends[0]));
            descriptor report(above_standard(ends[1]));
            if (report_read.get() < 0 || report.get() < 0)
            {
                const int error = errno;
                throw start_error(stage::prepare, error, why(error));
            }

            const child_plan plan{setup,
                                  getpid(),
                                  report.get(),
                                  report_read.get(),
                                  {input.get(), output.get(),
                                   setup.errors.empty()           ? -1
                                   : setup.errors == setup.output ? output.get()
                                                                  : errors.get()},
                                  argv != nullptr ? args.data() : nullptr,
                                  envp.empty() ? nullptr : envp.data(),
                                  body};
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int s : setup.blocked_signals)
            {
                sigaddset(&blocked, s);
            }
            sigset_t before;
            pthread_sigmask(SIG_BLOCK, &blocked, &before);
            const pid_t pid = fork();
            const int fork_error = errno;
            if (pid == 0)
            {
                run_child(plan);
            }
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            report.reset();
            if (pid < 0)
            {
                throw start_error(stage::fork, fork_error, why(fork_error));
            }
            // The child makes the group itself before it runs anything; this covers the time
            // until then. It fails once the child has run a program, which is fine.
            if (setup.own_group)
            {
                setpgid(pid, pid);
            }

            start_report failed{};
            ssize_t n = 0;
            while ((n = read(report_read.get(), &failed, sizeof(failed))) < 0 && errno == EINTR)
            {
            }
            if (n == 0)
            {
                return pid;
            }
            if (n != static_cast<ssize_t>(sizeof(failed)))
            {
                // Not knowing what the child does, this ends it.
                failed = {start_step::redirection, n < 0 ? errno : EIO};
                signal_process(pid, SIGKILL);
            }
            wait_for_exit(pid);
            if (failed.step == start_step::exec)
            {
                throw start_error(stage::exec, failed.error,
                                  "cannot run " + name + ": " + std::strerror(failed.error));
            }
            throw start_error(stage::setup, failed.error,
                              "cannot start " + name + ": " + step_name(failed.step) + ": " +
                                  std::strerror(failed.error));
        }

        // Closes every descriptor above 2 but those in keep.
        void close_all_but(std::vector<int> keep)
        {
            auto close_between = [](unsigned from, unsigned to)
            {
                // A kernel before 5.9 has no close_range().
                if (from <= to && close_range(from, to, 0) != 0)
                {
                    const long limit = sysconf(_SC_OPEN_MAX);
                    for (long fd = from; fd <= std::min<long>(to, limit > 0 ? limit : 1024); fd++)
                    {
                        close(static_cast<int>(fd));
                    }
                }
            };
            std::sort(keep.begin(), keep.end());
            unsigned first = 3;
            for (int fd : keep)
            {
                if (fd >= 0 && static_cast<unsigned>(fd) >= first)
                {
                    close_between(first, static_cast<unsigned>(fd) - 1);
                    first = static_cast<unsigned>(fd) + 1;
                }
            }
            close_between(first, ~0U);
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

        // Whether this process may have realtime scheduling by itself, as module-rt first
        // tries: SCHED_FIFO for a thread of its own that ends at once, or a hard limit on the
        // realtime priority that lets module-rt raise its soft one. Asked once, without a
        // fork: tests count the forks of this process.
        bool realtime_scheduling_allowed()
        {
            static const bool allowed = []
            {
                rlimit limit{};
                if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_max >= 1)
                {
                    return true;
                }
                bool scheduled = false;
                std::thread probe(
                    [&scheduled]
                    {
                        sched_param param{};
                        param.sched_priority = 1;
                        scheduled = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
                    });
                probe.join();
                return scheduled;
            }();
            return allowed;
        }

        // Raises this process's soft limit on open files to the hard one (at most 65536), for
        // it and for everything it starts, the session's daemons among them: every stream of
        // a test has a connection of its own, and a test with hundreds of them, or the daemon
        // serving them, passes the 1024 that a testbed or a login may set as the soft limit.
        void raise_open_file_limit()
        {
            static const bool raised = []
            {
                rlimit limit{};
                if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
                {
                    return false;
                }
                const rlim_t most = 65536;
                const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
                if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
                {
                    limit.rlim_cur = wanted;
                    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
                }
                return true;
            }();
            static_cast<void>(raised);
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
            std::string dir;
            std::string runtime;
            pid_t owner = -1;
            int report = -1; // the writing end of the report pipe
            std::string dbus;
            std::string pipewire;
            std::string wireplumber;
            std::string pulse; // empty when pipewire-pulse is not installed
            std::string wireplumber_config;
            session_environment environment; // worked out before the fork: it may start a thread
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

            // Starts a daemon with its output in DIR/NAME.log and variables (NAME=value) in
            // its environment. It gets SIGKILL when the supervisor ends.
            void spawn(const std::string &name, const std::vector<std::string> &argv,
                       const std::vector<std::string> &variables = {})
            {
                process_setup setup;
                setup.death_signal = SIGKILL;
                // What this process blocks and ignores is its own.
                setup.unblock_signals = true;
                setup.default_signals = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1};
                setup.input = "/dev/null";
                setup.output = m_plan.dir + "/" + name + ".log";
                setup.errors = setup.output;
                setup.environment = variables;
                try
                {
                    m_children.push_back({name, start_program(argv, setup), true});
                }
                catch (const start_error &error)
                {
                    fail(name, "could not be started: " + std::string(error.what()));
                }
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

            [[noreturn]] void run()
            {
                sigset_t ends;
                sigemptyset(&ends);
                for (int s : supervisor_signals)
                {
                    sigaddset(&ends, s);
                }
                m_signals = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
                // Whatever this process inherited stays out of the daemons, and no start
                // pipe of another thread of the owner's is held open here: start_program()
                // waits for its end.
                close_all_but({m_plan.report, m_signals});
                prctl(PR_SET_NAME, "session-keeper");
                // A report the owner no longer reads must not end the supervisor.
                signal(SIGPIPE, SIG_IGN);

                std::error_code ignored;
                std::filesystem::create_directories(m_plan.runtime, ignored);
                chmod(m_plan.runtime.c_str(), 0700);
                std::filesystem::create_directories(m_plan.dir + "/state", ignored);
                m_plan.environment.apply();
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
                if (m_group > 0)
                {
                    signal_group(m_group, SIGTERM);
                    signal_group(m_group, SIGCONT);
                }
                for (const auto &c : m_children)
                {
                    if (c.running)
                    {
                        signal_process(c.pid, SIGTERM);
                        signal_process(c.pid, SIGCONT);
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
                    take_signals();
                }
                // The group had as long as the daemons took; what ignores SIGTERM goes now.
                if (m_group > 0)
                {
                    signal_group(m_group, SIGKILL);
                }
                for (const auto &c : m_children)
                {
                    // A failed wait means reap() took it since.
                    if (c.running && signal_process(c.pid, SIGKILL))
                    {
                        wait_for_exit(c.pid);
                    }
                }
                std::error_code ignored;
                std::filesystem::remove_all(m_plan.dir, ignored);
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

    session_environment environment_of(const std::string &runtime_dir)
    {
        // Pulse clients (paplay, parec, pactl) talk to the session's pulse server.
        session_environment environment{{{"XDG_RUNTIME_DIR", runtime_dir},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir + "/bus"},
                                         {"PULSE_SERVER", "unix:" + runtime_dir + "/pulse/native"},
                                         {"PULSE_COOKIE", runtime_dir + "/pulse/cookie"}},
                                        {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}};
        // Without realtime privileges (a user namespace's root has none), module-rt falls
        // back on RTKit and the portal, which a private session does not have: it logs errors
        // on every client's standard error and leaks what it set up. The daemon and the
        // clients then do without it, through drop-ins that set module.rt = false.
        if (!realtime_scheduling_allowed())
        {
            environment.set.emplace_back("XDG_CONFIG_HOME", source_dir() + "/tests/support/without-realtime");
        }
        return environment;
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

    void do_without_realtime_if_denied()
    {
        if (!realtime_scheduling_allowed() && std::getenv("XDG_CONFIG_HOME") == nullptr)
        {
            setenv("XDG_CONFIG_HOME", (source_dir() + "/tests/support/without-realtime").c_str(), 1);
        }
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

    pid_t start_program(const std::vector<std::string> &argv, const process_setup &setup)
    {
        if (argv.empty())
        {
            throw std::invalid_argument("start_program() needs a program to run");
        }
        return start(argv[0], setup, &argv, nullptr);
    }

    pid_t start_process(const std::string &name, const process_setup &setup,
                        const std::function<void()> &body)
    {
        return start(name, setup, nullptr, &body);
    }

    bool signal_process(pid_t pid, int signal)
    {
        if (pid <= 0)
        {
            errno = EINVAL;
            return false;
        }
        return ::kill(pid, signal) == 0;
    }

    bool signal_group(pid_t group, int signal)
    {
        if (group <= 1)
        {
            errno = EINVAL;
            return false;
        }
        return ::kill(-group, signal) == 0;
    }

    std::optional<int> wait_for_exit(pid_t pid)
    {
        if (pid <= 0)
        {
            errno = ECHILD;
            return std::nullopt;
        }
        int status = 0;
        pid_t got = -1;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        {
        }
        if (got != pid)
        {
            return std::nullopt;
        }
        return decode(status);
    }

    private_session::private_session(const std::string &name, const std::string &sink)
    {
        raise_open_file_limit();
        plan p;
        p.dbus = required_program("dbus-daemon", "dbus-daemon");
        p.pipewire = required_program("pipewire", "pipewire");
        p.wireplumber = required_program("wireplumber", "wireplumber");
        p.pulse = find_program("pipewire-pulse");
        p.wireplumber_config = wireplumber_config(p.wireplumber);

        std::string pattern = "/tmp/tolvane-" + name + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
        {
            throw std::runtime_error("cannot make a session folder: " + std::string(std::strerror(errno)));
        }
        m_dir = pattern;
        p.dir = m_dir;
        p.runtime = runtime_dir();
        p.owner = getpid();
        p.environment = environment();

        std::array<int, 2> report{-1, -1};
        if (pipe2(report.data(), O_CLOEXEC) != 0)
        {
            std::filesystem::remove_all(m_dir);
            throw std::runtime_error("cannot make the session's report pipe");
        }
        p.report = report[1];

        process_setup setup;
        setup.death_signal = SIGTERM;
        // An owner that ended before the death signal was set sends none: the folder goes now.
        setup.orphan_status = 1;
        setup.orphaned = [&p]
        {
            std::error_code ignored;
            std::filesystem::remove_all(p.dir, ignored);
        };
        // The end signals stay blocked from the fork on: the supervisor reads them from a
        // signalfd, and one that comes before it is ready waits for it.
        setup.blocked_signals = supervisor_signals;
        // Signals meant for the owner's process group (a terminal's Ctrl-C) reach only the
        // owner; its end then ends the session.
        setup.own_group = true;
        try
        {
            m_supervisor =
                start_process("the session's supervisor", setup, [&p] { supervisor_process(p).run(); });
        }
        catch (const start_error &)
        {
            close(report[1]);
            close(report[0]);
            std::filesystem::remove_all(m_dir);
            throw;
        }
        close(report[1]);

        // Every wait of the supervisor is bounded, so it answers well within this.
        std::string printed;
        const auto deadline = steady::now() + 4 * start_limit;
        while (printed.find("started\n") == std::string::npos && steady::now() < deadline)
        {
            pollfd fd{report[0], POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0)
            {
                continue;
            }
            std::array<char, 1024> chunk{};
            auto n = read(report[0], chunk.data(), chunk.size());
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
            stop();
            auto failed = printed.find("failed ");
            throw std::runtime_error("the private PipeWire session in " + m_dir + " did not start: " +
                                     (failed != std::string::npos ? trimmed(printed.substr(failed + 7))
                                                                  : "its supervisor gave no answer"));
        }
        for (const auto &line : lines(printed))
        {
            std::istringstream words(line);
            std::string kind;
            daemon d;
            if (words >> kind >> d.name >> d.pid && kind == "pid")
            {
                m_daemons.push_back(d);
            }
        }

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

        pipewire::registry registry(*core);
        std::map<std::uint32_t, pipewire::global> globals;
        auto listener = registry.listen<pipewire::registry_listener>();
        listener.on<pipewire::registry_event::global>([&](const pipewire::global &g) { globals[g.id] = g; });
        listener.on<pipewire::registry_event::global_removed>([&](std::uint32_t id) { globals.erase(id); });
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
                          manager_ended = !signal_process(manager, 0);
                          return manager_ended ||
                                 !find("PipeWire:Interface:Metadata", "metadata.name", "default").empty();
                      });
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
        const int seq = core->sync(0);
        auto core_events = core->listen<pipewire::core_listener>();
        core_events.on<pipewire::core_event::done>([&](std::uint32_t id, int done)
                                                   { answered = answered || (id == 0 && done == seq); });
        if (seq < 0 || !run_until(loop, *core, start_limit, [&] { return answered; }))
        {
            throw std::runtime_error("pipewire did not answer the creation of the null sink within " +
                                     std::to_string(start_limit.count()) + " s; " + log("pipewire"));
        }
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

    void private_session::kill_daemon()
    {
        for (const char *name : {"pipewire-pulse", "wireplumber", "pipewire"})
        {
            signal_process(pid_of(name), SIGKILL);
        }
    }

    void private_session::signal_daemon(int signal)
    {
        if (!signal_process(daemon_pid(), signal))
        {
            throw std::runtime_error("the session's daemon is gone");
        }
    }

    void private_session::stop_session_manager()
    {
        const pid_t pid = pid_of("wireplumber");
        if (!signal_process(pid, SIGTERM))
        {
            throw std::runtime_error("the session has no session manager");
        }
        // The supervisor reaps it at once.
        if (!wait_until([pid] { return !signal_process(pid, 0); }))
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

    void private_session::stop()
    {
        if (m_supervisor <= 0)
        {
            return;
        }
        // Queued, so that the supervisor tells it from the kernel's death signal for a
        // thread of this process that ended.
        sigqueue(m_supervisor, SIGTERM, sigval{});
        if (!wait_for_exit(m_supervisor))
        {
            std::fprintf(stderr, "cannot wait for the supervisor of the session in %s: %s\n", m_dir.c_str(),
                         std::strerror(errno));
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
        : m_program(argv.empty() ? std::string() : argv[0])
    {
        static int counter = 0;
        std::string prefix = output_prefix;
        if (prefix.empty())
        {
            prefix = "/tmp/tolvane-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        }
        m_stdout = prefix + ".out";
        m_stderr = prefix + ".err";

        process_setup setup;
        // Dies with this process.
        setup.death_signal = SIGKILL;
        setup.own_group = true;
        setup.input = "/dev/null";
        setup.output = m_stdout;
        setup.errors = m_stderr;
        try
        {
            m_pid = start_program(argv, setup);
        }
        catch (...)
        {
            unlink(m_stdout.c_str());
            unlink(m_stderr.c_str());
            throw;
        }
    }

    child_process::~child_process()
    {
        try
        {
            if (m_pid > 0 && !m_status)
            {
                stop();
            }
        }
        catch (const std::exception &error)
        {
            std::fprintf(stderr, "%s\n", error.what());
        }
        unlink(m_stdout.c_str());
        unlink(m_stderr.c_str());
    }

    bool child_process::running()
    {
        if (m_status)
        {
            return false;
        }
        int status = 0;
        const pid_t got = waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid)
        {
            m_status = decode(status);
            return false;
        }
        if (got < 0 && errno != EINTR)
        {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot wait for " + m_program + " (pid " + std::to_string(m_pid) + ")");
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

    int child_process::stop(int signal)
    {
        if (!running())
        {
            return *m_status;
        }
        signal_process(m_pid, signal);
        if (!wait(std::chrono::seconds(5)))
        {
            signal_process(m_pid, SIGKILL);
            const auto status = wait_for_exit(m_pid);
            if (!status)
            {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot wait for " + m_program + " (pid " + std::to_string(m_pid) +
                                            ")");
            }
            m_status = status;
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
