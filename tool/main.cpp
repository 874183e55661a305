#include <cstdio>
#include <string>

#include "tool.hpp"

int main(int argc, char **argv)
{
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
