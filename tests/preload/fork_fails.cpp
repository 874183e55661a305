// Preloaded (LD_PRELOAD) into a program under test, to see what it does when it cannot start
// a process, with nothing signalled however it goes wrong:
//
//   TOLVANE_FORK_FAILS=WHO:N     fork() fails with EAGAIN once N forks have succeeded. WHO is
//                                "self", the process that loaded this library, or "copies",
//                                the forked copies of it (each counts its own forks).
//   TOLVANE_REFUSED_KILLS=PATH   kill() with a pid <= 0 (a process group, the caller's group
//                                or, for -1, every process) and killpg() with a group <= 1
//                                (killpg(1) is kill(-1)) fail with EPERM and are appended to
//                                PATH, one "kill PID SIGNAL" line each.
//
// The library takes itself and these variables out of the environment when it loads, so what
// its process runs is not affected. kill() may be called in a signal handler: what runs here
// is async-signal-safe.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    char refused_path[4096];
    bool failing_copies = false; // WHO is "copies"
    long succeeding = -1;        // N; -1: fork() is left alone
    long forks = 0;              // the forks this process made
    bool copy = false;           // this process is a forked copy of the one that loaded us

    // The calls this library stands in front of, looked up when it loads: kill() may first
    // come in a signal handler.
    pid_t (*real_fork)() = nullptr;
    int (*real_kill)(pid_t, int) = nullptr;
    int (*real_killpg)(pid_t, int) = nullptr;

    template <typename function> function next(const char *name)
    {
        return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
    }

    // Appends "kill PID SIGNAL\n" to the record, with write() alone.
    void record(const char *call, long pid, int signal)
    {
        if (refused_path[0] == '\0')
        {
            return;
        }
        char line[96];
        size_t at = 0;
        auto put = [&](const char *text)
        {
            while (*text != '\0' && at < sizeof(line))
            {
                line[at++] = *text++;
            }
        };
        auto put_number = [&](long value)
        {
            char digits[24];
            size_t n = 0;
            unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
            do
            {
                digits[n++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0)
            {
                put("-");
            }
            while (n > 0 && at < sizeof(line))
            {
                line[at++] = digits[--n];
            }
        };
        put(call);
        put(" ");
        put_number(pid);
        put(" ");
        put_number(signal);
        put("\n");
        const int fd = open(refused_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            ssize_t ignored = write(fd, line, at);
            (void)ignored;
            close(fd);
        }
    }

    __attribute__((constructor)) void load()
    {
        real_fork = next<pid_t (*)()>("fork");
        real_kill = next<int (*)(pid_t, int)>("kill");
        real_killpg = next<int (*)(pid_t, int)>("killpg");
        if (const char *path = std::getenv("TOLVANE_REFUSED_KILLS"))
        {
            std::strncpy(refused_path, path, sizeof(refused_path) - 1);
        }
        if (const char *rule = std::getenv("TOLVANE_FORK_FAILS"))
        {
            const char *colon = std::strchr(rule, ':');
            if (colon != nullptr)
            {
                failing_copies = std::strncmp(rule, "copies", static_cast<size_t>(colon - rule)) == 0;
                succeeding = std::strtol(colon + 1, nullptr, 10);
            }
        }
        unsetenv("LD_PRELOAD");
        unsetenv("TOLVANE_FORK_FAILS");
        unsetenv("TOLVANE_REFUSED_KILLS");
    }
} // namespace

extern "C"
{
    pid_t fork()
    {
        if (succeeding >= 0 && copy == failing_copies && forks >= succeeding)
        {
            errno = EAGAIN;
            return -1;
        }
        const pid_t pid = real_fork();
        if (pid == 0)
        {
            copy = true;
            forks = 0;
        }
        else if (pid > 0)
        {
            forks++;
        }
        return pid;
    }

    int kill(pid_t pid, int signal)
    {
        if (pid <= 0)
        {
            record("kill", pid, signal);
            errno = EPERM;
            return -1;
        }
        return real_kill(pid, signal);
    }

    int killpg(pid_t group, int signal)
    {
        if (group <= 1)
        {
            record("killpg", group, signal);
            errno = EPERM;
            return -1;
        }
        return real_killpg(group, signal);
    }
}
