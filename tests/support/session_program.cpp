// tolvane-session [--sink NAME] -- COMMAND [ARG...]
//
// Runs COMMAND in a private PipeWire session of its own (see session.hpp) and exits with its
// status once the session has ended. COMMAND gets the session's environment and
// TOLVANE_SESSION_DIR (the session's folder) and TOLVANE_SESSION_DAEMON_PID (pipewire's
// pid). Everything started here ends with this program, however it ends: the session's
// supervisor and COMMAND get SIGTERM from the kernel when it is gone, and COMMAND runs in a
// process group of its own that the session ends with it, so what COMMAND left running goes
// too. On a terminal that group is the foreground one while COMMAND runs, so Ctrl-C reaches
// COMMAND, which decides.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.hpp"

namespace
{
    pid_t command_pid = -1;
    volatile sig_atomic_t pending = 0; // a signal that came before COMMAND started

    // SIGINT, SIGTERM and SIGHUP sent to this program are passed on to COMMAND's group (a
    // hangup as SIGTERM). Either way the session ends once COMMAND has.
    void pass_on(int signal)
    {
        const int passed = signal == SIGINT ? SIGINT : SIGTERM;
        if (command_pid > 0)
        {
            kill(-command_pid, passed);
        }
        else
        {
            pending = passed;
        }
    }

    int usage()
    {
        std::fputs("usage: tolvane-session [--sink NAME] -- COMMAND [ARG...]\n", stderr);
        return 125;
    }
} // namespace

int main(int argc, char **argv)
{
    std::string sink = "test-sink";
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; at++)
    {
        if (std::strcmp(argv[at], "--sink") == 0 && at + 1 < argc)
        {
            sink = argv[++at];
        }
        else
        {
            return usage();
        }
    }
    if (at + 1 >= argc)
    {
        return usage();
    }
    std::vector<char *> command(argv + at + 1, argv + argc);
    command.push_back(nullptr);

    try
    {
        test_support::private_session session("session", sink);
        setenv("TOLVANE_SESSION_DIR", session.dir().c_str(), 1);
        setenv("TOLVANE_SESSION_DAEMON_PID", std::to_string(session.daemon_pid()).c_str(), 1);

        struct sigaction action
        {
        };
        action.sa_handler = pass_on;
        sigemptyset(&action.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
        {
            sigaction(s, &action, nullptr);
        }
        // Handing the terminal to COMMAND's group and back, from what is then a background group.
        signal(SIGTTOU, SIG_IGN);
        const pid_t self = getpid();
        command_pid = fork();
        if (command_pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != self)
            {
                _exit(125);
            }
            setpgid(0, 0);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTTOU})
            {
                signal(s, SIG_DFL);
            }
            execvp(command[0], command.data());
            std::fprintf(stderr, "tolvane-session: cannot run %s: %s\n", command[0], std::strerror(errno));
            _exit(errno == ENOENT ? 127 : 126);
        }
        if (command_pid < 0)
        {
            std::fprintf(stderr, "tolvane-session: cannot start %s: %s\n", command[0], std::strerror(errno));
            return 125;
        }
        setpgid(command_pid, command_pid);
        session.end_with_session(command_pid);
        const bool foreground = isatty(0) && tcgetpgrp(0) == getpgrp();
        if (foreground)
        {
            tcsetpgrp(0, command_pid);
        }
        if (pending != 0)
        {
            kill(-command_pid, pending);
        }
        int status = 0;
        while (waitpid(command_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        command_pid = -1;
        if (foreground)
        {
            tcsetpgrp(0, getpgrp());
        }
        session.stop();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    catch (const std::exception &error)
    {
        std::fprintf(stderr, "tolvane-session: %s\n", error.what());
        return 125;
    }
}
