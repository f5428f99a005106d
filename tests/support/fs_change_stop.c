/* A preload library for kill tests: it counts the file-system changes a
 * program makes (files created or opened for writing, folders made, names
 * renamed, removed or linked, modes changed, sizes cut) and stops the
 * program with SIGKILL right before its N-th change, as a kill or a crash
 * at that moment would.
 *
 *   QV_FS_STOP_AT=N      stop before change N (1 is the first)
 *   QV_FS_COUNT_FILE=F   write the number of changes made to F at exit
 *   QV_FS_PAUSE_UNDER=P  before the first file opened for writing whose
 *                        path starts with P, write the process id to
 *                        QV_FS_PAUSE_FILE and stop with SIGSTOP until
 *                        the test sends SIGCONT (to change the file
 *                        system at that very moment, as a race would)
 *
 * Both are read once and removed from the environment, so programs the
 * process starts (java, unpack200) run unwatched. Data written into an
 * open file is not a change of its own: the open that made the file is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long stopAt = 0;
static char countFile[4096];
static atomic_long changes = 0;
static char pauseUnder[4096];
static char pauseFile[4096];
static atomic_int paused = 0;

static void WriteCount(void) {
  if (!countFile[0]) return;
  FILE* (*realFopen)(const char*, const char*) = dlsym(RTLD_NEXT, "fopen");
  FILE* f = realFopen(countFile, "w");
  if (!f) return;
  fprintf(f, "%ld\n", (long)atomic_load(&changes));
  fclose(f);
}

__attribute__((constructor)) static void Setup(void) {
  const char* at = getenv("QV_FS_STOP_AT");
  const char* file = getenv("QV_FS_COUNT_FILE");
  if (at) stopAt = atol(at);
  if (file && strlen(file) < sizeof countFile) {
    strcpy(countFile, file);
    atexit(WriteCount);
  }
  const char* under = getenv("QV_FS_PAUSE_UNDER");
  const char* pidFile = getenv("QV_FS_PAUSE_FILE");
  if (under && pidFile && strlen(under) < sizeof pauseUnder && strlen(pidFile) < sizeof pauseFile) {
    strcpy(pauseUnder, under);
    strcpy(pauseFile, pidFile);
  }
  unsetenv("QV_FS_STOP_AT");
  unsetenv("QV_FS_COUNT_FILE");
  unsetenv("QV_FS_PAUSE_UNDER");
  unsetenv("QV_FS_PAUSE_FILE");
  unsetenv("LD_PRELOAD");
}

static void Change(void) {
  long n = atomic_fetch_add(&changes, 1) + 1;
  if (stopAt > 0 && n >= stopAt) kill(getpid(), SIGKILL);
}

/* The pause of QV_FS_PAUSE_UNDER, once, before `path` is opened for
 * writing. The process id is written whole under a temporary name and
 * renamed, so the test never reads half of it. */
static void PauseBefore(const char* path) {
  if (!pauseUnder[0] || !path || strncmp(path, pauseUnder, strlen(pauseUnder)) != 0) return;
  if (atomic_exchange(&paused, 1)) return;
  char temporary[4200], text[32];
  snprintf(temporary, sizeof temporary, "%s.tmp", pauseFile);
  int (*realOpen)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
  int (*realRename)(const char*, const char*) = dlsym(RTLD_NEXT, "rename");
  int fd = realOpen(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
  int written = (int)write(fd, text, (size_t)length);
  close(fd);
  if (written != length || realRename(temporary, pauseFile) != 0) return;
  raise(SIGSTOP);
}

static int Writes(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) || (flags & O_ACCMODE) != O_RDONLY;
}

static int ModeWrites(const char* mode) {
  return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

/* The mode argument that open and openat take only with O_CREAT or
 * O_TMPFILE, read into `mode`. */
#define OPEN_MODE(flags)                 \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = va_arg(ap, mode_t);           \
    va_end(ap);                          \
  }

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  if (Writes(flags)) PauseBefore(path);
  if (Writes(flags)) Change();
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  if (Writes(flags)) PauseBefore(path);
  if (Writes(flags)) Change();
  return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  if (Writes(flags) && path[0] == '/') PauseBefore(path);
  if (Writes(flags)) Change();
  return REAL(openat)(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  PauseBefore(path);
  Change();
  return REAL(creat)(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  if (ModeWrites(mode)) PauseBefore(path);
  if (ModeWrites(mode)) Change();
  return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (ModeWrites(mode)) PauseBefore(path);
  if (ModeWrites(mode)) Change();
  return REAL(fopen64)(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  Change();
  return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  Change();
  return REAL(mkdirat)(dir, path, mode);
}

int rename(const char* from, const char* to) {
  Change();
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Change();
  return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Change();
  return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  Change();
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  Change();
  return REAL(unlinkat)(dir, path, flags);
}

int remove(const char* path) {
  Change();
  return REAL(remove)(path);
}

int rmdir(const char* path) {
  Change();
  return REAL(rmdir)(path);
}

int symlink(const char* target, const char* path) {
  Change();
  return REAL(symlink)(target, path);
}

int symlinkat(const char* target, int dir, const char* path) {
  Change();
  return REAL(symlinkat)(target, dir, path);
}

int link(const char* from, const char* to) {
  Change();
  return REAL(link)(from, to);
}

int chmod(const char* path, mode_t mode) {
  Change();
  return REAL(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode) {
  Change();
  return REAL(fchmod)(fd, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  Change();
  return REAL(fchmodat)(dir, path, mode, flags);
}

int truncate(const char* path, off_t length) {
  Change();
  return REAL(truncate)(path, length);
}

int ftruncate(int fd, off_t length) {
  Change();
  return REAL(ftruncate)(fd, length);
}
