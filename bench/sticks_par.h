/* bench/sticks_par.h: what the parallel floors (floor_par.c, floor_walk.c) share beside the
 * rules: each thread's output buffer, written out in whole lines under one lock, and the
 * sniff and copy of one file: fstat, a 16-byte read, and for a copy openat of the
 * destination in its folder, copy_file_range until it returns 0, close. */
#ifndef SIGSORT_BENCH_STICKS_PAR_H
#define SIGSORT_BENCH_STICKS_PAR_H

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sticks.h"

static int folder_fd[FOLDERS]; /* ./img ./vcard ./mp4 ./db, opened by main */
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

struct out {
  char buf[1 << 16];
  size_t used;
};

static inline void out_flush(struct out *o) {
  pthread_mutex_lock(&out_lock);
  size_t done = 0;
  while (done < o->used) {
    ssize_t n = write(1, o->buf + done, o->used - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  pthread_mutex_unlock(&out_lock);
  o->used = 0;
}

#ifdef WHOLE_BEFORE_NAMED
/* Built with -DWHOLE_BEFORE_NAMED, a copy is written into an unnamed file in its folder and
 * linked to its name only once it is whole, as sigsort's are; where the name stands, it is
 * linked to a temporary name and renamed over it. Nothing else changes: it measures what
 * that promise costs a floor. */
static inline int open_copy(int folder, const char *dst) {
  (void)dst;
  return openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

static inline int link_copy(int to, int folder, const char *name) {
  if (linkat(to, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  /* Without the right to link a descriptor itself (before Linux 6.10, unprivileged). */
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", to);
  return linkat(AT_FDCWD, proc, folder, name, AT_SYMLINK_FOLLOW);
}

static inline void name_copy(int to, int folder, const char *dst) {
  if (link_copy(to, folder, dst) == 0 || errno != EEXIST) return;
  char tmp[64];
  snprintf(tmp, sizeof tmp, ".floor-%lx.tmp", (unsigned long)pthread_self());
  if (link_copy(to, folder, tmp) == 0) renameat(folder, tmp, folder, dst);
}
#else
static inline int open_copy(int folder, const char *dst) {
  return openat(folder, dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

static inline void name_copy(int to, int folder, const char *dst) {
  (void)to, (void)folder, (void)dst;
}
#endif

/* Sniffs the open file `fd`, `name` (`len` bytes) in the folder `path`, and copies it when a
 * rule holds, announcing it in `o`; closes it. */
static inline void sort_open(int fd, const char *path, size_t path_len, const char *name,
                             size_t len, struct out *o) {
  const struct rule *r = sniff(fd);
  if (r) {
    const char *folder = folder_name[r->folder];
    size_t ext_len = strlen(r->ext), folder_len = strlen(folder);
    size_t line = path_len + 1 + len + 8 + folder_len + 1 + len + ext_len + 1;
    if (o->used + line > sizeof o->buf) out_flush(o);
    if (line <= sizeof o->buf) {
      char *p = o->buf + o->used;
      memcpy(p, path, path_len), p += path_len;
      *p++ = '/';
      memcpy(p, name, len), p += len;
      memcpy(p, " ---> ./", 8), p += 8;
      memcpy(p, folder, folder_len), p += folder_len;
      *p++ = '/';
      char *dst = p; /* NAME.EXT, as the destination's name too */
      memcpy(p, name, len), p += len;
      memcpy(p, r->ext, ext_len), p += ext_len;
      *p = 0;
      int to = open_copy(folder_fd[r->folder], dst);
      if (to >= 0) {
        loff_t off = 0;
        while (copy_file_range(fd, &off, to, NULL, (size_t)1 << 30, 0) > 0) {
        }
        name_copy(to, folder_fd[r->folder], dst);
        close(to);
      }
      *p++ = '\n';
      o->used += line;
    }
  }
  close(fd);
}

/* The start of a run: the root's line, the output folders made and opened. Returns the
 * threads to run: as many as the CPUs this process may use, or FLOOR_THREADS; 0 when the
 * output cannot be written. */
static inline long start_run(const char *root) {
  size_t root_len = strlen(root);
  {
    char line[root_len + 1];
    memcpy(line, root, root_len);
    line[root_len] = '\n';
    if (write(1, line, root_len + 1) < 0) return 0;
  }
  for (int f = 0; f < FOLDERS; f++) {
    mkdir(folder_name[f], 0755);
    folder_fd[f] = open(folder_name[f], O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  cpu_set_t set;
  long threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const char *want = getenv("FLOOR_THREADS");
  if (want && *want) threads = strtol(want, NULL, 10);
  return threads < 1 ? 1 : threads;
}

/* Runs `work` on `threads` threads, this one among them (fewer if the system will not
 * start them all), until every one has returned. */
static inline void run_threads(long threads, void *(*work)(void *)) {
  pthread_t *th = malloc((size_t)threads * sizeof *th);
  long started = 0;
  for (; th && started < threads - 1; started++)
    if (pthread_create(&th[started], NULL, work, NULL) != 0) break;
  work(NULL);
  for (long k = 0; k < started; k++) pthread_join(th[k], NULL);
  free(th);
}

#endif
