/* Publishing an output file: the one way every writer of quorvel (the
   model's qv_file_write, every tool, oidata's File.write and its tools)
   gives a file its name.

   The file is written unnamed (O_TMPFILE) in the directory that receives it,
   or where the file system cannot, under a hidden name ".NAME.XXXXXXXX"
   there; it is synced and takes its name only when complete, and the
   directory is synced after. Until then a failure, a discard, or a fatal
   signal leaves nothing behind: while an output is open, each of SIGHUP,
   SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
   SIGVTALRM and SIGPROF whose disposition is the default removes the hidden
   name before the process ends (a signal the program handles or ignores is
   left to it), and SIGXFSZ at its default is ignored so that a write past a
   size limit fails instead.

   The rules for the name:
   - absent: created; a directory of the path missing, or not writable, is a
     failure;
   - existing: refused, unless QV_OUTPUT_OVERWRITE is given; then a regular
     file is replaced by a new file of the same mode (and owner and group,
     where the system allows);
   - a symbolic link: with QV_OUTPUT_OVERWRITE, the file the link names is
     replaced (the link stays and still names it); a link to no file, or to
     what is not a regular file, is refused;
   - a directory, FIFO, device or socket: refused, also with overwrite;
   - one of the inputs (the same device and inode: hard links, symbolic
     links and "dir/.." paths included): refused, also with overwrite.
   Names are taken literally (no CFITSIO syntax).

   Failures set the calling thread's last error (qverror.h) and chain a
   CFITSIO-style status: FILE_NOT_CREATED when the name is refused or the
   file cannot be made, WRITE_ERROR when writing or naming it fails. */
#ifndef QUORVEL_QVPUBLISH_H
#define QUORVEL_QVPUBLISH_H

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

typedef struct qv_output qv_output;

/* Replace an existing file (see above). */
#define QV_OUTPUT_OVERWRITE 1

/* Whether `path` may become the output, by the rules above, given the
   `ninputs` input files `inputs` (paths; NULL when none). Creates nothing;
   tools call it before any work so that a refusal costs nothing. Returns
   *status (0: allowed). */
int qv_output_check(const char *path, int flags, const char *const *inputs, int ninputs,
                    int *status);

/* Checks as qv_output_check does and opens the file that will become
   `path`, for writing (and reading) from its start through qv_output_fd().
   End it with qv_output_commit() or qv_output_discard(). NULL with *status
   set on failure. */
qv_output *qv_output_begin(const char *path, int flags, const char *const *inputs,
                           int ninputs, int *status);

/* The output's descriptor. It stays the output's: do not close it (a FILE *
   wanted over it is made on a dup()). */
int qv_output_fd(const qv_output *out);

/* Syncs the complete file, checks the name again, gives the file its name
   and syncs the directory. Releases `out` whatever happens; on failure
   nothing is left behind and an existing file is untouched. Returns
   *status. With a non-zero *status on entry, discards. */
int qv_output_commit(qv_output *out, int *status);

/* Forgets the output: nothing of it is left behind. NULL is allowed. */
void qv_output_discard(qv_output *out);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
