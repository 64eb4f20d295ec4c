// The internal side of qv_last_error(): how the library records a failure.
#ifndef QUORVEL_FITS_ERROR_HH
#define QUORVEL_FITS_ERROR_HH

#include <cstdarg>
#include <cstddef>
#include <string>

#include "qverror.h"

namespace quorvel {

// Sets this thread's last error: its kind, errno (or 0) and one line.
void set_error(int kind, int sys_errno, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void set_error_v(int kind, int sys_errno, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// The kind that an errno of open, stat or write means.
int error_kind_of_errno(int e, int otherwise);

// Puts back, when it goes, the thread's last error as it was when it came:
// around a trial call whose failure means nothing (an optional keyword).
class ErrorSaved {
 public:
  ErrorSaved();
  ~ErrorSaved();
  ErrorSaved(const ErrorSaved &) = delete;
  ErrorSaved &operator=(const ErrorSaved &) = delete;

 private:
  bool had_;
  int kind_, errno_;
  char message_[512];
};

} // namespace quorvel

// malloc that aborts with a message when memory runs out.
void *qv_xmalloc(size_t n);
[[noreturn]] void qv_out_of_memory();
// A text for a caller to free, in a malloc block.
char *qv_xstrdup(const std::string &s);

#endif
