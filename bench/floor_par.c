/* bench/floor_par.c: the parallel limit for sigsort's job on Linux. It lists the whole tree
 * first (in the order the folders give their names: no sorting), then sniffs and copies the
 * files on as many threads as the CPUs the process may use (its affinity mask;
 * FLOOR_THREADS=N sets the number), in any order, each copy written straight to its final
 * name ./FOLDER/NAME.EXT and announced as sigsort does ("SRC ---> ./img/NAME.jpg").
 *
 * Per file it makes the same calls as bench/floor.c: openat (relative to its folder, kept
 * open from the listing), fstat, a 16-byte read, close; for a copy, openat of the
 * destination, copy_file_range until it returns 0, close. The threads take the files in
 * chunks from one atomic counter and keep their output in a 64 KiB buffer each, written out
 * in whole lines under a lock.
 *
 * It keeps no order and no atomicity, and skips errors without a word: a correct sorter can
 * come near it, not beat it.
 * Build: cc -O2 -pthread -o floor_par bench/floor_par.c     Run: cd OUT && floor_par TREE
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sticks_par.h"

/* ---- Growing byte and record stores (the listing's, never shrunk). ---- */

static void *grow(void *p, size_t *cap, size_t need, size_t unit) {
  if (need <= *cap) return p;
  size_t c = *cap ? *cap : 1024;
  while (c < need) c *= 2;
  p = realloc(p, c * unit);
  if (!p) _exit(1);
  *cap = c;
  return p;
}

struct folder {
  int fd;        /* kept open from the listing, or -1 when there were too many */
  size_t path;   /* offset of its path in `paths` */
  size_t path_len;
};
struct file {
  uint32_t folder;
  uint16_t len;
  size_t name; /* offset in `names` */
};

static char *paths, *names;
static size_t paths_len, paths_cap, names_len, names_cap;
static struct folder *folders;
static size_t nfolders, folders_cap;
static struct file *files;
static size_t nfiles, files_cap;
static size_t fds_left; /* folder descriptors that may still be kept open */

static uint32_t add_folder(int fd, size_t parent, const char *name, size_t len) {
  size_t at = paths_len, plen = parent == SIZE_MAX ? 0 : folders[parent].path_len;
  size_t total = plen + (parent == SIZE_MAX ? 0 : 1) + len;
  paths = grow(paths, &paths_cap, paths_len + total + 1, 1);
  if (parent != SIZE_MAX) {
    memcpy(paths + at, paths + folders[parent].path, plen);
    paths[at + plen] = '/';
    memcpy(paths + at + plen + 1, name, len);
  } else {
    memcpy(paths + at, name, len);
  }
  paths[at + total] = 0;
  paths_len += total + 1;
  folders = grow(folders, &folders_cap, nfolders + 1, sizeof *folders);
  folders[nfolders] = (struct folder){fd, at, total};
  return (uint32_t)nfolders++;
}

static char dents[1 << 16];

/* Lists folder `me` (its descriptor open): its files go on the list, its folders are
 * listed in turn. The descriptor is kept for the workers while there are enough left. */
static void list(uint32_t me) {
  int dir = folders[me].fd;
  /* Subfolders are noted in a small local list of name offsets, taken after the listing. */
  size_t *subs = NULL, nsubs = 0, subs_cap = 0;
  struct entries e = {dir, dents, sizeof dents, 0, 0};
  for (struct dirent64 *d; (d = next_entry(&e)) != NULL;) {
    const char *nm = d->d_name;
    unsigned char type = kind_of(dir, nm, d->d_type);
    if (type != DT_REG && type != DT_DIR) continue;
    size_t len = strlen(nm);
    names = grow(names, &names_cap, names_len + len + 1, 1);
    memcpy(names + names_len, nm, len + 1);
    if (type == DT_REG) {
      files = grow(files, &files_cap, nfiles + 1, sizeof *files);
      files[nfiles++] = (struct file){me, (uint16_t)len, names_len};
    } else {
      subs = grow(subs, &subs_cap, nsubs + 1, sizeof *subs);
      subs[nsubs++] = names_len;
    }
    names_len += len + 1;
  }
  for (size_t i = 0; i < nsubs; i++) {
    const char *nm = names + subs[i];
    int fd = openat(dir, nm, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    list(add_folder(fd, me, nm, strlen(nm)));
  }
  free(subs);
  if (fds_left) {
    fds_left--;
  } else {
    close(dir);
    folders[me].fd = -1;
  }
}

/* ---- The workers. ---- */

static atomic_size_t next_file;
static size_t chunk;

static void sort_file(const struct file *f, struct out *o) {
  const struct folder *dir = &folders[f->folder];
  const char *name = names + f->name;
  int fd;
  if (dir->fd >= 0) {
    fd = openat(dir->fd, name, O_RDONLY | O_CLOEXEC);
  } else {
    char full[dir->path_len + f->len + 2];
    memcpy(full, paths + dir->path, dir->path_len);
    full[dir->path_len] = '/';
    memcpy(full + dir->path_len + 1, name, f->len + 1);
    fd = open(full, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return;
  sort_open(fd, paths + dir->path, dir->path_len, name, f->len, o);
}

static void *work(void *arg) {
  (void)arg;
  struct out *o = malloc(sizeof *o);
  if (!o) _exit(1);
  o->used = 0;
  for (;;) {
    size_t i = atomic_fetch_add_explicit(&next_file, chunk, memory_order_relaxed);
    if (i >= nfiles) break;
    size_t end = i + chunk < nfiles ? i + chunk : nfiles;
    for (; i < end; i++) sort_file(&files[i], o);
  }
  if (o->used) out_flush(o);
  free(o);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  long threads = start_run(argv[1]);
  if (threads == 0) return 0;
  size_t root_len = strlen(argv[1]);

  /* Folder descriptors are kept open for the workers up to a margin below the limit, so
   * that every thread can hold a source and a destination open besides. */
  struct rlimit lim;
  size_t limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                     ? (size_t)lim.rlim_cur : 1024;
  size_t reserve = 64 + 2 * (size_t)threads;
  fds_left = limit > reserve ? limit - reserve : 0;

  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) list(add_folder(root, SIZE_MAX, argv[1], root_len));

  /* Chunks small enough that every thread gets work on a tree of a few big files, large
   * enough that the counter is not fought over on a tree of many small ones. */
  chunk = nfiles / ((size_t)threads * 8);
  if (chunk < 1) chunk = 1;
  if (chunk > 64) chunk = 64;

  run_threads(threads, work);
  return 0;
}
