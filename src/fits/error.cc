/*
 * Keeps one failure per thread: a kind, an errno and a line of text in a fixed buffer. Recording
 * goes through set_error_v, which fills the buffer and raises isSet; qv_last_error hands out the
 * record only while that flag holds. The allocation helpers abort rather than return null.
 */
#include "error.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Trivially destructible, so that no thread pays for an exit hook.
thread_local qv_error current;
thread_local bool isSet;
thread_local char text[512];

} // namespace

namespace quorvel {

void set_error_v(int kind, int sys_errno, const char *fmt, va_list ap) {
  // Text over 511 bytes is cut. No argument may point into `text`, which is being written while
  // the arguments are read.
  std::vsnprintf(text, sizeof text, fmt, ap);
  // One line, whatever a file name or a card put in it.
  for (char *p = text; *p; p++)
    if (*p == '\n' || *p == '\r') *p = ' ';
  current.kind = kind;
  current.sys_errno = sys_errno;
  current.message = text;
  isSet = true;
}

void set_error(int kind, int sys_errno, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(kind, sys_errno, fmt, ap);
  va_end(ap);
}

int error_kind_of_errno(int e, int otherwise) {
  switch (e) {
  case ENOENT: case ENOTDIR: return QV_ERROR_NOT_FOUND;
  case EACCES: case EPERM: case EROFS: return QV_ERROR_PERMISSION;
  case EISDIR: return QV_ERROR_NOT_REGULAR;
  default: return otherwise;
  }
}

ErrorSaved::ErrorSaved() : had_(isSet), kind_(current.kind), errno_(current.sys_errno) {
  // Copied because the trial call may overwrite `text`; both buffers hold 512 bytes, so nothing is
  // lost.
  std::snprintf(message_, sizeof message_, "%s", isSet ? text : "");
}

ErrorSaved::~ErrorSaved() {
  if (had_)
    set_error(kind_, errno_, "%s", message_);
  else
    isSet = false;
}

} // namespace quorvel

extern "C" {

const qv_error *qv_last_error(void) { return isSet ? &current : nullptr; }

void qv_error_clear(void) { isSet = false; }

} // extern "C"

void qv_out_of_memory() {
  std::fprintf(stderr, "quorvel: out of memory\n");
  std::abort();
}

void *qv_xmalloc(size_t n) {
  // malloc(0) may return null, which would pass for exhausted memory.
  void *p = std::malloc(n ? n : 1);
  if (!p) qv_out_of_memory();
  return p;
}

char *qv_xstrdup(const std::string &s) {
  char *out = static_cast<char *>(qv_xmalloc(s.size() + 1));
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}
