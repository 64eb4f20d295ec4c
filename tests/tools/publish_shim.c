/* Preloaded into a tool by tests/tools/test_publish.py, to show the publisher
   on what a test machine's file systems do not give: QV_SHIM_NO_TMPFILE=1
   makes unnamed files unavailable (as on NFS, CIFS, vfat), QV_SHIM_NO_LINKS=1
   hard links and renames that refuse an existing name (as on vfat, exFAT),
   and QV_SHIM_SIGNAL=N raises signal N at the first fsync(), when the output
   is complete but not yet named. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static int flag(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0' && *v != '0';
}

static int no_tmpfile(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE && flag("QV_SHIM_NO_TMPFILE");
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char *path, int flags, ...) {
  int (*real_openat)(int, const char *, int, ...) = next("openat");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  int (*real_openat64)(int, const char *, int, ...) = next("openat64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_openat64(dirfd, path, flags, mode);
}

int open(const char *path, int flags, ...) {
  int (*real_open)(const char *, int, ...) = next("open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  int (*real_open64)(const char *, int, ...) = next("open64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_open64(path, flags, mode);
}

int link(const char *from, const char *to) {
  int (*real_link)(const char *, const char *) = next("link");
  if (flag("QV_SHIM_NO_LINKS")) {
    errno = EPERM;
    return -1;
  }
  return real_link(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
  int (*real_linkat)(int, const char *, int, const char *, int) = next("linkat");
  if (flag("QV_SHIM_NO_LINKS")) {
    errno = EPERM;
    return -1;
  }
  return real_linkat(fromdir, from, todir, to, flags);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
  int (*real_renameat2)(int, const char *, int, const char *, unsigned) = next("renameat2");
  if (flags != 0 && flag("QV_SHIM_NO_LINKS")) {
    errno = EINVAL;
    return -1;
  }
  return real_renameat2(fromdir, from, todir, to, flags);
}

int fsync(int fd) {
  int (*real_fsync)(int) = next("fsync");
  static int raised;
  const char *sig = getenv("QV_SHIM_SIGNAL");
  if (sig != NULL && !raised) {
    raised = 1;
    kill(getpid(), atoi(sig));
  }
  return real_fsync(fd);
}
