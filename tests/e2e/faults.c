// LD_PRELOAD shim for end-to-end cases: faults that no real file system here can be made to
// show. On an open file whose name is "sizeless", fstat() fails with EIO, as for a size
// that cannot be taken; on one named "badsector", read() and pread() fail with EIO, as on a
// bad sector of a recovered disk. A file whose name begins "slow" is copied slowly, 2 ms a
// call, as from a slow disk, so that copies are under way on workers most of the time.
// Everything else works as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int named_like(int fd, const char* name, size_t compared) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  return base && strncmp(base + 1, name, compared) == 0;
}

static int named(int fd, const char* name) { return named_like(fd, name, strlen(name) + 1); }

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

static ssize_t bad_pread(const char* symbol, int fd, void* buffer, size_t size, off_t at) {
  ssize_t (*real)(int, void*, size_t, off_t) =
      (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, symbol);
  if (named(fd, "badsector")) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, size, at);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
  return bad_pread("pread", fd, buffer, size, at);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t at) {
  return bad_pread("pread64", fd, buffer, size, at);
}

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                        unsigned flags) {
  static ssize_t (*real)(int, off_t*, int, off_t*, size_t, unsigned);
  if (!real)
    real = (ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned))dlsym(RTLD_NEXT,
                                                                          "copy_file_range");
  if (named_like(in, "slow", 4)) {
    const struct timespec pause = {0, 2000000};
    nanosleep(&pause, NULL);
  }
  return real(in, inOffset, out, outOffset, size, flags);
}
