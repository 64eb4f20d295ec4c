// Small synthetic OIFITS models for the analysis tests: an array of
// telescopes observing one target over a few records, per instrument, with
// OI_CORR correlations between neighbouring V2 channels where asked.
#ifndef QUORVEL_TESTS_ANALYSIS_SYNTH_HH
#define QUORVEL_TESTS_ANALYSIS_SYNTH_HH

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oianalysis.h"
#include "oimodel.h"

namespace synth {

// The reason of this thread's last failure, or "" when there was none.
inline std::string last_error() {
  const qv_error *e = qv_last_error();
  return e != nullptr ? e->message : "";
}

// A model that must parse.
inline qv_sky *sky(const char *spec) {
  qv_sky *s = qv_sky_parse(spec);
  // EXPECT records the failure without returning, so a spec that does not parse still hands a null
  // pointer back to the caller.
  EXPECT_NE(s, nullptr) << spec << ": " << last_error();
  return s;
}

// One spectrograph's settings. Each of the nrec records yields 6 baseline rows and 4 triangle
// rows, so the default 8 records give 48 rows in OI_VIS2 and OI_VIS and 32 in OI_T3.
struct Instrument {
  std::string insname = "INS_H";
  int nwave = 6;
  double wmin = 1.5e-6, wmax = 1.8e-6;
  int nrec = 8;
  double v2err = 0.02, visamperr = 0.02, visphierr = 1.0, t3amperr = 0.02, t3phierr = 1.0;
  bool vis = true, vis2 = true, t3 = true;
  // Takes effect only when vis2 is set and the file is revision 2; otherwise no OI_CORR is
  // written.
  double rho = 0; // correlation of neighbouring V2 channels (OI_CORR) when non-zero
  // Has to be an id that add_target wrote, 1 to ntargets; nothing here checks it.
  int target = 1;
};

// The cast holds only for a column stored as doubles, hence the type check; callers write their
// cells straight through the returned pointer.
inline double *dcol(qv_hdu *h, const char *name) {
  qv_column *c = qv_hdu_find_column(h, name);
  EXPECT_NE(c, nullptr) << name;
  EXPECT_EQ(qv_column_type(c), 'D') << name;
  return static_cast<double *>(qv_column_data(c));
}

inline void set_ids(qv_hdu *h, int target, long long nrows) {
  qv_column *c = qv_hdu_find_column(h, "TARGET_ID");
  auto *t = static_cast<int16_t *>(qv_column_data(c));
  for (long long r = 0; r < nrows; r++) t[r] = static_cast<int16_t>(target);
}

inline void name_table(qv_hdu *h, const Instrument &in) {
  // One status runs through the three calls and is tested once at the end.
  int st = 0;
  qv_header_set_string(qv_hdu_header(h), "INSNAME", in.insname.c_str(), nullptr, &st);
  qv_header_set_string(qv_hdu_header(h), "ARRNAME", "SYNTH", nullptr, &st);
  qv_header_set_string(qv_hdu_header(h), "DATE-OBS", "2020-01-01", nullptr, &st);
  EXPECT_EQ(st, 0);
}

// Station positions (m, East and North), four telescopes.
inline const std::vector<std::pair<double, double>> &stations() {
  // Built once and shared by reference. add_instrument indexes stations 0 to 3, so the list needs
  // at least four entries.
  static const std::vector<std::pair<double, double>> s = {
      {0, 0}, {32, 12}, {-20, 58}, {70, 96}};
  return s;
}

// Baseline (u, v) in metres of stations a -> b at record r (the sky turns).
inline void baseline(int a, int b, int r, double *u, double *v) {
  const auto &s = stations();
  double du = s[b].first - s[a].first, dv = s[b].second - s[a].second;
  // Each record turns the baseline by 0.25 rad, and v is then squeezed by 0.8 so the track is an
  // ellipse. Stations 0 -> 1 at record 0 give du = 32, dv = 12, hence u = 32, v = 9.6.
  double h = 0.25 * r;
  *u = du * std::cos(h) - dv * std::sin(h);
  *v = 0.8 * (du * std::sin(h) + dv * std::cos(h));
}

inline void add_target(qv_file *f, int ntargets = 1) {
  int st = 0;
  qv_hdu *t = qv_file_add_table(f, QV_OI_TARGET, qv_file_revision(f), ntargets, 0, -1, &st);
  // A failed ASSERT leaves only this function; the caller carries on with the file as it stands.
  ASSERT_EQ(st, 0);
  auto *id = static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(t, "TARGET_ID")));
  for (int i = 0; i < ntargets; i++) {
    id[i] = static_cast<int16_t>(i + 1);
    std::string name = "STAR " + std::to_string(i + 1);
    qv_column_set_string(qv_hdu_find_column(t, "TARGET"), i, name.c_str(), &st);
  }
  ASSERT_EQ(st, 0);
}

inline void add_instrument(qv_file *f, const Instrument &in) {
  int st = 0;
  const int rev = qv_file_revision(f);
  qv_hdu *wl = qv_file_add_table(f, QV_OI_WAVELENGTH, rev, in.nwave, 0, -1, &st);
  ASSERT_EQ(st, 0);
  qv_header_set_string(qv_hdu_header(wl), "INSNAME", in.insname.c_str(), nullptr, &st);
  auto *w = static_cast<float *>(qv_column_data(qv_hdu_find_column(wl, "EFF_WAVE")));
  auto *b = static_cast<float *>(qv_column_data(qv_hdu_find_column(wl, "EFF_BAND")));
  // Both ends are channel centres: the defaults give 0.3e-6 / 5 = 6e-8 m. A single channel has no
  // spacing, so it sits at wmin with the whole range as its band.
  const double dw = in.nwave > 1 ? (in.wmax - in.wmin) / (in.nwave - 1) : in.wmax - in.wmin;
  for (int k = 0; k < in.nwave; k++) {
    w[k] = static_cast<float>(in.wmin + k * dw);
    b[k] = static_cast<float>(dw);
  }
  // Every pair and every triangle of four stations, lower index first. The literals 6 and 4 in the
  // row counts and row indices below must follow these tables.
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const int tri[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  const long long nb = 6LL * in.nrec, nt = 4LL * in.nrec;
  for (int kind : {QV_OI_VIS2, QV_OI_VIS}) {
    if ((kind == QV_OI_VIS2 && !in.vis2) || (kind == QV_OI_VIS && !in.vis)) continue;
    qv_hdu *h = qv_file_add_table(f, kind, rev, nb, in.nwave, -1, &st);
    ASSERT_EQ(st, 0);
    name_table(h, in);
    set_ids(h, in.target, nb);
    double *u = dcol(h, "UCOORD"), *v = dcol(h, "VCOORD");
    for (int r = 0; r < in.nrec; r++)
      for (int p = 0; p < 6; p++) baseline(pairs[p][0], pairs[p][1], r, &u[r * 6 + p], &v[r * 6 + p]);
    const long long ncell = nb * in.nwave;
    if (kind == QV_OI_VIS2) {
      double *e = dcol(h, "VIS2ERR"), *d = dcol(h, "VIS2DATA");
      for (long long i = 0; i < ncell; i++) e[i] = in.v2err, d[i] = 1;
      // OI_CORR belongs to revision 2 of the format, so rho is ignored for revision 1.
      if (in.rho != 0 && rev == 2) {
        qv_column *ci = qv_hdu_add_column(h, "CORRINDX_VIS2DATA", 'J', 1, nullptr, 0, nullptr, -1, &st);
        ASSERT_EQ(st, 0);
        auto *idx = static_cast<int32_t *>(qv_column_data(ci));
        // Correlation indices count from 1 and each row claims nwave of them in a block: with six
        // channels, rows 0, 1, 2 start at 1, 7, 13.
        for (long long r = 0; r < nb; r++) idx[r] = static_cast<int32_t>(1 + r * in.nwave);
        std::string cname = "C_" + in.insname;
        qv_header_set_string(qv_hdu_header(h), "CORRNAME", cname.c_str(), nullptr, &st);
        // A row of nwave channels has nwave - 1 neighbouring pairs, so 48 rows of 6 channels give
        // 240 elements in a matrix of 288 data. One channel gives none.
        const long long nel = nb * (in.nwave - 1);
        qv_hdu *c = qv_file_add_table(f, QV_OI_CORR, rev, nel, 0, -1, &st);
        ASSERT_EQ(st, 0);
        qv_header_set_string(qv_hdu_header(c), "CORRNAME", cname.c_str(), nullptr, &st);
        qv_header_set_long(qv_hdu_header(c), "NDATA", nb * in.nwave, nullptr, &st);
        auto *ii = static_cast<int32_t *>(qv_column_data(qv_hdu_find_column(c, "IINDX")));
        auto *jj = static_cast<int32_t *>(qv_column_data(qv_hdu_find_column(c, "JINDX")));
        double *rho = dcol(c, "CORR");
        long long n = 0;
        for (long long r = 0; r < nb; r++)
          for (int k = 0; k + 1 < in.nwave; k++, n++) {
            // Must agree with the row starts in CORRINDX_VIS2DATA. Row 1 of six channels yields
            // (7,8) up to (11,12), and no pair joins two rows. Each pair is stored once, with the
            // smaller index first.
            ii[n] = static_cast<int32_t>(1 + r * in.nwave + k);
            jj[n] = ii[n] + 1;
            rho[n] = in.rho;
          }
        ASSERT_EQ(st, 0);
      }
    } else {
      double *ae = dcol(h, "VISAMPERR"), *pe = dcol(h, "VISPHIERR");
      // Only the errors are filled here; VISAMP and VISPHI are left as the new table has them.
      for (long long i = 0; i < ncell; i++) ae[i] = in.visamperr, pe[i] = in.visphierr;
    }
  }
  if (in.t3) {
    qv_hdu *h = qv_file_add_table(f, QV_OI_T3, rev, nt, in.nwave, -1, &st);
    ASSERT_EQ(st, 0);
    name_table(h, in);
    set_ids(h, in.target, nt);
    double *u1 = dcol(h, "U1COORD"), *v1 = dcol(h, "V1COORD"), *u2 = dcol(h, "U2COORD"),
           *v2 = dcol(h, "V2COORD");
    for (int r = 0; r < in.nrec; r++)
      for (int t = 0; t < 4; t++) {
        // The second side starts where the first ends, so their sum is the closing side. Triangle
        // {0,1,2} at record 0 has u1 = 32 and u2 = -52, and the sum -20 is u of stations 0 -> 2.
        baseline(tri[t][0], tri[t][1], r, &u1[r * 4 + t], &v1[r * 4 + t]);
        baseline(tri[t][1], tri[t][2], r, &u2[r * 4 + t], &v2[r * 4 + t]);
      }
    double *ae = dcol(h, "T3AMPERR"), *pe = dcol(h, "T3PHIERR");
    for (long long i = 0; i < nt * in.nwave; i++) ae[i] = in.t3amperr, pe[i] = in.t3phierr;
  }
}

// A file of one target with the given instruments.
inline qv_file *file(const std::vector<Instrument> &ins, int revision = 2) {
  // The caller receives the file and nothing here frees it. The single target has id 1, so each
  // Instrument should keep target at 1.
  qv_file *f = qv_file_new(revision);
  add_target(f);
  for (const Instrument &i : ins) add_instrument(f, i);
  return f;
}

} // namespace synth

#endif
