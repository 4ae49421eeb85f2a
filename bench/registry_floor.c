/* The floor for the registry's cold call: writes a given tree of directories
 * and files the plainest safe way, on one thread. Each directory is made
 * once; each file is written to a temporary sibling ".<name>.<pid>.tmp" and
 * renamed over its name, all relative to the open target directory.
 *
 *   registry_floor MANIFEST TARGET_DIR
 *
 * MANIFEST lists, in creation order, "D <relative path>\n" for a directory
 * and "F <relative path> <size>\n" followed by the file's bytes. Reading it
 * is not timed. Prints {"seconds": wall, "cpu": user + system, "system": system,
 * "files": n, "dirs": n} for the writing alone.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct item {
  int is_dir;
  char *path;
  char *data;
  size_t size;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double system_cpu(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

static double cpu(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + system_cpu();
}

static void die(const char *what, const char *path) {
  fprintf(stderr, "registry_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MANIFEST TARGET_DIR\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) die("cannot open", argv[1]);
  size_t cap = 1024, n = 0;
  struct item *items = malloc(cap * sizeof *items);
  char line[8192];
  while (fgets(line, sizeof line, in)) {
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n') line[--len] = 0;
    if (n == cap) items = realloc(items, (cap *= 2) * sizeof *items);
    struct item *it = &items[n++];
    it->is_dir = line[0] == 'D';
    if (it->is_dir) {
      it->path = strdup(line + 2);
      it->data = NULL;
      it->size = 0;
      continue;
    }
    char *space = strrchr(line, ' ');
    *space = 0;
    it->path = strdup(line + 2);
    it->size = strtoull(space + 1, NULL, 10);
    it->data = malloc(it->size ? it->size : 1);
    if (fread(it->data, 1, it->size, in) != it->size) die("short manifest at", it->path);
  }
  fclose(in);

  if (mkdir(argv[2], 0777) != 0) die("cannot create", argv[2]);
  const int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die("cannot open", argv[2]);
  const pid_t pid = getpid();
  char tmp[8192];
  size_t files = 0, dirs = 0;

  const double t0 = now(), c0 = cpu(), s0 = system_cpu();
  for (size_t i = 0; i < n; ++i) {
    struct item *it = &items[i];
    if (it->is_dir) {
      if (mkdirat(root, it->path, 0777) != 0) die("mkdir", it->path);
      ++dirs;
      continue;
    }
    const char *slash = strrchr(it->path, '/');
    const int dir_len = slash ? (int)(slash - it->path + 1) : 0;
    snprintf(tmp, sizeof tmp, "%.*s.%s.%d.tmp", dir_len, it->path, it->path + dir_len, (int)pid);
    const int fd = openat(root, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) die("open", tmp);
    size_t done = 0;
    while (done < it->size) {
      const ssize_t w = write(fd, it->data + done, it->size - done);
      if (w < 0) die("write", tmp);
      done += (size_t)w;
    }
    if (close(fd) != 0) die("close", tmp);
    if (renameat(root, tmp, root, it->path) != 0) die("rename", tmp);
    ++files;
  }
  const double seconds = now() - t0, cpu_seconds = cpu() - c0, system_seconds = system_cpu() - s0;
  close(root);
  printf("{\"seconds\": %.6f, \"cpu\": %.6f, \"system\": %.6f, \"files\": %zu, \"dirs\": %zu}\n", seconds,
         cpu_seconds, system_seconds, files, dirs);
  return 0;
}
