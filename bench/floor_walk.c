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

/* ---- The rules, tried in order; the first that holds decides. ---- */

struct rule {
  const char *magic;
  unsigned len;
  off_t above; /* the size must exceed this */
  int folder;
  const char *ext;
};

enum { IMG, VCARD, MP4, DB, FOLDERS };
static const char *const folder_name[FOLDERS] = {"img", "vcard", "mp4", "db"};

static const struct rule rules[] = {
    {"\xff\xd8\xff", 3, 65536, IMG, ".jpg"},
    {"\x89PNG", 4, 65536, IMG, ".png"},
    {"\x00\x00\x00\x20" "ftypheic", 12, -1, IMG, ".heic"},
    {"BEGIN:VCAR", 10, -1, VCARD, ".vcard"},
    {"\x00\x00\x00\x1c" "ftypM4A", 11, -1, MP4, ".m4a"},
    {"\x00\x00\x00\x14" "ftypqt", 10, -1, MP4, ".mov"},
    {"\x00\x00\x00\x1c" "ftypmp", 10, -1, MP4, ".mov"},
    {"SQLite for", 10, -1, DB, ".db"},
};

static const struct rule *classify(const unsigned char head[16], off_t size) {
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; i++)
    if (memcmp(head, rules[i].magic, rules[i].len) == 0)
      return size > rules[i].above ? &rules[i] : NULL;
  return NULL;
}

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

/* ---- Output, in whole lines. ---- */

static int folder_fd[FOLDERS];
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

struct out {
  char buf[1 << 16];
  size_t used;
};

static void out_flush(struct out *o) {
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

/* ---- The work of one folder. ---- */

static void sort_file(int dir, const char *path, size_t path_len, const char *name,
                      struct out *o) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  unsigned char head[16] = {0};
  const struct rule *r = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 16 &&
      read(fd, head, sizeof head) >= 0)
    r = classify(head, st.st_size);
  if (r) {
    const char *folder = folder_name[r->folder];
    size_t len = strlen(name), ext_len = strlen(r->ext), folder_len = strlen(folder);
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

/* Lists the folder at `path`: its folders go on the stack as they are met, its regular
 * files are sorted there and then. */
static void list(const char *path, char *dents, size_t dents_size, struct out *o) {
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  size_t path_len = strlen(path);
  for (;;) {
    long got = syscall(SYS_getdents64, dir, dents, dents_size);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct dirent64 *d = (struct dirent64 *)(dents + at);
      at += d->d_reclen;
      const char *nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dir, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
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
  size_t root_len = strlen(argv[1]);
  {
    char line[root_len + 1];
    memcpy(line, argv[1], root_len);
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
  if (threads < 1) threads = 1;

  char *root = strdup(argv[1]);
  if (!root) return 1;
  push_locked(root); /* no thread runs yet */

  pthread_t *th = malloc((size_t)threads * sizeof *th);
  if (!th) return 0;
  long started = 0;
  for (; started < threads - 1; started++)
    if (pthread_create(&th[started], NULL, work, NULL) != 0) break;
  work(NULL);
  for (long k = 0; k < started; k++) pthread_join(th[k], NULL);
  return 0;
}
