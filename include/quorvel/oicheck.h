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
   array of *n findings ordered by HDU (the file's own first), in each HDU
   errors first, then warnings, then infos; NULL when
   there is none; release it with qv_findings_free. Another revision, or a
   NULL file, is BAD_OPTION. The file is not changed. */
int qv_check(const qv_file *file, int revision, qv_finding **out, size_t *n,
             int *status);

/* The revision qv_check judges a file by when given revision 0: the one its
   CONTENT declares (qv_file_revision), unless the OI_REVN of its tables say
   the other without doubt (a REVISION_MISMATCH finding then). 0 for NULL. */
int qv_check_revision(const qv_file *file);

/* Reads the file at `path` (literal, as qv_file_read) and checks it. A file
   that cannot be read gives one FILE_LOAD finding (error) with the reason,
   and *status keeps the read's non-zero status. */
int qv_check_path(const char *path, int revision, qv_finding **out, size_t *n,
                  int *status);

/* Appends a FILE_LOAD finding (error, file-wide) with `reason`: for callers
   that read the file their own way. *findings grows by one. */
void qv_findings_add_load_failure(qv_finding **findings, size_t *n,
                                  const char *reason);

/* Repairs in `file` what needs no judgement and changes no measured value:
   an OI_FLUX column FLUX named FLUXDATA; standard string columns narrower
   than the standard's width widened (never narrowed); unit spellings set to
   the standard's ('sec' to 's'); CONTENT set where every table's OI_REVN
   says revision 2, and OI_REVN set in a revision-2 file; blanks before
   enumerated values removed (keywords and columns); real keywords written
   as strings written as reals; a revision-2 primary HDU holding no data
   written with NAXIS = 0. Each repair is one note of the file
   (qv_file_note) and one HISTORY card (or more, for a long one) in the
   primary header. *nfixed receives the number of repairs (0: the file is
   unchanged). */
int qv_fix(qv_file *file, int *nfixed, int *status);

/* Frees what qv_check returned (NULL is fine). */
void qv_findings_free(qv_finding *findings, size_t n);

/* The worst severity among the findings, or -1 when there is none. */
int qv_findings_worst(const qv_finding *findings, size_t n);

/* Keeps the findings whose rule `ignore` does not name and whose severity
   is `min_severity` or worse, freeing the others (*n shrinks; the order
   stays). `ignore` lists rule names separated by commas (NULL or "": none).
   A name that is no rule, or another severity, is BAD_OPTION with the
   reason on the error stack, and nothing changes. */
int qv_findings_select(qv_finding *findings, size_t *n, const char *ignore,
                       int min_severity, int *status);

/* The severity named "error", "warning" or "info", or -1. */
int qv_check_severity_of(const char *name);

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
