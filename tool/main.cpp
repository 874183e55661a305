#include <iostream>
#include <string>

#include "tool.hpp"

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::cout << "Usage: " << argv[0] << " <target | --list-targets>\n";
        return 1;
    }

    if (std::string{argv[1]} == "--list-targets")
    {
        listTargets();
        return 0;
    }

    start(argv[1]);
}
