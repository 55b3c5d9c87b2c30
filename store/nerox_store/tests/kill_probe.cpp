// kill_probe FRAGMENT: prints "before", ends every process of the user whose command line holds
// FRAGMENT, and prints "after" only if it survived its own call.
#include "processes.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::puts("before");
    std::fflush(stdout);
    nerox_store::kill_processes_matching(argv[1]);
    std::puts("after");
    return 0;
}
