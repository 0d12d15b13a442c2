// LD_PRELOAD shim for end-to-end cases: faults that no real file system here can be made to
// show. On a file whose name begins "sizeless", fstat(), fstatat() and statx() fail with
// EIO, as for a size that cannot be taken; on one named "badsector", read() and pread() fail
// with EIO, as on
// a bad sector of a recovered disk. A file whose name begins "slow" is copied slowly, 2 ms a
// call, as from a slow disk, so that copies are under way on workers most of the time. A
// file whose name begins "crawl" is read and copied 4 KiB a call, 1 ms each, so that a copy
// of a few MiB is under way for a good part of a second. With SIGSORT_FAULT_NO_EMPTY_PATH
// set, linkat() with AT_EMPTY_PATH fails with ENOENT, as it does for a process without
// CAP_DAC_READ_SEARCH on a kernel before 6.10. A file or folder whose name begins "lazy"
// is opened (a folder) or read (a file) slowly, 20 ms (or SIGSORT_FAULT_LAZY_MS), as a tired
// disk finds it, so that a run over many of them lasts long enough to watch. A file whose
// name begins "drag" is copied in the kernel 1 MiB at a time, 10 ms a call (100 MB/s), and
// read 1 ms a call (as Wine copies), so that a copy of a big sparse file lasts seconds and
// writes little before it is stopped. Built with STARVE_THREADS defined, the shim also
// stands in for the allocator's entry points (malloc, calloc, realloc, the aligned ones, and
// so operator new), and with SIGSORT_FAULT_THREAD_MALLOC=N set, every allocation made on a
// thread other than the main one fails with ENOMEM once such threads have made N, as when
// memory runs out while work is ahead of the walk; N=0 fails every one. (Built so, it cannot
// go before a sanitizer's runtime, whose allocator is its own.) Everything else works as
// usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

// Waits `ms` milliseconds when the file open as `fd` has a name that begins `prefix`.
static void pause_if(int fd, const char* prefix, long ms) {
  if (!named_like(fd, prefix, strlen(prefix))) return;
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, NULL);
}

// The pause of a "lazy" file or folder, in milliseconds.
static long lazy_ms(void) {
  static long ms = -1;
  if (ms < 0) {
    const char* set = getenv("SIGSORT_FAULT_LAZY_MS");
    ms = set ? atol(set) : 20;
  }
  return ms;
}

static const size_t kCrawlStep = 4096;

static size_t crawl(int fd, size_t size) {
  if (!named_like(fd, "crawl", 5)) return size;
  const struct timespec pause = {0, 1000000};
  nanosleep(&pause, NULL);
  return size < kCrawlStep ? size : kCrawlStep;
}

static int sizeless(int fd) { return named_like(fd, "sizeless", 8); }

// Whether `path` in the folder open as `dir` is a "sizeless" file: by its last name, or, for
// an empty path, by the file `dir` itself.
static int sizeless_at(int dir, const char* path, int flags) {
  if ((flags & AT_EMPTY_PATH) && path[0] == '\0') return sizeless(dir);
  const char* base = strrchr(path, '/');
  return strncmp(base ? base + 1 : path, "sizeless", 8) == 0;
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

#define FSTATAT(symbol, type)                                                            \
  int symbol(int dir, const char* path, type* st, int flags) {                           \
    static int (*real)(int, const char*, type*, int);                                    \
    if (!real) real = (int (*)(int, const char*, type*, int))dlsym(RTLD_NEXT, #symbol);  \
    if (sizeless_at(dir, path, flags)) {                                                 \
      errno = EIO;                                                                       \
      return -1;                                                                         \
    }                                                                                    \
    return real(dir, path, st, flags);                                                   \
  }
FSTATAT(fstatat, struct stat)
FSTATAT(fstatat64, struct stat64)

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  typedef int (*Statx)(int, const char*, int, unsigned, struct statx*);
  static Statx real;
  if (!real) real = (Statx)dlsym(RTLD_NEXT, "statx");
  if (sizeless_at(dir, path, flags)) {
    errno = EIO;
    return -1;
  }
  return real(dir, path, flags, mask, st);
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (named(fd, "badsector")) {
    errno = EIO;
    return -1;
  }
  pause_if(fd, "lazy", lazy_ms());
  pause_if(fd, "drag", 1);
  return real(fd, buffer, crawl(fd, size));
}

static ssize_t bad_pread(const char* symbol, int fd, void* buffer, size_t size, off_t at) {
  ssize_t (*real)(int, void*, size_t, off_t) =
      (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, symbol);
  if (named(fd, "badsector")) {
    errno = EIO;
    return -1;
  }
  pause_if(fd, "lazy", lazy_ms());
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
  pause_if(in, "slow", 2);
  if (named_like(in, "drag", 4)) {
    pause_if(in, "drag", 10);
    if (size > (1u << 20)) size = 1u << 20;
  }
  return real(in, inOffset, out, outOffset, crawl(in, size), flags);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if ((flags & AT_EMPTY_PATH) && getenv("SIGSORT_FAULT_NO_EMPTY_PATH")) {
    errno = ENOENT;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

static int lazy_folder(int fd) {
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) pause_if(fd, "lazy", lazy_ms());
  return fd;
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

#define OPEN_AT(symbol)                                                                  \
  int symbol(int dir, const char* path, int flags, ...) {                                \
    static int (*real)(int, const char*, int, ...);                                      \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #symbol);    \
    va_list ap;                                                                          \
    va_start(ap, flags);                                                                 \
    const mode_t mode = mode_of(flags, ap);                                              \
    va_end(ap);                                                                          \
    return lazy_folder(real(dir, path, flags, mode));                                    \
  }
#define OPEN(symbol)                                                                     \
  int symbol(const char* path, int flags, ...) {                                         \
    static int (*real)(const char*, int, ...);                                           \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #symbol);         \
    va_list ap;                                                                          \
    va_start(ap, flags);                                                                 \
    const mode_t mode = mode_of(flags, ap);                                              \
    va_end(ap);                                                                          \
    return lazy_folder(real(path, flags, mode));                                         \
  }
OPEN_AT(openat)
OPEN_AT(openat64)
OPEN(open)
OPEN(open64)

#ifdef STARVE_THREADS
// Allocations on threads other than the main one, under SIGSORT_FAULT_THREAD_MALLOC. The
// C library's own entry points do the work, as dlsym itself may allocate.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static int starved = 0;           // whether the fault is set at all
static long thread_allocs = 0;    // what threads but the main one may still allocate
static pthread_t main_thread;

__attribute__((constructor)) static void note_main_thread(void) {
  main_thread = pthread_self();
  const char* set = getenv("SIGSORT_FAULT_THREAD_MALLOC");
  if (set) {
    thread_allocs = atol(set);
    starved = 1;
  }
}

static int refused(void) {
  if (!starved || pthread_equal(pthread_self(), main_thread)) return 0;
  if (__atomic_fetch_sub(&thread_allocs, 1, __ATOMIC_RELAXED) > 0) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return refused() ? NULL : __libc_malloc(size); }

void* calloc(size_t n, size_t size) { return refused() ? NULL : __libc_calloc(n, size); }

void* realloc(void* p, size_t size) { return refused() ? NULL : __libc_realloc(p, size); }

void* memalign(size_t align, size_t size) {
  return refused() ? NULL : __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

int posix_memalign(void** out, size_t align, size_t size) {
  if (refused()) return ENOMEM;
  void* p = __libc_memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
#endif  // STARVE_THREADS
