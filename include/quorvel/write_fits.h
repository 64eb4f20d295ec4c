/* Writers of the OIFITS tables and column format templates. Every table is
   written as revision 1. Status chaining and reports as in read_fits.h. */
#ifndef QUORVEL_WRITE_FITS_H
#define QUORVEL_WRITE_FITS_H

#include <fitsio.h>
#include "exchange.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* Expands a TFORM template: a string starting with '?' gets value in place of
   the '?', others are copied. The caller owns the n strings and the array and
   releases them with free_tform(tform, n). */
char **make_tform(const char **template_, int n, int value);
void free_tform(char **tform, int n);

/* Append one table to fptr. Records are passed by value and only read. */
STATUS write_oi_target(fitsfile *fptr, oi_target targets, STATUS *pStatus);
STATUS write_oi_array(fitsfile *fptr, oi_array array, int extver,
                      STATUS *pStatus);
STATUS write_oi_wavelength(fitsfile *fptr, oi_wavelength wave, int extver,
                           STATUS *pStatus);
STATUS write_oi_vis(fitsfile *fptr, oi_vis vis, int extver, STATUS *pStatus);
STATUS write_oi_vis2(fitsfile *fptr, oi_vis2 vis2, int extver,
                     STATUS *pStatus);
STATUS write_oi_t3(fitsfile *fptr, oi_t3 t3, int extver, STATUS *pStatus);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
