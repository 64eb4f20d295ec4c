/* In-memory records of the six OIFITS (revision 1) tables. */
#ifndef QUORVEL_EXCHANGE_H
#define QUORVEL_EXCHANGE_H

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_API_BEGIN

/* One flag; non-zero is true. In a flag array non-zero marks a flagged channel. */
typedef char BOOL;
/* Every per-channel data value and error. */
typedef double DATA;
/* A status in CFITSIO's numbering, 0 for success. */
typedef int STATUS;

/* Non-zero silences the error reports of the file-access functions. */
extern int oi_hush_errors;

/* One row of OI_ARRAY: one telescope at one station. */
typedef struct {
  char tel_name[17];
  char sta_name[17];
  int sta_index;
  float diameter;   /* m */
  double staxyz[3]; /* m */
} element;

/* One OI_ARRAY table. */
typedef struct {
  int revision;
  char arrname[71];
  char frame[71];
  double arrayx, arrayy, arrayz; /* m */
  int nelement;
  element *elem;
} oi_array;

/* One row of OI_TARGET: one observed object. */
typedef struct {
  int target_id;
  char target[17];
  double raep0, decep0; /* deg */
  float equinox;        /* yr */
  double ra_err, dec_err; /* deg */
  double sysvel;          /* m/s */
  char veltyp[9];
  char veldef[9];
  double pmra, pmdec;         /* deg/yr */
  double pmra_err, pmdec_err; /* deg/yr */
  float parallax, para_err;   /* deg */
  char spectyp[17];
} target;

/* The OI_TARGET table. */
typedef struct {
  int revision;
  int ntarget;
  target *targ;
} oi_target;

/* One OI_WAVELENGTH table: the channels of one instrument set-up. */
typedef struct {
  int revision;
  char insname[71];
  int nwave;
  float *eff_wave; /* m */
  float *eff_band; /* m */
} oi_wavelength;

/* One row of OI_VIS. */
typedef struct {
  int target_id;
  double time;     /* s */
  double mjd;      /* day */
  double int_time; /* s */
  DATA *visamp, *visamperr;
  DATA *visphi, *visphierr; /* deg */
  double ucoord, vcoord;    /* m */
  int sta_index[2];
  BOOL *flag;
} oi_vis_record;

/* One OI_VIS table. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_vis_record *record;
} oi_vis;

/* One row of OI_VIS2. */
typedef struct {
  int target_id;
  double time;     /* s */
  double mjd;      /* day */
  double int_time; /* s */
  DATA *vis2data, *vis2err;
  double ucoord, vcoord; /* m */
  int sta_index[2];
  BOOL *flag;
} oi_vis2_record;

/* One OI_VIS2 table. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_vis2_record *record;
} oi_vis2;

/* One row of OI_T3: a triangle of three stations. */
typedef struct {
  int target_id;
  double time;     /* s */
  double mjd;      /* day */
  double int_time; /* s */
  DATA *t3amp, *t3amperr;
  DATA *t3phi, *t3phierr; /* deg */
  double u1coord, v1coord, u2coord, v2coord; /* m */
  int sta_index[3];
  BOOL *flag;
} oi_t3_record;

/* One OI_T3 table. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_t3_record *record;
} oi_t3;

QV_API_END

#ifdef __cplusplus
}
#endif

#endif
