/* What the containment tests have a command leave behind, each writing its process id as the whole
 * machine numbers it (not as a PID namespace it may run in) to the file PIDS first:
 *
 *   process_helper join-group PGID PIDS    moves into process group PGID (the check's own, where the
 *                                          kernel lets it), then waits for ever
 *   process_helper main-thread-exits PIDS  starts a thread that waits for ever, and ends its main
 *                                          thread (the process shows as a zombie while it runs on)
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void report(const char *pids)
{
    char self[32] = {0};
    /* /proc belongs to the machine's own PID namespace: its "self" is the machine's number. */
    if (readlink("/proc/self", self, sizeof self - 1) <= 0)
        exit(2);
    FILE *f = fopen(pids, "a");
    if (!f)
        exit(2);
    fprintf(f, "%s\n", self);
    fclose(f);
}

static void *wait_forever(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "join-group") == 0) {
        (void)setpgid(0, (pid_t)atol(argv[2]));
        report(argv[3]);
        wait_forever(NULL);
    }
    if (argc == 3 && strcmp(argv[1], "main-thread-exits") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, wait_forever, NULL) != 0)
            return 2;
        report(argv[2]);
        pthread_exit(NULL);
    }
    fprintf(stderr, "usage: process_helper join-group PGID PIDS | main-thread-exits PIDS\n");
    return 2;
}
