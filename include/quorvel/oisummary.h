/* What a file holds, told from its model: the summary text of its revision-1
   records without reading them, and the description of the whole file. */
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

/* Formats of qv_file_describe. */
enum { QV_DESCRIBE_TEXT = 0, QV_DESCRIBE_JSON = 1 };

/* What a file holds, for choosing a selection: its revision and HDU count,
   targets (TARGET_ID, name, coordinates), MJD and baseline ranges, each data
   table (names, records, channels, flagged share), OI_CORR, OI_INSPOL and
   other HDUs, each array with its stations (STA_INDEX, STA_NAME, TEL_NAME),
   each instrument (channels, wavelength range, resolution: the median of
   EFF_WAVE / EFF_BAND), the baselines and triangles of the data with their
   records per table kind, and the nights (qv_night) with their records.
   As the text quorvel-summary prints after the records' summary, or as one
   JSON object, which begins with "file" and "revision1_summary" where
   `name` and `records_summary` are given (NULL: left out). A malloc'd
   string; NULL only for a NULL file. */
char *qv_file_describe(const qv_file *file, int format, const char *name,
                       const char *records_summary);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
