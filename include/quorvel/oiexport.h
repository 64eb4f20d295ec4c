/* The point table: every data point of one or more models that a selection
   keeps, one row per channel of each record of OI_VIS, OI_VIS2, OI_T3 and
   OI_FLUX and per quantity (VISAMP, VISPHI, RVIS, IVIS, VIS2DATA, T3AMP,
   T3PHI, FLUXDATA), in file order. quorvel-export writes it as text and
   oidata's File.to_table() takes its columns; both come from here.
   The columns, their types and units are a fixed table (qv_points_column_*).
   - Records and channels are those the selection's plan keeps; targets and
     channels keep their numbers. A point is flagged when its FLAG is true
     or the plan flags it; a table without a logical FLAG flags nothing.
   - A T3 row's u, v are its first baseline and u2, v2 its second; its
     spatial frequency, baseline length and position angle are those of the
     triangle's longest side (the first of equal ones).
   - baseline_length is sqrt(u^2 + v^2) in metres; position_angle is
     atan2(u, v) in degrees, east of north (-180 to 180), the direction of
     the uv point as given; hour_angle (hours) is qv_hour_angle of the
     record's MJD, the array's position (OI_ARRAY ARRAYX, ARRAYY) and the
     target's RAEP0, NaN where one is missing; night is qv_night of the
     MJD at qv_hdu_longitude of the record's own table.
   - amptyp and phityp are an OI_VIS table's AMPTYP and PHITYP, "" elsewhere.
   - Missing numbers are NaN, a missing TARGET_ID -1, the night of a
     missing MJD LLONG_MIN.
   Errors: functions taking `int *status` chain it (non-zero on entry: do
   nothing), return it, and set one line as the calling thread's last error
   (qverror.h). */
#ifndef QUORVEL_OIEXPORT_H
#define QUORVEL_OIEXPORT_H

#include <stdio.h>

#include "oimodel.h"
#include "oiselect.h"
#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* The type of a column's values. */
typedef enum {
  QV_POINTS_TEXT = 'A', /* int codes into the column's texts */
  QV_POINTS_INT = 'K',  /* long long */
  QV_POINTS_REAL = 'D', /* double */
  QV_POINTS_BOOL = 'L'  /* unsigned char, 0 or 1 */
} qv_points_type;

/* The table of columns, in order: name, unit ("" when none) and type; NULL
   and 0 beyond it. */
int qv_points_ncolumns(void);
const char *qv_points_column_name(int column);
const char *qv_points_column_unit(int column);
int qv_points_column_type(int column);

typedef struct qv_points qv_points;

/* The points of files[0..nfiles) that `sel` keeps; names[i] is the file
   column of files[i]. `quantities` (NULL-terminated names, NULL for all)
   keeps only their rows; `columns` (NULL-terminated names, NULL for all)
   fills only those. NULL with *status and one line when a file's plan
   fails (the line names the file) or a column is not of the table;
   MEMORY_ALLOCATION when its columns do not fit in memory. Free with
   qv_points_free. */
qv_points *qv_points_new(const qv_file *const *files, const char *const *names, int nfiles,
                         const qv_selection *sel, const char *const *quantities,
                         const char *const *columns, int *status);
void qv_points_free(qv_points *points);
long long qv_points_nrows(const qv_points *points);
/* Hands the values of a filled column to the caller, who frees them
   (malloc'd, nrows values of its type); NULL when the column was not
   filled or was taken already. */
void *qv_points_take(qv_points *points, int column);
/* The distinct texts of a text column, which its codes index; valid while
   the points live. */
long qv_points_ntexts(const qv_points *points, int column);
const char *qv_points_text(const qv_points *points, int column, long code);
/* Notes of the making: a quantity a table lacks ("FILE: HDU n (OI_VIS2): no
   numeric VIS2DATA column; left out"), one line each. */
int qv_points_nnotes(const qv_points *points);
const char *qv_points_note(const qv_points *points, int i);

/* The spatial frequencies of every record and channel of the OI_VIS,
   OI_VIS2 or OI_T3 `table` of `file`, as the point table's sf_u, sf_v and
   sf are (a T3 row's from its longest side, EFF_WAVE taken to metres): u,
   v and r each receive qv_hdu_nrows x qv_hdu_nwave doubles, row by row,
   into the caller's buffers. Chains and returns *status; non-zero with one
   line when the table is of another kind, has no numeric uv coordinates,
   names no OI_WAVELENGTH or has another channel count than it. */
int qv_hdu_spatial_frequency(const qv_file *file, const qv_hdu *table, double *u, double *v,
                             double *r, int *status);

/* Text flags of qv_points_write. */
enum {
  QV_POINTS_TSV = 1, /* tab-separated, backslash escapes; else CSV (RFC 4180) */
  QV_POINTS_RAW = 2  /* text a spreadsheet takes for a formula left as it is */
};

/* Writes the points of files[0..nfiles) (as qv_points_new with every
   quantity and column) to `out`: a line of the column names, a line of
   their units, then a line per point. Numbers are the shortest text that
   reads back to the file's value in the file's precision; flags are
   "true" or "false"; a missing number, TARGET_ID or night is empty. Text that
   begins with =, +, -, @, a tab or a carriage return gets a leading
   apostrophe unless QV_POINTS_RAW. Every plan is made before the first
   line, so a failing one writes nothing. Each note goes to `note` (may be
   NULL) with `data`. WRITE_ERROR with errno kept when a write fails. */
int qv_points_write(const qv_file *const *files, const char *const *names, int nfiles,
                    const qv_selection *sel, FILE *out, int flags,
                    void (*note)(const char *line, void *data), void *data, int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
