// What a file holds, told from its model for a person choosing a selection:
// targets, dates, baselines, the data tables with their flagged share,
// arrays with their stations, instruments with their channels, the
// baselines, triangles and nights the data cover; as text or as JSON.
#include "oisummary.h"

#include <fitsio.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "error.hh"
#include "json.hh"
#include "oiprimary.hh"
#include "pool.hh"

namespace {

using quorvel::model::kPieceBytes;

// Releases the strings that qv_column_string hands over, on each way out of a scope.
struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

// Gives "" when the keyword is absent or cannot be read as a string. The status is local, so a
// missing keyword does not stop the description. The buffer takes 68 characters, the longest
// string a single card can hold, and the terminator.
std::string header_string(const qv_hdu *h, const char *key) {
  char value[69];
  int st = 0;
  quorvel::ErrorSaved saved;
  qv_header_get_string(qv_hdu_header_const(h), key, value, &st);
  return st == 0 ? value : "";
}

// When this returns false, *value is not to be relied on; gather then puts in a default of its
// own.
bool header_long(const qv_hdu *h, const char *key, long long *value) {
  int st = 0;
  quorvel::ErrorSaved saved;
  qv_header_get_long(qv_hdu_header_const(h), key, value, &st);
  return st == 0;
}

// A numeric column read where it lies, a block at a time, each element
// converted by the model (qv_column_doubles), without a copy of the column.
class Cells {
 public:
  Cells() = default;
  // An absent column, one of another type or one without data leaves the object empty, with size
  // and per_row 0. Loops bounded by those then do nothing, so callers need no separate test. The
  // column is borrowed from the model, which must outlive this object.
  Cells(const qv_hdu *h, const char *name) {
    const qv_column *c = qv_hdu_find_column(h, name);
    if (c == nullptr || !std::strchr("LBIJKECDM", qv_column_type(c)) ||
        qv_column_data_const(c) == nullptr)
      return;
    c_ = c;
    stride_ = qv_column_elem_size(c);
    perRow_ = static_cast<size_t>(qv_column_row_elems(c));
    n_ = static_cast<size_t>(qv_hdu_nrows(h)) * perRow_;
  }
  size_t size() const { return n_; }
  size_t per_row() const { return perRow_; }
  size_t row_bytes() const { return perRow_ * stride_; }
  // One conversion call per element, which suits the small tables; walk_piece uses fill on whole
  // blocks instead.
  double operator[](size_t i) const {
    double d;
    fill(i, i + 1, &d);
    return d;
  }
  // Elements from..to-1 into out.
  void fill(size_t from, size_t to, double *out) const {
    // The walk asks only for elements the column has: no failure to report.
    int status = 0;
    // If the conversion fails, the whole request reads as NaN, which Range::add skips and
    // station_key turns into -1.
    if (qv_column_doubles(c_, static_cast<long long>(from), static_cast<long long>(to - from), out,
                          &status) != 0)
      std::fill(out, out + (to - from), NAN);
  }

 private:
  const qv_column *c_ = nullptr;
  size_t stride_ = 0, perRow_ = 0, n_ = 0;
};

// Starts inverted, so the first number sets both ends: adding 3 and then 5 gives 3 to 5. NaN is
// skipped, and known() stays false until a number has come in.
struct Range {
  double lo = INFINITY, hi = -INFINITY;
  void add(double x) {
    if (std::isnan(x)) return;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  bool known() const { return lo <= hi; }
};

struct Target {
  double id;  // as stored: a hostile file's may be no integer at all
  std::string name;
  double ra, dec;
};

// One shape for data, OI_CORR, OI_INSPOL and other HDUs; gather fills the fields that suit the
// kind and leaves the rest at their defaults. A NaN in flagged means that there was no usable FLAG
// column, which is not the same as 0, nothing flagged.
struct Table {
  int hdu;
  std::string kind, insname, arrname, corrname, extname, xtension;
  long long rows = 0;
  long nwave = 0;
  double flagged = NAN; // fraction of flagged channels
  // -1 when NDATA cannot be read; the JSON form then says null.
  long long ndata = -1;
  std::vector<std::string> insnames;
  std::vector<long long> naxis;
};

struct Station {
  long long index;
  std::string name, telescope;
};

struct Array {
  int hdu;
  std::string arrname;
  std::vector<Station> stations;
};

struct Instrument {
  int hdu;
  std::string insname;
  long long channels = 0;
  Range wave;
  double resolution = NAN; // median EFF_WAVE / EFF_BAND
};

// Stations of a baseline (two) or triangle (three), as the data give them.
struct Combination {
  std::string arrname;
  // In ascending order, with names[k] belonging to sta[k]; a name is empty when the station is not
  // found in the array.
  std::vector<long long> sta;
  std::vector<std::string> names;
  std::map<std::string, long long> records; // per table kind
};

struct Night {
  long long day;
  Range mjd;
  long long records = 0;
};

// Filled by gather and then only read by text and json. The maps hold positions in the vectors, so
// arrays, baselines and triangles may grow but must not be reordered while the maps are in use.
struct Facts {
  int revision = 1, nhdu = 0;
  std::vector<Target> targets;
  Range mjd, base;
  std::vector<Table> data, corr, inspol, other;
  std::vector<Array> arrays;
  std::vector<Instrument> instruments;
  std::vector<Combination> baselines, triangles;
  std::vector<Night> nights;
  // Where each name's arrays and each combination are, so that a file of
  // many tables is not walked once per record.
  std::map<std::string, std::vector<size_t>> arraysOf;
  // Keyed by array name and then by sorted stations, because the same station numbers in two
  // arrays are different baselines.
  std::map<std::string, std::map<std::vector<long long>, size_t>> baselineAt, triangleAt;
};

std::string column_string(const qv_hdu *h, const char *name, long long row) {
  const qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr || qv_column_type(c) != 'A') return "";
  int st = 0;
  quorvel::ErrorSaved saved;
  std::unique_ptr<char, MallocFree> s(qv_column_string(c, row, &st));
  return s ? std::string(s.get()) : std::string();
}

// The station of an index in the array a table names ("" when unknown).
std::string station_name(const Facts &f, const std::string &arrname, long long index) {
  // Several arrays may carry one name. They are searched in file order and the first station with
  // the index wins. The scan is linear, but it runs once per station of a new combination, not
  // once per record.
  auto arrays = f.arraysOf.find(arrname);
  if (arrays == f.arraysOf.end()) return "";
  for (size_t a : arrays->second)
    for (const Station &s : f.arrays[a].stations)
      if (s.index == index) return s.name;
  return "";
}

// Where a combination of an array's stations is in the list (added at its
// first record); `at` says where the list has each.
size_t combination_at(std::vector<Combination> &list, std::map<std::vector<long long>, size_t> &at,
                      const Facts &f, const std::string &arrname, std::vector<long long> &sta) {
  // Sorting makes 2-1 and 1-2 the same baseline. The caller's vector is changed in place.
  std::sort(sta.begin(), sta.end());
  auto known = at.find(sta);
  if (known != at.end()) return known->second;
  // The size before the push is the position the new entry will get. A later record finds it here,
  // so station names are looked up just once.
  at.emplace(sta, list.size());
  Combination c{arrname, sta, {}, {}};
  for (long long s : sta) c.names.push_back(station_name(f, arrname, s));
  list.push_back(c);
  return list.size() - 1;
}

// Stations joined by "-", with the index standing in for an unknown name: stations 1 and 7, where
// only 1 is known as "A0", give "A0-7".
std::string combination_label(const Combination &c) {
  std::string s;
  for (size_t k = 0; k < c.sta.size(); k++)
    s += (k ? "-" : "") + (c.names[k].empty() ? std::to_string(c.sta[k]) : c.names[k]);
  return s;
}

// Stations of a record as the combination lists key them: integers below
// 1e15, anything else -1.
inline long long station_key(double x) {
  // The bound is tested before the cast, since converting a double that does not fit is undefined.
  // A fraction is cut off, so 3.7 becomes 3; NaN, infinities and huge values all become -1 and are
  // counted as one station.
  return std::isfinite(x) && std::fabs(x) < 1e15 ? static_cast<long long>(x) : -1;
}

// What a run of a data table's rows holds. Pieces are walked on any thread
// and joined in the rows' order, which gives what one walk gives: ranges
// keep the first of equal ends, combinations their first record.
struct Seen {
  // Sorted; for a baseline the third entry stays 0.
  long long sta[3];
  long long records;
};

// Rows r0 up to but not including r1 of one table, with what was found there. One thread alone
// writes a piece while the walks are only read, so no lock is needed.
struct Piece {
  size_t walk;
  size_t r0, r1;
  size_t flagged = 0;
  Range mjd, base;
  std::vector<Night> nights;
  std::vector<Seen> combos; // in the order of their first record
};

// One data table's columns as the pieces read them.
struct Walk {
  size_t table; // in Facts::data
  const unsigned char *flag = nullptr;
  size_t flagPerRow = 0;
  Cells mjd;
  double longitude = 0;
  Cells sta;
  size_t per = 0; // stations per record (0: no combinations counted)
  Cells u, v, u2, v2; // OI_T3: u and v are U1COORD and V1COORD
  size_t baseK = 0;   // elements per row with a baseline (0: none)
  bool triangle = false;
};

// Where a piece has each combination: an open-addressed table over the
// stations packed into one word, a map for indices too wide to pack.
class SeenAt {
 public:
  // Returns the position of the stations in `seen`, adding them with no records if new. The key
  // gives each index plus one its own 20 bits, and a final 1 keeps it from being 0, which marks an
  // empty slot: stations 1 and 2 give 1 + 2 + 3 * 1048576 = 3145731. sta must have three elements
  // even when per is 2.
  size_t find_or_add(const long long *sta, size_t per, std::vector<Seen> &seen) {
    uint64_t key = 1;
    bool packed = true;
    for (size_t k = 0; k < per; k++) {
      // Index plus one must fit its 20 bits, so -1 up to 1048574 can be packed. One index outside
      // this sends the whole combination to the map, as the key could then collide with another.
      if (sta[k] < -1 || sta[k] >= kLimit - 1) packed = false;
      key += static_cast<uint64_t>(sta[k] + 1) << (kBits * k);
    }
    if (!packed) {
      std::array<long long, 3> wide{{sta[0], sta[1], per > 2 ? sta[2] : 0}};
      auto at = wide_.find(wide);
      if (at != wide_.end()) return at->second;
      wide_.emplace(wide, seen.size());
      return add(sta, seen);
    }
    // Growing before the table is more than half full leaves empty slots, without which the probe
    // below would not end for a new key. The first call allocates 64 slots, and the 33rd entry
    // takes the table to 128.
    if (2 * (used_ + 1) > keys_.size()) grow();
    // Sizes are powers of two, so the mask replaces a remainder and lets the probe wrap round.
    size_t mask = keys_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == key) return at_[i];
      if (keys_[i] == 0) {
        keys_[i] = key;
        at_[i] = seen.size();
        used_++;
        return add(sta, seen);
      }
    }
  }

 private:
  // Three fields of 20 bits take 60 of the key's 64, so adding the 1 cannot overflow.
  static constexpr int kBits = 20;
  static constexpr long long kLimit = 1LL << kBits;
  // The multiplication carries differences in the low bits upwards. The high half is kept because
  // the mask would otherwise see the less mixed bits.
  static size_t hash(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32); }
  static size_t add(const long long *sta, std::vector<Seen> &seen) {
    Seen s{{sta[0], sta[1], sta[2]}, 0};
    seen.push_back(s);
    return seen.size() - 1;
  }
  // A slot depends on the mask, so each key is placed again. Keys are distinct, so the first free
  // slot will do. The positions in at_ refer to `seen` and move along unchanged.
  void grow() {
    std::vector<uint64_t> keys(std::max<size_t>(64, 2 * keys_.size()), 0);
    std::vector<size_t> at(keys.size());
    const size_t mask = keys.size() - 1;
    for (size_t j = 0; j < keys_.size(); j++) {
      if (keys_[j] == 0) continue;
      size_t i = hash(keys_[j]) & mask;
      while (keys[i] != 0) i = (i + 1) & mask;
      keys[i] = keys_[j];
      at[i] = at_[j];
    }
    keys_.swap(keys);
    at_.swap(at);
  }
  std::vector<uint64_t> keys_; // 0: empty
  std::vector<size_t> at_;
  size_t used_ = 0;
  std::map<std::array<long long, 3>, size_t> wide_;
};

// A baseline whose squared length lies this far inside the squares of a
// range's ends has its length strictly inside them (the square's rounding
// and hypot's are a few parts in 1e16): it cannot move the range, and its
// hypot is not taken. Ends beyond 1e-100 .. 1e100 rule nothing out.
class Inside {
 public:
  // Limits left inverted hold nothing, so each baseline is measured.
  Inside() = default;
  explicit Inside(const Range &r) {
    if (!r.known() || r.hi < 1e-100 || r.hi > 1e100) return;
    if (r.lo == 0) lo_ = 0; // a positive square has a positive length
    else if (r.lo >= 1e-100) lo_ = r.lo * r.lo * (1 + 1e-9);
    hi_ = r.hi * r.hi * (1 - 1e-9);
  }
  // For a range of 10 to 100 the limits are just above 100 and just below 10000: coordinates (30,
  // 40) give 2500, and the length 50 need not be taken. A NaN fails both comparisons and goes on
  // to Range::add, which skips it.
  bool holds(double square) const { return square > lo_ && square < hi_; }

 private:
  double lo_ = INFINITY, hi_ = -INFINITY;
};

// Sorts two or three stations, without branches: the data give them in
// either order.
inline void sort_stations(long long *s, size_t n) {
  auto order = [](long long &a, long long &b) {
    const long long lo = std::min(a, b), hi = std::max(a, b);
    a = lo;
    b = hi;
  };
  // For three stations, order the first pair, the last pair and the first pair again: 3,1,2
  // becomes 1,3,2, then 1,2,3, which the last step leaves alone.
  order(s[0], s[1]);
  if (n < 3) return;
  order(s[1], s[2]);
  order(s[0], s[1]);
}

// How many of n bytes are not zero, eight at a time.
size_t nonzero_bytes(const unsigned char *p, size_t n) {
  // Adding 0x7f to a byte's low seven bits sets its top bit when any of them is set; OR with x
  // adds the bytes whose top bit was set already. No sum exceeds 0xfe, so nothing carries into the
  // next byte.
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full, high = 0x8080808080808080ull;
  size_t count = 0, k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    // Copied, since p need not be aligned for a 64-bit load.
    std::memcpy(&x, p + k, 8);
    // A one in each byte that is not zero, added up by the multiplication.
    const uint64_t ones = ((((x & low7) + low7) | x) & high) >> 7;
    // The product's top byte is the sum of the eight ones, at most 8.
    count += static_cast<size_t>((ones * 0x0101010101010101ull) >> 56);
  }
  for (; k < n; k++) count += p[k] != 0;
  return count;
}

// Gathers one piece in separate passes over flags, dates, stations and coordinates, converting at
// most 512 values at a time into buffers on the stack. It writes nothing but p, so it may run on
// any thread; gather joins the results.
void walk_piece(const Walk &w, Piece &p) {
  constexpr size_t kBlock = 512;
  double a[kBlock], b[kBlock], c[kBlock], d[kBlock];
  if (w.flag)
    p.flagged = nonzero_bytes(w.flag + p.r0 * w.flagPerRow, (p.r1 - p.r0) * w.flagPerRow);
  size_t last = 0; // the night of the last record, most often the next one's
  std::unordered_map<long long, size_t> nightAt;
  // NaN equals nothing, so the first record always has its night computed.
  double previous = NAN;
  // LLONG_MIN stands for no night: records with that day count towards the MJD range but towards
  // no night.
  long long day = LLONG_MIN;
  // Counts elements rather than rows, so an MJD column with several values per row yields a record
  // for each. Without the column per_row is 0 and the loop does not run.
  for (size_t i = p.r0 * w.mjd.per_row(), end = p.r1 * w.mjd.per_row(); i < end; i += kBlock) {
    const size_t n = std::min(kBlock, end - i);
    w.mjd.fill(i, i + n, a);
    for (size_t j = 0; j < n; j++) p.mjd.add(a[j]);
    for (size_t j = 0; j < n; j++) {
      // Records of one exposure share their MJD.
      if (!(a[j] == previous)) day = qv_night(a[j], w.longitude);
      previous = a[j];
      if (day == LLONG_MIN) continue;
      if (last >= p.nights.size() || p.nights[last].day != day) {
        // The position offered is taken only when the day is new, and it is then the one the push
        // below fills; otherwise the emplace finds the known night.
        auto at = nightAt.emplace(day, p.nights.size());
        if (at.second) p.nights.push_back(Night{day, {}, 0});
        last = at.first->second;
      }
      p.nights[last].mjd.add(a[j]);
      p.nights[last].records++;
    }
  }
  if (w.per != 0) {
    SeenAt at;
    // 512 / 3 = 170 rows, so a triangle's block needs 510 values and fits in `a`.
    const size_t rows = kBlock / 3;
    for (size_t r = p.r0; r < p.r1; r += rows) {
      const size_t n = std::min(rows, p.r1 - r);
      w.sta.fill(r * w.per, (r + n) * w.per, a);
      for (size_t j = 0; j < n; j++) {
        // Zeroed for each record, so that a baseline's unused third entry is the same each time.
        long long s[3] = {0, 0, 0};
        for (size_t k = 0; k < w.per; k++) s[k] = station_key(a[j * w.per + k]);
        sort_stations(s, w.per);
        p.combos[at.find_or_add(s, w.per, p.combos)].records++;
      }
    }
  }
  Inside inside;
  // Most squares fall inside the range so far and cost no square root. The limits are rebuilt
  // after each length that was added, since that may have widened the range.
  auto baseline = [&p, &inside](double x, double y) {
    if (inside.holds(x * x + y * y)) return;
    p.base.add(std::hypot(x, y));
    inside = Inside(p.base);
  };
  // baseK is the smallest element count of the coordinate columns, and 0 if one is absent, which
  // skips the pass.
  for (size_t i = p.r0 * w.baseK, end = p.r1 * w.baseK; i < end; i += kBlock) {
    const size_t n = std::min(kBlock, end - i);
    w.u.fill(i, i + n, a);
    w.v.fill(i, i + n, b);
    if (!w.triangle) {
      for (size_t j = 0; j < n; j++) baseline(a[j], b[j]);
      continue;
    }
    w.u2.fill(i, i + n, c);
    w.v2.fill(i, i + n, d);
    for (size_t j = 0; j < n; j++) {
      baseline(a[j], b[j]);
      baseline(c[j], d[j]);
      // The triangle's third side is the sum of the other two, which the table does not store: (3,
      // 0) and (0, 4) give (3, 4), a length of 5. Its sign does not matter to a length.
      baseline(a[j] + c[j], b[j] + d[j]);
    }
  }
}

// A range joined with one that came after it.
void join(Range &into, const Range &later) {
  // On a tie min and max return their first argument, the earlier end. An empty range has inverted
  // infinite ends and so changes nothing.
  into.lo = std::min(into.lo, later.lo);
  into.hi = std::max(into.hi, later.hi);
}

// Reads arrays and instruments, then the other HDUs in file order while cutting the data tables
// into pieces; the pool walks the pieces, and a last loop on this thread joins them. That loop
// gives the same result whatever order the threads worked in.
Facts gather(const qv_file *f) {
  Facts out;
  out.revision = qv_file_revision(f);
  out.nhdu = qv_file_nhdu(f);
  std::vector<Walk> walks;
  std::vector<Piece> pieces;
  unsigned long long bytes = 0;
  // Arrays and instruments first: the data's stations are named from them.
  for (int i = 1; i < out.nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    if (qv_hdu_kind(h) == QV_OI_ARRAY) {
      Array a{i, header_string(h, "ARRNAME"), {}};
      const Cells idx(h, "STA_INDEX");
      // Bounded by the index column as well: without a readable STA_INDEX no station is listed.
      for (long long r = 0; r < qv_hdu_nrows(h) && r < static_cast<long long>(idx.size()); r++)
        a.stations.push_back({std::fabs(idx[r]) < 1e15 ? static_cast<long long>(idx[r]) : -1,
                              column_string(h, "STA_NAME", r), column_string(h, "TEL_NAME", r)});
      // Taken before the push, so it is the position the array is about to get.
      out.arraysOf[a.arrname].push_back(out.arrays.size());
      out.arrays.push_back(a);
    } else if (qv_hdu_kind(h) == QV_OI_WAVELENGTH) {
      Instrument ins{i, header_string(h, "INSNAME"), qv_hdu_nrows(h), {}, NAN};
      const Cells wave(h, "EFF_WAVE"), band(h, "EFF_BAND");
      std::vector<double> r;
      for (size_t k = 0; k < wave.size(); k++) ins.wave.add(wave[k]);
      // A band that is zero, negative or NaN fails the first test, and the second drops quotients
      // that are not finite.
      for (size_t k = 0; k < wave.size() && k < band.size(); k++)
        if (band[k] > 0 && std::isfinite(wave[k] / band[k])) r.push_back(wave[k] / band[k]);
      if (!r.empty()) {
        // Places only the middle value, without a full sort. For an even count it is the upper of
        // the two middle ones: of four values, the third smallest.
        std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
        ins.resolution = r[r.size() / 2];
      }
      out.instruments.push_back(ins);
    }
  }
  for (int i = 1; i < out.nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    const int kind = qv_hdu_kind(h);
    Table t;
    t.hdu = i;
    t.kind = kind == QV_OTHER ? "" : qv_kind_name(kind);
    t.extname = qv_hdu_extname(h);
    t.rows = kind == QV_OTHER ? 0 : qv_hdu_nrows(h);
    if (kind == QV_OI_TARGET) {
      const Cells ids(h, "TARGET_ID"), ra(h, "RAEP0"), dec(h, "DECEP0");
      const qv_column *names = qv_hdu_find_column(h, "TARGET");
      for (long long r = 0; r < t.rows; r++) {
        // A column that is absent or too short gives an id of 0 and coordinates of NaN instead of
        // dropping the target.
        Target tg{r < static_cast<long long>(ids.size()) ? ids[r] : 0, "",
                  r < static_cast<long long>(ra.size()) ? ra[r] : NAN,
                  r < static_cast<long long>(dec.size()) ? dec[r] : NAN};
        int st = 0;
        std::unique_ptr<char, MallocFree> s(
            names && qv_column_type(names) == 'A' ? qv_column_string(names, r, &st) : nullptr);
        if (s) tg.name = s.get();
        out.targets.push_back(tg);
      }
    } else if (qv_kind_is_data(kind)) {
      t.insname = header_string(h, "INSNAME");
      t.arrname = header_string(h, "ARRNAME");
      t.corrname = header_string(h, "CORRNAME");
      t.nwave = qv_hdu_nwave(f, h);
      const qv_column *flag = qv_hdu_find_column(h, "FLAG");
      // Counted by the pieces.
      if (flag && qv_column_type(flag) == 'L' && t.rows > 0 && qv_column_row_elems(flag) > 0)
        t.flagged = 0;
      Walk w;
      // The position `t` will have once it is pushed at the end of this branch; nothing may be
      // added to out.data in between.
      w.table = out.data.size();
      // flagged was set to 0 just above only for a logical FLAG column with cells, so a number
      // here means that flag can be used.
      if (t.rows > 0 && !std::isnan(t.flagged)) {
        w.flag = static_cast<const unsigned char *>(qv_column_data_const(flag));
        w.flagPerRow = static_cast<size_t>(qv_column_row_elems(flag));
      }
      w.mjd = Cells(h, "MJD");
      w.longitude = qv_hdu_longitude(f, h);
      // Combinations are counted only when STA_INDEX holds exactly this many values per row, since
      // walk_piece steps through it by this width.
      const size_t per = kind == QV_OI_T3 ? 3 : 2;
      w.sta = Cells(h, "STA_INDEX");
      if ((kind == QV_OI_VIS || kind == QV_OI_VIS2 || kind == QV_OI_T3) &&
          w.sta.size() == per * static_cast<size_t>(t.rows))
        w.per = per;
      if (kind == QV_OI_VIS || kind == QV_OI_VIS2) {
        w.u = Cells(h, "UCOORD");
        w.v = Cells(h, "VCOORD");
        // The smaller count keeps the reads within both columns; a missing coordinate makes it 0
        // and leaves the table out of the baseline range.
        w.baseK = std::min(w.u.per_row(), w.v.per_row());
      } else if (kind == QV_OI_T3) {
        w.triangle = true;
        w.u = Cells(h, "U1COORD");
        w.v = Cells(h, "V1COORD");
        w.u2 = Cells(h, "U2COORD");
        w.v2 = Cells(h, "V2COORD");
        w.baseK = std::min({w.u.per_row(), w.v.per_row(), w.u2.per_row(), w.v2.per_row()});
      }
      // Pieces of about the pool's size in the bytes they read.
      const size_t rowBytes = std::max<size_t>(
          1, w.flagPerRow + w.mjd.row_bytes() + (w.per ? w.sta.row_bytes() : 0) +
                 (w.baseK ? w.u.row_bytes() + w.v.row_bytes() + w.u2.row_bytes() + w.v2.row_bytes()
                          : 0));
      // With 1000 bytes per row a piece has 4194304 / 1000 = 4194 rows; a row wider than a piece
      // still makes one of its own. A table without rows makes no piece, but is still listed.
      const size_t rows = static_cast<size_t>(t.rows), step = std::max<size_t>(1, kPieceBytes / rowBytes);
      for (size_t r = 0; r < rows; r += step) {
        Piece piece;
        // The walk is pushed after its pieces, so its position is the present size.
        piece.walk = walks.size();
        piece.r0 = r;
        piece.r1 = std::min(rows, r + step);
        pieces.push_back(std::move(piece));
      }
      // The total decides the number of threads: below 8 MB pool_threads answers 1, and the
      // caller's thread does the work alone.
      bytes += static_cast<unsigned long long>(rows) * rowBytes;
      walks.push_back(std::move(w));
      out.data.push_back(t);
    } else if (kind == QV_OI_CORR) {
      t.corrname = header_string(h, "CORRNAME");
      if (!header_long(h, "NDATA", &t.ndata)) t.ndata = -1;
      out.corr.push_back(t);
    } else if (kind == QV_OI_INSPOL) {
      t.arrname = header_string(h, "ARRNAME");
      t.nwave = qv_hdu_nwave(f, h);
      const qv_column *ins = qv_hdu_find_column(h, "INSNAME");
      // Keeps each instrument name once, in the order of its first row.
      for (long long r = 0; ins && qv_column_type(ins) == 'A' && r < t.rows; r++) {
        int st = 0;
        std::unique_ptr<char, MallocFree> s(qv_column_string(ins, r, &st));
        if (s && std::find(t.insnames.begin(), t.insnames.end(), s.get()) == t.insnames.end())
          t.insnames.push_back(s.get());
      }
      out.inspol.push_back(t);
    } else if (kind == QV_OTHER) {
      t.xtension = header_string(h, "XTENSION");
      long long naxis = 0;
      // FITS allows at most 999 axes, which also bounds the loop when the keyword holds a huge
      // number. An axis whose length cannot be read is listed as 0.
      if (header_long(h, "NAXIS", &naxis))
        for (long long a = 1; a <= naxis && a <= 999; a++) {
          long long len = 0;
          std::string key = "NAXIS" + std::to_string(a);
          t.naxis.push_back(header_long(h, key.c_str(), &len) ? len : 0);
        }
      out.other.push_back(t);
    }
  }
  // Each increment hands out one index, so no piece is walked twice and threads that finish early
  // take more.
  std::atomic<size_t> next{0};
  // Returns once each thread has finished, so the pieces can be read below without a lock. Neither
  // vector grows any more, which keeps the references used by the threads valid.
  quorvel::model::on_threads(quorvel::model::pool_threads(bytes, pieces.size()), [&] {
    for (size_t i; (i = next++) < pieces.size();) walk_piece(walks[pieces[i].walk], pieces[i]);
  });
  // Joined in the file's order and the rows'.
  std::unordered_map<long long, size_t> nightAt;
  // Counts for the table being joined, by position in its list of combinations.
  std::map<size_t, long long> records;
  for (size_t k = 0; k < pieces.size(); k++) {
    const Piece &p = pieces[k];
    const Walk &w = walks[p.walk];
    Table &t = out.data[w.table];
    if (w.flag) {
      t.flagged += static_cast<double>(p.flagged);
      // True at a table's last piece, as the pieces of one walk are neighbours. Until then flagged
      // is a running count, here divided by the number of cells: 30 flags in 10 rows of 6 channels
      // give 0.5.
      if (k + 1 == pieces.size() || pieces[k + 1].walk != p.walk)
        t.flagged /= static_cast<double>(static_cast<size_t>(t.rows) * w.flagPerRow);
    }
    join(out.mjd, p.mjd);
    for (const Night &n : p.nights) {
      auto at = nightAt.emplace(n.day, out.nights.size());
      if (at.second) out.nights.push_back(Night{n.day, {}, 0});
      Night &into = out.nights[at.first->second];
      join(into.mjd, n.mjd);
      into.records += n.records;
    }
    if (w.per != 0) {
      std::vector<Combination> &list = w.triangle ? out.triangles : out.baselines;
      auto &at = (w.triangle ? out.triangleAt : out.baselineAt)[t.arrname];
      for (const Seen &c : p.combos) {
        // Only the first `per` entries; the padding 0 of a baseline must not become a station.
        std::vector<long long> sta(c.sta, c.sta + w.per);
        records[combination_at(list, at, out, t.arrname, sta)] += c.records;
      }
      // The table's records by combination, added to each once.
      if (k + 1 == pieces.size() || pieces[k + 1].walk != p.walk) {
        // Tables of the same kind add up under one name. Clearing the map afterwards keeps the
        // next table from counting these again.
        for (const auto &[i, n] : records) list[i].records[t.kind] += n;
        records.clear();
      }
    }
    join(out.base, p.base);
  }
  // Done last: nights were in the order first met, and nightAt's positions no longer hold after
  // the sort.
  std::sort(out.nights.begin(), out.nights.end(),
            [](const Night &a, const Night &b) { return a.day < b.day; });
  return out;
}

std::string printf_string(const char *format, ...) G_GNUC_PRINTF(1, 2);
// GLib allocates a string as long as the text needs, so long names are not cut; it is copied and
// released with g_free.
std::string printf_string(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *s = g_strdup_vprintf(format, args);
  va_end(args);
  std::string out = s;
  g_free(s);
  return out;
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}


std::string json_number(double x) {
  // JSON has no NaN or infinity, so both become null. Seventeen significant digits are enough to
  // read back the same double.
  if (!std::isfinite(x)) return "null";
  return printf_string("%.17g", x);
}

std::string json_range(const Range &r) {
  return r.known() ? "[" + json_number(r.lo) + ", " + json_number(r.hi) + "]" : "null";
}

// Each section is printed with its count even when it is empty, so a reader can tell "none" from
// "not looked at".
std::string text(const Facts &f) {
  std::string s = printf_string("OIFITS revision %d, %s:\n", f.revision,
                                plural(f.nhdu, "HDU", "HDUs").c_str());
  s += "  " + plural(f.targets.size(), "target", "targets") + ":\n";
  for (const Target &t : f.targets)
    s += printf_string("    TARGET_ID=%.17g  TARGET='%s'  RA=%.6f  DEC=%+.6f deg\n", t.id,
                       t.name.c_str(), t.ra, t.dec);
  s += f.mjd.known() ? printf_string("  MJD: %.6f - %.6f\n", f.mjd.lo, f.mjd.hi)
                     : std::string("  MJD: none\n");
  s += f.base.known() ? printf_string("  Baseline: %.2f - %.2fm\n", f.base.lo, f.base.hi)
                      : std::string("  Baseline: none\n");
  s += "  " + plural(f.data.size(), "data table", "data tables") + ":\n";
  for (const Table &t : f.data) {
    s += printf_string("    HDU %d %s  INSNAME='%s'  ARRNAME='%s'", t.hdu, t.kind.c_str(),
                       t.insname.c_str(), t.arrname.c_str());
    if (!t.corrname.empty()) s += "  CORRNAME='" + t.corrname + "'";
    s += printf_string("  %lld records x %ld channels", t.rows, t.nwave);
    // No percentage is given where flagged is NaN, rather than a misleading 0.
    s += std::isnan(t.flagged) ? std::string("\n")
                               : printf_string(", %.1f%% flagged\n", 100.0 * t.flagged);
  }
  s += "  " + plural(f.corr.size(), "OI_CORR table", "OI_CORR tables") + ":\n";
  for (const Table &t : f.corr)
    s += printf_string("    HDU %d  CORRNAME='%s'  NDATA=%lld  %lld correlations\n", t.hdu,
                       t.corrname.c_str(), t.ndata, t.rows);
  s += "  " + plural(f.inspol.size(), "OI_INSPOL table", "OI_INSPOL tables") + ":\n";
  for (const Table &t : f.inspol) {
    s += printf_string("    HDU %d  ARRNAME='%s'  %lld rows x %ld channels", t.hdu,
                       t.arrname.c_str(), t.rows, t.nwave);
    for (size_t k = 0; k < t.insnames.size(); k++)
      s += (k ? ", '" : "  INSNAME '") + t.insnames[k] + "'";
    s += "\n";
  }
  s += "  " + plural(f.other.size(), "other HDU", "other HDUs") + ":\n";
  for (const Table &t : f.other) {
    s += printf_string("    HDU %d %s", t.hdu, t.xtension.empty() ? "?" : t.xtension.c_str());
    s += t.extname.empty() ? std::string("  (no EXTNAME)") : "  EXTNAME='" + t.extname + "'";
    for (size_t a = 0; a < t.naxis.size(); a++)
      s += (a ? " x " : "  ") + std::to_string(t.naxis[a]);
    s += "\n";
  }
  s += "  " + plural(f.arrays.size(), "array", "arrays") + ":\n";
  for (const Array &a : f.arrays) {
    s += printf_string("    HDU %d  ARRNAME='%s'  %s:\n", a.hdu, a.arrname.c_str(),
                       plural(a.stations.size(), "station", "stations").c_str());
    for (const Station &st : a.stations)
      s += printf_string("      STA_INDEX=%lld  STA_NAME='%s'  TEL_NAME='%s'\n", st.index,
                         st.name.c_str(), st.telescope.c_str());
  }
  s += "  " + plural(f.instruments.size(), "instrument", "instruments") + ":\n";
  for (const Instrument &i : f.instruments) {
    s += printf_string("    HDU %d  INSNAME='%s'  %s", i.hdu, i.insname.c_str(),
                       plural(static_cast<size_t>(i.channels), "channel", "channels").c_str());
    // EFF_WAVE is in metres: 1.65e-6 is shown as 1650.0nm.
    if (i.wave.known())
      s += printf_string("  %.1f - %.1fnm", i.wave.lo * 1e9, i.wave.hi * 1e9);
    if (std::isfinite(i.resolution)) s += printf_string("  R=%.0f", i.resolution);
    s += "\n";
  }
  // Baselines and triangles share one loop; the address of the list tells which words to use.
  for (const auto *list : {&f.baselines, &f.triangles}) {
    const bool tri = list == &f.triangles;
    s += "  " + plural(list->size(), tri ? "triangle" : "baseline", tri ? "triangles" : "baselines") +
         " in the data:\n";
    for (const Combination &c : *list) {
      s += "    " + (c.arrname.empty() ? std::string("?") : c.arrname) + " " +
           combination_label(c) + " ";
      bool first = true;
      for (const auto &kv : c.records) {
        // The separator comes before each entry but the first, and the map orders the kinds by
        // name, which gives "OI_VIS 12, OI_VIS2 24".
        s += printf_string("%s %s %lld", first ? "" : ",", kv.first.c_str(), kv.second);
        first = false;
      }
      s += "\n";
    }
  }
  s += "  " + plural(f.nights.size(), "night", "nights") + ":\n";
  for (const Night &n : f.nights)
    s += printf_string("    %s  MJD %.6f - %.6f  %s\n",
                       quorvel::primary::iso_date(static_cast<double>(n.day)).substr(0, 10).c_str(),
                       n.mjd.lo, n.mjd.hi,
                       plural(static_cast<size_t>(n.records), "record", "records").c_str());
  return s;
}

// Builds one object on a single line. A null name or records leaves its member out instead of
// writing null. The text that opens a section also closes the array of the section before it, so
// sections cannot be moved or removed on their own.
std::string json(const Facts &f, const char *name, const char *records) {
  std::string s = "{";
  if (name) s += "\"file\": " + qvjson::string(name) + ", ";
  if (records) s += "\"revision1_summary\": " + qvjson::string(records) + ", ";
  s += "\"revision\": " + std::to_string(f.revision) +
                  ", \"hdus\": " + std::to_string(f.nhdu) + ", \"targets\": [";
  for (size_t k = 0; k < f.targets.size(); k++) {
    const Target &t = f.targets[k];
    s += std::string(k ? ", " : "") + "{\"target_id\": " + json_number(t.id) +
         ", \"target\": " + qvjson::string(t.name) + ", \"raep0\": " + json_number(t.ra) +
         ", \"decep0\": " + json_number(t.dec) + "}";
  }
  s += "], \"mjd\": " + json_range(f.mjd) + ", \"baseline\": " + json_range(f.base) +
       ", \"data\": [";
  for (size_t k = 0; k < f.data.size(); k++) {
    const Table &t = f.data[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(t.hdu) +
         ", \"extname\": " + qvjson::string(t.kind) + ", \"insname\": " + qvjson::string(t.insname) +
         ", \"arrname\": " + qvjson::string(t.arrname) + ", \"corrname\": " +
         qvjson::string(t.corrname) + ", \"records\": " + std::to_string(t.rows) +
         ", \"channels\": " + std::to_string(t.nwave) +
         ", \"flagged\": " + json_number(t.flagged) + "}";
  }
  s += "], \"corr\": [";
  for (size_t k = 0; k < f.corr.size(); k++) {
    const Table &t = f.corr[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(t.hdu) +
         ", \"corrname\": " + qvjson::string(t.corrname) +
         ", \"ndata\": " + (t.ndata >= 0 ? std::to_string(t.ndata) : "null") +
         ", \"correlations\": " + std::to_string(t.rows) + "}";
  }
  s += "], \"inspol\": [";
  for (size_t k = 0; k < f.inspol.size(); k++) {
    const Table &t = f.inspol[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(t.hdu) +
         ", \"arrname\": " + qvjson::string(t.arrname) + ", \"rows\": " + std::to_string(t.rows) +
         ", \"channels\": " + std::to_string(t.nwave) + ", \"insnames\": [";
    for (size_t j = 0; j < t.insnames.size(); j++)
      s += std::string(j ? ", " : "") + qvjson::string(t.insnames[j]);
    s += "]}";
  }
  s += "], \"other\": [";
  for (size_t k = 0; k < f.other.size(); k++) {
    const Table &t = f.other[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(t.hdu) +
         ", \"xtension\": " + qvjson::string(t.xtension) + ", \"extname\": " +
         qvjson::string(t.extname) + ", \"naxis\": [";
    for (size_t a = 0; a < t.naxis.size(); a++)
      s += std::string(a ? ", " : "") + std::to_string(t.naxis[a]);
    s += "]}";
  }
  s += "], \"arrays\": [";
  for (size_t k = 0; k < f.arrays.size(); k++) {
    const Array &a = f.arrays[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(a.hdu) +
         ", \"arrname\": " + qvjson::string(a.arrname) + ", \"stations\": [";
    for (size_t j = 0; j < a.stations.size(); j++)
      s += std::string(j ? ", " : "") + "{\"sta_index\": " + std::to_string(a.stations[j].index) +
           ", \"sta_name\": " + qvjson::string(a.stations[j].name) +
           ", \"tel_name\": " + qvjson::string(a.stations[j].telescope) + "}";
    s += "]}";
  }
  s += "], \"instruments\": [";
  for (size_t k = 0; k < f.instruments.size(); k++) {
    const Instrument &i = f.instruments[k];
    s += std::string(k ? ", " : "") + "{\"hdu\": " + std::to_string(i.hdu) +
         ", \"insname\": " + qvjson::string(i.insname) +
         ", \"channels\": " + std::to_string(i.channels) +
         ", \"wavelength\": " + json_range(i.wave) +
         ", \"resolution\": " + json_number(i.resolution) + "}";
  }
  for (const auto *list : {&f.baselines, &f.triangles}) {
    // On the first pass this closes the instruments' array, on the second the baselines'.
    s += list == &f.baselines ? "], \"baselines\": [" : "], \"triangles\": [";
    for (size_t k = 0; k < list->size(); k++) {
      const Combination &c = (*list)[k];
      s += std::string(k ? ", " : "") + "{\"arrname\": " + qvjson::string(c.arrname) +
           ", \"sta_index\": [";
      for (size_t j = 0; j < c.sta.size(); j++) s += (j ? ", " : "") + std::to_string(c.sta[j]);
      s += "], \"stations\": [";
      // An unknown station keeps its place as null, so that stations and sta_index stay parallel.
      for (size_t j = 0; j < c.names.size(); j++)
        s += (j ? ", " : "") + (c.names[j].empty() ? std::string("null") : qvjson::string(c.names[j]));
      s += "], \"records\": {";
      bool first = true;
      for (const auto &kv : c.records) {
        s += std::string(first ? "" : ", ") + qvjson::string(kv.first) + ": " +
             std::to_string(kv.second);
        first = false;
      }
      // Closes the records object and then the combination.
      s += "}}";
    }
  }
  s += "], \"nights\": [";
  for (size_t k = 0; k < f.nights.size(); k++) {
    const Night &n = f.nights[k];
    s += std::string(k ? ", " : "") + "{\"night\": " +
         qvjson::string(quorvel::primary::iso_date(static_cast<double>(n.day)).substr(0, 10)) +
         ", \"mjd\": " + json_range(n.mjd) + ", \"records\": " + std::to_string(n.records) + "}";
  }
  // Closes the array of nights and the whole object.
  return s + "]}";
}

} // namespace

// Returns null only for a null file here; a format other than QV_DESCRIBE_JSON gives the text
// form, which uses neither name nor records_summary. The result is duplicated because the string
// built here ends with the call.
extern "C" char *qv_file_describe(const qv_file *file, int format, const char *name,
                                  const char *records_summary) {
  if (file == nullptr) return nullptr;
  const Facts f = gather(file);
  return qv_xstrdup(format == QV_DESCRIBE_JSON ? json(f, name, records_summary) : text(f));
}
