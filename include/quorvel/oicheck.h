/* Checking a file of the complete model (oimodel.h) against the OIFITS
   standard of its revision: file structure, unknown content, names and
   references, keywords, columns (type, repeat, unit), the OI_TARGET,
   OI_ARRAY and OI_WAVELENGTH tables, values and dates, and the rules of
   revision 2 (TIME, CORRINDX and OI_CORR, OI_INSPOL, primary header, MULTI).

   Each finding names a rule (a stable upper-case name; qv_check_rule lists
   them), the HDU and the keyword or column concerned. A finding that repeats
   on many rows is reported once, with its count and its first rows. */
#ifndef QUORVEL_OICHECK_H
#define QUORVEL_OICHECK_H

#include <stddef.h>

#include "oimodel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* Ordered: a higher value is worse. */
typedef enum {
  QV_CHECK_INFO = 0,    /* worth knowing */
  QV_CHECK_WARNING = 1, /* readable, but non-standard or suspicious */
  QV_CHECK_ERROR = 2    /* the file breaks the standard */
} qv_check_severity;

/* At most this many rows are listed per finding. */
#define QV_CHECK_MAX_ROWS 5

typedef struct {
  int severity;        /* qv_check_severity */
  const char *rule;    /* static: "INSNAME_UNKNOWN", ... */
  int hdu;             /* 0 the primary HDU, n the n-th extension, -1 the file */
  char *extname;       /* the HDU's EXTNAME ("" for the primary HDU or the file) */
  char *item;          /* keyword or column concerned, "" when none */
  long long rows[QV_CHECK_MAX_ROWS]; /* first rows where it applies, from 1 */
  int nrows;           /* rows listed (0: the finding is not about rows) */
  long channel;        /* channel (from 1) of the first occurrence, 0 when none */
  long long count;     /* occurrences: rows, or cells for per-channel rules;
                          1 for a finding not about rows */
  char *message;       /* one sentence naming the table: "OI_VIS2 #4: ..." */
} qv_finding;

/* Checks `file` against revision `revision` of the standard (0: the file's
   own, qv_file_revision; 1 or 2 force one). On success *out is a malloc'd
   array of *n findings ordered by HDU (the file's own first), NULL when
   there is none; release it with qv_findings_free. Another revision, or a
   NULL file, is BAD_OPTION. The file is not changed. */
int qv_check(const qv_file *file, int revision, qv_finding **out, size_t *n,
             int *status);

/* Reads the file at `path` (literal, as qv_file_read) and checks it. A file
   that cannot be read gives one FILE_LOAD finding (error) with the reason,
   and *status keeps the read's non-zero status. */
int qv_check_path(const char *path, int revision, qv_finding **out, size_t *n,
                  int *status);

/* Appends a FILE_LOAD finding (error, file-wide) with `reason`: for callers
   that read the file their own way. *findings grows by one. */
void qv_findings_add_load_failure(qv_finding **findings, size_t *n,
                                  const char *reason);

/* Frees what qv_check returned (NULL is fine). */
void qv_findings_free(qv_finding *findings, size_t n);

/* The worst severity among the findings, or -1 when there is none. */
int qv_findings_worst(const qv_finding *findings, size_t n);

/* "error", "warning" or "info"; "" for another value. */
const char *qv_check_severity_name(int severity);

/* The rules, for listing: rule i (from 0) with its usual severity and what
   it checks; returns 0 past the last rule (leaving the outputs alone). */
int qv_check_rule(int i, const char **name, int *severity,
                  const char **description);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
