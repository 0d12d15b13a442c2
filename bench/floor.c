/* bench/floor.c: the fastest serial program for sigsort's job on Linux, to hold its timings
 * and system calls against. It walks the tree depth first, names in byte order, sniffs the
 * first 16 bytes of every regular file and copies the recognised ones to
 * ./FOLDER/NAME.EXT, announcing each as sigsort does ("SRC ---> ./img/NAME.jpg").
 *
 * What it makes per file is the least Linux allows: openat, fstat, a 16-byte read, close;
 * for a copy, openat of the destination, copy_file_range until it returns 0, close. Folders
 * are listed with getdents64 (d_type, no stat) into one 64 KiB buffer, and the output goes out
 * in 64 KiB writes. FLOOR_LOOP=1 in the environment copies with a 32 KiB read/write loop.
 *
 * It is a measuring stick, not a sorter: errors are skipped without a word, copies are written
 * straight to their final names (a partial copy may be left), and the exit status is 0.
 * Build: cc -O2 -o floor bench/floor.c        Run: cd OUT && floor TREE
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sticks.h"

/* ---- Output: one 64 KiB buffer, written out whole. ---- */

static char out_buf[1 << 16];
static size_t out_used;

static void out_flush(void) {
  size_t done = 0;
  while (done < out_used) {
    ssize_t n = write(1, out_buf + done, out_used - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  out_used = 0;
}

static void out_put(const char *s, size_t n) {
  while (n > 0) {
    if (out_used == sizeof out_buf) out_flush();
    size_t room = sizeof out_buf - out_used, take = n < room ? n : room;
    memcpy(out_buf + out_used, s, take);
    out_used += take;
    s += take;
    n -= take;
  }
}

/* ---- The path of the folder being walked, one buffer appended to and cut back. ---- */

static char *path;
static size_t path_len, path_cap;

static void path_append(const char *name, size_t n) {
  if (path_len + n + 2 > path_cap) {
    while (path_len + n + 2 > path_cap) path_cap = path_cap ? 2 * path_cap : 4096;
    path = realloc(path, path_cap);
    if (!path) _exit(1);
  }
  memcpy(path + path_len, name, n);
  path_len += n;
  path[path_len] = 0;
}

/* ---- One file. ---- */

static int folder_fd[FOLDERS];
static int copy_loop;

static void copy(int src, int dst) {
  if (copy_loop) {
    static char b[32768];
    ssize_t n;
    lseek(src, 0, SEEK_SET);
    while ((n = read(src, b, sizeof b)) > 0 && write(dst, b, (size_t)n) == n) {
    }
  } else {
    loff_t off = 0;
    while (copy_file_range(src, &off, dst, NULL, (size_t)1 << 30, 0) > 0) {
    }
  }
}

static void sort_file(int dir, const char *name, size_t name_len) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const struct rule *r = sniff(fd);
  if (r) {
    char dst[NAME_MAX + 16];
    size_t ext_len = strlen(r->ext);
    memcpy(dst, name, name_len);
    memcpy(dst + name_len, r->ext, ext_len + 1);
    /* the folder's path, its own name, then " ---> ./FOLDER/NAME.EXT" */
    out_put(path, path_len);
    out_put("/", 1);
    out_put(name, name_len);
    out_put(" ---> ./", 8);
    out_put(folder_name[r->folder], strlen(folder_name[r->folder]));
    out_put("/", 1);
    out_put(dst, name_len + ext_len);
    out_put("\n", 1);
    int to = openat(folder_fd[r->folder], dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (to >= 0) {
      copy(fd, to);
      close(to);
    }
  }
  close(fd);
}

/* ---- Folders: list whole, sort, then take each entry in order. ---- */

struct entry {
  uint32_t name; /* offset in the folder's name arena */
  uint16_t len;
  unsigned char type;
};

static int by_name(const void *a, const void *b, void *arena) {
  return strcmp((const char *)arena + ((const struct entry *)a)->name,
                (const char *)arena + ((const struct entry *)b)->name);
}

static char dents[1 << 16]; /* only used while a folder is listed, before its children */

static void walk(int dir) {
  char *arena = NULL;
  size_t arena_len = 0, arena_cap = 0;
  struct entry *v = NULL;
  size_t n = 0, cap = 0;
  struct entries e = {dir, dents, sizeof dents, 0, 0};
  for (struct dirent64 *d; (d = next_entry(&e)) != NULL;) {
    const char *nm = d->d_name;
    size_t len = strlen(nm);
    if (arena_len + len + 1 > arena_cap) {
      arena_cap = arena_cap ? 2 * arena_cap : 16384;
      while (arena_len + len + 1 > arena_cap) arena_cap *= 2;
      arena = realloc(arena, arena_cap);
    }
    if (n == cap) {
      cap = cap ? 2 * cap : 256;
      v = realloc(v, cap * sizeof *v);
    }
    if (!arena || !v) _exit(1);
    memcpy(arena + arena_len, nm, len + 1);
    v[n++] = (struct entry){(uint32_t)arena_len, (uint16_t)len, d->d_type};
    arena_len += len + 1;
  }
  if (n) qsort_r(v, n, sizeof *v, by_name, arena);
  for (size_t i = 0; i < n; i++) {
    const char *nm = arena + v[i].name;
    unsigned char type = kind_of(dir, nm, v[i].type);
    if (type == DT_REG) {
      sort_file(dir, nm, v[i].len);
    } else if (type == DT_DIR) {
      int sub = openat(dir, nm, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) continue;
      size_t keep = path_len;
      path_append("/", 1);
      path_append(nm, v[i].len);
      walk(sub);
      path_len = keep;
      path[path_len] = 0;
    }
  }
  free(v);
  free(arena);
  close(dir);
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  copy_loop = getenv("FLOOR_LOOP") != NULL;
  path_append(argv[1], strlen(argv[1]));
  out_put(path, path_len);
  out_put("\n", 1);
  for (int f = 0; f < FOLDERS; f++) {
    mkdir(folder_name[f], 0755);
    folder_fd[f] = open(folder_name[f], O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) walk(root);
  out_flush();
  return 0;
}
