/* bench/sticks_par.h: what the parallel floors (floor_par.c, floor_walk.c) share beside the
 * rules: each thread's output buffer, written out in whole lines under one lock, and the
 * sniff and copy of one file: fstat, a 16-byte read, and for a copy openat of the
 * destination in its folder, copy_file_range until it returns 0, close. */
#ifndef SIGSORT_BENCH_STICKS_PAR_H
#define SIGSORT_BENCH_STICKS_PAR_H

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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
      int to = openat(folder_fd[r->folder], dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0644);
      *p++ = '\n';
      o->used += line;
      if (to >= 0) {
        loff_t off = 0;
        while (copy_file_range(fd, &off, to, NULL, (size_t)1 << 30, 0) > 0) {
        }
        close(to);
      }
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
