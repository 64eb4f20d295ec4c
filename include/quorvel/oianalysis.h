/* Sky models, fitting, companion search and simulation on the complete file
   model (oimodel.h).

   A model SPEC is one line: components joined by '+', each KIND(NAME=VALUE,
   ...), e.g. "ud(diam=0.8) + point(f=0.01, x=6, y=-28)". Kinds: point, ud
   (uniform disk), ldlin (linear limb darkening), ldpow (power-law limb
   darkening), gauss, ring. Every kind has f (flux weight), x, y (offset in
   mas, x East, y North), spidx and wl0 (f at wavelength w is f (w /
   wl0)^spidx, wl0 in micrometres); the extended kinds a size (diam, or fwhm
   for gauss; mas), ldlin a, ldpow alpha, ring width (mas; 0: thin), and
   ratio (minor / major axis) and pa (degrees East of North). Parameters
   written in the model text are free, the others fixed at their defaults.
   Parameters are named COMPONENT.PARAM ("ud.diam"); a second component of
   one kind is "ud2", a third "ud3".

   Errors: a function that fails returns NULL (or -1) and sets the calling
   thread's last error (qverror.h, qv_last_error()): QV_ERROR_INVALID and one
   line saying why. No exception leaves these functions; out of memory aborts
   with a message. */
#ifndef QUORVEL_OIANALYSIS_H
#define QUORVEL_OIANALYSIS_H

#include <stddef.h>

#include "oimodel.h"
#include "oiselect.h"
#include "qv_export.h"
#include "qverror.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

typedef struct qv_sky qv_sky;

/* Parses a SPEC; NULL, the last error saying at which character what was
   expected, or which parameter is out of its bounds. */
qv_sky *qv_sky_parse(const char *spec);
qv_sky *qv_sky_copy(const qv_sky *sky);
void qv_sky_free(qv_sky *sky);
/* The model as a SPEC (free parameters and those that differ from their
   defaults); malloc'd. */
char *qv_sky_spec(const qv_sky *sky);
int qv_sky_nparams(const qv_sky *sky);
/* Parameter i: its name (valid while the model lives), value, bounds, and
   whether it is free. */
const char *qv_sky_param_name(const qv_sky *sky, int i);
double qv_sky_param_value(const qv_sky *sky, int i);
void qv_sky_param_bounds(const qv_sky *sky, int i, double *lo, double *hi);
int qv_sky_param_is_free(const qv_sky *sky, int i);
/* Index of a parameter by name, or -1. */
int qv_sky_find(const qv_sky *sky, const char *name);
/* Sets a value (refused outside the bounds: -1 and the last error) or frees
   (1) or fixes (0) a parameter. */
int qv_sky_set_value(qv_sky *sky, int i, double value);
int qv_sky_set_free(qv_sky *sky, int i, int is_free);

/* How each channel's band is taken into account. */
typedef enum {
  QV_SMEAR_NONE = 0,   /* monochromatic at EFF_WAVE */
  QV_SMEAR_SINC = 1,   /* each offset component's fringe averaged over the band */
  QV_SMEAR_NUMERIC = 2 /* the whole model integrated over the band (Gauss-Legendre) */
} qv_smearing;

/* The complex visibility (normalised by the total flux) at n points: (u, v)
   in metres, wavelength and band in metres. */
void qv_sky_visibility(const qv_sky *sky, size_t n, const double *u, const double *v,
                       const double *wave, const double *band, int smearing, double *re,
                       double *im);

/* Observables, as bits of a mask. */
enum {
  QV_OBS_V2 = 0, QV_OBS_VISAMP, QV_OBS_VISPHI, QV_OBS_T3AMP, QV_OBS_T3PHI, QV_OBS_FLUX,
  QV_OBS_NTYPES
};
/* "v2", "visamp", ... */
const char *qv_obs_name(int type);
/* A comma-separated list of names as a mask; -1 with the last error for a
   word that is none. */
int qv_obs_parse(const char *text, unsigned *mask);

typedef struct {
  unsigned observables;         /* mask; 0: every one but flux */
  int smearing;                 /* qv_smearing; default QV_SMEAR_SINC */
  int nodes;                    /* QV_SMEAR_NUMERIC: nodes per channel (0: 8) */
  const qv_selection *select;   /* what of each file is used: the plan's rows,
                                   channels, flags and quantities (NULL: all) */
} qv_data_options;
void qv_data_options_init(qv_data_options *opt);

typedef struct qv_data qv_data;

/* The observables of `nfiles` files (names for messages) that the options
   keep, flagged and undefined values left out, with the covariance that
   OI_CORR gives. NULL with the last error (naming the file) when a table is
   broken, a file holds several targets and the selection chooses none, or
   nothing usable is left. The files may be freed afterwards. */
qv_data *qv_data_gather(const qv_file *const *files, const char *const *names, int nfiles,
                        const qv_data_options *opt);
void qv_data_free(qv_data *data);
/* Observables gathered (flagged ones excluded). */
size_t qv_data_count(const qv_data *data);
/* Per observable (arrays of qv_data_count elements, each may be NULL): type,
   the data's value and error, spatial frequency (cycles/rad; a closure's
   longest side), wavelength (m), and the model's value (when sky is not
   NULL; phases in degrees). */
void qv_data_arrays(const qv_data *data, const qv_sky *sky, int *type, double *value,
                    double *error, double *freq, double *wave, double *model);
/* chi2 of the model against the data (covariance included). */
double qv_data_chi2(const qv_data *data, const qv_sky *sky);

typedef struct {
  int nparams;
  const char **names;   /* valid while the result lives */
  double *value, *error;
  double *boot_error;   /* NULL without a bootstrap */
  int *is_free;
  int nfree;
  double *correlation;  /* nfree x nfree, row-major, in parameter order */
  double chi2, chi2_reduced;
  long ndof;
  int converged, degenerate;
} qv_fit_result;

/* Fits the free parameters of `sky` (left at the solution) by least squares
   with bounds (Ceres Solver); errors from the covariance at the solution,
   and with bootstrap > 0 also from refits to records drawn with
   replacement (seeded). NULL with the last error when too few observables. */
qv_fit_result *qv_fit(const qv_data *data, qv_sky *sky, int bootstrap, unsigned long long seed);
void qv_fit_result_free(qv_fit_result *result);

/* Replaces every observable of `file` (name for messages) by the model's,
   with Gaussian noise of the file's errors (and its OI_CORR) when `noise`.
   Returns 0, or -1 with the last error. */
int qv_simulate(qv_file *file, const char *name, const qv_sky *sky, int noise,
                unsigned long long seed, int smearing);

typedef struct {
  double rmin, rmax, step; /* mas; 0: from the data */
  double flux;             /* percent of the primary for the chi2 map (default 1) */
  double diam;             /* the primary's starting diameter, mas (0: guessed) */
  int fit_map, limits;     /* what to compute (default both) */
  int threads;             /* 0: every CPU the process may use */
} qv_companion_options;
void qv_companion_options_init(qv_companion_options *opt);
/* 0 when the options are in range, else -1 with one line as the last error
   that names the field as quorvel-companion's option ("--threads: must be
   0 (every CPU this process may use) or more"): lengths finite and at least 0, a flux in
   (0, 100], threads at least 0, rmin below a given rmax. qv_companion
   checks them too. */
int qv_companion_options_check(const qv_companion_options *opt);

typedef struct {
  double x, y, f, diam, chi2_reduced, nsigma;
  double x_error, y_error, f_error, diam_error; /* the best minimum's only */
  int starts;
} qv_companion_minimum;

typedef struct {
  double rmin, rmax, step;
  double diam, diam_error, chi2_reduced_single;
  long ndof;
  int nx, ny;    /* maps: ny rows of nx, x = x0 + ix step (East), y = y0 + iy step */
  double x0, y0;
  double *chi2_map;
  double *limit3_injection, *limit5_injection, *limit3_chi2, *limit5_chi2; /* or NULL */
  int nradius;
  double *radius, *curve3_injection, *curve5_injection, *curve3_chi2, *curve5_chi2;
  int nminima;
  qv_companion_minimum *minima; /* best first */
} qv_companion_result;

/* The search the options ask for (NULL: the defaults). NULL with the last
   error for options out of range (qv_companion_options_check), an annulus
   the data leave empty or too few observables. Free the result with
   qv_companion_result_free(). */
qv_companion_result *qv_companion(const qv_data *data, const qv_companion_options *opt);
void qv_companion_result_free(qv_companion_result *result);

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
