/* Fails one system call after a new log file is linked into place, as faulty storage would: the
 * call named by VORL_FAIL_AFTER_LINK ("fsync" or "fstat") fails once with EIO, the first
 * time it is made after a successful link or linkat. Preloaded into a child process by the tests. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int armed;

static int take(const char *name) {
  const char *which = getenv("VORL_FAIL_AFTER_LINK");
  if (!armed || which == NULL || strcmp(which, name) != 0) return 0;
  armed = 0;
  errno = EIO;
  return 1;
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  int (*real)(int, const char *, int, const char *, int) = dlsym(RTLD_NEXT, "linkat");
  int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0) armed = 1;
  return result;
}

int link(const char *oldpath, const char *newpath) {
  int (*real)(const char *, const char *) = dlsym(RTLD_NEXT, "link");
  int result = real(oldpath, newpath);
  if (result == 0) armed = 1;
  return result;
}

int fsync(int fd) {
  int (*real)(int) = dlsym(RTLD_NEXT, "fsync");
  return take("fsync") ? -1 : real(fd);
}

int fstat(int fd, struct stat *st) {
  int (*real)(int, struct stat *) = dlsym(RTLD_NEXT, "fstat");
  return take("fstat") ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  int (*real)(int, struct stat64 *) = dlsym(RTLD_NEXT, "fstat64");
  return take("fstat") ? -1 : real(fd, st);
}
