/* Merging complete models: several OIFITS files (nights, instruments,
   arrays; revisions 1 and 2) into one, every reference followed. */
#ifndef QUORVEL_OIMERGE_H
#define QUORVEL_OIMERGE_H

#include "oimodel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

typedef struct {
  /* Targets closer than this (arcseconds) are one target; coordinates of
     different EQUINOX are precessed to one first (IAU 1976). Default 1. */
  double separation;
  /* Non-zero: targets are one when their names agree (blanks and case not
     counting), whatever their coordinates. Default 0. */
  int match_by_name;
  /* Revision of the output (1 or 2); 0, the default: the highest among the
     inputs. */
  int revision;
  /* Flags for the conversion to revision 2 (QV_CONVERT_ZERO_TIME). */
  unsigned convert_flags;
} qv_merge_options;

/* The defaults above. */
void qv_merge_options_init(qv_merge_options *options);

/* A new model holding the `n` files merged, in order. `names` (n of them, or
   NULL) are the inputs' names for the HISTORY cards, the notes and the
   reasons. One OI_TARGET numbered 1..N in order of first appearance;
   OI_ARRAY, OI_WAVELENGTH and OI_CORR tables of one name and identical
   content kept once, a name clashing with other content renamed NAME_1,
   NAME_2, ... with every reference following; every other HDU copied in
   order (a repeated EXTNAME/EXTVER of a non-OIFITS HDU gets a new EXTVER).
   One note (qv_file_add_note) per target matched, name renamed or HDU
   renumbered, then the conversion's notes. An input whose references do not
   resolve (a name with no table, a TARGET_ID with no target, a station
   missing from its array, two tables of a kind with one name) is refused:
   NULL with *status set (BAD_OPTION for what the data break) and the reason,
   naming the input, as the thread's last error (qv_last_error()). The inputs are not changed. */
qv_file *qv_merge(const qv_file *const *files, const char *const *names, int n,
                  const qv_merge_options *options, int *status);

/* qv_merge that frees each extension of the inputs once it is merged, so
   that the data are held about once, not twice: on success the inputs keep
   only their primary HDUs (free them still). They are checked whole first:
   a refused merge leaves them as they were; one that fails later (out of
   room, say) may leave them without some extensions. The files must be
   distinct (BAD_OPTION otherwise). */
qv_file *qv_merge_consume(qv_file *const *files, const char *const *names, int n,
                          const qv_merge_options *options, int *status);

/* Angular separation in arcseconds of two positions (degrees) given at
   their equinoxes (years), the second precessed to the first's equinox. */
double qv_target_separation(double ra1, double dec1, double equinox1, double ra2,
                            double dec2, double equinox2);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
