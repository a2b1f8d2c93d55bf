// Test driver: calls the finish notifier's notifications() with argv[1] and exits with its result.
// The program itself never calls it, and glibc will not load an executable as a library.
#include "notifier/notifications.hpp"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: notify-driver RESULT\n");
        return 2;
    }
    return notifications(argv[1]);
}
