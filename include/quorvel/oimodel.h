/* The complete file model: a FITS file holding OIFITS data (revisions 1 and
   2) in memory without loss. The primary header and every extension in file
   order; each of the nine OIFITS tables as columns, every column of it kept
   in one contiguous native-endian buffer; every other HDU kept whole.

   Ownership: a qv_file owns its HDUs, an HDU its header and columns. Handles
   (qv_hdu *, qv_header *, qv_column *) stay valid until the object that owns
   them is removed or freed; editing a table's columns or rows keeps the
   handles of its remaining columns but may move their data buffers.

   Errors: functions taking `int *status` chain it as CFITSIO does (non-zero
   on entry: do nothing) and return it. They print nothing; on failure they
   set the calling thread's last error (qverror.h, qv_last_error()), never
   CFITSIO's process-wide message stack. Memory the model hands to callers
   comes from malloc. Out of memory aborts with a message. */
#ifndef QUORVEL_OIMODEL_H
#define QUORVEL_OIMODEL_H

#include <stddef.h>

#include "qv_export.h"
#include "qverror.h"

/* Opaque to C callers; declared outside the exported block so that the
   C++ definitions inside the library stay hidden. */
typedef struct qv_file qv_file;
typedef struct qv_hdu qv_hdu;
typedef struct qv_header qv_header;
typedef struct qv_column qv_column;

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN


/* What an HDU is. QV_OTHER is every HDU held whole: the primary HDU, images,
   tables of other names, and OIFITS-named tables that cannot be held as
   columns (variable-length arrays, ASCII tables). */
typedef enum {
  QV_OTHER = 0,
  QV_OI_TARGET,
  QV_OI_ARRAY,
  QV_OI_WAVELENGTH,
  QV_OI_VIS,
  QV_OI_VIS2,
  QV_OI_T3,
  QV_OI_FLUX,
  QV_OI_CORR,
  QV_OI_INSPOL,
  QV_NKINDS
} qv_kind;

/* "OI_VIS2" for QV_OI_VIS2, "" for QV_OTHER; QV_OTHER for a name that is no
   kind (names compare as FITS strings: trailing blanks do not count). */
const char *qv_kind_name(int kind);
int qv_kind_of(const char *extname);
/* Whether a kind is a data table: OI_VIS, OI_VIS2, OI_T3, OI_FLUX. */
int qv_kind_is_data(int kind);

/* ---- Files -------------------------------------------------------------- */

/* A new model holding only a primary header (SIMPLE, BITPIX = 8, NAXIS = 0,
   EXTEND; for revision 2 also CONTENT = 'OIFITS2'). Revision 1 or 2. */
qv_file *qv_file_new(int revision);
/* Reads a whole file, FITS or gzip-compressed FITS. `path` is a file name
   taken literally (no CFITSIO extended syntax). What is not a regular file
   (a directory, FIFO, device) is refused at once, without blocking. Returns
   NULL with *status set and qv_last_error() saying what kind of failure it
   is (QV_ERROR_NOT_FOUND, _PERMISSION, _NOT_REGULAR, _NOT_FITS, _DAMAGED)
   and why. Files of more than a few MB of rows are decoded on several
   threads (at most 8), all finished when it returns. */
qv_file *qv_file_read(const char *path, int *status);
/* Whether a model is of an OIFITS file: one holding an OI_TARGET table,
   which both revisions require and every data table refers to. The tools
   and oidata.open decide by this alone. */
int qv_file_is_oifits(const qv_file *file);
/* qv_file_read, refusing (QV_ERROR_NOT_OIFITS, BAD_HDU_NUM) a FITS file that
   is not an OIFITS file. */
qv_file *qv_file_read_oifits(const char *path, int *status);
/* The same from bytes in memory (FITS, or gzip-compressed FITS); the bytes
   are not kept. */
qv_file *qv_file_read_memory(const void *bytes, size_t size, int *status);
/* A deep copy. */
qv_file *qv_file_copy(const qv_file *file);
void qv_file_free(qv_file *file);

/* Writes the model to `path` (literal) through the publisher of qvpublish.h,
   by its rules: the file takes its name only when complete, a failure
   leaves nothing, an existing file is refused (FILE_NOT_CREATED) unless
   `overwrite`, and the file the model was read from is never replaced.
   Unchanged HDUs are written byte for byte as read; CHECKSUM and DATASUM
   are recomputed for HDUs whose content changed. */
int qv_file_write(const qv_file *file, const char *path, int overwrite,
                  int *status);
/* The same bytes into the open descriptor `fd` from offset 0 (a
   qv_output_fd(), say), which stays open. WRITE_ERROR when a write fails. */
int qv_file_write_fd(const qv_file *file, int fd, int *status);
/* The same into a malloc'd buffer (*bytes, *size), which the caller frees. */
int qv_file_write_memory(const qv_file *file, void **bytes, size_t *size,
                         int *status);

/* The file's revision: 2 when the primary header has CONTENT = 'OIFITS2',
   else 1. */
int qv_file_revision(const qv_file *file);

/* HDUs in file order: 0 is the primary HDU, 1..qv_file_nhdu() - 1 the
   extensions. NULL outside that range. */
int qv_file_nhdu(const qv_file *file);
qv_hdu *qv_file_hdu(const qv_file *file, int index);
/* The HDU's index in its file, or -1. */
int qv_file_hdu_index(const qv_file *file, const qv_hdu *hdu);

/* Tables of a kind, in file order. */
int qv_file_count(const qv_file *file, int kind);
/* The data tables (OI_VIS, OI_VIS2, OI_T3, OI_FLUX) of the file. */
int qv_file_count_data(const qv_file *file);
qv_hdu *qv_file_table(const qv_file *file, int kind, int i);
/* The first table of a kind whose name keyword (ARRNAME for OI_ARRAY,
   INSNAME for OI_WAVELENGTH, CORRNAME for OI_CORR) is `name`; NULL if none. */
qv_hdu *qv_file_find(const qv_file *file, int kind, const char *name);
/* The OI_WAVELENGTH, OI_ARRAY or OI_CORR that a table names by its INSNAME,
   ARRNAME or CORRNAME keyword; NULL when it names none or that one is
   missing. */
qv_hdu *qv_hdu_wavelength(const qv_file *file, const qv_hdu *table);
qv_hdu *qv_hdu_array(const qv_file *file, const qv_hdu *table);
qv_hdu *qv_hdu_corr(const qv_file *file, const qv_hdu *table);
/* The east longitude (degrees) of the array a table names, from its
   OI_ARRAY's ARRAYX and ARRAYY; 0 where the file gives no position
   (qv_hdu_east_longitude: NaN there). */
double qv_hdu_longitude(const qv_file *file, const qv_hdu *table);
double qv_hdu_east_longitude(const qv_file *file, const qv_hdu *table);
/* The hour angle (hours, -12 to 12) at an MJD (UT) of a target at right
   ascension `ra` (degrees) seen from an east longitude (degrees): mean
   sidereal time less RA, RA taken as of date. NaN when any is not finite. */
double qv_hour_angle(double mjd, double longitude, double ra);
/* The night an MJD falls in at an east longitude: the MJD day number of
   the evening it starts (nights run from local noon to local noon);
   LLONG_MIN for an MJD that is not finite. */
long long qv_night(double mjd, double longitude);
/* The row (from 0) of the OI_TARGET whose TARGET_ID is `target_id`, or -1. */
long long qv_file_target_row(const qv_file *file, int target_id);

/* Notes of the read: unknown columns, non-standard widths, revisions that
   disagree, bytes that are not FITS logicals, ... One line of text each,
   beginning "HDU n (EXTNAME): ". Valid while the file lives. */
int qv_file_nnotes(const qv_file *file);
const char *qv_file_note(const qv_file *file, int i);
/* Adds a note (the editing functions and the converters do). */
void qv_file_add_note(qv_file *file, const char *text);

/* ---- Editing the file ----------------------------------------------------- */

/* A new table of a kind, inserted at `index` (-1: at the end; never 0),
   holding the standard columns that the revision makes mandatory, `nrows`
   rows zero-filled (logicals false, strings blank), per-channel columns
   `nwave` wide, and the mandatory keywords (OI_REVN set; names blank,
   numbers 0) but DATE-OBS, which has no blank form: the caller sets it.
   Returns NULL with *status set on a bad kind, index or size. */
qv_hdu *qv_file_add_table(qv_file *file, int kind, int revision,
                          long long nrows, long nwave, int index, int *status);
/* Inserts a deep copy of an HDU of any model (this one included). */
qv_hdu *qv_file_insert_copy(qv_file *file, const qv_hdu *hdu, int index,
                            int *status);
/* Removes and frees an extension (never the primary HDU). */
int qv_file_remove_hdu(qv_file *file, int index, int *status);

/* ---- HDUs --------------------------------------------------------------- */

int qv_hdu_kind(const qv_hdu *hdu);
/* EXTNAME as a string ("" when absent; the primary HDU has none). */
const char *qv_hdu_extname(const qv_hdu *hdu);
/* OI_REVN, or 0 when absent or not an integer. */
int qv_hdu_revision(const qv_hdu *hdu);
qv_header *qv_hdu_header(qv_hdu *hdu);
const qv_header *qv_hdu_header_const(const qv_hdu *hdu);
/* The data of an HDU held whole (QV_OTHER), as stored in the file (big-endian,
   without the fill to 2880 bytes); NULL and 0 for a table of columns. */
const void *qv_hdu_raw_data(const qv_hdu *hdu, size_t *size);

/* Tables of columns (kind other than QV_OTHER). */
long long qv_hdu_nrows(const qv_hdu *hdu);
int qv_hdu_ncols(const qv_hdu *hdu);
/* Column i (from 0) in file order, or NULL. */
qv_column *qv_hdu_column(const qv_hdu *hdu, int i);
/* The column named `name`, case not counting; in OI_FLUX, FLUXDATA also
   finds a column named FLUX. NULL if none. */
qv_column *qv_hdu_find_column(const qv_hdu *hdu, const char *name);
/* The channel count of a data table or OI_INSPOL: the repeat of its first
   per-channel standard column, else the row count of its OI_WAVELENGTH;
   0 when neither tells. */
long qv_hdu_nwave(const qv_file *file, const qv_hdu *hdu);

/* Adds a column of FITS type `type` ('A', 'L', 'X', 'B', 'I', 'J', 'K', 'E',
   'D', 'C', 'M') and `repeat` cells per row (for 'A' the characters of the
   string; for 'X' the bits) at position `index` (-1: last), zero-filled.
   `dims`/`ndims` give its TDIM (ndims 0: none), `unit` its TUNIT (NULL or "":
   none). A name that the table holds already is refused. */
qv_column *qv_hdu_add_column(qv_hdu *hdu, const char *name, char type,
                             long repeat, const long *dims, int ndims,
                             const char *unit, int index, int *status);
int qv_hdu_remove_column(qv_hdu *hdu, const char *name, int *status);
/* Column edits that change no value: a new name (one the table holds
   already is refused, case not counting), a new TUNIT ("": none), a string
   column made wider, its cells blank-padded (narrower is refused: nothing
   is cut; a column with TDIM too). Its layout cards follow. */
int qv_column_rename(qv_column *column, const char *name, int *status);
int qv_column_set_unit(qv_column *column, const char *unit, int *status);
int qv_column_widen(qv_column *column, long width, int *status);
/* An image HDU (the primary one included) that holds no data but says so
   with NAXIS > 0 and an axis of 0 is rewritten with NAXIS = 0 and no NAXISn
   cards. Returns 1 when it was, 0 when the HDU is not such an HDU. */
int qv_hdu_clear_empty_axes(qv_hdu *hdu, int *status);
/* Changes the row count: new rows are zero-filled, as in qv_file_add_table. */
int qv_hdu_set_nrows(qv_hdu *hdu, long long nrows, int *status);
/* Keeps the rows whose `keep` byte (nrows of them) is non-zero, in order. */
int qv_hdu_select_rows(qv_hdu *hdu, const unsigned char *keep, int *status);
/* Appends the rows of `src` (a table of the same kind). Columns are matched
   by name; each must have the same type, repeat and dimensions in both, and
   every column of either must be in the other. */
int qv_hdu_append_rows(qv_hdu *hdu, const qv_hdu *src, int *status);
/* Cuts a data table's or OI_INSPOL's channels to those whose `keep` byte
   (nwave of them, nwave the table's qv_hdu_nwave) is non-zero: every column
   whose repeat is nwave (but strings and bits, and STA_INDEX) and both axes
   of every column whose TDIM is (nwave, nwave). */
int qv_hdu_select_channels(qv_hdu *hdu, long nwave, const unsigned char *keep,
                           int *status);

/* ---- Headers -------------------------------------------------------------- */

/* Cards in order, as written: 80 characters each, without END. The cards
   that describe a table's layout (NAXISn, PCOUNT, GCOUNT, TFIELDS, TTYPEn,
   TFORMn, TUNITn, TDIMn, TSCALn, TZEROn, TNULLn, TDISPn ...) are the model's:
   they follow the columns and are rewritten when the columns change. */
int qv_header_ncards(const qv_header *header);
/* Card i as an 80-character string with its terminator, or NULL. */
const char *qv_header_card(const qv_header *header, int i);
/* Index of the first card of the keyword (case not counting), or -1. */
int qv_header_find(const qv_header *header, const char *keyword);

/* Values of a keyword. A missing keyword is KEY_NO_EXIST; a value of another
   type is the CFITSIO conversion status (BAD_C2I, BAD_C2D, BAD_LOGICALKEY,
   VALUE_UNDEFINED). Strings are unquoted, trailing blanks removed, a long
   string's CONTINUE cards joined; at most 68 characters plus the terminator
   (value must hold 69 bytes; qv_header_get_long_string gives the whole). */
int qv_header_get_string(const qv_header *header, const char *keyword,
                         char *value, int *status);
int qv_header_get_long(const qv_header *header, const char *keyword,
                       long long *value, int *status);
int qv_header_get_double(const qv_header *header, const char *keyword,
                         double *value, int *status);
int qv_header_get_logical(const qv_header *header, const char *keyword,
                          int *value, int *status);
/* A string keyword's whole value, its CONTINUE cards joined, in a malloc'd
   string the caller frees; NULL with *status set as above. */
char *qv_header_get_long_string(const qv_header *header, const char *keyword,
                                int *status);
/* A card as the header grammar reads it. kind is one of QV_CARD_*; value
   is the text of a commentary card (COMMENT, HISTORY, blank keyword, or a
   card without "= "), a string unquoted with its CONTINUE cards joined, an
   integer's digits, or the raw text of a value of no other kind; re (and
   im) hold a real (complex) value, logical a logical. comment is NULL when
   the card has none. ncards counts the CONTINUE cards too. */
enum {
  QV_CARD_COMMENTARY = 0,
  QV_CARD_UNDEFINED,
  QV_CARD_STRING,
  QV_CARD_LOGICAL,
  QV_CARD_INTEGER,
  QV_CARD_REAL,
  QV_CARD_COMPLEX,
  QV_CARD_TEXT
};
typedef struct {
  char keyword[72]; /* upper case; a HIERARCH name without its prefix */
  int kind;
  char *value;      /* malloc'd */
  char *comment;    /* malloc'd or NULL */
  int logical;
  double re, im;
  int ncards;
} qv_card;
/* Parses card i into *card (released with qv_card_clear); a bad index is
   KEY_OUT_BOUNDS. */
int qv_header_parse_card(const qv_header *header, int i, qv_card *card, int *status);
void qv_card_clear(qv_card *card);
/* Whether a keyword is one of the layout keywords above, which the model
   keeps in step with the columns and which cannot be set or removed. */
int qv_header_is_layout(const qv_header *header, const char *keyword);

/* Sets a keyword's value in place of its first card, or appends it at the
   end when absent. `comment` NULL keeps an existing card's comment. Doubles
   are written so that they read back to the same value. A string longer than
   a card holds goes on CONTINUE cards (replacing those of the old value); a
   number too long for a card and the model's layout keywords are refused
   (BAD_KEYCHAR). */
int qv_header_set_string(qv_header *header, const char *keyword,
                         const char *value, const char *comment, int *status);
int qv_header_set_long(qv_header *header, const char *keyword, long long value,
                       const char *comment, int *status);
int qv_header_set_double(qv_header *header, const char *keyword, double value,
                         const char *comment, int *status);
int qv_header_set_logical(qv_header *header, const char *keyword, int value,
                          const char *comment, int *status);
/* Inserts a card as given (at most 80 characters, padded) at `index` (-1:
   at the end): HISTORY, COMMENT and the like. */
int qv_header_insert_card(qv_header *header, int index, const char *card,
                          int *status);
/* Removes every card of the keyword, CONTINUE cards of a long string too;
   returns how many keyword cards were removed (0 for the layout keywords,
   which stay). */
int qv_header_remove(qv_header *header, const char *keyword);

/* ---- Columns -------------------------------------------------------------- */

const char *qv_column_name(const qv_column *column);
/* The FITS type letter: 'A', 'L', 'X', 'B', 'I', 'J', 'K', 'E', 'D', 'C',
   'M'. */
char qv_column_type(const qv_column *column);
/* Cells per row as TFORM says (characters for 'A', bits for 'X'). */
long qv_column_repeat(const qv_column *column);
/* TDIM: the number of axes (0 when the column has no TDIM) and the axes,
   first axis first, as TDIM writes them. dims may be NULL. */
int qv_column_dims(const qv_column *column, long *dims, int maxdims);
/* TUNIT ("" when none), TSCAL and TZERO (1 and 0 when none), TNULL (returns 0
   when none; *tnull set when there is one). */
const char *qv_column_unit(const qv_column *column);
double qv_column_scale(const qv_column *column);
double qv_column_zero(const qv_column *column);
int qv_column_tnull(const qv_column *column, long long *tnull);

/* The column's values: nrows x elements per row, contiguous, native-endian,
   as stored (scaling not applied). Elements are char for 'A' (repeat bytes
   per row, blank- or NUL-padded as written), unsigned char 0/1 for 'L',
   packed bytes for 'X' ((repeat + 7) / 8 per row), unsigned char for 'B',
   int16_t 'I', int32_t 'J', int64_t 'K', float 'E', double 'D', float pairs
   'C', double pairs 'M'. Writable: changes are what the writer writes. */
void *qv_column_data(qv_column *column);
const void *qv_column_data_const(const qv_column *column);
/* Bytes per element (1 for 'A', 'L', 'X', 'B'; 8 for 'C'), and elements per
   row ((repeat + 7) / 8 for 'X', repeat for the others). */
size_t qv_column_elem_size(const qv_column *column);
long qv_column_row_elems(const qv_column *column);
/* For 'L': one byte per element, non-zero where the file holds an undefined
   logical (a NUL byte), whose value reads 0; NULL when there is none.
   qv_column_set_undefined makes the mask (zeroed) if needed and returns it. */
const unsigned char *qv_column_undefined(const qv_column *column);
unsigned char *qv_column_set_undefined(qv_column *column);

/* The values converted to double with TSCAL and TZERO applied, for every
   numeric type ('L' gives 0 or 1, complex types their real parts, an integer
   cell equal to TNULL NaN); a malloc'd array of nrows x row_elems, or NULL
   with *status set (BAD_DATATYPE) for 'A' and 'X'. */
double *qv_column_to_double(const qv_column *column, int *status);
/* Elements first .. first + count - 1 of the same (row-major, row_elems per
   row) into out, converted as qv_column_to_double converts them: for callers
   that walk a column in blocks without a copy of it. BAD_DATATYPE for 'A'
   and 'X', BAD_ELEM_NUM for a range outside the column. */
int qv_column_doubles(const qv_column *column, long long first, long long count, double *out,
                      int *status);
/* The same for integers ('I', 'J', 'K', 'B', scaled integers); a value that
   does not fit, or a non-integer column, sets NUM_OVERFLOW / BAD_DATATYPE. */
long long *qv_column_to_long(const qv_column *column, int *status);
/* Cell `row` of a string column as a NUL-terminated malloc'd string, trailing
   blanks removed (NULL with *status set for another type). */
char *qv_column_string(const qv_column *column, long long row, int *status);
/* Writes a string into cell `row`, blank-padded; a longer string is refused. */
int qv_column_set_string(qv_column *column, long long row, const char *value,
                         int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
