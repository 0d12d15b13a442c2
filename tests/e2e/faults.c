// LD_PRELOAD shim for end-to-end cases: faults that no real file system here can be made to
// show. On an open file whose name is "sizeless", fstat() fails with EIO, as for a size
// that cannot be taken; on one named "badsector", read() fails with EIO, as on a bad
// sector of a recovered disk. Everything else works as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int named(int fd, const char* name) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  return base && strcmp(base + 1, name) == 0;
}

int fstat(int fd, struct stat* st) {
  static int (*real)(int, struct stat*);
  if (!real) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  if (named(fd, "sizeless")) {
    errno = EIO;
    return -1;
  }
  return real(fd, st);
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (named(fd, "badsector")) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, size);
}
