/* What a file holds, told from its model: the summary text of its revision-1
   records without reading them. */
#ifndef QUORVEL_OISUMMARY_H
#define QUORVEL_OISUMMARY_H

#include "oimodel.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* The text format_oi_fits_summary gives for the records of the file (its
   OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2 and OI_T3 tables), made from the
   model's headers and sizes alone: as fast as the headers are few. Returns a
   malloc'd string, or NULL with *status set for a file that read_oi_fits
   would not read: BAD_HDU_NUM without an OI_TARGET table, else the status
   CFITSIO would fail with (COL_NOT_FOUND for a missing column, ...), the
   table and the keyword or column on the last error.
   When `warnings` is given, *warnings is a malloc'd text of what reading the
   records would warn of that matters, one line each ("" for none): a table
   whose OI_REVN is not the one of the file's revision (revision 1: 1; a
   file of CONTENT = 'OIFITS2': that of revision 2), a data table naming an
   OI_ARRAY or OI_WAVELENGTH that the file lacks. */
char *qv_file_summary(const qv_file *file, char **warnings, int *status);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
