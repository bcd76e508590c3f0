/* Fault injection for crash tests, loaded with LD_PRELOAD.
 *
 * Counts the calls that change files whose path begins with
 * $VSK_FAULT_PREFIX (and the fsync and close of that prefix's directory):
 * write, pwrite, ftruncate, fsync, fdatasync, rename, link, unlink and close.
 * When the count reaches $VSK_FAULT_AT the process is killed with SIGKILL
 * before the call is made, as a crash at that moment would leave things.
 * With $VSK_FAULT_REPORT set, a process that ends normally writes its count
 * there, so a sweep knows how many points there are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long g_count;
static long g_at = -1;
static char g_prefix[4096];
static char g_directory[4096];
static int g_ready;

static void setup(void) {
    if (g_ready) return;
    g_ready = 1;
    const char* prefix = getenv("VSK_FAULT_PREFIX");
    const char* at = getenv("VSK_FAULT_AT");
    if (prefix && strlen(prefix) < sizeof g_prefix) {
        strcpy(g_prefix, prefix);
        strcpy(g_directory, prefix);
        char* slash = strrchr(g_directory, '/');
        if (slash) *slash = '\0';
        else g_directory[0] = '\0';
    }
    if (at) g_at = strtol(at, NULL, 10);
}

static int matches(const char* path) {
    setup();
    if (!g_prefix[0] || !path) return 0;
    if (strncmp(path, g_prefix, strlen(g_prefix)) == 0) return 1;
    return g_directory[0] && strcmp(path, g_directory) == 0;
}

static int fdMatches(int fd) {
    setup();
    if (!g_prefix[0] || fd < 0) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return matches(path);
}

static void count(int relevant) {
    if (!relevant) return;
    long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
    if (n == g_at) kill(getpid(), SIGKILL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buffer, size_t length) {
    count(fdMatches(fd));
    return NEXT(write)(fd, buffer, length);
}

ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    count(fdMatches(fd));
    return NEXT(pwrite)(fd, buffer, length, offset);
}

int ftruncate(int fd, off_t length) {
    count(fdMatches(fd));
    return NEXT(ftruncate)(fd, length);
}

int fsync(int fd) {
    count(fdMatches(fd));
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    count(fdMatches(fd));
    return NEXT(fdatasync)(fd);
}

int close(int fd) {
    count(fdMatches(fd));
    return NEXT(close)(fd);
}

int rename(const char* from, const char* to) {
    count(matches(from) || matches(to));
    return NEXT(rename)(from, to);
}

int link(const char* from, const char* to) {
    count(matches(from) || matches(to));
    return NEXT(link)(from, to);
}

int unlink(const char* path) {
    count(matches(path));
    return NEXT(unlink)(path);
}

__attribute__((destructor)) static void report(void) {
    const char* file = getenv("VSK_FAULT_REPORT");
    if (!file) return;
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", g_count);
    if (n > 0) NEXT(write)(fd, text, (size_t)n);
    NEXT(close)(fd);
}
