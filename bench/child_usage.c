/* Runs a command and writes what it cost, as the kernel counted it for the command and the children
 * it waited for: user and system CPU time in microseconds (/usr/bin/time prints hundredths of a
 * second, which a short run reads as 0) and the peak resident set in kB.
 *
 *   child_usage FILE COMMAND [ARG...]
 *
 * Writes "<user us> <system us> <peak RSS kB>" to FILE, and exits with the command's status, or
 * 128 + N when signal N ended it (127 when it could not be started). */

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long long microseconds(struct timeval t)
{
    return (long long)t.tv_sec * 1000000 + t.tv_usec;
}

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: %s FILE COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == NULL)
    {
        fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], strerror(errno));
        return 2;
    }
    pid_t child = fork();
    if (child < 0)
    {
        fprintf(stderr, "%s: fork: %s\n", argv[0], strerror(errno));
        return 2;
    }
    if (child == 0)
    {
        fclose(out);
        execvp(argv[2], argv + 2);
        fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], strerror(errno));
        _exit(127);
    }
    /* A ^C reaches the command too; its usage is still written once it has ended. */
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status;
    while (waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            fprintf(stderr, "%s: waitpid: %s\n", argv[0], strerror(errno));
            return 2;
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    fprintf(out, "%lld %lld %ld\n", microseconds(usage.ru_utime), microseconds(usage.ru_stime),
            usage.ru_maxrss);
    if (fclose(out) != 0)
    {
        fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], strerror(errno));
        return 2;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
