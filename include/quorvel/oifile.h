/* The dataset: every table of one OIFITS file in memory, its summary, table
   copies, and whole-file reading and writing. */
#ifndef QUORVEL_OIFILE_H
#define QUORVEL_OIFILE_H

#include <glib.h>
#include "exchange.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

typedef struct {
  int numArray;
  int numWavelength;
  int numVis;
  int numVis2;
  int numT3;
  oi_target targets;
  GList *arrayList;      /* oi_array *, heap records */
  GList *wavelengthList; /* oi_wavelength * */
  GList *visList;        /* oi_vis * */
  GList *vis2List;       /* oi_vis2 * */
  GList *t3List;         /* oi_t3 * */
  GHashTable *arrayHash;      /* ARRNAME -> oi_array *, owns nothing */
  GHashTable *wavelengthHash; /* INSNAME -> oi_wavelength *, owns nothing */
} oi_fits;

/* Shared text buffer of the formatters; each call overwrites the last text. */
extern GString *pGStr;

/* Makes *pOi an empty dataset (targets emptied too). */
void init_oi_fits(oi_fits *pOi);
/* Releases everything the dataset owns, not the record itself. */
void free_oi_fits(oi_fits *pOi);

/* Lookups through the name indexes; pointers into the dataset, or NULL. */
oi_array *oi_fits_lookup_array(const oi_fits *pOi, const char *arrname);
oi_wavelength *oi_fits_lookup_wavelength(const oi_fits *pOi,
                                         const char *insname);
element *oi_fits_lookup_element(const oi_fits *pOi, const char *arrname,
                                int staIndex);
target *oi_fits_lookup_target(const oi_fits *pOi, int targetId);

/* Summary text in pGStr (valid until the next formatter call), or printed. */
const char *format_oi_fits_summary(const oi_fits *pOi);
void print_oi_fits_summary(const oi_fits *pOi);

/* Deep copies; the caller releases with free_oi_* and then free(). */
oi_target *dup_oi_target(const oi_target *pInTab);
oi_array *dup_oi_array(const oi_array *pInTab);
oi_wavelength *dup_oi_wavelength(const oi_wavelength *pInTab);
oi_vis *dup_oi_vis(const oi_vis *pInTab);
oi_vis2 *dup_oi_vis2(const oi_vis2 *pInTab);
oi_t3 *dup_oi_t3(const oi_t3 *pInTab);

/* Reads a whole OIFITS file into *pOi, which this function initialises (do
   not pass one from init_oi_fits). When the file cannot be opened *pOi is
   untouched; after any later failure it holds what was read completely and
   is fit for free_oi_fits. A caller that zeroes *pOi first can tell the two
   apart by arrayHash. */
STATUS read_oi_fits(const char *filename, oi_fits *pOi, STATUS *pStatus);
/* Writes the dataset to a new file; fails if the file exists. */
STATUS write_oi_fits(const char *filename, oi_fits oi, STATUS *pStatus);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
