// chain: the floor of naming copies in order. A sorter that writes each copy's line before
// the copy takes its name, and reports a failed name right after that copy's line, names its
// copies one after another, in the walk's order: no name can be given before the line in
// front of it is out, and no line before the name in front of it is known to stand. This
// times that chain alone, with nothing else running.
//
//   cc -O2 -o chain chain.c
//   chain LINES [REPEAT]      (in the folder that the copies go to, emptied first)
//
// LINES holds a sorter's lines ("SOURCE ---> ./KIND/NAME.EXT", as sigsort prints them).
// Untimed, for a block of 4,096 lines at a time: each destination's folder is made and an
// unnamed file (O_TMPFILE) of one byte opened in it. Timed: for each line in order, one
// write(2) of the line to standard output, then the file's name: one linkat, or where the
// name stands, a linkat to a temporary name and a rename over it, with what stood held open
// so that the rename frees nothing (as sigsort does). The held files and the unnamed ones
// are closed after each block, untimed. Prints the timed seconds on standard error.
// REPEAT runs it that many times, emptying the folders between runs, and prints each.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 4096 };

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Die(const char* what, const char* path) {
  fprintf(stderr, "chain: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

// The folder part of a destination ("./vcard" of "./vcard/x.vcard"), made if missing.
static void FolderOf(const char* dst, char* folder, size_t size) {
  const char* slash = strrchr(dst, '/');
  size_t n = slash ? (size_t)(slash - dst) : 1;
  if (!slash) dst = ".";
  if (n >= size) n = size - 1;
  memcpy(folder, dst, n);
  folder[n] = '\0';
}

// A line as it is written, and the destination it names, read once.
struct copy {
  char* line;
  char* dst;
};

static struct copy* ReadLines(const char* path, size_t* count) {
  FILE* in = fopen(path, "r");
  if (!in) Die("open", path);
  size_t cap = 1024, n = 0;
  struct copy* copies = malloc(cap * sizeof *copies);
  char* line = NULL;
  size_t len = 0;
  while (getline(&line, &len, in) > 0) {
    const char* arrow = strstr(line, " ---> ");
    if (!arrow) continue;
    if (n == cap) copies = realloc(copies, (cap *= 2) * sizeof *copies);
    copies[n].line = strdup(line);
    copies[n].dst = strndup(arrow + 6, strcspn(arrow + 6, "\n"));
    ++n;
  }
  free(line);
  fclose(in);
  *count = n;
  return copies;
}

static double Run(const struct copy* copies, size_t count) {
  static int fds[kBlock], held[kBlock];
  char folder[2048], tmp[4096];
  unsigned long temps = 0;
  double spent = 0;
  for (size_t base = 0; base < count; base += kBlock) {
    size_t m = count - base < kBlock ? count - base : kBlock;
    for (size_t j = 0; j < m; ++j) {
      FolderOf(copies[base + j].dst, folder, sizeof folder);
      mkdir(folder, 0755);
      fds[j] = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (fds[j] < 0 || write(fds[j], "x", 1) != 1) Die("open", folder);
      held[j] = -1;
    }
    const double t0 = Now();
    for (size_t j = 0; j < m; ++j) {
      const char* line = copies[base + j].line;
      const char* dst = copies[base + j].dst;
      const size_t len = strlen(line);
      if (write(1, line, len) != (ssize_t)len) Die("write", "standard output");
      if (linkat(fds[j], "", AT_FDCWD, dst, AT_EMPTY_PATH) == 0) continue;
      if (errno != EEXIST) Die("link", dst);
      held[j] = open(dst, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      FolderOf(dst, folder, sizeof folder);
      snprintf(tmp, sizeof tmp, "%s/.chain-%d-%lu.tmp", folder, (int)getpid(), temps++);
      if (linkat(fds[j], "", AT_FDCWD, tmp, AT_EMPTY_PATH) != 0) Die("link", tmp);
      if (rename(tmp, dst) != 0) Die("rename", dst);
    }
    spent += Now() - t0;
    for (size_t j = 0; j < m; ++j) {
      close(fds[j]);
      if (held[j] >= 0) close(held[j]);
    }
  }
  return spent;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: chain LINES [REPEAT]\n");
    return 2;
  }
  size_t count = 0;
  const struct copy* copies = ReadLines(argv[1], &count);
  const int repeat = argc > 2 ? atoi(argv[2]) : 1;
  for (int r = 0; r < repeat; ++r) {
    if (r > 0 && system("rm -rf img vcard mp4 db") != 0) Die("remove", "the output folders");
    fprintf(stderr, "%.3f\n", Run(copies, count));
  }
  return 0;
}
