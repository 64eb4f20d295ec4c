/* Filtering the complete file model: the selection of quorvel.h's
   oi_filter_spec, decided exactly as apply_oi_filter decides it for OI_VIS,
   OI_VIS2 and OI_T3, carried through everything else a file holds, plus
   selections by target name, by station pair and of OI_FLUX. */
#ifndef QUORVEL_OIFILTER_H
#define QUORVEL_OIFILTER_H

#include "oimodel.h"
#include "oiselect.h"
#include "quorvel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* What a model filter lets through. Borrows `baselines`; owns nothing. */
typedef struct {
  oi_filter_spec oi;   /* names, target, windows and switches of quorvel.h */
  char target[71];     /* TARGET name, blanks, underscores and case not
                          counting; "" any */
  int nbaselines;      /* station pairs in `baselines`; 0: any */
  /* 2 * nbaselines station names (STA_NAME, else TEL_NAME, of the array the
     table names; blanks and case not counting), read pairwise: OI_VIS and
     OI_VIS2 records of these pairs pass (either order), OI_T3 records all of
     whose three sides are among them, OI_FLUX records of their stations. */
  const char *const *baselines;
  int accept_flux;     /* non-zero: OI_FLUX tables pass */
} qv_filter_spec;

/* Sets every field to its default: everything passes (init_oi_filter for
   `oi`, no target name, no station pairs, OI_FLUX accepted). */
void qv_filter_init(qv_filter_spec *spec);

/* The selection in one line, naming only what differs from the defaults
   ("all data" when nothing does); malloc'd, the caller frees it. */
char *qv_filter_describe(const qv_filter_spec *spec);

/* A new model holding what `spec` keeps of `file`, which is only read.
   - OI_TARGET, OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2, OI_T3: the records,
     channels, flags and values that apply_oi_filter gives on the file's
     revision-1 content, with every column (standard or not) following its
     table's rows and channels.
   - OI_FLUX: as the other data tables (no baseline-length test; SNR from
     FLUXDATA / FLUXERR); OI_INSPOL: the rows of the kept instruments and
     targets, cut to their channels; OI_CORR: the correlations of the kept
     channels, renumbered with every CORRINDX; an OI_CORR left unreferenced
     goes. Other HDUs stay as they are; the revision is the file's.
   - The primary header gets a new DATE, a HISTORY card with the selection,
     and MJD-OBS, MJD-END, WAVELMIN, WAVELMAX, NUM_CHAN, BASE_MIN, BASE_MAX
     recomputed where present (removed where nothing is left to describe).
   The output carries the file's notes followed by one per table that the
   filter emptied and removed. Returns NULL with *status set and one line as
   the thread's last error (qv_last_error()) when a table the selection follows is broken: a
   data table or OI_INSPOL whose INSNAME names no OI_WAVELENGTH, a CORRINDX
   without its OI_CORR or beyond it, a standard column the filter reads
   missing or of the wrong width, stations named in a table with no
   OI_ARRAY. */
qv_file *qv_file_filter(const qv_file *file, const qv_filter_spec *spec,
                        int *status);
/* The same in place, without the copy: `file` becomes what qv_file_filter
   would return. After a failure it is partly filtered (still a valid model,
   fit only for qv_file_free). Returns *status. */
int qv_file_filter_in_place(qv_file *file, const qv_filter_spec *spec,
                            int *status);

/* The same for a selection of oiselect.h, under its rules (no option:
   every record kept and no flag set; names the file lacks refused; targets
   keep their ids). The HISTORY card names what was selected and how many
   points the SNR window flagged. */
qv_file *qv_file_select(const qv_file *file, const qv_selection *selection, int *status);
int qv_file_select_in_place(qv_file *file, const qv_selection *selection, int *status);

/* For the other writers of a changed file (binning): DATE anew; MJD-OBS,
   MJD-END, WAVELMIN, WAVELMAX, NUM_CHAN, BASE_MIN, BASE_MAX recomputed from
   everything `file` holds, where present, as the filter does for what it
   keeps; `history` appended as HISTORY cards. Returns *status. */
int qv_file_describe_in_primary(qv_file *file, const char *history, int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
