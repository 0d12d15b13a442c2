// LD_PRELOAD shim for one end-to-end case: fstat() fails with EIO on any open file whose
// name is "sizeless", and works as usual on everything else. It stands in for a size that
// cannot be taken, a fault no real file system here can be made to show.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int sizeless(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  return base && strcmp(base + 1, "sizeless") == 0;
}

int fstat(int fd, struct stat* st) {
  static int (*real)(int, struct stat*);
  if (!real) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  if (sizeless(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, st);
}
