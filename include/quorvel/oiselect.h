/* The selection: what the options of quorvel-filter, quorvel-export,
   quorvel-plot and the Python keywords ask for, parsed and checked once, and
   what it keeps of a model as a plan per HDU (rows, channels, flags to set)
   that every consumer walks.

   Options are texts, as a command line gives them: a number is a finite
   decimal number (sign, fraction and exponent allowed, surrounding blanks
   trimmed; no nan, inf, hexadecimal, underscores or trailing text); a name
   option may be repeated or given as a comma list (a union); a switch is an
   integer (non-zero: accept). A selection given no option keeps every record
   and sets no flag; a window applies once either of its ends is given (the
   other end then is its default: MJD 0 - 1e7, wavelength 0 - 1e5 nm,
   baseline 0 - 10000 m, SNR 0 - 1e10).

   The rules, here and nowhere else:
   - ARRNAME and INSNAME compare whole, case counting; TARGET and station
     names (STA_NAME, else TEL_NAME) with blanks, underscores and case not
     counting. Different options narrow each other (and); the values of one
     option widen it (or); an exclusion removes what it names.
   - A data table's channels are those of the first OI_WAVELENGTH of its
     INSNAME, as the model resolves every reference. EFF_WAVE is in the unit
     of its TUNIT ("m" or none, "um", "micron", "microns", "nm", "mm",
     "Angstrom"; others are taken as metres); the window compares it in
     metres, in single precision, as the records' filter does.
   - A baseline's length is sqrt(u^2 + v^2) (correctly rounded); an OI_T3
     record passes when its three sides do; OI_FLUX has no length test.
   - The SNR of a point is value / error: VIS2DATA / VIS2ERR, FLUXDATA /
     FLUXERR; for OI_VIS both VISAMP / VISAMPERR and 57.2958 / VISPHIERR (the
     phase's, in degrees), for OI_T3 T3AMP / T3AMPERR and 57.2958 / T3PHIERR
     of the quantities accepted: a point is flagged when either lies outside
     the window (in single precision; a ratio that is not a number flags
     nothing). Points are flagged, never removed, but records whose every
     channel is flagged go with --accept-flagged=0.
   - --station keeps records all of whose stations are among those named
     (OI_T3: its three, OI_FLUX: its one); --baseline those of the pairs
     named (OI_T3: all three sides among them; OI_FLUX: their stations);
     --exclude-station drops records with a station named, --exclude-baseline
     those with a side named.
   - A name or id the file does not have is refused: one line naming it and
     listing the file's values.

   Errors: functions taking `int *status` chain it (non-zero on entry: do
   nothing), return it, and set one line as the calling thread's last error
   (qverror.h). */
#ifndef QUORVEL_OISELECT_H
#define QUORVEL_OISELECT_H

#include "oimodel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

typedef struct qv_selection qv_selection;
typedef struct qv_plan qv_plan;

/* What an option's text holds. */
typedef enum {
  QV_OPTION_NUMBER = 0, /* one finite decimal number */
  QV_OPTION_NAMES,      /* names, repeatable, comma lists */
  QV_OPTION_IDS,        /* integers, repeatable, comma lists */
  QV_OPTION_PAIRS,      /* station pairs "S1-S2", repeatable, comma lists */
  QV_OPTION_SWITCH      /* an integer: non-zero accepts */
} qv_option_kind;

/* One option of the selection: its long name (Python's keyword is the same
   with '_' for '-'), kind, metavariable and help text, and the help group
   (0: the filtering options of --help-filter, 1: the others). */
typedef struct {
  const char *name;
  int kind;
  const char *metavar;
  const char *help;
  int group;
} qv_selection_option;

/* The table of options, in help order; NULL beyond it. */
int qv_selection_noptions(void);
const qv_selection_option *qv_selection_option_at(int i);

/* A selection of nothing yet: everything passes. Free with
   qv_selection_free. */
qv_selection *qv_selection_new(void);
void qv_selection_free(qv_selection *sel);

/* Adds one option's text (`name` without the dashes). A repeated number
   option replaces its value; names, ids and pairs add to theirs. Fails
   (BAD_OPTION) with one line naming the option ("--wave-min: 'nan' is not
   a finite decimal number"). */
int qv_selection_set(qv_selection *sel, const char *name, const char *text, int *status);
/* Checks what the options say together: fails (BAD_OPTION) with one line
   when a window's minimum exceeds its maximum. */
int qv_selection_check(const qv_selection *sel, int *status);

/* How many option texts the selection was given; 0: it keeps every record
   and sets no flag. */
int qv_selection_given(const qv_selection *sel);

/* The selection in one line, naming only what was given ("all data" when
   nothing was); malloc'd, the caller frees it. */
char *qv_selection_describe(const qv_selection *sel);
/* The selection as the tools print it: "Filter accepts:" and a line for
   each part; malloc'd. */
char *qv_selection_text(const qv_selection *sel);
/* Whether the selection keeps the quantity `column` (VISAMP, T3PHI, ...) of
   tables of `kind`: the accept switches. */
int qv_selection_accepts(const qv_selection *sel, int kind, const char *column);

/* What `sel` keeps of `file`: a plan per HDU. NULL with *status and one line
   when a name or id of the selection is not in the file, or a table the
   selection follows is broken (an INSNAME without its OI_WAVELENGTH, a
   standard column missing or of the wrong width, stations chosen in a table
   whose ARRNAME names no OI_ARRAY). Free with qv_plan_free. */
qv_plan *qv_selection_plan(const qv_file *file, const qv_selection *sel, int *status);
void qv_plan_free(qv_plan *plan);

/* Per HDU index of the file planned: whether the selection removes it;
   the rows it keeps (one byte per row, NULL: every row); the channels
   (*nwave bytes, NULL: every channel); the flags it sets (rows x channels
   of the input, 1 where the selection flags the point; NULL: none); the
   note of a table it emptied ("no record selected; removed"; "" when none).
   The OI_WAVELENGTH a data table's channels come from (its HDU index, -1
   when none) and the factor that takes its EFF_WAVE and EFF_BAND to metres.
   Valid while the plan lives. */
int qv_plan_removes(const qv_plan *plan, int hdu);
const unsigned char *qv_plan_rows(const qv_plan *plan, int hdu);
const unsigned char *qv_plan_channels(const qv_plan *plan, int hdu, long *nwave);
const unsigned char *qv_plan_flags(const qv_plan *plan, int hdu);
const char *qv_plan_note(const qv_plan *plan, int hdu);
int qv_plan_wavelength(const qv_plan *plan, int hdu, double *to_metres);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
