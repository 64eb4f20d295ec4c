/* Dataset filtering and its command-line option group. */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <glib.h>
#include "exchange.h"
#include "oifile.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* Sets every field to its default (accept everything). */
void init_oi_filter(oi_filter_spec *pFilter);
/* The thirteen-line text form, in pGStr (valid until the next formatter). */
const char *format_oi_filter(oi_filter_spec *pFilter);
void print_oi_filter(oi_filter_spec *pFilter);

/* Fills *pOutput (initialised here) with what pFilter lets through of
   *pInput; the output shares nothing with the input. */
void apply_oi_filter(const oi_fits *pInput, const oi_filter_spec *pFilter,
                     oi_fits *pOutput);
void filter_oi_target(const oi_target *pInTargets,
                      const oi_filter_spec *pFilter, oi_target *pOutTargets);
void filter_all_oi_array(const oi_fits *pInput, const oi_filter_spec *pFilter,
                         oi_fits *pOutput);
/* Returns the INSNAME -> channel mask map; destroy with g_hash_table_destroy. */
GHashTable *filter_all_oi_wavelength(const oi_fits *pInput,
                                     const oi_filter_spec *pFilter,
                                     oi_fits *pOutput);
void filter_oi_wavelength(const oi_wavelength *pInWave, const float *waveRange,
                          oi_wavelength *pOutWave, char *useWave);
void filter_all_oi_vis(const oi_fits *pInput, const oi_filter_spec *pFilter,
                       GHashTable *useWaveHash, oi_fits *pOutput);
void filter_all_oi_vis2(const oi_fits *pInput, const oi_filter_spec *pFilter,
                        GHashTable *useWaveHash, oi_fits *pOutput);
void filter_all_oi_t3(const oi_fits *pInput, const oi_filter_spec *pFilter,
                      GHashTable *useWaveHash, oi_fits *pOutput);
/* Record filters: pOutTab receives a complete table that the caller owns. */
void filter_oi_vis(const oi_vis *pInTab, const oi_filter_spec *pFilter,
                   const char *useWave, oi_vis *pOutTab);
void filter_oi_vis2(const oi_vis2 *pInTab, const oi_filter_spec *pFilter,
                    const char *useWave, oi_vis2 *pOutTab);
void filter_oi_t3(const oi_t3 *pInTab, const oi_filter_spec *pFilter,
                  const char *useWave, oi_t3 *pOutTab);

/* Command-line option group "filter"; the caller's context owns it. */
GOptionGroup *get_oi_filter_option_group(void);
/* The filter of the last successful parse; aborts if none happened yet. */
oi_filter_spec *get_user_oi_filter(void);
void apply_user_oi_filter(const oi_fits *pInput, oi_fits *pOutput);

/* Option texts as given by the user (or the defaults' texts). */
extern char *arrname;
extern char *insname;
extern char *mjdMinStr, *mjdMaxStr;
extern char *waveMinStr, *waveMaxStr;
extern char *basMinStr, *basMaxStr;
extern char *snrMinStr, *snrMaxStr;

#ifdef __cplusplus
}
#endif

#endif
