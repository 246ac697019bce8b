/* Fault injection for tests of the real program: a library loaded with LD_PRELOAD that makes
 * selected system calls fail the way a full disk or a broken file would.
 *
 *   CORVISK_FAULT_TEMPFILE=N  the N-th new temporary file (mkostemps) fails with ENOSPC
 *   CORVISK_FAULT_SAVE=N      the N-th picture written under a temporary name (mkostemp) fails
 *   CORVISK_FAULT_LOAD=1      opening a ".tmp" file for reading with fopen fails with EIO
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int CountedFault(const char* name, int* counter) {
  const char* value = getenv(name);
  if (!value || !*value) return 0;
  return ++*counter == atoi(value);
}

int mkostemps(char* tmpl, int suffixlen, int flags) {
  static int calls;
  if (CountedFault("CORVISK_FAULT_TEMPFILE", &calls)) {
    errno = ENOSPC;
    return -1;
  }
  int (*real)(char*, int, int) = (int (*)(char*, int, int))dlsym(RTLD_NEXT, "mkostemps");
  return real(tmpl, suffixlen, flags);
}

int mkostemp(char* tmpl, int flags) {
  static int calls;
  if (CountedFault("CORVISK_FAULT_SAVE", &calls)) {
    errno = ENOSPC;
    return -1;
  }
  int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
  return real(tmpl, flags);
}

static int IsLoadFault(const char* path, const char* mode) {
  const char* value = getenv("CORVISK_FAULT_LOAD");
  size_t n = strlen(path);
  return value && *value == '1' && mode[0] == 'r' && n > 4 && strcmp(path + n - 4, ".tmp") == 0;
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
