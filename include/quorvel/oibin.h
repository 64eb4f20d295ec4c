/* Binning the complete model: adjacent channels of each instrument into
   bins, and records of one baseline, target and instrument into windows of
   time, with the errors and the correlations carried, and everything else
   the file holds kept as the filter keeps it. */
#ifndef QUORVEL_OIBIN_H
#define QUORVEL_OIBIN_H

#include "oimodel.h"
#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* How the channels of an instrument are grouped. */
typedef enum {
  QV_BIN_NONE = 0,    /* channels stay as they are */
  QV_BIN_CHANNELS,    /* `channels` adjacent channels per bin */
  QV_BIN_RESOLUTION,  /* bins at most lambda / `resolution` wide */
  QV_BIN_GRID         /* bins between `edges`, or the channels of `grid` */
} qv_bin_mode;

/* What to bin and how. Borrows `edges`, `grid` and `insnames`. */
typedef struct {
  int mode;                 /* qv_bin_mode */
  long channels;            /* QV_BIN_CHANNELS: at least 1 */
  double resolution;        /* QV_BIN_RESOLUTION: finite, above 0 */
  const double *edges;      /* QV_BIN_GRID: `nedges` increasing edges in m, */
  int nedges;               /*   at least 2; or, when `edges` is NULL, */
  const qv_file *grid;      /*   the OI_WAVELENGTH channels of this model
                               (of the same INSNAME, else its only one) */
  double time;              /* seconds per window of records; 0: none */
  int per_night;            /* non-zero: records of one night averaged */
  int errors_max;           /* non-zero: an error is at least the bin's
                               scatter */
  int ninsnames;            /* instruments in `insnames`; 0: all */
  const char *const *insnames; /* INSNAMEs whose tables are binned */
} qv_bin_spec;

/* No binning, no averaging, every instrument (QV_BIN_NONE, time 0). */
void qv_bin_init(qv_bin_spec *spec);

/* The grid file of quorvel-bin --grid, opened as every input is (what is
   not a regular file is refused without blocking): an OIFITS file, whose
   OI_WAVELENGTH channels become *grid (free it with qv_file_free), or a
   text file of increasing wavelengths in nm, one or more a line, '#'
   starting a comment, each a finite decimal number above 0: *edges (m,
   malloc'd, the caller frees it) and *nedges, at least 2. Sets the other
   outputs to NULL and 0. Returns *status, with one line as the thread's
   last error on failure (the input's kind of failure, or the line of the
   text that is not a wavelength). */
int qv_bin_read_grid(const char *path, qv_file **grid, double **edges, int *nedges, int *status);

/* The binning in one line, as the HISTORY card gives it; malloc'd, the
   caller frees it. */
char *qv_bin_describe(const qv_bin_spec *spec);

/* A new model: `file` (only read) with the channels of each chosen
   instrument in bins and, with `time` or `per_night`, the records of one
   baseline or triangle (STA_INDEX), target and table in windows of time
   averaged. The value rules (weighted means, phases on the circle, flags,
   other columns, OI_CORR) are those of quorvel-bin(1). The primary header
   follows (qv_file_describe_in_primary of oifilter.h). The output's notes
   are the file's, then one per column dropped and per rule that left
   something out. Returns NULL with *status set and one line as the
   thread's last error (qv_last_error()) for a spec that cannot apply (no channel to bin, bins wider
   than every band, a grid that matches no channel, an INSNAME the file
   lacks) or a table the binning follows that is broken. */
qv_file *qv_file_bin(const qv_file *file, const qv_bin_spec *spec, int *status);
/* The same in place: `file` becomes what qv_file_bin would return. After a
   failure it is fit only for qv_file_free. Returns *status. */
int qv_file_bin_in_place(qv_file *file, const qv_bin_spec *spec, int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
