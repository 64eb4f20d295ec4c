// The point table (oiexport.h): what every data point of a model is, as the
// selection's plan keeps it, decided here once for quorvel-export's text and
// for the columns oidata's to_table() binds.
#include "oiexport.h"

#include <fitsio.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hh"
#include "select.hh"

namespace {

// These values index kColumns and the arrays values and texts of qv_points, and Writer emits its
// fields in this same order. A new column therefore needs its place here, a row in kColumns, a
// store in fill() and a field in Writer::table().
enum Column {
  kFile, kExtname, kInsname, kArrname, kTargetId, kTarget, kMjd, kStations, kU, kV, kU2, kV2,
  kChannel, kWavelength, kBandwidth, kSfU, kSfV, kSf, kQuantity, kUnit, kValue, kError, kFlag,
  kAmptyp, kPhityp, kLength, kPa, kHourAngle, kNight, kNcolumns
};

// The letter decides the storage in fill(): D is a double, K a long long, A an int code into the
// column's texts, and L a single byte.
struct ColumnDesc {
  const char *name, *unit;
  char type;
};

// The columns that were quorvel-export's first keep their places, so that
// scripts reading them by position still find them.
const ColumnDesc kColumns[kNcolumns] = {
    {"file", "", 'A'},        {"extname", "", 'A'},      {"insname", "", 'A'},
    {"arrname", "", 'A'},     {"target_id", "", 'K'},    {"target", "", 'A'},
    {"mjd", "d", 'D'},        {"stations", "", 'A'},     {"u", "m", 'D'},
    {"v", "m", 'D'},          {"u2", "m", 'D'},          {"v2", "m", 'D'},
    {"channel", "", 'K'},     {"wavelength", "m", 'D'},  {"bandwidth", "m", 'D'},
    {"sf_u", "1/rad", 'D'},   {"sf_v", "1/rad", 'D'},    {"sf", "1/rad", 'D'},
    {"quantity", "", 'A'},    {"unit", "", 'A'},         {"value", "", 'D'},
    {"error", "", 'D'},       {"flag", "", 'L'},         {"amptyp", "", 'A'},
    {"phityp", "", 'A'},      {"baseline_length", "m", 'D'},
    {"position_angle", "deg", 'D'},                      {"hour_angle", "h", 'D'},
    {"night", "d", 'K'}};

// The converted copies from the column functions are released with free(), so the default delete[]
// of unique_ptr would not match them.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T[], FreeDeleter>;

// A numeric column read cell by cell: in place when it holds plain doubles
// or floats, else through its converted copy. Cells beyond a row's width,
// and an absent column, read as missing.
class Numbers {
 public:
  // Stands for an absent column: the width is 0, so has() is false, get() gives NaN and put()
  // writes nothing.
  Numbers() = default;
  explicit Numbers(const qv_column *c) {
    if (c == nullptr) return;
    char t = qv_column_type(c);
    // Text and bit columns have no numbers to give. Leaving before the width is set makes
    // present() false.
    if (t == 'A' || t == 'X') return;
    width_ = qv_column_row_elems(c);
    // With a scale of 1 and a zero of 0 the stored cells already are the values, so they can be
    // read without a copy. In that case the pointer is borrowed, and the column must outlive this
    // object.
    bool plain = qv_column_scale(c) == 1.0 && qv_column_zero(c) == 0.0;
    if (plain && t == 'D') {
      d_ = static_cast<const double *>(qv_column_data_const(c));
    } else if (plain && t == 'E') {
      f_ = static_cast<const float *>(qv_column_data_const(c));
    } else {
      quorvel::ErrorSaved saved;
      int status = 0;
      owned_.reset(qv_column_to_double(c, &status));
      // A failed conversion reads like an absent column: with no width, get() and put() return
      // before they touch d_.
      if (status != 0) width_ = 0;
      d_ = owned_.get();
    }
  }
  bool present() const { return width_ > 0; }
  bool has(long k) const { return k < width_; }
  double get(long long row, long k) const {
    if (k >= width_) return NAN;
    // Cells lie row after row, so in a column 5 wide cell 1 of row 2 is element 11. The row is
    // widened before the multiplication. Rows are not checked; callers keep within the table.
    std::size_t i = static_cast<std::size_t>(row) * width_ + k;
    // At most one of the two pointers is set, and f_ is set for unscaled floats alone, so it
    // decides the type.
    return f_ != nullptr ? f_[i] : d_[i];
  }
  // In the file's precision: a float as the shortest float text. Nothing
  // for a missing cell.
  void put(std::string &s, long long row, long k) const {
    if (k >= width_) return;
    std::size_t i = static_cast<std::size_t>(row) * width_ + k;
    char tmp[40];
    // Without a precision to_chars gives the shortest text that reads back to the same value of
    // that type: a float 0.1 gives 0.1, where its widened double would give 0.10000000149011612. A
    // cell that holds a NaN is still written as text, unlike a missing one.
    auto r = f_ != nullptr ? std::to_chars(tmp, tmp + sizeof tmp, f_[i])
                           : std::to_chars(tmp, tmp + sizeof tmp, d_[i]);
    s.append(tmp, r.ptr);
  }

 private:
  long width_ = 0;
  const double *d_ = nullptr;
  const float *f_ = nullptr;
  // Owns the converted copy that d_ points into. A move hands over the same heap block, so d_
  // stays right when a Numbers is assigned or a vector of them grows.
  Malloced<double> owned_;
};

// Integers of a column (TARGET_ID, STA_INDEX), or none.
struct Integers {
  Malloced<long long> v;
  // Stays 0 when the column is absent or its conversion failed, so has() refuses any cell.
  long width = 0;
  explicit Integers(const qv_column *c) {
    if (c == nullptr) return;
    quorvel::ErrorSaved saved;
    int status = 0;
    v.reset(qv_column_to_long(c, &status));
    if (status != 0) {
      v.reset();
      return;
    }
    width = qv_column_row_elems(c);
  }
  bool has(long k) const { return v != nullptr && k < width; }
  // Does no checking: ask has() first, or keep k below width with v not null, as Table::record()
  // does.
  long long get(long long row, long k) const { return v[row * width + k]; }
};

std::string keyword(const qv_hdu *hdu, const char *name) {
  quorvel::ErrorSaved saved;
  char value[69] = "";
  int status = 0;
  // A keyword that cannot be read gives an empty string, so its column is left empty and the table
  // is still exported.
  if (qv_header_get_string(qv_hdu_header_const(hdu), name, value, &status) != 0) return "";
  return value;
}

std::string cell_string(const qv_column *c, long long row) {
  quorvel::ErrorSaved saved;
  int status = 0;
  // The returned string belongs to the caller, so it is copied and then freed. A null result reads
  // as an empty cell.
  char *s = qv_column_string(c, row, &status);
  if (s == nullptr) return "";
  std::string out = s;
  std::free(s);
  return out;
}

// A quantity of a data table: its value and error columns.
struct Quantity {
  // The value's name has three uses: to look the column up, to match the caller's list of
  // quantities, and as the text of the quantity column.
  const char *value, *error;
  bool optional; // a table need not have it (RVIS, IVIS)
};

// The order here is the order of a channel's points in the output. The number of entries is
// repeated as nq in Table::prepare(), and the two must change together.
const Quantity kVis[] = {{"VISAMP", "VISAMPERR", false},
                         {"VISPHI", "VISPHIERR", false},
                         {"RVIS", "RVISERR", true},
                         {"IVIS", "IVISERR", true}};
const Quantity kVis2[] = {{"VIS2DATA", "VIS2ERR", false}};
const Quantity kT3[] = {{"T3AMP", "T3AMPERR", false}, {"T3PHI", "T3PHIERR", false}};
const Quantity kFlux[] = {{"FLUXDATA", "FLUXERR", false}};

double length(double u, double v) { return std::sqrt(u * u + v * v); }

// The side of a T3 triangle that stands for it: the longest, the first of
// equal ones.
void longest_side(double u1, double v1, double u2, double v2, double *su, double *sv) {
  // The third side closes the triangle, so its components are the sums of the other two. Sides (3,
  // 0) and (0, 4) have lengths 3 and 4, the third has 5, and the result is (3, 4).
  const double b1 = length(u1, v1), b2 = length(u2, v2), b3 = length(u1 + u2, v1 + v2);
  *su = u1;
  *sv = v1;
  // The second side must beat the first strictly but may equal the third, and the third must beat
  // both, which is how the earlier of equal sides wins. Comparisons with NaN are false, so when
  // the second side is missing the first one stays.
  if (b2 > b1 && b2 >= b3) {
    *su = u2;
    *sv = v2;
  } else if (b3 > b1 && b3 > b2) {
    *su = u1 + u2;
    *sv = v1 + v2;
  }
}

// u/lambda, v/lambda and their modulus of a side at a wavelength in metres.
struct Frequency {
  double u, v, r;
};
Frequency frequency(double su, double sv, double lambda) {
  // A side of 30 m by 40 m at 2e-6 m gives 1.5e7, 2e7 and a modulus of 2.5e7 per radian. A NaN
  // among the inputs carries through to the results that use it.
  const double fu = su / lambda, fv = sv / lambda;
  return {fu, fv, std::sqrt(fu * fu + fv * fv)};
}

// What a file's tables share: its name, and its targets' names and right
// ascensions by TARGET_ID.
class Source {
 public:
  Source(const qv_file *file, std::string name) : file(file), name(std::move(name)) {}
  // Borrowed: the caller's file must stay open for as long as the source and its tables are used.
  const qv_file *file;
  std::string name;

  struct Target {
    std::string name;
    double ra = NAN;
  };
  // Looks a target up once and then answers from the map. References to elements of an
  // unordered_map survive later insertions, so a Record may keep the address of the result.
  const Target &target(long long id) {
    auto it = targets_.find(id);
    if (it != targets_.end()) return it->second;
    Target t;
    // An id that does not fit an int is given row -1 and not narrowed, since 4294967297 would turn
    // into 1 and take another target's name.
    long long row =
        id == static_cast<int>(id) ? qv_file_target_row(file, static_cast<int>(id)) : -1;
    if (const qv_hdu *h = qv_file_table(file, QV_OI_TARGET, 0); h != nullptr && row >= 0) {
      const qv_column *c = qv_hdu_find_column(h, "TARGET");
      if (c != nullptr && qv_column_type(c) == 'A') t.name = cell_string(c, row);
      Numbers ra(qv_hdu_find_column(h, "RAEP0"));
      if (row < qv_hdu_nrows(h)) t.ra = ra.get(row, 0);
    }
    // An id without a row is remembered too, with an empty name and a NaN right ascension, so it
    // is not searched for again.
    return targets_[id] = t;
  }

 private:
  std::unordered_map<long long, Target> targets_;
};

// What one record gives each of its points.
struct Record {
  bool hasId;
  long long id;
  // Null when the table has no TARGET_ID; otherwise it points into the cache of the table's
  // Source.
  const Source::Target *target;
  double u, v, u2, v2;
  // For a T3 this is the longest side of the triangle, for other kinds simply u and v. Length,
  // position angle and spatial frequencies come from it.
  double su, sv; // the side that stands for the record
  double length, pa, hourAngle;
  long long night; // LLONG_MIN without an MJD
  std::string stations;
};

// One data table of a file as the plan keeps it.
class Table {
 public:
  // The value and error cells are indexed by the file's own row and channel, not by their place
  // among the kept ones.
  struct Q {
    const Quantity *q;
    Numbers value, error;
    std::string unit;
  };

  // False when the table has no point to give. Notes go to `notes`.
  bool prepare(Source &src, int index, const qv_plan *plan, const qv_selection *sel,
               const char *const *only, std::vector<std::string> &notes) {
    // Everything below appends to empty vectors, so a Table is prepared once; walk() makes a new
    // one for each HDU.
    src_ = &src;
    hdu_ = qv_file_hdu(src.file, index);
    kind = qv_hdu_kind(hdu_);
    // Flux is the fallback of the choice below. The caller has already let through data tables
    // alone.
    const Quantity *qs = kFlux;
    int nq = 1;
    if (kind == QV_OI_VIS) {
      qs = kVis;
      nq = 4;
    } else if (kind == QV_OI_VIS2) {
      qs = kVis2;
    } else if (kind == QV_OI_T3) {
      qs = kT3;
      nq = 2;
    }
    for (int i = 0; i < nq; i++) {
      if (!qv_selection_accepts(sel, kind, qs[i].value)) continue;
      const qv_column *v = qv_hdu_find_column(hdu_, qs[i].value);
      // A column of text or bits counts as missing here, because Numbers reports no width for it.
      // Optional quantities are passed over without a note.
      if (v == nullptr || !Numbers(v).present()) {
        if (!qs[i].optional)
          notes.push_back(src.name + ": HDU " + std::to_string(index) + " (" +
                          qv_kind_name(kind) + "): no numeric " + qs[i].value +
                          " column; left out");
        continue;
      }
      // This filter comes after the note above, so a required column that is missing is noted even
      // when the caller's list does not name it. The list ends with a null pointer, and a null
      // list keeps all.
      if (only != nullptr) {
        bool wanted = false;
        for (const char *const *o = only; *o != nullptr; o++)
          wanted = wanted || std::strcmp(*o, qs[i].value) == 0;
        if (!wanted) continue;
      }
      // A missing error column does not drop the quantity: its Numbers then reads as missing,
      // which gives NaN in the columns and an empty field in the text.
      quantities.push_back(Q{&qs[i], Numbers(v), Numbers(qv_hdu_find_column(hdu_, qs[i].error)),
                             qv_column_unit(v)});
    }
    // A table without rows has no points, whatever channel count it claims.
    const long long nrows = qv_hdu_nrows(hdu_);
    if (quantities.empty() || nrows == 0) return false;

    // This call also sets nwave, which sizes the vectors below and is the stride of the flag
    // cells. A null mask, here or for the rows, means that nothing was left out.
    const unsigned char *keptChannels = qv_plan_channels(plan, index, &nwave);
    const unsigned char *keptRows = qv_plan_rows(plan, index);
    setFlags_ = qv_plan_flags(plan, index);
    for (long long r = 0; r < nrows; r++)
      if (keptRows == nullptr || keptRows[r]) rows.push_back(r);

    // Channels: their wavelengths in metres, from the instrument's table.
    const qv_hdu *waveTable = qv_file_hdu(src.file, qv_plan_wavelength(plan, index, &toMetres));
    long long nwaveRows = 0;
    if (waveTable != nullptr) {
      effWave = Numbers(qv_hdu_find_column(waveTable, "EFF_WAVE"));
      effBand = Numbers(qv_hdu_find_column(waveTable, "EFF_BAND"));
      nwaveRows = qv_hdu_nrows(waveTable);
    }
    // These vectors cover all nwave channels, kept or not, so that they can be indexed by the
    // file's channel number k. What is not filled in stays NaN.
    lambda.assign(nwave, NAN);
    band.assign(nwave, NAN);
    hasWave.assign(nwave, 0);
    for (long k = 0; k < nwave; k++) {
      if (keptChannels != nullptr && !keptChannels[k]) continue;
      channels.push_back(k);
      // The wavelength table has one row per channel, hence k as the row and cell 0. With 5
      // channels but 4 rows, channel 4 is still exported, with NaN for its wavelength and
      // bandwidth and hasWave 0.
      if (k < nwaveRows) {
        hasWave[k] = 1;
        lambda[k] = effWave.get(k, 0) * toMetres;
        band[k] = effBand.get(k, 0) * toMetres;
      }
    }
    // With no row or no channel left the product in npoints() would be zero, so walk() skips the
    // table and does not hand it on.
    if (rows.empty() || channels.empty()) return false;

    extname = qv_hdu_extname(hdu_);
    insname = keyword(hdu_, "INSNAME");
    arrname = keyword(hdu_, "ARRNAME");
    // Read for OI_VIS alone; for other kinds both stay empty, and so do their columns.
    if (kind == QV_OI_VIS) {
      amptyp = keyword(hdu_, "AMPTYP");
      phityp = keyword(hdu_, "PHITYP");
    }
    const bool t3 = kind == QV_OI_T3, flux = kind == QV_OI_FLUX;
    targetId_ = Integers(qv_hdu_find_column(hdu_, "TARGET_ID"));
    staIndex_ = Integers(qv_hdu_find_column(hdu_, "STA_INDEX"));
    mjd = Numbers(qv_hdu_find_column(hdu_, "MJD"));
    // A flux table has no baseline, so u and v stay absent and hasUv below becomes false.
    if (!flux) {
      u = Numbers(qv_hdu_find_column(hdu_, t3 ? "U1COORD" : "UCOORD"));
      v = Numbers(qv_hdu_find_column(hdu_, t3 ? "V1COORD" : "VCOORD"));
    }
    if (t3) {
      u2 = Numbers(qv_hdu_find_column(hdu_, "U2COORD"));
      v2 = Numbers(qv_hdu_find_column(hdu_, "V2COORD"));
    }
    hasUv = !flux && u.present() && v.present();
    // The plan has seen that a FLAG holds a cell per channel.
    const qv_column *flagCol = qv_hdu_find_column(hdu_, "FLAG");
    // A FLAG column that is not logical is ignored; flagged() then goes by the plan's flags alone.
    flags_ = flagCol != nullptr && qv_column_type(flagCol) == 'L'
                 ? static_cast<const unsigned char *>(qv_column_data_const(flagCol))
                 : nullptr;
    // Two longitudes are kept because they serve different results: the first goes into the hour
    // angle, the second into the night.
    longitude_ = qv_hdu_east_longitude(src.file, hdu_);
    nightLongitude_ = qv_hdu_longitude(src.file, hdu_);

    // Station names from the array the table names.
    if (const qv_hdu *array = qv_hdu_array(src.file, hdu_)) {
      // Maps station index to name. emplace keeps the first name when an index occurs twice, and a
      // table without a matching array leaves the map empty, so that stations are written by
      // number.
      Integers index(qv_hdu_find_column(array, "STA_INDEX"));
      const qv_column *name = qv_hdu_find_column(array, "STA_NAME");
      if (index.has(0) && name != nullptr && qv_column_type(name) == 'A')
        for (long long r = 0; r < qv_hdu_nrows(array); r++)
          stationNames_.emplace(index.get(r, 0), cell_string(name, r));
    }
    return true;
  }

  // Must equal the number of turns of the loops in fill(), which allocates by it: 10 rows, 5
  // channels and 2 quantities make 100 points. The factors are widened first so that the product
  // is formed in 64 bits.
  long long npoints() const {
    return static_cast<long long>(rows.size()) * static_cast<long long>(channels.size()) *
           static_cast<long long>(quantities.size());
  }
  const std::string &file() const { return src_->name; }

  // Fills a Record that the caller reuses from row to row. Although const, it may add to the
  // target cache of the Source.
  void record(long long r, Record &out) const {
    out.hasId = targetId_.has(0);
    // The -1 fills the target_id column when there is no TARGET_ID. The text writer looks at hasId
    // instead and leaves the field empty.
    out.id = out.hasId ? targetId_.get(r, 0) : -1;
    out.target = out.hasId ? &src_->target(out.id) : nullptr;
    out.u = u.get(r, 0);
    out.v = v.get(r, 0);
    out.u2 = u2.get(r, 0);
    out.v2 = v2.get(r, 0);
    out.su = out.u;
    out.sv = out.v;
    if (kind == QV_OI_T3) longest_side(out.u, out.v, out.u2, out.v2, &out.su, &out.sv);
    out.length = hasUv ? length(out.su, out.sv) : NAN;
    // With u as the first argument the angle is counted from the v axis towards u: (0, 1) gives 0,
    // (1, 1) gives 45 and (1, 0) gives 90 degrees. Results lie between -180 and 180.
    out.pa = hasUv ? std::atan2(out.su, out.sv) * (180.0 / 3.14159265358979323846) : NAN;
    out.hourAngle = out.target != nullptr
                        ? qv_hour_angle(mjd.get(r, 0), longitude_, out.target->ra)
                        : NAN;
    out.night = qv_night(mjd.get(r, 0), nightLongitude_);
    // The record is reused, so the previous row's text has to go before this one's is appended.
    out.stations.clear();
    // Joins the stations with dashes, with the number standing in for a station that has no name:
    // indices 1 and 7, where only 1 is named A1, give A1-7.
    for (long s = 0; staIndex_.v != nullptr && s < staIndex_.width; s++) {
      if (s > 0) out.stations += '-';
      long long i = staIndex_.get(r, s);
      auto it = stationNames_.find(i);
      out.stations += it != stationNames_.end() && !it->second.empty() ? it->second
                                                                       : std::to_string(i);
    }
  }

  bool flagged(long long r, long k) const {
    // The stride is the full nwave, not the number of kept channels: row 3, channel 2 of 5 is cell
    // 17. Both flag arrays share this layout, and either one can flag a point.
    const std::size_t cell = static_cast<std::size_t>(r) * nwave + k;
    return (flags_ != nullptr && flags_[cell] != 0) ||
           (setFlags_ != nullptr && setFlags_[cell] != 0);
  }

  int kind = 0;
  std::string extname, insname, arrname, amptyp, phityp;
  std::vector<Q> quantities;
  std::vector<long long> rows;
  // Kept channels, counted from 0; both outputs add 1 when they write them.
  std::vector<long> channels;
  long nwave = 0;
  // Set from the plan together with the wavelength table. Exactly 1 means the file is in metres,
  // and the writer can then print the file's own numbers.
  double toMetres = 1.0;
  Numbers effWave, effBand, mjd, u, v, u2, v2;
  bool hasUv = false;
  std::vector<double> lambda, band;
  // Tells a channel that has a row in the wavelength table from one that has none, which a NaN in
  // lambda would not, since the file may hold a NaN itself.
  std::vector<unsigned char> hasWave;

 private:
  // Points into Inputs::sources, which must not grow while a Table is alive.
  Source *src_ = nullptr;
  const qv_hdu *hdu_ = nullptr;
  Integers targetId_{nullptr}, staIndex_{nullptr};
  // Both are borrowed, one from the file's FLAG column and one from the plan, and both may be
  // null.
  const unsigned char *flags_ = nullptr, *setFlags_ = nullptr;
  double longitude_ = NAN, nightLongitude_ = 0;
  std::unordered_map<long long, std::string> stationNames_;
};

using PlanPtr = std::unique_ptr<qv_plan, void (*)(qv_plan *)>;

// The files and their plans, every plan made before any point.
struct Inputs {
  // Filled completely by plan() before walk() starts, so the addresses that tables keep stay
  // valid. The plan at the same index belongs to the same file.
  std::vector<Source> sources;
  std::vector<PlanPtr> plans;

  bool plan(const qv_file *const *files, const char *const *names, int nfiles,
            const qv_selection *sel, int *status) {
    // No files at all is accepted, even with null arrays, and gives a table without points; a
    // missing selection is refused.
    if (nfiles < 0 || (nfiles > 0 && (files == nullptr || names == nullptr)) || sel == nullptr) {
      *status = BAD_OPTION;
      quorvel::set_error(QV_ERROR_INVALID, 0, "no files or no selection given");
      return false;
    }
    for (int i = 0; i < nfiles; i++) {
      const char *name = names[i] != nullptr ? names[i] : "";
      PlanPtr p(qv_selection_plan(files[i], sel, status), qv_plan_free);
      if (p == nullptr) {
        // The message and kind are copied out first, because the set_error() that follows records
        // a new error while using them.
        const qv_error *e = qv_last_error();
        const std::string why = e != nullptr ? e->message : "cannot select";
        const int kind = e != nullptr ? e->kind : QV_ERROR_INVALID;
        quorvel::set_error(kind, 0, "%s: %s", name, why.c_str());
        // A missing plan must count as a failure even if the status was left at 0, since callers
        // go by the status.
        if (*status == 0) *status = BAD_OPTION;
        return false;
      }
      sources.emplace_back(files[i], name);
      plans.push_back(std::move(p));
    }
    return true;
  }

  // Calls `each(table)` for every data table with points, in order.
  template <typename F>
  void walk(const qv_selection *sel, const char *const *only, std::vector<std::string> &notes,
            F each) {
    for (std::size_t f = 0; f < sources.size(); f++) {
      const qv_file *file = sources[f].file;
      // Starts at 1 because the primary HDU of a FITS file cannot hold a table.
      for (int i = 1; i < qv_file_nhdu(file); i++) {
        if (!qv_kind_is_data(qv_hdu_kind(qv_file_hdu(file, i))) ||
            qv_plan_removes(plans[f].get(), i))
          continue;
        Table t;
        // A table without points is passed over and the walk goes on, while false from `each` ends
        // the whole walk, the remaining files included.
        if (t.prepare(sources[f], i, plans[f].get(), sel, only, notes) && !each(t)) return;
      }
    }
  }
};

// ---- The columns ---------------------------------------------------------

class Texts {
 public:
  // Gives equal texts the same code, numbered by first appearance: A, B, A become 0, 1, 0. The
  // code is the position in list, so entries must not be reordered or removed.
  int code(const std::string &s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    int c = static_cast<int>(list.size());
    list.push_back(s);
    index_.emplace(s, c);
    return c;
  }
  std::vector<std::string> list;

 private:
  std::unordered_map<std::string, int> index_;
};

} // namespace

struct qv_points {
  long long nrows = 0;
  // Arrays from malloc, indexed by Column. An entry is null when the column was not asked for or
  // has already been taken.
  void *values[kNcolumns] = {};
  Texts texts[kNcolumns];
  std::vector<std::string> notes;
  // Frees what nobody has taken; free() accepts the null entries.
  ~qv_points() {
    for (void *p : values) std::free(p);
  }
};

namespace {

// Thrown by fill() and caught in qv_points_new(), which puts the number of points into the error
// message.
struct TooLarge {
  long long points;
};

template <typename T>
T *column_of(qv_points *p, int c) {
  // T must match the column's type letter, since the array is untyped.
  return static_cast<T *>(p->values[c]);
}

// Walks the tables twice, first to count and then to store. Both passes use the same plans and
// filters, so they meet the same tables in the same order and the arrays fit exactly.
void fill(qv_points *out, Inputs &in, const qv_selection *sel, const char *const *only,
          const bool *want) {
  // How many points, to allocate each column once.
  std::vector<std::string> scratch;
  long long n = 0;
  // The notes of this pass go to scratch and are dropped; the second pass makes them again, so the
  // caller sees them once.
  in.walk(sel, only, scratch, [&](Table &t) {
    n += t.npoints();
    return true;
  });
  out->nrows = n;
  for (int c = 0; c < kNcolumns; c++) {
    if (!want[c]) continue;
    std::size_t size = kColumns[c].type == 'D'   ? sizeof(double)
                       : kColumns[c].type == 'K' ? sizeof(long long)
                       : kColumns[c].type == 'A' ? sizeof(int)
                                                 : 1;
    // A table larger than memory is the caller's to hear of, not an abort.
    const std::size_t count = static_cast<std::size_t>(n > 0 ? n : 1);
    // An empty table still gets room for one element, because malloc(0) may return null and would
    // look like a failure. The division keeps count * size from wrapping round.
    out->values[c] = count <= SIZE_MAX / size ? std::malloc(count * size) : nullptr;
    // Arrays already allocated are released by the destructor of qv_points, which the caller holds
    // in a unique_ptr.
    if (out->values[c] == nullptr) throw TooLarge{n};
  }
  // The output row, carried across tables and files and advanced once per quantity.
  long long at = 0;
  Record rec;
  in.walk(sel, only, out->notes, [&](Table &t) {
    // Indexed by Column for readability; just the six entries assigned below are used. Their texts
    // are coded once per table and not once per point.
    int fixed[kNcolumns];
    fixed[kFile] = out->texts[kFile].code(t.file());
    fixed[kExtname] = out->texts[kExtname].code(t.extname);
    fixed[kInsname] = out->texts[kInsname].code(t.insname);
    fixed[kArrname] = out->texts[kArrname].code(t.arrname);
    fixed[kAmptyp] = out->texts[kAmptyp].code(t.amptyp);
    fixed[kPhityp] = out->texts[kPhityp].code(t.phityp);
    std::vector<int> qName, qUnit;
    for (const Table::Q &q : t.quantities) {
      qName.push_back(out->texts[kQuantity].code(q.q->value));
      qUnit.push_back(out->texts[kUnit].code(q.unit));
    }
    const std::size_t nq = t.quantities.size();
    for (long long r : t.rows) {
      t.record(r, rec);
      const int target = out->texts[kTarget].code(rec.target != nullptr ? rec.target->name : "");
      const int stations = out->texts[kStations].code(rec.stations);
      const double mjd = t.mjd.get(r, 0);
      for (long k : t.channels) {
        const double lam = t.lambda[k];
        Frequency sf = {NAN, NAN, NAN};
        // Without coordinates or a wavelength all three frequencies stay NaN, as set on the line
        // before.
        if (t.hasUv && !std::isnan(lam)) sf = frequency(rec.su, rec.sv, lam);
        const bool flagged = t.flagged(r, k);
        // This innermost loop fixes the order of points: file, table, row, channel, then quantity.
        // The text writer nests its loops the same way.
        for (std::size_t q = 0; q < nq; q++, at++) {
          // A column that was not asked for has a null array, so each store is guarded by want.
          auto text = [&](int c, int code) {
            if (want[c]) column_of<int>(out, c)[at] = code;
          };
          auto real = [&](int c, double x) {
            if (want[c]) column_of<double>(out, c)[at] = x;
          };
          text(kFile, fixed[kFile]);
          text(kExtname, fixed[kExtname]);
          text(kInsname, fixed[kInsname]);
          text(kArrname, fixed[kArrname]);
          if (want[kTargetId]) column_of<long long>(out, kTargetId)[at] = rec.id;
          text(kTarget, target);
          real(kMjd, mjd);
          text(kStations, stations);
          real(kU, rec.u);
          real(kV, rec.v);
          real(kU2, rec.u2);
          real(kV2, rec.v2);
          if (want[kChannel]) column_of<long long>(out, kChannel)[at] = k + 1;
          real(kWavelength, lam);
          real(kBandwidth, t.band[k]);
          real(kSfU, sf.u);
          real(kSfV, sf.v);
          real(kSf, sf.r);
          text(kQuantity, qName[q]);
          text(kUnit, qUnit[q]);
          real(kValue, t.quantities[q].value.get(r, k));
          real(kError, t.quantities[q].error.get(r, k));
          if (want[kFlag]) column_of<unsigned char>(out, kFlag)[at] = flagged;
          text(kAmptyp, fixed[kAmptyp]);
          text(kPhityp, fixed[kPhityp]);
          real(kLength, rec.length);
          real(kPa, rec.pa);
          real(kHourAngle, rec.hourAngle);
          if (want[kNight]) column_of<long long>(out, kNight)[at] = rec.night;
        }
      }
    }
    return true;
  });
}

// ---- The text ------------------------------------------------------------

template <typename T>
void append_number(std::string &s, T x) {
  char tmp[40];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, x);
  s.append(tmp, r.ptr);
}

// A computed number; nothing where it cannot be computed.
void append_known(std::string &s, double x) {
  // A NaN leaves the field empty, though its separator is still written by the caller.
  if (!std::isnan(x)) append_number(s, x);
}

// A text field as the format reads it back.
std::string quote(const std::string &s, bool tsv) {
  if (!tsv) {
    // RFC 4180: quoted where the text would otherwise be misread.
    bool plain = s.find_first_of(",\"\r\n") == std::string::npos &&
                 (s.empty() || (s.front() != ' ' && s.back() != ' '));
    if (plain) return s;
    std::string q = "\"";
    for (char c : s) {
      if (c == '"') q += '"';
      q += c;
    }
    return q + "\"";
  }
  // TSV has no quotes: the usual backslash escapes.
  std::string q;
  // Escaping the backslash as well keeps the text reversible: a real tab becomes \t, while a
  // backslash followed by t becomes \\t.
  for (char c : s) {
    switch (c) {
      case '\t': q += "\\t"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\\': q += "\\\\"; break;
      default: q += c;
    }
  }
  return q;
}

// A spreadsheet takes a cell that begins with =, +, -, @, a tab or a
// carriage return for a formula: such text gets a leading apostrophe, which
// shows the text as it is.
std::string defused(const std::string &s) {
  return !s.empty() && std::strchr("=+-@\t\r", s[0]) ? "'" + s : s;
}

// Text written in large blocks.
class Sink {
 public:
  // The reserve goes beyond a block because maybe_flush() is asked only after text has been
  // appended; the usual overshoot then needs no reallocation.
  explicit Sink(std::FILE *out) : out_(out) { buf_.reserve(kBlock + 4096); }
  // On a short write the buffer is left as it is and false is returned; errno then tells the
  // cause. An empty buffer counts as written.
  bool flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size())
      return false;
    buf_.clear();
    return true;
  }
  // Returns true without writing while less than a block, 1048576 bytes, has gathered.
  bool maybe_flush() { return buf_.size() < kBlock || flush(); }
  // The reference stays valid across flushes because the buffer is cleared and not replaced;
  // Writer::table() relies on this.
  std::string &text() { return buf_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::FILE *out_;
  std::string buf_;
};

class Writer {
 public:
  Writer(std::FILE *out, int flags)
      : sink_(out), tsv_((flags & QV_POINTS_TSV) != 0), raw_((flags & QV_POINTS_RAW) != 0) {}

  // Two lines, names and then units, so data begins on the third line. A column without a unit
  // gives an empty field there.
  void header() {
    std::string &out = sink_.text();
    for (int line = 0; line < 2; line++) {
      for (int c = 0; c < kNcolumns; c++) {
        if (c > 0) out += sep();
        out += line == 0 ? kColumns[c].name : kColumns[c].unit;
      }
      out += '\n';
    }
  }

  // Builds each line from pieces made as rarely as possible: per table, per record, per channel.
  // The pieces are joined in the order of kColumns, and the separators they carry at their ends
  // must add up to one between fields.
  bool table(Table &t, const std::string &file) {
    const char sep = this->sep();
    // What every line of a channel shares.
    std::vector<std::string> channelText(t.nwave);
    for (long k : t.channels) {
      std::string &s = channelText[k];
      append_number(s, k + 1);
      s += sep;
      // In the file's precision where it is in metres.
      if (t.hasWave[k] && t.toMetres == 1.0) t.effWave.put(s, k, 0);
      else if (t.hasWave[k]) append_number(s, t.lambda[k]);
      s += sep;
      // Same choice as for the wavelength: the file's own number when it is in metres, else the
      // converted double. Without a row in the wavelength table the field stays empty.
      if (t.hasWave[k] && t.toMetres == 1.0) t.effBand.put(s, k, 0);
      else if (t.hasWave[k]) append_number(s, t.band[k]);
      s += sep;
    }
    std::vector<std::string> qText;
    for (const Table::Q &q : t.quantities) qText.push_back(quote(q.q->value) + sep + quote(q.unit) + sep);
    const std::string prefix = quote(file) + sep + quote(t.extname) + sep + quote(t.insname) +
                               sep + quote(t.arrname) + sep;
    const std::string types = quote(t.amptyp) + sep + quote(t.phityp) + sep;
    Record rec;
    std::string record, tail, freq;
    std::string &out = sink_.text();
    for (long long r : t.rows) {
      t.record(r, rec);
      // What every line of the record shares.
      record = prefix;
      // Without a TARGET_ID both the id and the name are empty, but the separator between them is
      // still written so that later fields keep their places.
      if (rec.hasId) {
        append_number(record, rec.id);
        record += sep;
        record += quote(rec.target->name);
      } else {
        record += sep;
      }
      record += sep;
      t.mjd.put(record, r, 0);
      record += sep;
      record += quote(rec.stations);
      // A kind without one of these coordinates writes nothing for it, so a V2 line has empty u2
      // and v2 fields.
      for (const Numbers *c : {&t.u, &t.v, &t.u2, &t.v2}) {
        record += sep;
        c->put(record, r, 0);
      }
      record += sep;
      // Begins with a separator because it follows the flag directly, and ends the line.
      tail = sep;
      tail += types;
      append_known(tail, rec.length);
      tail += sep;
      append_known(tail, rec.pa);
      tail += sep;
      append_known(tail, rec.hourAngle);
      tail += sep;
      // LLONG_MIN marks a night that is not known; it is left empty here but kept as the number in
      // the columns.
      if (rec.night != LLONG_MIN) append_number(tail, rec.night);
      tail += '\n';
      for (long k : t.channels) {
        const bool flagged = t.flagged(r, k);
        freq.clear();
        if (t.hasUv && !std::isnan(t.lambda[k])) {
          const Frequency sf = frequency(rec.su, rec.sv, t.lambda[k]);
          append_number(freq, sf.u);
          freq += sep;
          append_number(freq, sf.v);
          freq += sep;
          append_number(freq, sf.r);
        } else {
          // Two separators here and the one below make three empty fields, as many as the other
          // branch writes.
          freq += sep;
          freq += sep;
        }
        freq += sep;
        for (std::size_t q = 0; q < t.quantities.size(); q++) {
          out += record;
          out += channelText[k];
          out += freq;
          out += qText[q];
          t.quantities[q].value.put(out, r, k);
          out += sep;
          t.quantities[q].error.put(out, r, k);
          out += sep;
          out += flagged ? "true" : "false";
          out += tail;
        }
        // Asked after whole lines, so a block ends at a line's end. A failure stops the table and,
        // through the caller, the walk.
        if (!sink_.maybe_flush()) return false;
      }
    }
    return true;
  }

  bool flush() { return sink_.flush(); }

 private:
  char sep() const { return tsv_ ? '\t' : ','; }
  // The apostrophe is added before the quoting, so a leading tab is still seen as a tab in TSV,
  // where it would become a backslash escape. Numbers do not pass through here and keep their
  // minus sign.
  std::string quote(const std::string &s) const { return ::quote(raw_ ? s : defused(s), tsv_); }

  Sink sink_;
  bool tsv_, raw_;
};

} // namespace

extern "C" {

int qv_points_ncolumns(void) { return kNcolumns; }

const char *qv_points_column_name(int column) {
  return column >= 0 && column < kNcolumns ? kColumns[column].name : nullptr;
}

// An empty string means a column without a unit, null a column that does not exist.
const char *qv_points_column_unit(int column) {
  return column >= 0 && column < kNcolumns ? kColumns[column].unit : nullptr;
}

int qv_points_column_type(int column) {
  return column >= 0 && column < kNcolumns ? kColumns[column].type : 0;
}

qv_points *qv_points_new(const qv_file *const *files, const char *const *names, int nfiles,
                         const qv_selection *sel, const char *const *quantities,
                         const char *const *columns, int *status) {
  // As in CFITSIO, a status already set means that nothing is done.
  if (*status) return nullptr;
  try {
    bool want[kNcolumns];
    // No list means all columns. A list that names none gives a result with a row count but no
    // arrays.
    for (bool &w : want) w = columns == nullptr;
    for (const char *const *c = columns; c != nullptr && *c != nullptr; c++) {
      int i = 0;
      while (i < kNcolumns && std::strcmp(kColumns[i].name, *c) != 0) i++;
      // An unknown name is refused before any plan is made.
      if (i == kNcolumns) {
        *status = BAD_OPTION;
        quorvel::set_error(QV_ERROR_INVALID, 0, "no column '%s' in the point table", *c);
        return nullptr;
      }
      want[i] = true;
    }
    Inputs in;
    if (!in.plan(files, names, nfiles, sel, status)) return nullptr;
    // Held by unique_ptr while it is filled, so that an exception from fill() frees the arrays
    // made so far.
    std::unique_ptr<qv_points> out(new qv_points);
    fill(out.get(), in, sel, quantities, want);
    return out.release();
  } catch (const TooLarge &t) {
    *status = MEMORY_ALLOCATION;
    quorvel::set_error(QV_ERROR_INVALID, ENOMEM, "no memory for a table of %lld points",
                       t.points);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return nullptr;
}

void qv_points_free(qv_points *points) { delete points; }

long long qv_points_nrows(const qv_points *points) { return points ? points->nrows : 0; }

// Hands the array over: the caller must release it with free(). The entry is cleared so that the
// destructor does not free it again, and a second call gives null.
void *qv_points_take(qv_points *points, int column) {
  if (points == nullptr || column < 0 || column >= kNcolumns) return nullptr;
  void *p = points->values[column];
  points->values[column] = nullptr;
  return p;
}

// Codes of a text column run from 0 to one less than this; for columns of other types it is 0.
long qv_points_ntexts(const qv_points *points, int column) {
  if (points == nullptr || column < 0 || column >= kNcolumns) return 0;
  return static_cast<long>(points->texts[column].list.size());
}

const char *qv_points_text(const qv_points *points, int column, long code) {
  // A null table or a bad column gives a count of 0, so this one test covers them too. The text
  // belongs to the table and lasts as long as it does.
  if (code < 0 || code >= qv_points_ntexts(points, column)) return nullptr;
  return points->texts[column].list[static_cast<std::size_t>(code)].c_str();
}

int qv_points_nnotes(const qv_points *points) {
  return points ? static_cast<int>(points->notes.size()) : 0;
}

const char *qv_points_note(const qv_points *points, int i) {
  // A null table has 0 notes, so it is caught here before it is used.
  return i >= 0 && i < qv_points_nnotes(points) ? points->notes[i].c_str() : nullptr;
}

int qv_points_write(const qv_file *const *files, const char *const *names, int nfiles,
                    const qv_selection *sel, FILE *out, int flags,
                    void (*note)(const char *line, void *data), void *data, int *status) {
  if (*status) return *status;
  try {
    Inputs in;
    // All plans are made before the first byte is written, so a file that cannot be selected
    // leaves no partial output.
    if (!in.plan(files, names, nfiles, sel, status)) return *status;
    Writer w(out, flags);
    w.header();
    std::vector<std::string> notes;
    // Counts the notes already passed on, so that each is told once and before the text of the
    // table being written.
    std::size_t told = 0;
    bool ok = true;
    in.walk(sel, nullptr, notes, [&](Table &t) {
      for (; told < notes.size(); told++)
        if (note != nullptr) note(notes[told].c_str(), data);
      ok = w.table(t, t.file());
      return ok;
    });
    // Notes of tables left out after the last written one are still waiting, since the callback
    // above runs for tables with points.
    for (; told < notes.size(); told++)
      if (note != nullptr) note(notes[told].c_str(), data);
    if (!ok || !w.flush()) {
      // Kept at once, before the calls that follow can change errno.
      const int e = errno;
      *status = WRITE_ERROR;
      quorvel::set_error(QV_ERROR_WRITE, e, "cannot write: %s", std::strerror(e));
    }
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}

// Works on the table itself, without a plan, so no row or channel is left out. The caller provides
// u, v and r with room for rows times channels.
int qv_hdu_spatial_frequency(const qv_file *file, const qv_hdu *table, double *u, double *v,
                             double *r, int *status) {
  if (*status) return *status;
  try {
    const int kind = table != nullptr ? qv_hdu_kind(table) : 0;
    if (file == nullptr || (kind != QV_OI_VIS && kind != QV_OI_VIS2 && kind != QV_OI_T3)) {
      *status = NOT_BTABLE;
      quorvel::set_error(QV_ERROR_INVALID, 0, "not an OI_VIS, OI_VIS2 or OI_T3 table");
      return *status;
    }
    const char *extname = qv_hdu_extname(table);
    const bool t3 = kind == QV_OI_T3;
    Numbers u1(qv_hdu_find_column(table, t3 ? "U1COORD" : "UCOORD")),
        v1(qv_hdu_find_column(table, t3 ? "V1COORD" : "VCOORD")), u2, v2;
    if (t3) {
      u2 = Numbers(qv_hdu_find_column(table, "U2COORD"));
      v2 = Numbers(qv_hdu_find_column(table, "V2COORD"));
    }
    // A triangle needs both of its given sides here, since the longest cannot be told from one
    // alone.
    if (!u1.present() || !v1.present() || (t3 && (!u2.present() || !v2.present()))) {
      *status = BAD_HDU_NUM;
      quorvel::set_error(QV_ERROR_INVALID, 0, "%s has no numeric uv coordinates", extname);
      return *status;
    }
    const qv_hdu *waves = qv_hdu_wavelength(file, table);
    const qv_column *eff = waves != nullptr ? qv_hdu_find_column(waves, "EFF_WAVE") : nullptr;
    Numbers effWave(eff);
    // This also covers a missing wavelength table, where eff is null, so waves can be used below
    // without another check.
    if (!effWave.present()) {
      *status = BAD_HDU_NUM;
      quorvel::set_error(QV_ERROR_INVALID, 0,
                         "%s names no OI_WAVELENGTH in the file (INSNAME '%s')", extname,
                         keyword(table, "INSNAME").c_str());
      return *status;
    }
    const long nwave = qv_hdu_nwave(file, table);
    // The counts must agree because the loop below reads row k of the wavelength table for each
    // channel k.
    if (qv_hdu_nrows(waves) != nwave) {
      *status = BAD_HDU_NUM;
      quorvel::set_error(QV_ERROR_INVALID, 0, "%s has %ld channels, its OI_WAVELENGTH %lld",
                         extname, nwave, qv_hdu_nrows(waves));
      return *status;
    }
    const double toMetres = sel::metres_per_unit(qv_column_unit(eff));
    std::vector<double> lambda(nwave);
    for (long k = 0; k < nwave; k++) lambda[k] = effWave.get(k, 0) * toMetres;
    // Runs over channels first: the result for channel k of a row is at row * nwave + k, so row 2,
    // channel 1 of 5 is element 11.
    std::size_t at = 0;
    for (long long row = 0; row < qv_hdu_nrows(table); row++) {
      double su = u1.get(row, 0), sv = v1.get(row, 0);
      // The inputs are passed by value, so su and sv can be both the first side and the place for
      // the result.
      if (t3) longest_side(su, sv, u2.get(row, 0), v2.get(row, 0), &su, &sv);
      for (long k = 0; k < nwave; k++, at++) {
        const Frequency f = frequency(su, sv, lambda[k]);
        u[at] = f.u;
        v[at] = f.v;
        r[at] = f.r;
      }
    }
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}

} // extern "C"
