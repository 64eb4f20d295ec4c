/* Release of the arrays that a table record owns. */
#ifndef QUORVEL_FREE_FITS_H
#define QUORVEL_FREE_FITS_H

#include "exchange.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* Each frees what the record owns (its row array and, for the data tables,
   every record's per-channel arrays), never the record itself. Pointers and
   counts are left as they were. */
void free_oi_array(oi_array *pArray);
void free_oi_target(oi_target *pTargets);
void free_oi_wavelength(oi_wavelength *pWave);
void free_oi_vis(oi_vis *pVis);
void free_oi_vis2(oi_vis2 *pVis2);
void free_oi_t3(oi_t3 *pT3);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
