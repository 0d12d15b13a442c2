/* bench/floor_walk.c: the parallel-walk limit for sigsort's job on Linux. Every thread lists
 * folders as well as sniffing and copying: as many threads as the CPUs the process may use
 * (its affinity mask; FLOOR_THREADS=N sets the number) take folders from one shared stack,
 * list each with getdents64 on a descriptor of their own, push the folders they find, and
 * sniff and copy the files they find relative to that descriptor, in any order, each copy
 * written straight to its final name ./FOLDER/NAME.EXT and announced as sigsort does
 * ("SRC ---> ./img/NAME.jpg").
 *
 * Unlike floor_par.c, no thread waits for one thread to list the whole tree first, so on a
 * tree of many small folders it is the fastest of the floors, and a cold device sees many
 * listings at once.
 *
 * Per file it makes the calls of bench/floor.c: openat (relative to its folder), fstat, a
 * 16-byte read, close; for a copy, openat of the destination, copy_file_range until it
 * returns 0, close. Each thread keeps its output in a 64 KiB buffer, written out in whole
 * lines under a lock.
 *
 * It keeps no order and no atomicity, and skips errors without a word: a correct sorter can
 * come near it, not beat it.
 * Build: cc -O2 -pthread -o floor_walk bench/floor_walk.c     Run: cd OUT && floor_walk TREE
 * With -DWHOLE_BEFORE_NAMED, each copy is made whole in an unnamed file and then linked to
 * its name, as sigsort makes it (sticks_par.h): the floor of that promise.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sticks_par.h"

/* ---- The folders still to list: a stack of paths, shared by every thread. ---- */

static char **pending;
static size_t npending, pending_cap;
static size_t listing; /* threads listing a folder now, which may push more */
static pthread_mutex_t stack_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stack_more = PTHREAD_COND_INITIALIZER;

static void push_locked(char *path) {
  if (npending == pending_cap) {
    pending_cap = pending_cap ? 2 * pending_cap : 1024;
    pending = realloc(pending, pending_cap * sizeof *pending);
    if (!pending) _exit(1);
  }
  pending[npending++] = path;
}

/* The next folder to list, or NULL once the stack is empty and no thread is listing one
 * (nothing more can come). The caller lists it and then calls listed(). */
static char *take(void) {
  pthread_mutex_lock(&stack_lock);
  while (npending == 0 && listing > 0) pthread_cond_wait(&stack_more, &stack_lock);
  char *path = NULL;
  if (npending > 0) {
    path = pending[--npending];
    listing++;
  }
  pthread_mutex_unlock(&stack_lock);
  return path;
}

static void listed(void) {
  pthread_mutex_lock(&stack_lock);
  if (--listing == 0 && npending == 0) pthread_cond_broadcast(&stack_more); /* the end */
  pthread_mutex_unlock(&stack_lock);
}

/* ---- The work of one folder. ---- */

static void sort_file(int dir, const char *path, size_t path_len, const char *name,
                      struct out *o) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) sort_open(fd, path, path_len, name, strlen(name), o);
}

/* Lists the folder at `path`: its folders go on the stack as they are met, its regular
 * files are sorted there and then. */
static void list(const char *path, char *dents, size_t dents_size, struct out *o) {
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  size_t path_len = strlen(path);
  struct entries e = {dir, dents, dents_size, 0, 0};
  for (struct dirent64 *d; (d = next_entry(&e)) != NULL;) {
    const char *nm = d->d_name;
    unsigned char type = kind_of(dir, nm, d->d_type);
    if (type == DT_REG) {
      sort_file(dir, path, path_len, nm, o);
    } else if (type == DT_DIR) {
      size_t len = strlen(nm);
      char *child = malloc(path_len + 1 + len + 1);
      if (!child) _exit(1);
      memcpy(child, path, path_len);
      child[path_len] = '/';
      memcpy(child + path_len + 1, nm, len + 1);
      pthread_mutex_lock(&stack_lock);
      push_locked(child);
      pthread_cond_signal(&stack_more);
      pthread_mutex_unlock(&stack_lock);
    }
  }
  close(dir);
}

static void *work(void *arg) {
  (void)arg;
  struct out *o = malloc(sizeof *o);
  size_t dents_size = 1 << 16;
  char *dents = malloc(dents_size);
  if (!o || !dents) _exit(1);
  o->used = 0;
  for (char *path; (path = take()) != NULL;) {
    list(path, dents, dents_size, o);
    free(path);
    listed();
  }
  if (o->used) out_flush(o);
  free(dents);
  free(o);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  long threads = start_run(argv[1]);
  if (threads == 0) return 0;

  char *root = strdup(argv[1]);
  if (!root) return 1;
  push_locked(root); /* no thread runs yet */

  run_threads(threads, work);
  return 0;
}
