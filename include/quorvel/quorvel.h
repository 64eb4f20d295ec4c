/* Dataset filtering and its command-line option group. */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <glib.h>
#include "exchange.h"
#include "oifile.h"

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* What a filtering pass lets through. A name that fills all 71 bytes with no
   terminator is read over those 71 bytes only (and so matches no table). */
typedef struct {
  char arrname[71];    /* empty: any array */
  char insname[71];    /* empty: any instrument */
  int target_id;       /* negative: any target */
  double mjd_range[2]; /* days, both ends included */
  float wave_range[2]; /* m */
  double bas_range[2]; /* m */
  float snr_range[2];
  int accept_vis;
  int accept_vis2;
  int accept_t3amp;
  int accept_t3phi;
  int accept_flagged;
} oi_filter_spec;

/* Sets every field to its default (accept everything). Only the first byte of
   each name field is written. */
void init_oi_filter(oi_filter_spec *pFilter);
/* Builds the thirteen-line text form in pGStr and returns it; the text stays
   valid until the next formatter call and is not freed by the caller. A name
   that fills all 71 bytes without a terminator is printed over those bytes. */
const char *format_oi_filter(oi_filter_spec *pFilter);
/* Writes the text of format_oi_filter to the standard output. */
void print_oi_filter(oi_filter_spec *pFilter);

/* Initialises *pOutput and fills it with what pFilter lets through of *pInput
   (anything *pOutput held before is not released). The output shares nothing
   with the input; release it with free_oi_fits. Tables left empty are dropped
   with a GLib warning. Out of memory aborts with a message on stderr. */
void apply_oi_filter(const oi_fits *pInput, const oi_filter_spec *pFilter,
                     oi_fits *pOutput);
/* Fills *pOutTargets with new rows: all targets for a negative target_id,
   else the last matching row renumbered 1, or no rows (targ NULL). */
void filter_oi_target(const oi_target *pInTargets,
                      const oi_filter_spec *pFilter, oi_target *pOutTargets);
/* Appends copies of the OI_ARRAY tables whose ARRNAME the filter accepts and
   indexes them by name in pOutput->arrayHash. */
void filter_all_oi_array(const oi_fits *pInput, const oi_filter_spec *pFilter,
                         oi_fits *pOutput);
/* Appends each accepted OI_WAVELENGTH table cut to the wavelength window and
   returns the map INSNAME -> channel mask (one char per input channel; NULL
   for an instrument whose table was emptied, with a warning). The later of
   two tables of one INSNAME wins. Destroy with g_hash_table_destroy. */
GHashTable *filter_all_oi_wavelength(const oi_fits *pInput,
                                     const oi_filter_spec *pFilter,
                                     oi_fits *pOutput);
/* Fills the caller's *pOutWave with new arrays holding the channels inside
   waveRange (metres, both ends included) and writes one mask entry per input
   channel into useWave, which has room for pInWave->nwave entries. */
void filter_oi_wavelength(const oi_wavelength *pInWave, const float *waveRange,
                          oi_wavelength *pOutWave, char *useWave);
/* Append the filtered data tables whose INSNAME maps to a mask in
   useWaveHash (the map filter_all_oi_wavelength made from the same input and
   filter). Data channels beyond the mask count as not selected. A table left
   without records or channels is dropped with a GLib warning. */
void filter_all_oi_vis(const oi_fits *pInput, const oi_filter_spec *pFilter,
                       GHashTable *useWaveHash, oi_fits *pOutput);
void filter_all_oi_vis2(const oi_fits *pInput, const oi_filter_spec *pFilter,
                        GHashTable *useWaveHash, oi_fits *pOutput);
void filter_all_oi_t3(const oi_fits *pInput, const oi_filter_spec *pFilter,
                      GHashTable *useWaveHash, oi_fits *pOutput);
/* Record filters: fill *pOutTab (contents undefined on entry) with a complete
   table of new arrays, owned by the caller, holding the records that pass,
   cut to the channels that useWave selects and flagged where the SNR lies
   outside the window. useWave must hold pInTab->nwave entries. */
void filter_oi_vis(const oi_vis *pInTab, const oi_filter_spec *pFilter,
                   const char *useWave, oi_vis *pOutTab);
void filter_oi_vis2(const oi_vis2 *pInTab, const oi_filter_spec *pFilter,
                    const char *useWave, oi_vis2 *pOutTab);
void filter_oi_t3(const oi_t3 *pInTab, const oi_filter_spec *pFilter,
                  const char *useWave, oi_t3 *pOutTab);

/* Returns a new option group "filter" that fills the module's filter; the
   caller adds it to its option context, which then owns it. */
GOptionGroup *get_oi_filter_option_group(void);
/* The module's filter as the last successful parse left it; owned by the
   module and overwritten by the next parse. After a parse abandoned with an
   error it holds the defaults plus any integer options the parser left
   stored. Aborts (GLib assertion) if no parse succeeded yet. */
oi_filter_spec *get_user_oi_filter(void);
/* apply_oi_filter with get_user_oi_filter(). */
void apply_user_oi_filter(const oi_fits *pInput, oi_fits *pOutput);

/* Option texts as given by the user (or the defaults' texts), g_malloc'd.
   The module never releases them. */
extern char *arrname;
extern char *insname;
extern char *mjdMinStr, *mjdMaxStr;
extern char *waveMinStr, *waveMaxStr;
extern char *basMinStr, *basMaxStr;
extern char *snrMinStr, *snrMaxStr;

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
