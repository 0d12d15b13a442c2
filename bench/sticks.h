/* bench/sticks.h: what the floors (floor.c, floor_par.c, floor_walk.c) share: sigsort's
 * rules, and the folders that copies go to. Each floor is still built from its one .c file
 * (cc -O2 [-pthread] -o NAME bench/NAME.c), which includes this from beside it. */
#ifndef SIGSORT_BENCH_STICKS_H
#define SIGSORT_BENCH_STICKS_H

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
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

static inline const struct rule *classify(const unsigned char head[16], off_t size) {
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; i++)
    if (memcmp(head, rules[i].magic, rules[i].len) == 0)
      return size > rules[i].above ? &rules[i] : NULL;
  return NULL;
}

/* ---- Listing a folder. ---- */

/* A folder's entries, read with getdents64 into `buf` (of `size` bytes) a batch at a time. */
struct entries {
  int dir;
  char *buf;
  size_t size;
  long got, at;
};

/* The next entry other than "." and "..", or NULL at the end (or on an error). */
static inline struct dirent64 *next_entry(struct entries *e) {
  for (;;) {
    if (e->at >= e->got) {
      e->got = syscall(SYS_getdents64, e->dir, e->buf, e->size);
      e->at = 0;
      if (e->got <= 0) return NULL;
    }
    struct dirent64 *d = (struct dirent64 *)(e->buf + e->at);
    e->at += d->d_reclen;
    const char *nm = d->d_name;
    if (!(nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))) return d;
  }
}

/* DT_REG, DT_DIR or another type for `name` in `dir`, listed as `type`: the file system is
 * asked only where the listing does not say (DT_UNKNOWN, which stays when it cannot tell). */
static inline unsigned char kind_of(int dir, const char *name, unsigned char type) {
  if (type != DT_UNKNOWN) return type;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

/* The rule that holds for the open file `fd`, from fstat and a 16-byte read; NULL if none. */
static inline const struct rule *sniff(int fd) {
  struct stat st;
  unsigned char head[16] = {0};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 16 &&
      read(fd, head, sizeof head) >= 0)
    return classify(head, st.st_size);
  return NULL;
}

#endif
