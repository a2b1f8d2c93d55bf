/* What the containment tests have a command leave behind, each writing its process id as the whole
 * machine numbers it (not as a PID namespace it may run in) to the file PIDS first:
 *
 *   process_helper join-group PGID PIDS    moves into process group PGID (the check's own, where the
 *                                          kernel lets it), then waits for ever
 *   process_helper main-thread-exits PIDS  starts a thread that waits for ever, and ends its main
 *                                          thread (the process shows as a zombie while it runs on)
 *   process_helper change-gid PIDS         sets its effective group to 65534 and back (as root; exit
 *                                          status 77 where it cannot), then waits for ever
 *
 * And what a test does from outside a command's PID namespace:
 *
 *   process_helper hold-namespace PID HELD SECONDS
 *                                          starts a process in the PID namespace of process PID (that
 *                                          namespace's last process to be gone once it is ended),
 *                                          creates the file HELD, and reaps it only after SECONDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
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
    if (argc == 3 && strcmp(argv[1], "change-gid") == 0) {
        /* The kernel clears a process's parent-death signal on any change of its credentials. */
        if (setegid(65534) != 0 || setegid(0) != 0)
            return 77;
        report(argv[2]);
        wait_forever(NULL);
    }
    if (argc == 5 && strcmp(argv[1], "hold-namespace") == 0) {
        char ns[64];
        snprintf(ns, sizeof ns, "/proc/%s/ns/pid", argv[2]);
        int fd = open(ns, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWPID) != 0)
            return 2;
        pid_t held = fork();
        if (held < 0)
            return 2;
        if (held == 0)
            wait_forever(NULL);
        /* Its parent is outside the namespace: the namespace is gone only once it is reaped. */
        int made = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made < 0)
            return 2;
        close(made);
        sleep((unsigned)atoi(argv[4]));
        kill(held, SIGKILL);
        waitpid(held, NULL, 0);
        return 0;
    }
    fprintf(stderr, "usage: process_helper join-group PGID PIDS | main-thread-exits PIDS | "
                    "change-gid PIDS | hold-namespace PID HELD SECONDS\n");
    return 2;
}
