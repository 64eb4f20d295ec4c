/* Readers of the OIFITS tables. All follow CFITSIO's status chaining: a
   non-zero *pStatus on entry means "do nothing"; the final status is returned.
   Failures are reported on stderr unless oi_hush_errors is set. */
#ifndef QUORVEL_READ_FITS_H
#define QUORVEL_READ_FITS_H

#include <fitsio.h>
#include "exchange.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* Reads the first OI_TARGET table of the file into *pTargets, which then owns
   its targ array. Leaves that table current. */
STATUS read_oi_target(fitsfile *fptr, oi_target *pTargets, STATUS *pStatus);

/* Reads the OI_ARRAY table whose ARRNAME is arrname (searched from the start
   of the file). 301 (BAD_HDU_NUM) when there is none. */
STATUS read_oi_array(fitsfile *fptr, char *arrname, oi_array *pArray,
                     STATUS *pStatus);

/* Reads the next OI_ARRAY table after the current HDU; returns 107
   (END_OF_FILE) without a report when there is none. */
STATUS read_next_oi_array(fitsfile *fptr, oi_array *pArray, STATUS *pStatus);

/* Reads the OI_WAVELENGTH table whose INSNAME is insname. */
STATUS read_oi_wavelength(fitsfile *fptr, char *insname, oi_wavelength *pWave,
                          STATUS *pStatus);

/* Reads the next OI_WAVELENGTH table; 107 without a report when none. */
STATUS read_next_oi_wavelength(fitsfile *fptr, oi_wavelength *pWave,
                               STATUS *pStatus);

/* Read the next data table of its kind into caller storage; the table then
   owns its record array and every record's per-channel arrays, even after a
   failure once rows were allocated. 107 without a report when none is left. */
STATUS read_next_oi_vis(fitsfile *fptr, oi_vis *pVis, STATUS *pStatus);
STATUS read_next_oi_vis2(fitsfile *fptr, oi_vis2 *pVis2, STATUS *pStatus);
STATUS read_next_oi_t3(fitsfile *fptr, oi_t3 *pT3, STATUS *pStatus);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
