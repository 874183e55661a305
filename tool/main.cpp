#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "output.hpp"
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

    // Writes the answer to an option and gives the exit status: as a listing, a line that
    // cannot be written is a failure to report, not a success.
    int answer(const std::string &line)
    {
        if (const int error = writeAll(STDOUT_FILENO, line); error != 0)
        {
            std::fputs((writeFailure(error) + "\n").c_str(), stderr);
            return 1;
        }
        return 0;
    }
} // namespace

int main(int argc, char **argv)
{
    holdStandardDescriptors();
    // A reader that goes away is a write error to report, not the end of the microphone.
    std::signal(SIGPIPE, SIG_IGN);

    // argc may be 0, and then there is no program name at all.
    const char *program = argc > 0 && argv[0] ? argv[0] : "";
    const std::string first = argc > 1 ? argv[1] : "";

    // "--" ends the options: the word after it is a target whatever it looks like, so that a
    // stream named "--help" can be routed too.
    if (argc == 3 && first == "--")
    {
        start(argv[2]);
    }

    if (argc != 2)
    {
        std::printf("Usage: %s <target | --list-targets>\n", program);
        return 1;
    }

    if (first == "--help" || first == "-h")
    {
        return answer(std::string{"Usage: "} + program + " <target | --list-targets>\n");
    }

    if (first == "--version")
    {
        return answer(std::string{"tolvane "} + TOLVANE_VERSION + "\n");
    }

    if (first == "--list-targets")
    {
        listTargets();
        return 0;
    }

    start(argv[1]);
}
