// tolvane-session [--sink NAME] -- COMMAND [ARG...]
//
// Runs COMMAND in a private PipeWire session of its own (see session.hpp) and exits with its
// status once the session has ended. COMMAND gets the session's environment and
// TOLVANE_SESSION_DIR (the session's folder) and TOLVANE_SESSION_DAEMON_PID (pipewire's
// pid). Everything started here ends with this program, however it ends: the session's
// supervisor and COMMAND get SIGTERM from the kernel when it is gone, and COMMAND runs in a
// process group of its own that the session ends with it, so what COMMAND left running goes
// too. On a terminal that group is the foreground one while COMMAND runs, so Ctrl-C reaches
// COMMAND, which decides. A COMMAND that cannot run makes it exit as a shell would, 127 when
// it is not found and 126 otherwise; 125 is its own failure, a session that did not start.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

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
            test_support::signal_group(command_pid, passed);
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
    const std::vector<std::string> command(argv + at + 1, argv + argc);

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
        test_support::process_setup setup;
        setup.death_signal = SIGTERM;
        setup.orphan_status = 125;
        setup.own_group = true;
        setup.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGTTOU};
        try
        {
            command_pid = test_support::start_program(command, setup);
        }
        catch (const test_support::start_error &error)
        {
            std::fprintf(stderr, "tolvane-session: %s\n", error.what());
            // As a shell says of a command it cannot run.
            if (error.where() == test_support::start_error::stage::exec)
            {
                return error.error() == ENOENT ? 127 : 126;
            }
            return 125;
        }
        session.end_with_session(command_pid);
        const bool foreground = isatty(0) && tcgetpgrp(0) == getpgrp();
        if (foreground)
        {
            tcsetpgrp(0, command_pid);
        }
        if (pending != 0)
        {
            test_support::signal_group(command_pid, pending);
        }
        const auto status = test_support::wait_for_exit(command_pid);
        const int wait_error = errno;
        command_pid = -1;
        if (foreground)
        {
            tcsetpgrp(0, getpgrp());
        }
        session.stop();
        if (!status)
        {
            std::fprintf(stderr, "tolvane-session: cannot wait for %s: %s\n", command[0].c_str(),
                         std::strerror(wait_error));
            return 125;
        }
        return *status;
    }
    catch (const std::exception &error)
    {
        std::fprintf(stderr, "tolvane-session: %s\n", error.what());
        return 125;
    }
}
