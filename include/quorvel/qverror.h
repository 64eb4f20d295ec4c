/* What went wrong, per thread. Every function of the model (oimodel.h) and
   of the layers over it (filter, merge, conversion, checks, outputs) that
   fails sets the calling thread's last error, as libgit2's git_error_last
   does: one thread's failure never shows in another's. The records of
   oifile.h, read_fits.h and write_fits.h keep reporting on CFITSIO's error
   message stack, as they always have. */
#ifndef QUORVEL_QVERROR_H
#define QUORVEL_QVERROR_H

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* The kinds of failure. A tool or a binding says one thing per kind. */
typedef enum {
  QV_ERROR_NONE = 0,
  QV_ERROR_NOT_FOUND,   /* no such file, or a directory of its path missing */
  QV_ERROR_PERMISSION,  /* the file or its directory may not be read or written */
  QV_ERROR_NOT_REGULAR, /* a directory, FIFO, device or socket */
  QV_ERROR_NOT_FITS,    /* empty, or no FITS primary header */
  QV_ERROR_DAMAGED,     /* FITS, but truncated or broken */
  QV_ERROR_NOT_OIFITS,  /* FITS without an OI_TARGET table */
  QV_ERROR_EXISTS,      /* an output that exists, not to be replaced */
  QV_ERROR_IS_INPUT,    /* an output that is one of the inputs */
  QV_ERROR_WRITE,       /* an output that cannot be created or written */
  QV_ERROR_INVALID      /* a bad argument, or data the operation refuses */
} qv_error_kind;

typedef struct {
  int kind;            /* a qv_error_kind */
  int sys_errno;       /* the errno behind it, or 0 */
  const char *message; /* one line, without the file's name; never NULL */
} qv_error;

/* The calling thread's last failure, or NULL when there was none since the
   last qv_error_clear(). Success does not clear it. The pointer and its
   message stay valid until this thread's next failure or clear. */
const qv_error *qv_last_error(void);
/* Forgets the calling thread's last failure. */
void qv_error_clear(void);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
