/* Between the complete model and the revision-1 records of oifile.h, and
   between the revisions of the model. */
#ifndef QUORVEL_OICONVERT_H
#define QUORVEL_OICONVERT_H

#include "oifile.h"
#include "oimodel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* Fills *pOi with exactly the dataset that read_oi_fits gives for the file
   that the model writes: the same values, and the same failure (status,
   reports and warnings as read_oi_fits prints them) where read_oi_fits
   fails. *pOi is left as read_oi_fits leaves it. */
int qv_file_to_oi_fits(const qv_file *file, oi_fits *pOi, int *status);
/* A model of the file that write_oi_fits writes for the dataset. NULL with
   *status set (and write_oi_fits's reports) where write_oi_fits fails. */
qv_file *qv_file_from_oi_fits(const oi_fits *pOi, int *status);

/* Converts the model to revision 1 or 2 in place. To 1: revision-2-only
   tables, columns and keywords are removed, everything revision 1 allows is
   kept (extra columns included), OI_REVN and CONTENT follow; one note
   (qv_file_add_note) per kind of thing removed. Data values that both
   revisions hold never change. */
int qv_file_convert(qv_file *file, int revision, int *status);

/* Flags of qv_file_convert_ex. */
#define QV_CONVERT_ZERO_TIME 1u /* to 2: TIME set to zero where MJD holds the same instants */

/* qv_file_convert with flags. To 2: OI_REVN and CONTENT set; the primary
   header's mandatory keywords kept where it has them, else filled from the
   data (DATE-OBS from the earliest MJD, OBJECT from a single target or
   MULTI, INSTRUME and TELESCOP from the INSNAMEs and ARRNAMEs or MULTI),
   else UNKNOWN; a missing ARRNAME is not invented; TIME is kept unless
   QV_CONVERT_ZERO_TIME. A note for each of these. */
int qv_file_convert_ex(qv_file *file, int revision, unsigned flags, int *status);

/* The primary header of revision 2 made whole, as the conversion to 2 makes
   it: CONTENT = 'OIFITS2', DATE if absent, and each mandatory keyword it
   lacks (or holds blank) filled from the data, else UNKNOWN, with a note for
   each. Keywords the header has are kept. */
int qv_file_complete_primary(qv_file *file, int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
