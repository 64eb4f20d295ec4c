// Writes the bundled sample OIFITS file: one night of a synthetic
// four-telescope array observing a binary star and a resolved single star
// with two instruments (H band, 6 channels; K band, 25 channels).
//
// Everything comes from the models below and a fixed-seed generator, so the
// same build writes the same bytes every time.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oifile.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kMas = kPi / (180.0 * 3600.0 * 1000.0); // radians per milliarcsecond
const double kDeg = kPi / 180.0;

template <typename T> T *alloc(std::size_t n) {
  void *p = std::calloc(n ? n : 1, sizeof(T));
  if (p == nullptr) {
    std::fprintf(stderr, "make_sample: out of memory\n");
    std::abort();
  }
  return static_cast<T *>(p);
}

// splitmix64: tiny, fixed, and the same on every platform.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
  double gauss() {
    double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(2.0 * kPi * uniform());
  }
};

// Bessel J1 by its power series; the arguments here stay below 4.
double bessel_j1(double x) {
  double term = x / 2.0, sum = term;
  for (int k = 1; k < 40; k++) {
    term *= -(x / 2.0) * (x / 2.0) / (k * (k + 1.0));
    sum += term;
  }
  return sum;
}

// Uniform disk of angular diameter `diam` (rad) at spatial frequency (u, v)
// in cycles per radian.
double uniform_disk(double diam, double u, double v) {
  double x = kPi * diam * std::sqrt(u * u + v * v);
  return x < 1e-12 ? 1.0 : 2.0 * bessel_j1(x) / x;
}

struct Star {
  int id;
  const char *name;
  double ra, dec; // deg
  const char *spectyp;
  // Primary: a uniform disk at the phase centre. Companion: a point source
  // offset by (dra, ddec) with flux ratio `ratio`; ratio 0 means single.
  double diam;       // rad
  double ratio;
  double dra, ddec;  // rad, east and north
  std::complex<double> visibility(double u, double v) const {
    std::complex<double> vis = uniform_disk(diam, u, v);
    if (ratio > 0.0) {
      double phase = -2.0 * kPi * (u * dra + v * ddec);
      vis += ratio * std::complex<double>(std::cos(phase), std::sin(phase));
      vis /= 1.0 + ratio;
    }
    return vis;
  }
};

const Star kStars[] = {
    {1, "SYNTH BINARY", 150.2500, -32.5000, "G8III+F5V", 0.9 * kMas, 0.35,
     4.2 * kMas, 2.9 * kMas},
    {2, "SYNTH UD STAR", 210.8000, -12.1000, "K1III", 1.8 * kMas, 0.0, 0.0, 0.0},
};

const double kLatitude = -24.627 * kDeg, kLongitude = -70.404 * kDeg, kHeight = 2635.0;

struct Station {
  const char *tel, *sta;
  double east, north, up; // m from the array centre
};
const Station kStations[] = {
    {"T1", "S01", 0.0, 0.0, 0.0},
    {"T2", "S07", 32.0, 24.0, 0.1},
    {"T3", "S12", -18.0, 76.0, 0.2},
    {"T4", "S20", 88.0, -46.0, -0.3},
};
const int kBaselines[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
const int kTriangles[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};

// Local east/north/up offsets to geocentric ones at the site.
void enu_to_xyz(const Station &s, double xyz[3]) {
  double sl = std::sin(kLatitude), cl = std::cos(kLatitude);
  double so = std::sin(kLongitude), co = std::cos(kLongitude);
  xyz[0] = -so * s.east - sl * co * s.north + cl * co * s.up;
  xyz[1] = co * s.east - sl * so * s.north + cl * so * s.up;
  xyz[2] = cl * s.north + sl * s.up;
}

// Projected baseline (u, v) in metres from station a to b, at hour angle `ha`
// (rad) towards declination `dec` (rad).
void project(int a, int b, double ha, double dec, double *u, double *v) {
  const Station &sa = kStations[a], &sb = kStations[b];
  double e = sb.east - sa.east, n = sb.north - sa.north, up = sb.up - sa.up;
  double x = -std::sin(kLatitude) * n + std::cos(kLatitude) * up;
  double y = e;
  double z = std::cos(kLatitude) * n + std::sin(kLatitude) * up;
  *u = std::sin(ha) * x + std::cos(ha) * y;
  *v = -std::sin(dec) * std::cos(ha) * x + std::sin(dec) * std::sin(ha) * y + std::cos(dec) * z;
}

struct Instrument {
  const char *insname;
  int nwave;
  double wave0, step; // m: first channel centre, spacing (= bandwidth)
  int edge;           // channels at each end with poor throughput
  std::vector<float> wave() const {
    std::vector<float> w(nwave);
    for (int i = 0; i < nwave; i++) w[i] = static_cast<float>(wave0 + i * step);
    return w;
  }
};
const Instrument kInstruments[] = {
    {"SYNTH_H6", 6, 1.525e-6, 0.05e-6, 0},
    {"SYNTH_K25", 25, 2.008e-6, 0.016e-6, 2},
};

struct Snapshot {
  int star;      // index into kStars
  double hours;  // hour angle
  double utc;    // seconds after 0h UTC
  double seeing; // scales every error of the pointing
};
// The K-band instrument misses the first and the last pointing of the night;
// thin cloud spoils the last ones.
const Snapshot kSnapshots[] = {
    {0, -2.0, 3600.0, 1.0}, {1, -1.5, 5400.0, 0.8},  {0, -0.5, 8100.0, 1.4},
    {1, 0.5, 10800.0, 1.1}, {0, 1.0, 13500.0, 0.7}, {1, 2.0, 16200.0, 2.0},
    {0, 2.5, 18900.0, 3.0},
};
const int kNumSnapshots = sizeof(kSnapshots) / sizeof(kSnapshots[0]);
const double kMjd0 = 58902.0; // 2020-02-23
const char *const kDateObs = "2020-02-23";
const char *const kArrname = "SYNTH_4T";

bool observed_by(const Instrument &ins, int snap) {
  return ins.edge == 0 || (snap != 0 && snap != kNumSnapshots - 1);
}

double degrees(double rad) { return rad / kDeg; }

// Per-channel noise scale: edge channels of the K-band detector see less
// light, so their errors triple.
double noise_scale(const Instrument &ins, int chan) {
  return (chan < ins.edge || chan >= ins.nwave - ins.edge) ? 3.0 : 1.0;
}

// A few channels are flagged as bad: about 3 in 100 at random, and the last
// K-band channel always (it sits on a detector edge).
BOOL bad_channel(Random &rng, const Instrument &ins, int chan) {
  if (ins.edge > 0 && chan == ins.nwave - 1) return 1;
  return rng.uniform() < 0.03;
}

template <typename Table> void data_header(Table *t, const Instrument &ins) {
  t->revision = 1;
  std::snprintf(t->date_obs, sizeof t->date_obs, "%s", kDateObs);
  std::snprintf(t->arrname, sizeof t->arrname, "%s", kArrname);
  std::snprintf(t->insname, sizeof t->insname, "%s", ins.insname);
  t->nwave = ins.nwave;
}

template <typename Record> void times(Record *r, const Snapshot &s) {
  r->target_id = kStars[s.star].id;
  r->time = s.utc;
  r->mjd = kMjd0 + s.utc / 86400.0;
  r->int_time = 60.0;
}

// One record per baseline of every snapshot the instrument took; `fill`
// gives a record its channels from the star, the snapshot and the wavelengths.
template <typename Table, typename Record, typename Fill>
Table *baseline_table(const Instrument &ins, Fill fill) {
  Table *t = alloc<Table>(1);
  data_header(t, ins);
  t->record = alloc<Record>(kNumSnapshots * 6);
  std::vector<float> wave = ins.wave();
  for (int s = 0; s < kNumSnapshots; s++) {
    if (!observed_by(ins, s)) continue;
    const Snapshot &snap = kSnapshots[s];
    const Star &star = kStars[snap.star];
    for (const auto &bl : kBaselines) {
      Record *r = &t->record[t->numrec++];
      times(r, snap);
      project(bl[0], bl[1], snap.hours * 15.0 * kDeg, star.dec * kDeg, &r->ucoord, &r->vcoord);
      r->sta_index[0] = bl[0] + 1;
      r->sta_index[1] = bl[1] + 1;
      r->flag = alloc<BOOL>(ins.nwave);
      fill(r, star, snap, wave);
    }
  }
  return t;
}

oi_vis *make_vis(Random &rng, const Instrument &ins) {
  return baseline_table<oi_vis, oi_vis_record>(
      ins, [&](oi_vis_record *r, const Star &star, const Snapshot &snap,
               const std::vector<float> &wave) {
        r->visamp = alloc<DATA>(ins.nwave);
        r->visamperr = alloc<DATA>(ins.nwave);
        r->visphi = alloc<DATA>(ins.nwave);
        r->visphierr = alloc<DATA>(ins.nwave);
        for (int c = 0; c < ins.nwave; c++) {
          std::complex<double> v = star.visibility(r->ucoord / wave[c], r->vcoord / wave[c]);
          double k = noise_scale(ins, c) * snap.seeing;
          double ampErr = k * (0.006 + 0.015 * std::abs(v));
          double phiErr = std::fmin(k * 0.6 / std::fmax(std::abs(v), 0.02), 90.0);
          r->visamp[c] = std::abs(v) + ampErr * rng.gauss();
          r->visamperr[c] = ampErr;
          r->visphi[c] = degrees(std::arg(v)) + phiErr * rng.gauss();
          r->visphierr[c] = phiErr;
          r->flag[c] = bad_channel(rng, ins, c);
        }
      });
}

oi_vis2 *make_vis2(Random &rng, const Instrument &ins) {
  return baseline_table<oi_vis2, oi_vis2_record>(
      ins, [&](oi_vis2_record *r, const Star &star, const Snapshot &snap,
               const std::vector<float> &wave) {
        r->vis2data = alloc<DATA>(ins.nwave);
        r->vis2err = alloc<DATA>(ins.nwave);
        for (int c = 0; c < ins.nwave; c++) {
          double v2 = std::norm(star.visibility(r->ucoord / wave[c], r->vcoord / wave[c]));
          double err = noise_scale(ins, c) * snap.seeing * (0.003 + 0.02 * v2);
          r->vis2data[c] = v2 + err * rng.gauss();
          r->vis2err[c] = err;
          r->flag[c] = bad_channel(rng, ins, c);
        }
      });
}

oi_t3 *make_t3(Random &rng, const Instrument &ins) {
  oi_t3 *t = alloc<oi_t3>(1);
  data_header(t, ins);
  t->record = alloc<oi_t3_record>(kNumSnapshots * 4);
  std::vector<float> wave = ins.wave();
  for (int s = 0; s < kNumSnapshots; s++) {
    if (!observed_by(ins, s)) continue;
    const Snapshot &snap = kSnapshots[s];
    const Star &star = kStars[snap.star];
    double ha = snap.hours * 15.0 * kDeg, dec = star.dec * kDeg;
    for (const auto &tri : kTriangles) {
      oi_t3_record *r = &t->record[t->numrec++];
      times(r, snap);
      // Sides a->b and b->c; the closing side c->a is -(u1+u2, v1+v2).
      project(tri[0], tri[1], ha, dec, &r->u1coord, &r->v1coord);
      project(tri[1], tri[2], ha, dec, &r->u2coord, &r->v2coord);
      for (int i = 0; i < 3; i++) r->sta_index[i] = tri[i] + 1;
      r->t3amp = alloc<DATA>(ins.nwave);
      r->t3amperr = alloc<DATA>(ins.nwave);
      r->t3phi = alloc<DATA>(ins.nwave);
      r->t3phierr = alloc<DATA>(ins.nwave);
      r->flag = alloc<BOOL>(ins.nwave);
      for (int c = 0; c < ins.nwave; c++) {
        double l = wave[c];
        std::complex<double> b = star.visibility(r->u1coord / l, r->v1coord / l) *
                                 star.visibility(r->u2coord / l, r->v2coord / l) *
                                 star.visibility(-(r->u1coord + r->u2coord) / l,
                                                 -(r->v1coord + r->v2coord) / l);
        double k = noise_scale(ins, c) * snap.seeing;
        double ampErr = k * (0.002 + 0.03 * std::abs(b));
        double phiErr = std::fmin(k * 0.5 / std::fmax(std::cbrt(std::abs(b)), 0.05), 90.0);
        r->t3amp[c] = std::abs(b) + ampErr * rng.gauss();
        r->t3amperr[c] = ampErr;
        r->t3phi[c] = degrees(std::arg(b)) + phiErr * rng.gauss();
        r->t3phierr[c] = phiErr;
        r->flag[c] = bad_channel(rng, ins, c);
      }
    }
  }
  return t;
}

void make_targets(oi_target *targets) {
  targets->revision = 1;
  targets->ntarget = 2;
  targets->targ = alloc<target>(2);
  for (int i = 0; i < 2; i++) {
    const Star &s = kStars[i];
    target *t = &targets->targ[i];
    t->target_id = s.id;
    std::snprintf(t->target, sizeof t->target, "%s", s.name);
    t->raep0 = s.ra;
    t->decep0 = s.dec;
    t->equinox = 2000.0f;
    t->ra_err = t->dec_err = 2.8e-7; // 1 mas
    t->sysvel = i == 0 ? 14200.0 : -3100.0;
    std::snprintf(t->veltyp, sizeof t->veltyp, "%s", "LSR");
    std::snprintf(t->veldef, sizeof t->veldef, "%s", "OPTICAL");
    t->pmra = i == 0 ? -8.1e-6 : 2.4e-6;
    t->pmdec = i == 0 ? 3.3e-6 : -1.2e-5;
    t->pmra_err = t->pmdec_err = 1.0e-7;
    t->parallax = i == 0 ? 2.2e-6f : 5.1e-6f;
    t->para_err = 1.5e-7f;
    std::snprintf(t->spectyp, sizeof t->spectyp, "%s", s.spectyp);
  }
}

oi_array *make_array() {
  oi_array *a = alloc<oi_array>(1);
  a->revision = 1;
  std::snprintf(a->arrname, sizeof a->arrname, "%s", kArrname);
  std::snprintf(a->frame, sizeof a->frame, "%s", "GEOCENTRIC");
  // Geodetic site position on the WGS84 ellipsoid.
  double f = 1.0 / 298.257223563, eq = 6378137.0, e2 = f * (2.0 - f);
  double sl = std::sin(kLatitude);
  double n = eq / std::sqrt(1.0 - e2 * sl * sl);
  a->arrayx = (n + kHeight) * std::cos(kLatitude) * std::cos(kLongitude);
  a->arrayy = (n + kHeight) * std::cos(kLatitude) * std::sin(kLongitude);
  a->arrayz = (n * (1.0 - e2) + kHeight) * sl;
  a->nelement = 4;
  a->elem = alloc<element>(4);
  for (int i = 0; i < 4; i++) {
    element *e = &a->elem[i];
    std::snprintf(e->tel_name, sizeof e->tel_name, "%s", kStations[i].tel);
    std::snprintf(e->sta_name, sizeof e->sta_name, "%s", kStations[i].sta);
    e->sta_index = i + 1;
    e->diameter = 1.8f;
    enu_to_xyz(kStations[i], e->staxyz);
  }
  return a;
}

oi_wavelength *make_wavelength(const Instrument &ins) {
  oi_wavelength *w = alloc<oi_wavelength>(1);
  w->revision = 1;
  std::snprintf(w->insname, sizeof w->insname, "%s", ins.insname);
  w->nwave = ins.nwave;
  w->eff_wave = alloc<float>(ins.nwave);
  w->eff_band = alloc<float>(ins.nwave);
  std::vector<float> wave = ins.wave();
  for (int i = 0; i < ins.nwave; i++) {
    w->eff_wave[i] = wave[i];
    w->eff_band[i] = static_cast<float>(ins.step);
  }
  return w;
}

template <typename T> void append(GList **list, int *count, T *table) {
  *list = g_list_append(*list, table);
  ++*count;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  oi_fits oi;
  init_oi_fits(&oi);
  make_targets(&oi.targets);
  append(&oi.arrayList, &oi.numArray, make_array());
  Random rng{20200225};
  for (const Instrument &ins : kInstruments)
    append(&oi.wavelengthList, &oi.numWavelength, make_wavelength(ins));
  for (const Instrument &ins : kInstruments) {
    append(&oi.visList, &oi.numVis, make_vis(rng, ins));
    append(&oi.vis2List, &oi.numVis2, make_vis2(rng, ins));
    append(&oi.t3List, &oi.numT3, make_t3(rng, ins));
  }
  STATUS status = 0;
  write_oi_fits(argv[1], oi, &status); // reports its own failure
  free_oi_fits(&oi);
  return status == 0 ? 0 : 1;
}
