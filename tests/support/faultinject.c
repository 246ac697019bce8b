/* Fault injection for tests of the real program: a library loaded with LD_PRELOAD that makes
 * selected system calls fail the way a full disk or a broken file would, or ends the program at a
 * chosen moment the way SIGKILL or a power cut would.
 *
 *   CORVISK_FAULT_TEMPFILE=N  the N-th new temporary file (mkostemps) fails with ENOSPC
 *   CORVISK_FAULT_CREATE=N    the N-th new file for a picture (open with O_TMPFILE, or mkostemp) fails
 *                             with ENOSPC
 *   CORVISK_FAULT_SAVE=N      the N-th write of JPEG data fails with ENOSPC
 *   CORVISK_FAULT_FLUSH=N     the N-th fdatasync fails with EIO
 *   CORVISK_FAULT_LOAD=1      opening a ".tmp" file for reading with fopen, or mapping one, fails
 *                             with EIO
 *   CORVISK_FAULT_ERRNO=NAME  the error those faults give instead: EACCES, EDQUOT, EIO or ENOSPC
 *   CORVISK_FAULT_KILL=POINT  the process kills itself with SIGKILL at POINT
 *   CORVISK_FAULT_STOP=POINT  the process stops itself with SIGSTOP at POINT (it stays alive)
 *   CORVISK_UMASK_LOG=PATH    every call of umask is appended to PATH, one line each
 *   CORVISK_FAULT_SIGNAL=NAME[:US]  the process sends itself SIGNAME (TERM, INT or HUP) while its
 *                             libraries start (from this library's constructor), or US microseconds
 *                             after that, from a thread of this library
 *
 * A POINT is "NAME" (its first occurrence) or "NAME:N" (its N-th): "tempfile" right after a new
 * temporary file was made, "bitmap" at a write of bitmap data, "jpeg" at a write of JPEG data,
 * "flush" at fdatasync, "connect" at a TCP connect.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int CountedFault(const char* name, int* counter) {
  const char* value = getenv(name);
  if (!value || !*value) return 0;
  return ++*counter == atoi(value);
}

static int FaultErrno(int fallback) {
  static const struct {
    const char* name;
    int value;
  } errors[] = {{"EACCES", EACCES}, {"EDQUOT", EDQUOT}, {"EIO", EIO}, {"ENOSPC", ENOSPC}};
  const char* value = getenv("CORVISK_FAULT_ERRNO");
  for (size_t i = 0; value && i < sizeof errors / sizeof errors[0]; ++i) {
    if (strcmp(value, errors[i].name) == 0) return errors[i].value;
  }
  return fallback;
}

/* True when the variable names this point and this is the occurrence it counts to. */
static int PointReached(const char* variable, const char* point, int count) {
  const char* value = getenv(variable);
  size_t n = strlen(point);
  if (!value || strncmp(value, point, n) != 0) return 0;
  if (value[n] == '\0') return count == 1;
  return value[n] == ':' && atoi(value + n + 1) == count;
}

/* Ends or stops the process when a variable names this point: each point counts its occurrences. */
static void Point(const char* point, int* counter) {
  const int count = ++*counter;
  if (PointReached("CORVISK_FAULT_KILL", point, count)) raise(SIGKILL);
  if (PointReached("CORVISK_FAULT_STOP", point, count)) raise(SIGSTOP);
}

int mkostemps(char* tmpl, int suffixlen, int flags) {
  static int calls, points;
  if (CountedFault("CORVISK_FAULT_TEMPFILE", &calls)) {
    errno = FaultErrno(ENOSPC);
    return -1;
  }
  int (*real)(char*, int, int) = (int (*)(char*, int, int))dlsym(RTLD_NEXT, "mkostemps");
  int fd = real(tmpl, suffixlen, flags);
  if (fd >= 0) Point("tempfile", &points);
  return fd;
}

static int CreateFault(void) {
  static int calls;
  if (!CountedFault("CORVISK_FAULT_CREATE", &calls)) return 0;
  errno = FaultErrno(ENOSPC);
  return 1;
}

int mkostemp(char* tmpl, int flags) {
  if (CreateFault()) return -1;
  int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
  return real(tmpl, flags);
}

static int OpenWithFaults(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, mode_t);
  if ((flags & O_TMPFILE) == O_TMPFILE && CreateFault()) return -1;
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenWithFaults("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenWithFaults("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

/* The points and faults of a write of data, by what the data starts with; nonzero when the write
 * is to fail (errno set). */
static int WriteFault(const void* buf, size_t count) {
  static int jpegWrites, bitmapPoints, jpegPoints;
  const unsigned char* p = (const unsigned char*)buf;
  if (count >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
    Point("jpeg", &jpegPoints);
    if (CountedFault("CORVISK_FAULT_SAVE", &jpegWrites)) {
      errno = FaultErrno(ENOSPC);
      return 1;
    }
  } else if (count >= 2 && p[0] == 'B' && p[1] == 'M') {
    Point("bitmap", &bitmapPoints);
  }
  return 0;
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (WriteFault(buf, count)) return -1;
  ssize_t (*real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (WriteFault(buf, count)) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  if (WriteFault(buf, count)) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  return real(fd, buf, count, offset);
}

int fdatasync(int fd) {
  static int calls, points;
  Point("flush", &points);
  if (CountedFault("CORVISK_FAULT_FLUSH", &calls)) {
    errno = FaultErrno(EIO);
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int points;
  if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) Point("connect", &points);
  int (*real)(int, const struct sockaddr*, socklen_t) =
      (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  return real(fd, addr, len);
}

mode_t umask(mode_t mask) {
  const char* log = getenv("CORVISK_UMASK_LOG");
  if (log && *log) {
    char line[32];
    int n = snprintf(line, sizeof line, "umask %03o\n", (unsigned)mask);
    int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    ssize_t (*realWrite)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    int fd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      /* A short log only makes the test fail, which is what it is for. */
      ssize_t written = realWrite(fd, line, (size_t)n);
      (void)written;
      close(fd);
    }
  }
  mode_t (*real)(mode_t) = (mode_t(*)(mode_t))dlsym(RTLD_NEXT, "umask");
  return real(mask);
}

static int IsLoadFault(const char* path, const char* mode) {
  const char* value = getenv("CORVISK_FAULT_LOAD");
  size_t n = strlen(path);
  return value && *value == '1' && mode[0] == 'r' && n > 4 && strcmp(path + n - 4, ".tmp") == 0;
}

/* True when fd is open on a file whose name ends in ".tmp". */
static int IsTempFile(int fd) {
  char link[32], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 4) return 0;
  path[n] = '\0';
  return strcmp(path + n - 4, ".tmp") == 0;
}

static int IsMapFault(int fd) {
  const char* value = getenv("CORVISK_FAULT_LOAD");
  return value && *value == '1' && fd >= 0 && IsTempFile(fd);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (IsMapFault(fd)) {
    errno = EIO;
    return MAP_FAILED;
  }
  void* (*real)(void*, size_t, int, int, int, off_t) =
      (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  return real(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (IsMapFault(fd)) {
    errno = EIO;
    return MAP_FAILED;
  }
  void* (*real)(void*, size_t, int, int, int, off_t) =
      (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap64");
  return real(addr, length, prot, flags, fd, offset);
}

FILE* fopen(const char* path, const char* mode) {
  if (IsLoadFault(path, mode)) {
    errno = EIO;
    return NULL;
  }
  FILE* (*real)(const char*, const char*) = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (IsLoadFault(path, mode)) {
    errno = EIO;
    return NULL;
  }
  FILE* (*real)(const char*, const char*) = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  return real(path, mode);
}

static int g_startSignal;
static long g_startSignalDelay;

static void* SignalLater(void* unused) {
  (void)unused;
  struct timespec pause = {g_startSignalDelay / 1000000, (g_startSignalDelay % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  kill(getpid(), g_startSignal);
  return NULL;
}

__attribute__((constructor)) static void SignalAtStart(void) {
  static const struct {
    const char* name;
    int value;
  } signals[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  const char* value = getenv("CORVISK_FAULT_SIGNAL");
  for (size_t i = 0; value && i < sizeof signals / sizeof signals[0]; ++i) {
    size_t n = strlen(signals[i].name);
    if (strncmp(value, signals[i].name, n) != 0 || (value[n] != '\0' && value[n] != ':')) continue;
    g_startSignal = signals[i].value;
    if (value[n] == '\0') {
      kill(getpid(), g_startSignal);
      return;
    }
    g_startSignalDelay = atol(value + n + 1);
    pthread_t thread;
    if (pthread_create(&thread, NULL, SignalLater, NULL) == 0) pthread_detach(thread);
    return;
  }
}
