#include "session.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "text.hpp"

namespace test_support
{
    namespace
    {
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

        std::string session_script()
        {
            return source_dir() + "/scripts/private-session.sh";
        }
    } // namespace

    std::string source_dir()
    {
        return TOLVANE_SOURCE_DIR;
    }
    std::string tool_path()
    {
        return TOLVANE_TOOL;
    }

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
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        {
            result.out.append(buffer.data(), n);
        }
        result.status = decode(pclose(pipe));
        return result;
    }

    std::string output_of(const std::string &command)
    {
        auto result = run(command);
        EXPECT_EQ(result.status, 0) << "command failed: " << command;
        return result.out;
    }

    bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds interval)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            if (predicate())
            {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return predicate();
            }
            std::this_thread::sleep_for(interval);
        }
    }

    void require_program(const std::string &program, const std::string &package)
    {
        if (run("command -v " + program + " >/dev/null 2>&1").status != 0)
        {
            FAIL() << "'" << program << "' is missing: install the Debian package " << package
                   << " (scripts/install-deps.sh installs everything)";
        }
    }

    private_session::private_session(const std::string &name)
    {
        std::string pattern = "/tmp/tolvane-" + name + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
        {
            throw std::runtime_error("cannot make a session directory");
        }
        m_dir = buffer.data();
        // The script runs sessions only in folders that are empty or marked as theirs; its
        // start log goes in first.
        std::ofstream{m_dir + "/.tolvane-session"};

        // Both pipes are close-on-exec here, so no program this process starts later holds
        // the owner's end and keeps the session alive after this process is gone.
        std::array<int, 2> input{-1, -1};
        std::array<int, 2> output{-1, -1};
        if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(output.data(), O_CLOEXEC) != 0)
        {
            throw std::runtime_error("cannot make the session's pipes");
        }
        const std::string script = session_script();
        const std::string log = m_dir + "/start.log";
        const std::array<const char *, 4> argv{script.c_str(), "run", m_dir.c_str(), nullptr};
        m_supervisor = fork();
        if (m_supervisor == 0)
        {
            // A new process group: a signal meant for the test program's group (a terminal's
            // Ctrl-C) reaches only the test program, whose end then ends the session.
            setpgid(0, 0);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(input[0], 0);
            dup2(output[1], 1);
            dup2(err, 2);
            setenv("SESSION_REMOVE_DIR", "1", 1);
            execv(argv[0], const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        m_owner = input[1];

        // The supervisor prints the exports and "# ready", then closes its output; the
        // daemons write only to their logs.
        std::string printed;
        std::array<char, 1024> chunk{};
        ssize_t n = 0;
        while ((n = read(output[0], chunk.data(), chunk.size())) != 0)
        {
            if (n > 0)
            {
                printed.append(chunk.data(), static_cast<size_t>(n));
            }
            else if (errno != EINTR)
            {
                break;
            }
        }
        close(output[0]);
        if (m_supervisor < 0 || printed.find("\n# ready\n") == std::string::npos)
        {
            auto why = read_file(log);
            stop();
            run("rm -rf '" + m_dir + "'");
            ADD_FAILURE() << "the private PipeWire session did not start: " << why;
            throw std::runtime_error("private session did not start: " + why);
        }
        setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime_dir() + "/bus").c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        // Pulse clients (paplay, parec, pactl) talk to the session's pulse server.
        setenv("PULSE_SERVER", ("unix:" + runtime_dir() + "/pulse/native").c_str(), 1);
        setenv("PULSE_COOKIE", (runtime_dir() + "/pulse/cookie").c_str(), 1);
    }

    private_session::~private_session()
    {
        stop();
        run("rm -rf '" + m_dir + "'");
    }

    void private_session::kill_daemon()
    {
        for (const char *name : {"pipewire-pulse", "wireplumber", "pipewire"})
        {
            auto pid = read_file(m_dir + "/" + name + ".pid");
            if (!pid.empty())
            {
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
    }

    void private_session::signal_daemon(int signal)
    {
        auto pid = read_file(m_dir + "/pipewire.pid");
        ASSERT_FALSE(pid.empty()) << "the session has no daemon";
        ASSERT_EQ(::kill(std::stoi(pid), signal), 0) << "the daemon is gone";
    }

    void private_session::stop_session_manager()
    {
        auto text = read_file(m_dir + "/wireplumber.pid");
        ASSERT_FALSE(text.empty()) << "the session has no session manager";
        const pid_t pid = std::stoi(text);
        ::kill(pid, SIGTERM);
        // Its parent, the supervisor, reaps it within a second.
        ASSERT_TRUE(wait_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
            << "the session manager did not end";
    }

    void private_session::stop()
    {
        if (m_owner >= 0)
        {
            close(m_owner);
            m_owner = -1;
        }
        if (m_supervisor > 0)
        {
            int status = 0;
            while (waitpid(m_supervisor, &status, 0) < 0 && errno == EINTR)
            {
            }
            m_supervisor = -1;
        }
    }

    private_session &shared_session()
    {
        // A session that could not start is not tried again by every later test.
        static std::string failure;
        if (!failure.empty())
        {
            ADD_FAILURE() << "the private PipeWire session did not start: " << failure;
            throw std::runtime_error(failure);
        }
        try
        {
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
        static int counter = 0;
        std::string prefix = output_prefix;
        if (prefix.empty())
        {
            prefix = "/tmp/tolvane-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        }
        m_stdout = prefix + ".out";
        m_stderr = prefix + ".err";

        std::vector<char *> args;
        for (const auto &arg : argv)
        {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);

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
            setpgid(0, 0);
            int out = open(m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
    }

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
        return read_file(m_stdout);
    }
    std::string child_process::err() const
    {
        return read_file(m_stderr);
    }
} // namespace test_support
