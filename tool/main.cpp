#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "tool.hpp"

namespace
{
    // A standard descriptor the tool was started without would be taken by the first file the
    // tool opens, its connection to the daemon say, and lines would go there. /dev/null holds
    // the place; read-only for standard output, so that writing it fails as writing a closed
    // one does.
    void holdStandardDescriptors()
    {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            {
                continue;
            }
            const int held = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd)
            {
                dup2(held, fd);
                close(held);
            }
        }
    }
} // namespace

int main(int argc, char **argv)
{
    holdStandardDescriptors();
    // A reader that goes away is a write error to report, not the end of the microphone.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc != 2)
    {
        // argc may be 0, and then there is no program name at all.
        std::printf("Usage: %s <target | --list-targets>\n", argc > 0 && argv[0] ? argv[0] : "");
        return 1;
    }

    if (std::string{argv[1]} == "--list-targets")
    {
        listTargets();
        return 0;
    }

    start(argv[1]);
}
