// Times whole-file reading, writing and filtering of synthetic OIFITS data
// against what the same work costs done plainly (CFITSIO block reads and
// writes of contiguous buffers, memcpy of the channel data), all measured in
// one run, and the peak memory of a read against the size of what it holds.
#include <fitsio.h>
#include <glib.h>
#include <malloc.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common.hh"
#include "oifile.h"
#include "quorvel.h"

namespace {

using bench::median;
using bench::seconds_of;

// ---------------------------------------------------------------- shapes

struct Shape {
  // Serves both as the key that find_shape looks up and as the stem of the shape's files in
  // run_shape. The names "tiny" and "100k" are also tested in print_result, so renaming either
  // changes which verdicts are printed.
  std::string name;
  long records;  // per data table
  int channels;
  int tables;    // of each data kind
};

// The first column trades against the second at similar totals: 1000000 x 6 gives 6.0 million
// channel values per column and 100000 x 64 gives 6.4 million, so a cost per record stands apart
// from a cost per channel.
const Shape kShapes[] = {
    {"tiny", 40, 5, 2},
    {"1m", 1000000, 6, 1},
    {"100k", 100000, 64, 1},
    {"20k", 20000, 512, 1},
    {"wide", 400, 12000, 1},
    {"tables", 2000, 16, 50},
};
// Each name must have an entry in kShapes, since main dereferences the result of find_shape for
// these without testing it.
const char *const kDefaultShapes[] = {"1m", "100k", "20k", "wide", "tables"};

// Returns a pointer into the static table, so it stays valid for the whole run and nobody frees
// it. The match is exact, case included, and an unknown name gives a null pointer.
const Shape *find_shape(const std::string &name) {
  for (const Shape &s : kShapes)
    if (s.name == name) return &s;
  return nullptr;
}

// ---------------------------------------------------------------- synthetic data

// splitmix64: the same data on every run and machine.
struct Rng {
  // The state advances by one fixed step per draw, so the data depend on the seed and on the
  // number and order of draws. Adding or moving a draw in build_dataset shifts the values drawn
  // after it, and with them the digests that are printed.
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) {
    // The top 53 bits of the draw, as many as a double's significand holds, are scaled by 1/2^53
    // to a fraction from 0 up to but not including 1.
    return lo + (hi - lo) * static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  }
  // Uses one draw whatever the answer; p = 0.05 comes out true about once in 20 calls.
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
};

// The data tables refer to their array and wavelength tables by these two strings, so fill_header
// and the tables made in build_dataset must use the same ones.
const char kArrname[] = "VLTI";
const char kInsname[] = "BENCH_SPEC";
// Must be at least 3, the largest number of stations that a record asks of baseline in
// build_dataset, or a station would repeat within a record.
const int kStations = 6;
const int kTargets = 3;

// Gives raw, uninitialised memory and runs no constructor, so T must be a plain C type and the
// caller has to fill it. A null result is accepted for n = 0, where malloc may return one.
template <typename T> T *alloc(std::size_t n) {
  T *p = static_cast<T *>(malloc(n * sizeof(T)));
  if (p == nullptr && n != 0) {
    fprintf(stderr, "quorvel-bench: out of memory\n");
    abort();
  }
  return p;
}

// A value with some NaN among them, as reductions leave them.
double maybe_nan(Rng &rng, double v) { return rng.chance(0.01) ? NAN : v; }

void fill_flags(Rng &rng, BOOL *flag, int n) {
  for (int i = 0; i < n; i++) flag[i] = rng.chance(0.05) ? 1 : 0;
}

// The copies are unbounded: the date and the wavelength name need 11 bytes each with their
// terminators, the array name 5.
void fill_header(char *date_obs, char *arrname, char *insname) {
  strcpy(date_obs, "2021-03-14");
  strcpy(arrname, kArrname);
  strcpy(insname, kInsname);
}

// Appends a data table of n records of nw channels; fill sets each record.
template <typename Tab, typename Fill>
void add_data_table(GList **list, int *count, long n, int nw, Fill fill) {
  Tab *t = alloc<Tab>(1);
  // Zeroing the table first gives a defined value to the fields that are not set below.
  memset(t, 0, sizeof *t);
  t->revision = 1;
  fill_header(t->date_obs, t->arrname, t->insname);
  t->numrec = n;
  t->nwave = nw;
  // The record type is taken from the table's own pointer, which lets one template serve oi_vis,
  // oi_vis2 and oi_t3.
  t->record = alloc<typename std::remove_pointer<decltype(t->record)>::type>(n);
  // fill may leave fields of a record unset, so they start as zero.
  memset(t->record, 0, n * sizeof t->record[0]);
  // Records are filled strictly in index order, which keeps the sequence of random draws the same
  // on each run.
  for (long i = 0; i < n; i++) fill(t->record[i], i);
  *list = g_list_append(*list, t);
  // The counter has to move together with the list, because the dataset stores the number of
  // tables apart from the list itself.
  ++*count;
}

// Initialises pOi itself, so the caller passes an unused struct and later releases it with
// free_oi_fits. One generator runs through targets, stations and data tables in turn, which makes
// the contents a function of the shape alone.
void build_dataset(const Shape &shape, oi_fits *pOi) {
  Rng rng(20210314);
  // Has to come first: the lists appended to and the hash tables inserted into below belong to pOi
  // and must be set up by then.
  init_oi_fits(pOi);
  const long n = shape.records;
  const int nw = shape.channels;

  oi_target &t = pOi->targets;
  t.revision = 1;
  t.ntarget = kTargets;
  t.targ = alloc<target>(kTargets);
  memset(t.targ, 0, kTargets * sizeof(target));
  for (int i = 0; i < kTargets; i++) {
    target &x = t.targ[i];
    // Ids run from 1 to kTargets, the range that scalars assigns to the records further down.
    x.target_id = i + 1;
    snprintf(x.target, sizeof x.target, "HD %d", 100000 + 37 * i);
    x.raep0 = rng.uniform(0, 360);
    x.decep0 = rng.uniform(-90, 30);
    x.equinox = 2000.0f;
    x.ra_err = x.dec_err = 1e-6;
    x.sysvel = rng.uniform(-50e3, 50e3);
    strcpy(x.veltyp, "LSR");
    strcpy(x.veldef, "OPTICAL");
    x.pmra = rng.uniform(-1e-5, 1e-5);
    x.pmdec = rng.uniform(-1e-5, 1e-5);
    x.pmra_err = x.pmdec_err = 1e-7;
    x.parallax = static_cast<float>(rng.uniform(1e-7, 1e-5));
    x.para_err = 1e-8f;
    strcpy(x.spectyp, i == 0 ? "K0III" : "G2V");
  }

  oi_array *a = alloc<oi_array>(1);
  memset(a, 0, sizeof *a);
  a->revision = 1;
  strcpy(a->arrname, kArrname);
  strcpy(a->frame, "GEOCENTRIC");
  a->arrayx = 1946404.3;
  a->arrayy = -5467644.3;
  a->arrayz = -2642728.2;
  a->nelement = kStations;
  a->elem = alloc<element>(kStations);
  memset(a->elem, 0, kStations * sizeof(element));
  for (int i = 0; i < kStations; i++) {
    element &e = a->elem[i];
    snprintf(e.tel_name, sizeof e.tel_name, "AT%d", i + 1);
    snprintf(e.sta_name, sizeof e.sta_name, "A%d", i * 2);
    // Station indices run from 1 to kStations, matching what baseline hands out.
    e.sta_index = i + 1;
    e.diameter = 1.8f;
    for (double &c : e.staxyz) c = rng.uniform(-100, 100);
  }
  pOi->arrayList = g_list_append(pOi->arrayList, a);
  pOi->numArray = 1;
  // The hash table keeps the pointer to the key, not a copy, and that pointer leads into the
  // struct itself. The name must therefore not be changed, nor the struct freed, while the entry
  // is in use.
  g_hash_table_insert(pOi->arrayHash, a->arrname, a);

  oi_wavelength *w = alloc<oi_wavelength>(1);
  memset(w, 0, sizeof *w);
  w->revision = 1;
  strcpy(w->insname, kInsname);
  w->nwave = nw;
  w->eff_wave = alloc<float>(nw);
  w->eff_band = alloc<float>(nw);
  // H and K band, evenly spaced.
  for (int i = 0; i < nw; i++) {
    // The grid includes both ends: with 5 channels, i = 0 gives 1.5e-6 and i = 4 gives 2.45e-6. A
    // single channel sits in the middle at 1.975e-6, which also avoids dividing by nw - 1 = 0.
    w->eff_wave[i] = static_cast<float>(1.5e-6 + 0.95e-6 * (nw > 1 ? double(i) / (nw - 1) : 0.5));
    // The range is shared out equally, so 5 channels get 1.9e-7 each; the max keeps the divisor
    // from being zero.
    w->eff_band[i] = static_cast<float>(0.95e-6 / std::max(1, nw));
  }
  pOi->wavelengthList = g_list_append(pOi->wavelengthList, w);
  pOi->numWavelength = 1;
  g_hash_table_insert(pOi->wavelengthHash, w->insname, w);

  // Sets the columns common to the three kinds of record. Target ids cycle 1, 2, 3, 1 and so on,
  // and the records lie 2 seconds apart; int_time alone takes a random draw.
  auto scalars = [&](long i, int &target_id, double &time, double &mjd, double &int_time) {
    target_id = 1 + static_cast<int>(i % kTargets);
    time = 3600.0 + 2.0 * i;
    // The same seconds as time, turned into a fraction of a day: record 0 has 3600 / 86400, hence
    // 59287.041667.
    mjd = 59287.0 + (3600.0 + 2.0 * i) / 86400.0;
    int_time = rng.uniform(0.5, 2.0);
  };
  // Picks k neighbouring stations from a random start, wrapping at the end. With first = 5 and k =
  // 3 it gives 6, 1, 2, so the stations differ as long as k does not exceed kStations.
  auto baseline = [&](int *sta, int k) {
    int first = static_cast<int>(rng.next() % kStations);
    for (int j = 0; j < k; j++) sta[j] = 1 + (first + j) % kStations;
  };

  // Each round adds one table of each kind, n records apiece. The "tables" shape thus holds 3 x 50
  // tables and 300000 records.
  for (int tab = 0; tab < shape.tables; tab++) {
    // The lambda holds references to locals of this function, which is sound because
    // add_data_table calls it before returning and does not keep it.
    add_data_table<oi_vis>(&pOi->visList, &pOi->numVis, n, nw, [&](oi_vis_record &r, long i) {
      scalars(i, r.target_id, r.time, r.mjd, r.int_time);
      // Each record owns its arrays as separate blocks, the layout whose cost allocate_records
      // times and dataset_sizes adds up.
      r.visamp = alloc<DATA>(nw);
      r.visamperr = alloc<DATA>(nw);
      r.visphi = alloc<DATA>(nw);
      r.visphierr = alloc<DATA>(nw);
      r.flag = alloc<BOOL>(nw);
      for (int c = 0; c < nw; c++) {
        // NaN is put among the values and not among the errors. Two draws are spent per value, one
        // for the number and one for the chance, whether or not NaN replaces it.
        r.visamp[c] = maybe_nan(rng, rng.uniform(0.05, 1.0));
        r.visamperr[c] = rng.uniform(0.005, 0.05);
        r.visphi[c] = maybe_nan(rng, rng.uniform(-180, 180));
        r.visphierr[c] = rng.uniform(0.5, 5);
      }
      fill_flags(rng, r.flag, nw);
      r.ucoord = rng.uniform(-130, 130);
      r.vcoord = rng.uniform(-130, 130);
      baseline(r.sta_index, 2);
    });
    add_data_table<oi_vis2>(&pOi->vis2List, &pOi->numVis2, n, nw, [&](oi_vis2_record &r, long i) {
      scalars(i, r.target_id, r.time, r.mjd, r.int_time);
      r.vis2data = alloc<DATA>(nw);
      r.vis2err = alloc<DATA>(nw);
      r.flag = alloc<BOOL>(nw);
      for (int c = 0; c < nw; c++) {
        r.vis2data[c] = maybe_nan(rng, rng.uniform(-0.02, 1.0));
        r.vis2err[c] = rng.uniform(0.005, 0.05);
      }
      fill_flags(rng, r.flag, nw);
      r.ucoord = rng.uniform(-130, 130);
      r.vcoord = rng.uniform(-130, 130);
      baseline(r.sta_index, 2);
    });
    add_data_table<oi_t3>(&pOi->t3List, &pOi->numT3, n, nw, [&](oi_t3_record &r, long i) {
      scalars(i, r.target_id, r.time, r.mjd, r.int_time);
      r.t3amp = alloc<DATA>(nw);
      r.t3amperr = alloc<DATA>(nw);
      r.t3phi = alloc<DATA>(nw);
      r.t3phierr = alloc<DATA>(nw);
      r.flag = alloc<BOOL>(nw);
      for (int c = 0; c < nw; c++) {
        r.t3amp[c] = maybe_nan(rng, rng.uniform(0.01, 0.5));
        r.t3amperr[c] = rng.uniform(0.001, 0.02);
        r.t3phi[c] = maybe_nan(rng, rng.uniform(-180, 180));
        r.t3phierr[c] = rng.uniform(0.5, 10);
      }
      fill_flags(rng, r.flag, nw);
      r.u1coord = rng.uniform(-130, 130);
      r.v1coord = rng.uniform(-130, 130);
      r.u2coord = rng.uniform(-130, 130);
      r.v2coord = rng.uniform(-130, 130);
      // A triple product needs three stations, where the two visibility kinds take a pair.
      baseline(r.sta_index, 3);
    });
  }
}

// ---------------------------------------------------------------- sizes

// What the records hold (requested sizes), and what the heap gives for them.
struct Sizes {
  std::size_t data = 0;      // row arrays and per-channel blocks, as sized
  std::size_t heap = 0;      // the same blocks as the allocator lays them out
  std::size_t channels = 0;  // the per-channel blocks alone
  // p must be the start of a malloc block or null, because malloc_usable_size looks up the chunk
  // that p belongs to. A null pointer still adds its requested size to data but nothing to heap.
  void block(const void *p, std::size_t bytes) {
    data += bytes;
    // glibc: usable size plus one size word per chunk.
    if (p != nullptr) heap += malloc_usable_size(const_cast<void *>(p)) + sizeof(std::size_t);
  }
};

// Counts the table struct and its row array here and leaves the arrays hanging off a record to the
// rows callback, which gets the record and the channel count.
template <typename Table, typename Rows>
void data_table_sizes(Sizes &s, const Table *t, Rows rows) {
  s.block(t, sizeof *t);
  s.block(t->record, t->numrec * sizeof t->record[0]);
  for (long i = 0; i < t->numrec; i++) rows(t->record[i], static_cast<std::size_t>(t->nwave));
}

// Adds up the structs, row arrays and channel arrays that the dataset points to. The list nodes,
// the hash tables and the oi_fits struct itself are not counted.
Sizes dataset_sizes(const oi_fits &oi) {
  Sizes s;
  s.block(oi.targets.targ, oi.targets.ntarget * sizeof(target));
  for (GList *l = oi.arrayList; l; l = l->next) {
    auto *a = static_cast<oi_array *>(l->data);
    s.block(a, sizeof *a);
    s.block(a->elem, a->nelement * sizeof(element));
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    auto *w = static_cast<oi_wavelength *>(l->data);
    s.block(w, sizeof *w);
    s.block(w->eff_wave, w->nwave * sizeof(float));
    s.block(w->eff_band, w->nwave * sizeof(float));
  }
  // Counts a block in the grand total and in channels as well. The sum in channels must equal what
  // copy_channels writes, since run_shape sizes the destination buffer from it.
  auto ch = [&s](const void *p, std::size_t bytes) {
    s.block(p, bytes);
    s.channels += bytes;
  };
  for (GList *l = oi.visList; l; l = l->next)
    data_table_sizes(s, static_cast<oi_vis *>(l->data), [&](const oi_vis_record &r, std::size_t n) {
      for (const DATA *p : {r.visamp, r.visamperr, r.visphi, r.visphierr}) ch(p, n * sizeof(DATA));
      ch(r.flag, n);
    });
  for (GList *l = oi.vis2List; l; l = l->next)
    data_table_sizes(s, static_cast<oi_vis2 *>(l->data), [&](const oi_vis2_record &r, std::size_t n) {
      for (const DATA *p : {r.vis2data, r.vis2err}) ch(p, n * sizeof(DATA));
      ch(r.flag, n);
    });
  for (GList *l = oi.t3List; l; l = l->next)
    data_table_sizes(s, static_cast<oi_t3 *>(l->data), [&](const oi_t3_record &r, std::size_t n) {
      for (const DATA *p : {r.t3amp, r.t3amperr, r.t3phi, r.t3phierr}) ch(p, n * sizeof(DATA));
      ch(r.flag, n);
    });
  return s;
}

// ---------------------------------------------------------------- digests

// One hash per table (by position in the file) and column, value by value, so
// that a column read whole and the same column gathered from records agree.
struct Digest {
  // Keys look like "3:VISAMP". The map keeps them sorted as text, so fold visits them in the same
  // order however the columns were added.
  std::map<std::string, uint64_t> h;
  // Starts a new column at a fixed value and returns the running hash of one already present. The
  // reference stays good while further columns are added, because a map does not move its entries.
  uint64_t &at(int table, const char *col) {
    auto it = h.emplace(std::to_string(table) + ":" + col, 1469598103934665603ull).first;
    return it->second;
  }
  // Depends on the order of the values: the multiplication carries a difference upwards and the
  // shift brings high bits back down.
  static void mix(uint64_t &h, uint64_t w) {
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  // Each value of at most 8 bytes is widened with zero bytes and mixed on its own, so one call for
  // 6 values gives the same hash as three calls for 2. Bits are compared, not numbers: NaN equals
  // NaN of the same pattern, while 0.0 and -0.0 differ.
  static void values(uint64_t &h, const void *p, std::size_t n, std::size_t size) {
    const char *c = static_cast<const char *>(p);
    for (std::size_t i = 0; i < n; i++) {
      uint64_t w = 0;
      memcpy(&w, c + i * size, size);
      mix(h, w);
    }
  }
  // Mixes in the column keys along with their hashes, so the same data under another table number
  // or column name gives another result.
  uint64_t fold() const {
    uint64_t all = 1469598103934665603ull;
    for (const auto &kv : h) {
      string(all, kv.first.c_str());
      mix(all, kv.second);
    }
    return all;
  }
  // Stops at the terminator, so bytes after it do not count. The closing 0x100 is no possible byte
  // value and marks the end, which keeps "AB", "C" apart from "A", "BC".
  static void string(uint64_t &h, const char *s) {
    for (; *s; s++) mix(h, static_cast<unsigned char>(*s));
    mix(h, 0x100);
  }
};

// Expects a Digest named d and an array named rows where it is expanded, and offers the body r and
// h_. It walks one column through every row before the next column starts, which is the order
// plain_digest sees in a whole column.
#define ROWS(table, col, n, body)                         \
  do {                                                    \
    uint64_t &h_ = d.at(table, col);                      \
    for (long i_ = 0; i_ < (n); i_++) { auto &r = rows[i_]; body; } \
  } while (0)
// The size comes from the field's declared type. For the hashes to agree, it must be the size that
// memory_size gives the same column in the plain read.
#define VAL(field) Digest::values(h_, &r.field, 1, sizeof r.field)
#define VALS(field, k) Digest::values(h_, r.field, k, sizeof r.field[0])
#define STR(field) Digest::string(h_, r.field)

// Numbers the tables from 0: targets, arrays, wavelengths, then the OI_VIS, OI_VIS2 and OI_T3
// tables. With one array and one wavelength table the first OI_VIS table is 3. The file must hold
// its tables in this order too, because plain_digest numbers them by position. Header keywords are
// not part of the hash.
Digest dataset_digest(const oi_fits &oi) {
  Digest d;
  int k = 0;
  {
    const target *rows = oi.targets.targ;
    long n = oi.targets.ntarget;
    ROWS(k, "TARGET_ID", n, VAL(target_id));
    ROWS(k, "TARGET", n, STR(target));
    ROWS(k, "RAEP0", n, VAL(raep0));
    ROWS(k, "DECEP0", n, VAL(decep0));
    ROWS(k, "EQUINOX", n, VAL(equinox));
    ROWS(k, "RA_ERR", n, VAL(ra_err));
    ROWS(k, "DEC_ERR", n, VAL(dec_err));
    ROWS(k, "SYSVEL", n, VAL(sysvel));
    ROWS(k, "VELTYP", n, STR(veltyp));
    ROWS(k, "VELDEF", n, STR(veldef));
    ROWS(k, "PMRA", n, VAL(pmra));
    ROWS(k, "PMDEC", n, VAL(pmdec));
    ROWS(k, "PMRA_ERR", n, VAL(pmra_err));
    ROWS(k, "PMDEC_ERR", n, VAL(pmdec_err));
    ROWS(k, "PARALLAX", n, VAL(parallax));
    ROWS(k, "PARA_ERR", n, VAL(para_err));
    ROWS(k, "SPECTYP", n, STR(spectyp));
  }
  for (GList *l = oi.arrayList; l; l = l->next) {
    const auto *a = static_cast<const oi_array *>(l->data);
    const element *rows = a->elem;
    long n = a->nelement;
    ++k;
    ROWS(k, "TEL_NAME", n, STR(tel_name));
    ROWS(k, "STA_NAME", n, STR(sta_name));
    ROWS(k, "STA_INDEX", n, VAL(sta_index));
    ROWS(k, "DIAMETER", n, VAL(diameter));
    ROWS(k, "STAXYZ", n, VALS(staxyz, 3));
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    const auto *w = static_cast<const oi_wavelength *>(l->data);
    ++k;
    // These arrays are contiguous already, one value per file row, so they are hashed in one call
    // without going through ROWS.
    Digest::values(d.at(k, "EFF_WAVE"), w->eff_wave, w->nwave, sizeof(float));
    Digest::values(d.at(k, "EFF_BAND"), w->eff_band, w->nwave, sizeof(float));
  }
// The four columns that open each data table; it is a macro because the record type differs from
// loop to loop.
#define TIMES(n)                               \
  ROWS(k, "TARGET_ID", n, VAL(target_id));     \
  ROWS(k, "TIME", n, VAL(time));               \
  ROWS(k, "MJD", n, VAL(mjd));                 \
  ROWS(k, "INT_TIME", n, VAL(int_time))
  for (GList *l = oi.visList; l; l = l->next) {
    const auto *t = static_cast<const oi_vis *>(l->data);
    const oi_vis_record *rows = t->record;
    long n = t->numrec;
    int nw = t->nwave;
    ++k;
    TIMES(n);
    ROWS(k, "VISAMP", n, VALS(visamp, nw));
    ROWS(k, "VISAMPERR", n, VALS(visamperr, nw));
    ROWS(k, "VISPHI", n, VALS(visphi, nw));
    ROWS(k, "VISPHIERR", n, VALS(visphierr, nw));
    ROWS(k, "UCOORD", n, VAL(ucoord));
    ROWS(k, "VCOORD", n, VAL(vcoord));
    ROWS(k, "STA_INDEX", n, VALS(sta_index, 2));
    ROWS(k, "FLAG", n, VALS(flag, nw));
  }
  for (GList *l = oi.vis2List; l; l = l->next) {
    const auto *t = static_cast<const oi_vis2 *>(l->data);
    const oi_vis2_record *rows = t->record;
    long n = t->numrec;
    int nw = t->nwave;
    ++k;
    TIMES(n);
    ROWS(k, "VIS2DATA", n, VALS(vis2data, nw));
    ROWS(k, "VIS2ERR", n, VALS(vis2err, nw));
    ROWS(k, "UCOORD", n, VAL(ucoord));
    ROWS(k, "VCOORD", n, VAL(vcoord));
    ROWS(k, "STA_INDEX", n, VALS(sta_index, 2));
    ROWS(k, "FLAG", n, VALS(flag, nw));
  }
  for (GList *l = oi.t3List; l; l = l->next) {
    const auto *t = static_cast<const oi_t3 *>(l->data);
    const oi_t3_record *rows = t->record;
    long n = t->numrec;
    int nw = t->nwave;
    ++k;
    TIMES(n);
    ROWS(k, "T3AMP", n, VALS(t3amp, nw));
    ROWS(k, "T3AMPERR", n, VALS(t3amperr, nw));
    ROWS(k, "T3PHI", n, VALS(t3phi, nw));
    ROWS(k, "T3PHIERR", n, VALS(t3phierr, nw));
    ROWS(k, "U1COORD", n, VAL(u1coord));
    ROWS(k, "V1COORD", n, VAL(v1coord));
    ROWS(k, "U2COORD", n, VAL(u2coord));
    ROWS(k, "V2COORD", n, VAL(v2coord));
    ROWS(k, "STA_INDEX", n, VALS(sta_index, 3));
    ROWS(k, "FLAG", n, VALS(flag, nw));
  }
#undef TIMES
  return d;
}
#undef ROWS
#undef VAL
#undef VALS
#undef STR

// ---------------------------------------------------------------- the CFITSIO floor

struct Freer {
  // The buffers come from malloc, so they must go back through free and not delete. Unlike a
  // std::vector<char>, malloc does not clear the memory first, which would add a pass over the
  // buffer to the timings.
  void operator()(void *p) const { free(p); }
};

// One column held whole in one contiguous buffer.
struct PlainColumn {
  // The name is read every time; format and unit are filled when plain_read is asked for headers,
  // and plain_write depends on them.
  std::string ttype, tform, tunit;
  int memtype = 0;       // TINT, TFLOAT, TDOUBLE, TLOGICAL or TSTRING
  long perRow = 0;       // values per row (strings: 1)
  std::size_t cell = 0;  // bytes of one row's values in the buffer
  // Moving a column hands over this buffer without relocating it, so the pointers in strings stay
  // valid.
  std::unique_ptr<char, Freer> data;
  std::vector<char *> strings; // TSTRING: one pointer per row into data
};

struct PlainTable {
  std::string extname;
  LONGLONG nrows = 0;
  long naxis1 = 0;
  std::vector<PlainColumn> cols;
  std::vector<std::string> cards; // header cards beyond the table structure
};

using PlainFile = std::vector<PlainTable>;

// CFITSIO functions do nothing once status is set, so a run of calls can share one check at its
// end. Prints the library's error stack and leaves with code 2; a mismatch of the data leaves with
// 3 in compare_digests.
void check_status(int status, const char *what) {
  if (status == 0) return;
  fprintf(stderr, "quorvel-bench: CFITSIO failed in %s:\n", what);
  fits_report_error(stderr, status);
  exit(2);
}

// The cards that creating the table writes itself.
bool structural(const char *card) {
  // Compared as prefixes: "NAXIS" also catches NAXIS1 and NAXIS2, and "TTYPE" catches TTYPE1,
  // TTYPE2 and the rest.
  static const char *const names[] = {"XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT",
                                      "TFIELDS", "TTYPE", "TFORM", "TUNIT", "EXTNAME", "END"};
  for (const char *n : names)
    if (strncmp(card, n, strlen(n)) == 0) return true;
  return false;
}

// How each stored column type is held in memory, as the library holds it.
int memory_type(int typecode) {
  switch (typecode) {
  case TFLOAT: return TFLOAT;
  case TDOUBLE: return TDOUBLE;
  case TLOGICAL: return TLOGICAL;
  case TSTRING: return TSTRING;
  // Integer columns of any stored width land here, so CFITSIO converts a 16-bit column to int
  // while reading.
  default: return TINT;
  }
}

// Gives the bytes of one value, not of one cell. It is not meant for TSTRING, whose size depends
// on the column and is worked out in plain_read.
std::size_t memory_size(int memtype) {
  switch (memtype) {
  case TFLOAT: return sizeof(float);
  case TDOUBLE: return sizeof(double);
  case TLOGICAL: return 1;
  default: return sizeof(int);
  }
}

// Every column of every binary table, read by plain CFITSIO calls into one
// buffer per column: in blocks of rows (cellwise false) or one call per cell.
// With headers, also what writing the same file back needs.
PlainFile plain_read(const std::string &path, bool cellwise, bool headers) {
  PlainFile file;
  int status = 0, nhdu = 0, hdutype = 0;
  fitsfile *fptr = nullptr;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  check_status(status, "opening the file");
  // A null value of zero tells CFITSIO to leave undefined values alone, so NaN arrives as stored.
  // Its bytes are all zero, which reads as zero in each numeric type it is passed for.
  double zero = 0.0;
  char nullString[] = "NULL";
  // HDU numbers start at 1 and the first is the primary array, which cannot be a table.
  for (int hdu = 2; hdu <= nhdu; hdu++) {
    fits_movabs_hdu(fptr, hdu, &hdutype, &status);
    if (hdutype != BINARY_TBL) continue;
    file.emplace_back();
    PlainTable &t = file.back();
    char value[FLEN_VALUE], key[FLEN_KEYWORD];
    fits_read_key(fptr, TSTRING, "EXTNAME", value, nullptr, &status);
    t.extname = value;
    fits_get_num_rowsll(fptr, &t.nrows, &status);
    fits_read_key(fptr, TLONG, "NAXIS1", &t.naxis1, nullptr, &status);
    int ncols = 0;
    fits_get_num_cols(fptr, &ncols, &status);
    t.cols.resize(ncols);
    for (int c = 0; c < ncols; c++) {
      PlainColumn &col = t.cols[c];
      int typecode = 0;
      long repeat = 0, width = 0;
      fits_get_coltype(fptr, c + 1, &typecode, &repeat, &width, &status);
      snprintf(key, sizeof key, "TTYPE%d", c + 1);
      fits_read_key(fptr, TSTRING, key, value, nullptr, &status);
      col.ttype = value;
      col.memtype = memory_type(typecode);
      if (col.memtype == TSTRING) {
        // A string column counts as one value per row, with a byte more than its width for the
        // terminator: a 16-character column takes 17 bytes per row.
        col.perRow = 1;
        col.cell = width + 1;
      } else {
        // A column of 64 doubles has perRow 64 and a cell of 512 bytes.
        col.perRow = repeat;
        col.cell = repeat * memory_size(col.memtype);
      }
      // At least one byte is requested, so a table without rows still gets a real pointer.
      col.data.reset(static_cast<char *>(malloc(std::max<std::size_t>(1, t.nrows * col.cell))));
      if (col.memtype == TSTRING) {
        col.strings.resize(t.nrows);
        // CFITSIO takes strings as an array of pointers; each one is aimed at its row's slot in
        // the shared buffer.
        for (LONGLONG i = 0; i < t.nrows; i++) col.strings[i] = col.data.get() + i * col.cell;
      }
      if (headers) {
        snprintf(key, sizeof key, "TFORM%d", c + 1);
        fits_read_key(fptr, TSTRING, key, value, nullptr, &status);
        col.tform = value;
        snprintf(key, sizeof key, "TUNIT%d", c + 1);
        // A unit is optional, so its lookup gets a status of its own. An error left in the shared
        // status would turn the calls after it into no-ops.
        int missing = 0;
        fits_read_key(fptr, TSTRING, key, value, nullptr, &missing);
        col.tunit = missing ? "" : value;
      }
    }
    if (headers) {
      int nkeys = 0;
      fits_get_hdrspace(fptr, &nkeys, nullptr, &status);
      char card[FLEN_CARD];
      for (int i = 1; i <= nkeys; i++) {
        fits_read_record(fptr, i, card, &status);
        // Keeps the cards that fits_create_tbl does not write by itself; copying the others too
        // would put them in the header twice.
        if (!structural(card)) t.cards.push_back(card);
      }
    }
    check_status(status, "reading a table header");
    // Cell by cell is the same loop with a block of one row: each call then fetches a single
    // column of a single row.
    long block = 1;
    if (!cellwise) fits_get_rowsize(fptr, &block, &status);
    // Guarantees progress, since a step of zero would never end the loop below.
    block = std::max(1L, block);
    for (LONGLONG first = 1; first <= t.nrows; first += block) {
      // The last block may be short: 2500 rows in blocks of 1000 are read as 1000, 1000 and 500.
      long n = static_cast<long>(std::min<LONGLONG>(block, t.nrows - first + 1));
      for (int c = 0; c < ncols; c++) {
        PlainColumn &col = t.cols[c];
        int anynul = 0;
        // Rows and columns count from 1 in CFITSIO and from 0 in the buffers, hence c + 1 in the
        // calls and first - 1 in the offsets.
        if (col.memtype == TSTRING)
          fits_read_col(fptr, TSTRING, c + 1, first, 1, n, nullString, &col.strings[first - 1],
                        &anynul, &status);
        else
          fits_read_col(fptr, col.memtype, c + 1, first, 1, n * col.perRow, &zero,
                        col.data.get() + (first - 1) * col.cell, &anynul, &status);
      }
    }
    check_status(status, "reading a table");
  }
  fits_close_file(fptr, &status);
  check_status(status, "closing the file");
  return file;
}

// Every table's rows as stored (big-endian, unconverted), read in blocks of
// rows into one buffer per table: what CFITSIO costs below its column
// conversions.
std::vector<std::unique_ptr<char, Freer>> raw_read(const std::string &path) {
  std::vector<std::unique_ptr<char, Freer>> tables;
  int status = 0, nhdu = 0, hdutype = 0;
  fitsfile *fptr = nullptr;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  for (int hdu = 2; hdu <= nhdu && status == 0; hdu++) {
    fits_movabs_hdu(fptr, hdu, &hdutype, &status);
    if (hdutype != BINARY_TBL) continue;
    LONGLONG nrows = 0;
    long naxis1 = 0, block = 1;
    fits_get_num_rowsll(fptr, &nrows, &status);
    fits_read_key(fptr, TLONG, "NAXIS1", &naxis1, nullptr, &status);
    fits_get_rowsize(fptr, &block, &status);
    block = std::max(1L, block);
    char *buf = static_cast<char *>(malloc(std::max<std::size_t>(1, nrows * naxis1)));
    // The buffer gets its owner before any row is read into it, and reading continues through the
    // plain pointer.
    tables.emplace_back(buf);
    for (LONGLONG first = 1; first <= nrows && status == 0; first += block) {
      long n = static_cast<long>(std::min<LONGLONG>(block, nrows - first + 1));
      // Counts bytes rather than values: n whole rows of naxis1 bytes, starting at byte 1 of row
      // first.
      fits_read_tblbytes(fptr, first, 1, static_cast<LONGLONG>(n) * naxis1,
                         reinterpret_cast<unsigned char *>(buf + (first - 1) * naxis1), &status);
    }
  }
  fits_close_file(fptr, &status);
  check_status(status, "reading raw rows");
  return tables;
}

// The same tables written back by plain CFITSIO block writes.
void plain_write(const std::string &path, PlainFile &file) {
  int status = 0;
  fitsfile *fptr = nullptr;
  fits_create_file(&fptr, path.c_str(), &status);
  for (PlainTable &t : file) {
    std::vector<char *> ttype, tform, tunit;
    for (PlainColumn &c : t.cols) {
      // The pointers lead into the strings of t.cols, which must stay unchanged until the table
      // has been created.
      ttype.push_back(&c.ttype[0]);
      tform.push_back(&c.tform[0]);
      tunit.push_back(&c.tunit[0]);
    }
    // Created with zero rows; the table grows as the blocks are written. On an empty file CFITSIO
    // puts in the primary array first, so the tables start at HDU 2 again.
    fits_create_tbl(fptr, BINARY_TBL, 0, static_cast<int>(t.cols.size()), ttype.data(),
                    tform.data(), tunit.data(), t.extname.c_str(), &status);
    // The remaining header cards go in before the rows, because a header that outgrows its space
    // later would force CFITSIO to shift the data behind it.
    for (const std::string &card : t.cards) fits_write_record(fptr, card.c_str(), &status);
    long block = 1;
    fits_get_rowsize(fptr, &block, &status);
    block = std::max(1L, block);
    for (LONGLONG first = 1; first <= t.nrows; first += block) {
      long n = static_cast<long>(std::min<LONGLONG>(block, t.nrows - first + 1));
      for (std::size_t c = 0; c < t.cols.size(); c++) {
        PlainColumn &col = t.cols[c];
        int colnum = static_cast<int>(c + 1);
        if (col.memtype == TSTRING)
          fits_write_col(fptr, TSTRING, colnum, first, 1, n, &col.strings[first - 1], &status);
        else
          fits_write_col(fptr, col.memtype, colnum, first, 1, n * col.perRow,
                         col.data.get() + (first - 1) * col.cell, &status);
      }
    }
  }
  fits_close_file(fptr, &status);
  check_status(status, "writing the plain file");
}

// Hashes each column as one run of nrows x perRow values, which comes to the same as the row by
// row walk of dataset_digest. The index k counts binary tables from 0.
Digest plain_digest(const PlainFile &file) {
  Digest d;
  for (std::size_t k = 0; k < file.size(); k++) {
    const PlainTable &t = file[k];
    for (const PlainColumn &c : t.cols) {
      uint64_t &h = d.at(static_cast<int>(k), c.ttype.c_str());
      if (c.memtype == TSTRING)
        for (LONGLONG i = 0; i < t.nrows; i++) Digest::string(h, c.strings[i]);
      else
        Digest::values(h, c.data.get(), t.nrows * c.perRow, memory_size(c.memtype));
    }
  }
  return d;
}

// ---------------------------------------------------------------- the library

void read_dataset(const std::string &path, oi_fits *pOi) {
  // A failure ends the program through check_status, so callers can rely on a filled dataset,
  // which they must then free.
  STATUS status = 0;
  read_oi_fits(path.c_str(), pOi, &status);
  check_status(status, "read_oi_fits");
}

// Releases a dataset and lets the heap merge the freed blocks now: glibc
// defers that to the next large request, which would put the cost of this
// release into the next timing.
void release_dataset(oi_fits *pOi) {
  free_oi_fits(pOi);
  free(malloc(64 * 1024));
}

void write_dataset(const std::string &path, const oi_fits &oi) {
  // The callers remove an earlier file at path before they come here, outside the timed part.
  STATUS status = 0;
  write_oi_fits(path.c_str(), oi, &status);
  check_status(status, "write_oi_fits");
}

// Every per-channel block of every data record, copied into one buffer.
void copy_channels(const oi_fits &oi, char *dst) {
  // Advances the local dst past each block and checks no bound, so the caller's buffer must have
  // room for Sizes::channels bytes. A block added here has to be added to dataset_sizes as well.
  auto put = [&dst](const void *p, std::size_t bytes) {
    memcpy(dst, p, bytes);
    dst += bytes;
  };
  for (GList *l = oi.visList; l; l = l->next) {
    const auto *t = static_cast<const oi_vis *>(l->data);
    std::size_t n = t->nwave;
    for (long i = 0; i < t->numrec; i++) {
      const oi_vis_record &r = t->record[i];
      put(r.visamp, n * sizeof(DATA));
      put(r.visamperr, n * sizeof(DATA));
      put(r.visphi, n * sizeof(DATA));
      put(r.visphierr, n * sizeof(DATA));
      put(r.flag, n);
    }
  }
  for (GList *l = oi.vis2List; l; l = l->next) {
    const auto *t = static_cast<const oi_vis2 *>(l->data);
    std::size_t n = t->nwave;
    for (long i = 0; i < t->numrec; i++) {
      const oi_vis2_record &r = t->record[i];
      put(r.vis2data, n * sizeof(DATA));
      put(r.vis2err, n * sizeof(DATA));
      put(r.flag, n);
    }
  }
  for (GList *l = oi.t3List; l; l = l->next) {
    const auto *t = static_cast<const oi_t3 *>(l->data);
    std::size_t n = t->nwave;
    for (long i = 0; i < t->numrec; i++) {
      const oi_t3_record &r = t->record[i];
      put(r.t3amp, n * sizeof(DATA));
      put(r.t3amperr, n * sizeof(DATA));
      put(r.t3phi, n * sizeof(DATA));
      put(r.t3phierr, n * sizeof(DATA));
      put(r.flag, n);
    }
  }
}

// Sums the three kinds of data table: the 100k shape, with one table of each, gives 300000. The
// "of N records" in the filter report is this number.
long count_records(const oi_fits &oi) {
  long n = 0;
  for (GList *l = oi.visList; l; l = l->next) n += static_cast<oi_vis *>(l->data)->numrec;
  for (GList *l = oi.vis2List; l; l = l->next) n += static_cast<oi_vis2 *>(l->data)->numrec;
  for (GList *l = oi.t3List; l; l = l->next) n += static_cast<oi_t3 *>(l->data)->numrec;
  return n;
}

// Swallows the warnings logged while the filters are timed, so that writing them out costs
// nothing.
void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// ---------------------------------------------------------------- timing

long status_kb(const char *field) {
  // Reads a field of Linux's process status, given in kB, and returns -1 if the file or the field
  // is missing.
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  std::size_t len = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, len) == 0 && line[len] == ':') kb = strtol(line + len + 1, nullptr, 10);
  fclose(f);
  return kb;
}

// Bytes of one block of rows of the widest table, as CFITSIO sizes blocks.
std::size_t widest_block(const std::string &path) {
  int status = 0, nhdu = 0, hdutype = 0;
  fitsfile *fptr = nullptr;
  std::size_t widest = 0;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  for (int hdu = 2; hdu <= nhdu && status == 0; hdu++) {
    fits_movabs_hdu(fptr, hdu, &hdutype, &status);
    if (hdutype != BINARY_TBL) continue;
    long block = 0, naxis1 = 0;
    fits_get_rowsize(fptr, &block, &status);
    fits_read_key(fptr, TLONG, "NAXIS1", &naxis1, nullptr, &status);
    widest = std::max(widest, static_cast<std::size_t>(std::max(1L, block)) * naxis1);
  }
  fits_close_file(fptr, &status);
  check_status(status, "sizing a block of rows");
  return widest;
}

// The child modes below run in a fresh process (fork and exec of this
// program): a read then starts from an empty heap, as in a program that reads
// one file, and no freed heap of the caller takes in its allocations unseen.

// Allocates, as the reader does, every block that the records of the file's
// data tables need (one row array per table, one block per record array),
// and returns how long that took: what the data model costs before any cell
// is read.
double allocate_records(const char *path) {
  struct Table {
    std::size_t rowSize;
    int arrays;  // DATA arrays per record, besides the flags
    LONGLONG nrows;
    long nwave;
  };
  std::vector<Table> tables;
  int status = 0, nhdu = 0, hdutype = 0;
  fitsfile *fptr = nullptr;
  fits_open_file(&fptr, path, READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  for (int hdu = 2; hdu <= nhdu && status == 0; hdu++) {
    fits_movabs_hdu(fptr, hdu, &hdutype, &status);
    char extname[FLEN_VALUE] = "";
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, &status);
    Table t{0, 0, 0, 0};
    // Four arrays per record for amplitude and phase with their errors, two for the squared
    // visibility with its error; the flags are allocated separately below. HDUs of other kinds are
    // skipped.
    if (strcmp(extname, "OI_VIS") == 0) t = {sizeof(oi_vis_record), 4, 0, 0};
    else if (strcmp(extname, "OI_VIS2") == 0) t = {sizeof(oi_vis2_record), 2, 0, 0};
    else if (strcmp(extname, "OI_T3") == 0) t = {sizeof(oi_t3_record), 4, 0, 0};
    else continue;
    int typecode = 0, colnum = 0;
    long width = 0;
    fits_get_num_rowsll(fptr, &t.nrows, &status);
    fits_get_colnum(fptr, CASEINSEN, const_cast<char *>("FLAG"), &colnum, &status);
    // The FLAG column holds one value per channel, so its repeat count is the number of channels.
    fits_get_coltype(fptr, colnum, &typecode, &t.nwave, &width, &status);
    tables.push_back(t);
  }
  fits_close_file(fptr, &status);
  // The file is closed and checked before the clock starts, so the time below contains allocations
  // alone.
  check_status(status, "sizing the records");
  // Keeps the row arrays reachable for the release after the timing.
  std::vector<char *> rowArrays;
  double t = seconds_of([&] {
    for (const Table &t : tables) {
      char *rows = static_cast<char *>(calloc(t.nrows, t.rowSize));
      rowArrays.push_back(rows);
      for (LONGLONG i = 0; i < t.nrows; i++) {
        // Where in the row the pointers go does not matter here.
        void **slots = reinterpret_cast<void **>(rows + i * t.rowSize);
        for (int a = 0; a < t.arrays; a++) slots[a] = malloc(t.nwave * sizeof(DATA));
        // The flags take one byte per channel, in the slot after the data arrays.
        slots[t.arrays] = malloc(t.nwave);
      }
    }
  });
  // Released, untimed, so that the blocks are used and cannot be left out.
  for (std::size_t k = 0; k < tables.size(); k++) {
    for (LONGLONG i = 0; i < tables[k].nrows; i++) {
      void **slots = reinterpret_cast<void **>(rowArrays[k] + i * tables[k].rowSize);
      for (int a = 0; a <= tables[k].arrays; a++) free(slots[a]);
    }
    free(rowArrays[k]);
  }
  return t;
}

// Keeps every freed block in the heap, big buffers included, so that after a
// first pass no timing pays the kernel's page faults (the plain reads' column
// buffers would otherwise be mapped afresh each time while the library's
// small blocks come back from the heap).
void keep_heap() {
  // With no mappings allowed, large requests also come from the heap, where a freed block can be
  // used again.
  mallopt(M_MMAP_MAX, 0);
  // The threshold is an int, so this is the highest value it takes; free then does not hand the
  // top of the heap back to the system below that size.
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

// One timed read: by the library, by plain CFITSIO blocks, or cell by cell;
// or the allocation of the records alone.
double read_once(const std::string &how, const char *path) {
  if (how == "alloc") return allocate_records(path);
  if (how == "lib") {
    oi_fits oi;
    double t = seconds_of([&] { read_dataset(path, &oi); });
    // Released after the clock has stopped, so the time covers the read alone.
    release_dataset(&oi);
    return t;
  }
  if (how == "raw") {
    // Declared outside the timed lambda so that freeing the buffers falls after the measurement;
    // file below is placed there for the same reason.
    std::vector<std::unique_ptr<char, Freer>> rows;
    return seconds_of([&] { rows = raw_read(path); });
  }
  PlainFile file;
  return seconds_of([&] { file = plain_read(path, how == "cells", false); });
}

// The first read of this process, then the median of `warm` more with the
// heap kept.
int time_read_mode(const std::string &how, const char *path, int warm, bool labelled) {
  if (how != "alloc" && how != "lib" && how != "plain" && how != "cells" && how != "raw") {
    fprintf(stderr, "quorvel-bench: --time-read takes lib, plain, cells, raw or alloc\n");
    return 1;
  }
  // Without warm reads the allocator keeps its default behaviour, which is what the children
  // started by time_read run with.
  if (warm > 0) keep_heap();
  double first = read_once(how, path);
  std::vector<double> again;
  for (int i = 0; i < warm; i++) again.push_back(read_once(how, path));
  // The bare number is the form that time_read parses; the labelled one answers --read. A warm
  // median follows on the same line.
  printf(labelled ? "read_oi_fits %.6f s" : "%.6f", first);
  if (warm > 0) printf(labelled ? " warm %.6f s" : " %.6f", median(again));
  printf("\n");
  return 0;
}

// Needs a fresh process: VmHWM is a high-water mark that does not sink when memory is freed, so an
// earlier peak would hide this one.
int peak_mode(const char *path) {
  long before = status_kb("VmHWM");
  oi_fits oi;
  read_dataset(path, &oi);
  // Taken right after the read, before sizing the dataset and opening the file again can raise the
  // mark.
  long after = status_kb("VmHWM");
  Sizes s = dataset_sizes(oi);
  // Four byte counts in the order in which measure_peak scans them; both places have to change
  // together.
  printf("%ld %zu %zu %zu\n", (after - before) * 1024, s.data, s.heap, widest_block(path));
  free_oi_fits(&oi);
  return 0;
}

// Runs this program with the arguments and returns what it printed.
std::string run_child(const std::vector<std::string> &args) {
  // Starts the running executable again through /proc/self/exe, so the child has the same code
  // whatever name or directory it was called from. args must not be empty, as its first entry
  // names the run in the error message.
  std::vector<std::string> argv{"quorvel-bench"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int wstatus = bench::capture("/proc/self/exe", argv, out);
  if (wstatus < 0) {
    perror("pipe");
    exit(2);
  }
  // A child that was killed or returned a code other than 0 ends the whole benchmark, so no
  // partial output is taken for a measurement.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    fprintf(stderr, "quorvel-bench: the child run %s failed\n", args[0].c_str());
    exit(2);
  }
  return out;
}

// The first read of a fresh process.
double time_read(const std::string &how, const std::string &path) {
  // The child is called without --warm and prints a single number, which strtod takes up to the
  // newline.
  return strtod(run_child({"--time-read", how, path}).c_str(), nullptr);
}

// All four are bytes: the growth of the high-water mark, then the requested, allocated and block
// sizes of peak_mode.
struct Peak {
  std::size_t peak = 0, data = 0, heap = 0, block = 0;
};

Peak measure_peak(const std::string &path) {
  Peak p;
  std::string out = run_child({"--peak", path});
  if (sscanf(out.c_str(), "%zu %zu %zu %zu", &p.peak, &p.data, &p.heap, &p.block) != 4) {
    fprintf(stderr, "quorvel-bench: the peak-memory child printed %s\n", out.c_str());
    exit(2);
  }
  return p;
}

// ---------------------------------------------------------------- one shape

struct Result {
  Shape shape;
  double fileMB = 0;
  // Reads in a fresh process each (page faults included), and repeated in
  // this process with the heap kept (none after the first pass).
  double readLib = NAN, readFloor = NAN, readNaive = NAN, readAlloc = NAN;
  // NAN stands for not measured. print_result tests for it where a line draws on another part's
  // timing.
  double warmLib = NAN, warmFloor = NAN, warmAlloc = NAN;
  double writeLib = NAN, writeFloor = NAN;
  double filterDefault = NAN, filterNarrow = NAN, copy = NAN;
  long keptDefault = 0, keptNarrow = 0, records = 0;
  // Taken from the first repetition alone, since hashing a whole dataset takes time.
  uint64_t digestDefault = 0, digestNarrow = 0; // of the outputs, to compare builds
  Peak peak;
};

struct Options {
  int reps = 5;
  // Cell by cell reads run in the first naiveReps of the reps rounds, so reps is the upper limit;
  // 0 turns them off.
  int naiveReps = 3;
  // Empty means that main creates a temporary directory and removes it at the end.
  std::string dir;
  bool read = true, write = true, filter = true, memory = true, naive = true;
};

double ratio(double a, double b) { return a / b; }

// The tiny shape only shows that everything runs; its timings judge nothing.
bool judged = true;
const char *verdict(bool met) { return !judged ? "smoke shape" : met ? "met" : "MISSED"; }

// On a mismatch, lists the keys of the columns that differ or are missing, marks unexpected ones
// with "+", and exits with 3. A key such as "3:VISAMP" names the table's position and the column.
void compare_digests(const Digest &want, const Digest &got, const char *what) {
  if (want.h == got.h) return;
  fprintf(stderr, "quorvel-bench: %s differs from the synthetic data:", what);
  for (const auto &kv : want.h) {
    auto it = got.h.find(kv.first);
    if (it == got.h.end() || it->second != kv.second) fprintf(stderr, " %s", kv.first.c_str());
  }
  for (const auto &kv : got.h)
    if (!want.h.count(kv.first)) fprintf(stderr, " +%s", kv.first.c_str());
  fprintf(stderr, "\n");
  exit(3);
}

long file_size(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}

// The files of the shape being run, removed if the run is interrupted: on
// tmpfs they hold memory until then.
char cleanupPaths[3][4096];
// Plain arrays, because a signal handler should not touch a std::string. It is set when main has
// made the directory itself, so one given with --dir is left in place.
char cleanupDir[4096];

// Uses functions that POSIX permits inside a signal handler. Restoring the default action and
// raising the signal again makes the process end by that signal, so the caller sees an
// interruption and not a normal exit.
void remove_files(int sig) {
  for (const char *p : cleanupPaths)
    if (p[0]) unlink(p);
  if (cleanupDir[0]) rmdir(cleanupDir);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The order matters: the data are built, hashed and written; both readers are checked against that
// hash; then come the timings. The synthetic dataset serves as input for writing and filtering and
// is freed before the memory run, which still needs the data file.
Result run_shape(const Shape &shape, const Options &opt) {
  Result res;
  res.shape = shape;
  const std::string base = opt.dir + "/" + shape.name;
  const std::string dataPath = base + ".fits", libOut = base + "-lib.fits",
                    plainOut = base + "-plain.fits";
  // The paths are registered before any of the files exists, so an interrupt at any later point
  // finds them.
  for (int i = 0; i < 3; i++)
    g_strlcpy(cleanupPaths[i], (i == 0 ? dataPath : i == 1 ? libOut : plainOut).c_str(),
              sizeof cleanupPaths[i]);
  oi_fits synth;
  build_dataset(shape, &synth);
  res.records = count_records(synth);
  Digest want = dataset_digest(synth);
  remove(dataPath.c_str());
  write_dataset(dataPath, synth);
  res.fileMB = file_size(dataPath) / 1e6;

  // What is timed must be the same work: both reads give the synthetic data.
  PlainFile plan = plain_read(dataPath, false, true);
  // plan was read with its headers and stays in memory, because the write part uses it as the
  // input of plain_write.
  compare_digests(want, plain_digest(plan), "the plain CFITSIO read");
  {
    oi_fits back;
    read_dataset(dataPath, &back);
    compare_digests(want, dataset_digest(back), "read_oi_fits");
    free_oi_fits(&back);
  }

  if (opt.read) {
    std::vector<double> lib, floor, naive, alloc;
    // The methods take turns within a round, so a slow spell of the machine touches them all
    // instead of one.
    for (int r = 0; r < opt.reps; r++) {
      floor.push_back(time_read("plain", dataPath));
      lib.push_back(time_read("lib", dataPath));
      alloc.push_back(time_read("alloc", dataPath));
      if (opt.naive && r < opt.naiveReps) naive.push_back(time_read("cells", dataPath));
    }
    res.readLib = median(lib);
    res.readFloor = median(floor);
    res.readNaive = median(naive);
    res.readAlloc = median(alloc);
    // These run in this process, where main has called keep_heap, so freed blocks are used again.
    std::vector<double> warmLib, warmFloor, warmAlloc;
    for (int r = 0; r < opt.reps; r++) {
      warmFloor.push_back(seconds_of([&] { plain_read(dataPath, false, false); }));
      warmAlloc.push_back(allocate_records(dataPath.c_str()));
      oi_fits oi;
      warmLib.push_back(seconds_of([&] { read_dataset(dataPath, &oi); }));
      // Outside the timer, and needed before the next round to give the blocks back to the heap.
      release_dataset(&oi);
    }
    res.warmLib = median(warmLib);
    res.warmFloor = median(warmFloor);
    res.warmAlloc = median(warmAlloc);
  }

  if (opt.write) {
    std::vector<double> lib, floor;
    for (int r = 0; r < opt.reps; r++) {
      // Both outputs are removed before their timers start, so each writer creates a new file in
      // every round.
      remove(plainOut.c_str());
      floor.push_back(seconds_of([&] { plain_write(plainOut, plan); }));
      remove(libOut.c_str());
      lib.push_back(seconds_of([&] { write_dataset(libOut, synth); }));
    }
    res.writeLib = median(lib);
    res.writeFloor = median(floor);
    // The plain writer wrote the same tables.
    oi_fits back;
    // The library reads what the plain writer made, which shows that the two writers were timed on
    // equal contents.
    read_dataset(plainOut, &back);
    compare_digests(want, dataset_digest(back), "the plain CFITSIO write");
    free_oi_fits(&back);
    remove(plainOut.c_str());
    remove(libOut.c_str());
  }
  // The plain copy is not needed any more and would only hold memory through the filter runs.
  plan.clear();

  if (opt.filter) {
    oi_filter_spec all, narrow;
    init_oi_filter(&all);
    init_oi_filter(&narrow);
    // Targets cycle through three ids, so this alone keeps one record in three.
    narrow.target_id = 2;
    const float lo = 1.5e-6f, hi = 2.45e-6f;
    // The middle half of the range, from 1.7375e-6 to 2.2125e-6, so the channel arrays are cut at
    // both ends.
    narrow.wave_range[0] = lo + 0.25f * (hi - lo);
    narrow.wave_range[1] = lo + 0.75f * (hi - lo);
    narrow.snr_range[0] = 10.0f;
    narrow.snr_range[1] = 1000.0f;
    narrow.accept_flagged = 0;

    Sizes sizes = dataset_sizes(synth);
    std::unique_ptr<char, Freer> dst(static_cast<char *>(malloc(std::max<std::size_t>(1, sizes.channels))));
    // Writing to the buffer once brings in its pages, so the first timed copy does not pay for
    // page faults.
    memset(dst.get(), 0, sizes.channels);
    guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, quiet_log, nullptr);
    std::vector<double> tAll, tNarrow, tCopy;
    for (int r = 0; r < opt.reps; r++) {
      tCopy.push_back(seconds_of([&] { copy_channels(synth, dst.get()); }));
      oi_fits out;
      tAll.push_back(seconds_of([&] { apply_oi_filter(&synth, &all, &out); }));
      res.keptDefault = count_records(out);
      // Hashing happens between the timers and is done once, since each round filters the same
      // input.
      if (r == 0) res.digestDefault = dataset_digest(out).fold();
      // out is used again for the narrow filter, so the first result must be released before that
      // call.
      release_dataset(&out);
      tNarrow.push_back(seconds_of([&] { apply_oi_filter(&synth, &narrow, &out); }));
      res.keptNarrow = count_records(out);
      if (r == 0) res.digestNarrow = dataset_digest(out).fold();
      release_dataset(&out);
    }
    g_log_remove_handler(nullptr, handler);
    res.filterDefault = median(tAll);
    res.filterNarrow = median(tNarrow);
    res.copy = median(tCopy);
  }
  free_oi_fits(&synth);
  // keep_heap has switched off automatic trimming, so the freed memory is returned explicitly
  // before the child needs its own.
  malloc_trim(0);

  if (opt.memory) res.peak = measure_peak(dataPath);
  // Must come after measure_peak, whose child opens this file.
  remove(dataPath.c_str());
  return res;
}

void print_result(const Result &r, const Options &opt) {
  const Shape &s = r.shape;
  // Set first, because the verdict calls below depend on it.
  judged = s.name != "tiny";
  printf("shape %s: %ld records x %d channels x %d table(s) of each data kind; file %.1f MB; "
         "medians of %d\n",
         s.name.c_str(), s.records, s.channels, s.tables, r.fileMB, opt.reps);
  if (opt.read) {
    // The limit itself still counts as met: 0.30 s against 0.20 s gives 1.50.
    double q = ratio(r.readLib, r.readFloor);
    printf("  read    fresh process: read_oi_fits %8.4f s   CFITSIO blocks %8.4f s   ratio %5.2f "
           "(<= 1.5: %s)\n",
           r.readLib, r.readFloor, q, verdict(q <= 1.5));
    // Sets the library against the sum of both unavoidable costs: 0.30 s against 0.15 s of block
    // reads plus 0.05 s of allocation gives 1.50.
    printf("          allocating the records' blocks alone %8.4f s: read_oi_fits / (CFITSIO "
           "blocks + allocation) %5.2f\n",
           r.readAlloc, r.readLib / (r.readFloor + r.readAlloc));
    if (!std::isnan(r.readNaive))
      printf("          cell by cell %8.4f s (%.1fx read_oi_fits)\n", r.readNaive,
             r.readNaive / r.readLib);
    q = ratio(r.warmLib, r.warmFloor);
    printf("          warm heap:     read_oi_fits %8.4f s   CFITSIO blocks %8.4f s   ratio %5.2f "
           "(<= 1.5: %s)\n",
           r.warmLib, r.warmFloor, q, verdict(q <= 1.5));
    printf("          allocating the records' blocks alone %8.4f s: read_oi_fits / (CFITSIO "
           "blocks + allocation) %5.2f\n",
           r.warmAlloc, r.warmLib / (r.warmFloor + r.warmAlloc));
  }
  if (opt.write) {
    double q = ratio(r.writeLib, r.writeFloor);
    printf("  write   write_oi_fits %7.4f s   CFITSIO blocks %8.4f s   ratio %5.2f (<= 1.5: %s)\n",
           r.writeLib, r.writeFloor, q, verdict(q <= 1.5));
  }
  if (opt.filter) {
    double q = ratio(r.filterDefault, r.copy);
    printf("  filter  default %8.4f s (%ld of %ld records)   memcpy of the channels %8.4f s   "
           "ratio %5.2f",
           r.filterDefault, r.keptDefault, r.records, r.copy, q);
    // The limit of 4 is stated for this shape alone; the others print the ratio without a verdict.
    if (s.name == "100k") printf(" (<= 4: %s)", verdict(q <= 4.0));
    // This time comes from the read part, so the line drops out when --only leaves reading out.
    if (!std::isnan(r.warmAlloc))
      printf("\n          allocating the blocks of every record alone (warm) %8.4f s: default / "
             "(memcpy + allocation) %5.2f",
             r.warmAlloc, r.filterDefault / (r.copy + r.warmAlloc));
    // The leading newline ends the line that the printf calls above have left open.
    printf("\n          narrow  %8.4f s (%ld records kept)   ratio %5.2f\n", r.filterNarrow,
           r.keptNarrow, ratio(r.filterNarrow, r.copy));
    printf("          digests of the outputs: default %016" PRIx64 ", narrow %016" PRIx64 "\n",
           r.digestDefault, r.digestNarrow);
  }
  if (opt.memory) {
    const Peak &p = r.peak;
    // The allowance is the requested size of the dataset plus one block of rows: a peak of 120 MB
    // for 99 MB + 1 MB gives 1.20, which is met.
    double q = double(p.peak) / double(p.data + p.block);
    printf("  memory  peak of a read %8.1f MB   dataset %8.1f MB + block %.2f MB   ratio %5.2f "
           "(<= 1.2: %s)\n"
           "          the heap's blocks for the dataset %8.1f MB: peak / (heap + block) %5.2f\n",
           p.peak / 1e6, p.data / 1e6, p.block / 1e6, q, verdict(q <= 1.2), p.heap / 1e6,
           double(p.peak) / double(p.heap + p.block));
  }
  // Shows the shape's results at once even when the output goes to a pipe or a file.
  fflush(stdout);
}

// Prints one table per measured part with a row per shape. Values that were not measured come out
// as nan, which keeps the number of cells constant.
void print_markdown(const std::vector<Result> &results, const Options &opt) {
  // Yields two cells at once, such as "100k | 100000 x 64 x 1", matching the first two headings of
  // each table.
  auto shape = [](const Result &r) {
    char b[128];
    snprintf(b, sizeof b, "%s | %ld x %d x %d", r.shape.name.c_str(), r.shape.records,
             r.shape.channels, r.shape.tables);
    return std::string(b);
  };
  if (opt.read) {
    printf("\n| shape | records x channels x tables | file MB | read_oi_fits s | CFITSIO blocks s "
           "| ratio (<= 1.5) | allocation alone s | ratio to blocks + allocation | cell by cell s "
           "| warm: read_oi_fits s | warm: CFITSIO blocks s | warm: ratio (<= 1.5) "
           "| warm: allocation alone s | warm: ratio to blocks + allocation |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
      printf("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.2f | %.3f | %.4f | %.4f | %.2f | %.4f "
             "| %.2f |\n",
             shape(r).c_str(), r.fileMB, r.readLib, r.readFloor, r.readLib / r.readFloor,
             r.readAlloc, r.readLib / (r.readFloor + r.readAlloc), r.readNaive, r.warmLib,
             r.warmFloor, r.warmLib / r.warmFloor, r.warmAlloc,
             r.warmLib / (r.warmFloor + r.warmAlloc));
  }
  if (opt.write) {
    printf("\n| shape | records x channels x tables | write_oi_fits s | CFITSIO blocks s "
           "| ratio (<= 1.5) |\n|---|---|---|---|---|\n");
    for (const Result &r : results)
      printf("| %s | %.4f | %.4f | %.2f |\n", shape(r).c_str(), r.writeLib, r.writeFloor,
             r.writeLib / r.writeFloor);
  }
  if (opt.filter) {
    printf("\n| shape | records x channels x tables | memcpy s | default filter s | ratio "
           "| allocation alone (warm) s | ratio to memcpy + allocation | narrow filter s | ratio "
           "| records kept (narrow) |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
      printf("| %s | %.4f | %.4f | %.2f | %.4f | %.2f | %.4f | %.2f | %ld of %ld |\n",
             shape(r).c_str(), r.copy, r.filterDefault, r.filterDefault / r.copy, r.warmAlloc,
             r.filterDefault / (r.copy + r.warmAlloc), r.filterNarrow, r.filterNarrow / r.copy,
             r.keptNarrow, r.records);
  }
  if (opt.memory) {
    printf("\n| shape | records x channels x tables | peak of a read MB | dataset MB | block MB "
           "| ratio (<= 1.2) | heap's blocks MB | peak / (heap + block) |\n"
           "|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results) {
      const Peak &p = r.peak;
      printf("| %s | %.1f | %.1f | %.2f | %.2f | %.1f | %.2f |\n", shape(r).c_str(), p.peak / 1e6,
             p.data / 1e6, p.block / 1e6, double(p.peak) / double(p.data + p.block), p.heap / 1e6,
             double(p.peak) / double(p.heap + p.block));
    }
  }
}

void usage(FILE *out) {
  fprintf(out,
          "usage: quorvel-bench [--shape NAME[,NAME...]] [--records N --channels N --tables N]\n"
          "                     [--reps N] [--naive-reps N] [--only read,write,filter,memory]\n"
          "                     [--dir DIR] [--markdown]\n"
          "       quorvel-bench --write FILE [--shape NAME | --records ...]\n"
          "       quorvel-bench --read FILE [--warm N]\n"
          "shapes (records x channels x tables of each data kind):");
  for (const Shape &s : kShapes)
    fprintf(out, " %s (%ld x %d x %d)", s.name.c_str(), s.records, s.channels, s.tables);
  fprintf(out, "\ndefault: the shapes but tiny\n");
}

// Empty pieces are dropped, so "1m,,wide," gives "1m" and "wide", and an empty string gives
// nothing. At the last piece end is s.size(), which puts start one past it and ends the loop.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  std::vector<Shape> shapes;
  // Zero records and channels mean that no custom shape was asked for; tables defaults to 1.
  Shape custom{"custom", 0, 0, 1};
  std::string writeFile, readFile, timeHow;
  int warm = 0;
  bool markdown = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see it again. Whatever
    // follows is taken, even if it looks like an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "quorvel-bench: %s needs a value\n", a.c_str());
        exit(1);
      }
      return argv[++i];
    };
    // Returns at once, so arguments after the path are not looked at.
    if (a == "--peak") return peak_mode(value().c_str());
    if (a == "--time-read") {
      // Two statements fix the order in which the values are taken: the method first, then the
      // file. A --warm that follows is still read.
      timeHow = value();
      readFile = value();
      continue;
    }
    if (a == "--shape") {
      for (const std::string &name : split(value())) {
        const Shape *s = find_shape(name);
        if (s == nullptr) {
          fprintf(stderr, "quorvel-bench: no shape %s\n", name.c_str());
          usage(stderr);
          return 1;
        }
        // Shapes add up over repeated options and run in the order given; a custom shape comes
        // last.
        shapes.push_back(*s);
      }
    } else if (a == "--records") custom.records = atol(value().c_str());
    else if (a == "--channels") custom.channels = atoi(value().c_str());
    else if (a == "--tables") custom.tables = atoi(value().c_str());
    else if (a == "--reps") opt.reps = std::max(1, atoi(value().c_str()));
    else if (a == "--naive-reps") opt.naiveReps = atoi(value().c_str());
    else if (a == "--dir") opt.dir = value();
    else if (a == "--write") writeFile = value();
    else if (a == "--read") readFile = value();
    else if (a == "--warm") warm = std::max(0, atoi(value().c_str()));
    else if (a == "--markdown") markdown = true;
    else if (a == "--only") {
      // Naming parts turns the rest off. Each further --only starts again from nothing, so the
      // last one counts.
      opt.read = opt.write = opt.filter = opt.memory = false;
      for (const std::string &part : split(value())) {
        if (part == "read") opt.read = true;
        else if (part == "write") opt.write = true;
        else if (part == "filter") opt.filter = true;
        else if (part == "memory") opt.memory = true;
        else {
          fprintf(stderr, "quorvel-bench: --only takes read, write, filter, memory\n");
          return 1;
        }
      }
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "quorvel-bench: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 1;
    }
  }
  opt.naive = opt.naiveReps > 0;
  // Either option asks for the custom shape. With --records alone the channels stay 0 and the
  // check below refuses it; --tables alone adds no shape.
  if (custom.records > 0 || custom.channels > 0) {
    if (custom.records < 0 || custom.channels < 1 || custom.tables < 1) {
      fprintf(stderr, "quorvel-bench: --records, --channels and --tables must be positive\n");
      return 1;
    }
    shapes.push_back(custom);
  }

  // Handled before keep_heap is called, so a child started by time_read runs with an untouched
  // allocator. The label is printed when the request came through --read and not --time-read.
  if (!readFile.empty())
    return time_read_mode(timeHow.empty() ? "lib" : timeHow, readFile.c_str(), warm,
                          timeHow.empty());
  if (!writeFile.empty()) {
    if (shapes.size() != 1) {
      fprintf(stderr, "quorvel-bench: --write takes exactly one shape\n");
      return 1;
    }
    oi_fits oi;
    build_dataset(shapes[0], &oi);
    remove(writeFile.c_str());
    write_dataset(writeFile, oi);
    free_oi_fits(&oi);
    return 0;
  }

  // Called before the first shape allocates anything, so the warm timings in run_shape find their
  // blocks in the heap.
  keep_heap();
  if (shapes.empty())
    for (const char *name : kDefaultShapes) shapes.push_back(*find_shape(name));
  bool ownDir = opt.dir.empty();
  if (ownDir) {
    // Memory-backed files by default: the disk's write-back would otherwise
    // swamp the differences being measured.
    const char *tmp = getenv("TMPDIR");
    // /dev/shm wins over TMPDIR when it is writable; an unset or empty TMPDIR falls back to /tmp.
    std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string tpl = root + "/quorvel-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buf(tpl.begin(), tpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
    }
    opt.dir = buf.data();
    g_strlcpy(cleanupDir, opt.dir.c_str(), sizeof cleanupDir);
  }
  // Installed once the directory is registered, so that the handler can remove it too.
  signal(SIGINT, remove_files);
  signal(SIGTERM, remove_files);
  signal(SIGHUP, remove_files);
  printf("files in %s\n", opt.dir.c_str());
  std::vector<Result> results;
  for (const Shape &s : shapes) {
    // Each shape is printed as soon as it is done, while the results are kept for the Markdown
    // tables.
    results.push_back(run_shape(s, opt));
    print_result(results.back(), opt);
  }
  if (markdown) print_markdown(results, opt);
  // rmdir works on an empty directory, which this is once run_shape has removed its files.
  if (ownDir) rmdir(opt.dir.c_str());
  return 0;
}
