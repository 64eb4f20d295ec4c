// The text quorvel-export writes: one line per data point of a model, as
// CSV or TSV.
#include "export.hh"

#include <fitsio.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

namespace cli {

namespace {

// The columns, with the units of those that have one. A T3 line's u, v are
// its first baseline and u2, v2 its second; its spatial frequency is that of
// the triangle's longest baseline. The value's unit is the file's TUNIT.
const char *const kHeader[] = {
    "file",         "extname",      "insname",       "arrname",       "target_id",
    "target",       "mjd[d]",       "stations",      "u[m]",          "v[m]",
    "u2[m]",        "v2[m]",        "channel",       "wavelength[m]", "bandwidth[m]",
    "sf_u[1/rad]",  "sf_v[1/rad]",  "sf[1/rad]",     "quantity",      "unit",
    "value",        "error",        "flag"};

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T[], FreeDeleter>;

// Shortest text that reads back to the same value.
template <typename T>
void append_number(std::string &s, T x) {
  char tmp[40];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, x);
  s.append(tmp, r.ptr);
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

// Text written in large blocks.
class Sink {
 public:
  explicit Sink(std::FILE *out) : out_(out) { buf_.reserve(kBlock + 4096); }
  bool flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size())
      return false;
    buf_.clear();
    return true;
  }
  bool maybe_flush() { return buf_.size() < kBlock || flush(); }
  std::string &text() { return buf_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::FILE *out_;
  std::string buf_;
};

// A numeric column read cell by cell: in place when it holds plain doubles
// or floats, else through its converted copy. Cells beyond a row's width,
// and an absent column, read as missing.
class Numbers {
 public:
  Numbers() = default;
  explicit Numbers(const qv_column *c) {
    if (c == nullptr) return;
    char t = qv_column_type(c);
    if (t == 'A' || t == 'X') return;
    width_ = qv_column_row_elems(c);
    bool plain = qv_column_scale(c) == 1.0 && qv_column_zero(c) == 0.0;
    if (plain && t == 'D') {
      d_ = static_cast<const double *>(qv_column_data_const(c));
    } else if (plain && t == 'E') {
      f_ = static_cast<const float *>(qv_column_data_const(c));
    } else {
      int status = 0;
      owned_.reset(qv_column_to_double(c, &status));
      if (status != 0) {
        fits_clear_errmsg();
        width_ = 0;
      }
      d_ = owned_.get();
    }
  }
  bool present() const { return width_ > 0; }
  double get(long long row, long k) const {
    if (k >= width_) return NAN;
    std::size_t i = static_cast<std::size_t>(row) * width_ + k;
    return f_ != nullptr ? f_[i] : d_[i];
  }
  // In the file's precision: a float as the shortest float text. Nothing
  // for a missing cell.
  void put(std::string &s, long long row, long k) const {
    if (k >= width_) return;
    std::size_t i = static_cast<std::size_t>(row) * width_ + k;
    if (f_ != nullptr)
      append_number(s, f_[i]);
    else
      append_number(s, d_[i]);
  }

 private:
  long width_ = 0;
  const double *d_ = nullptr;
  const float *f_ = nullptr;
  Malloced<double> owned_;
};

// Integers of a column (TARGET_ID, STA_INDEX), or none.
struct Integers {
  Malloced<long long> v;
  long width = 0;
  explicit Integers(const qv_column *c) {
    if (c == nullptr) return;
    int status = 0;
    v.reset(qv_column_to_long(c, &status));
    if (status != 0) {
      fits_clear_errmsg();
      v.reset();
      return;
    }
    width = qv_column_row_elems(c);
  }
  bool has(long k) const { return v != nullptr && k < width; }
  long long get(long long row, long k) const { return v[row * width + k]; }
};

std::string keyword(const qv_hdu *hdu, const char *name) {
  char value[69] = "";
  int status = 0;
  if (qv_header_get_string(qv_hdu_header_const(hdu), name, value, &status) != 0) {
    fits_clear_errmsg();
    return "";
  }
  return value;
}

std::string cell_string(const qv_column *c, long long row) {
  int status = 0;
  char *s = qv_column_string(c, row, &status);
  if (s == nullptr) {
    fits_clear_errmsg();
    return "";
  }
  std::string out = s;
  std::free(s);
  return out;
}

// A quantity of a data table: its value and error columns.
struct Quantity {
  const char *value, *error;
  bool optional; // a table need not have it (RVIS, IVIS)
};

const Quantity kVis[] = {{"VISAMP", "VISAMPERR", false},
                         {"VISPHI", "VISPHIERR", false},
                         {"RVIS", "RVISERR", true},
                         {"IVIS", "IVISERR", true}};
const Quantity kVis2[] = {{"VIS2DATA", "VIS2ERR", false}};
const Quantity kT3[] = {{"T3AMP", "T3AMPERR", false}, {"T3PHI", "T3PHIERR", false}};
const Quantity kFlux[] = {{"FLUXDATA", "FLUXERR", false}};

double baseline(double u, double v) { return std::sqrt(u * u + v * v); }

// The lines of one file: the records and channels the selection's plan
// keeps, flagged where the file or the plan flags them.
class Exporter {
 public:
  Exporter(const qv_file *file, const std::string &path, const qv_selection *selection,
           const qv_plan *plan, bool tsv, Sink &sink,
           const std::function<void(const std::string &)> &note)
      : file_(file), sink_(sink), selection_(selection), plan_(plan), path_(path), tsv_(tsv),
        note_(note) {}

  bool run() {
    std::string &out = sink_.text();
    for (const char *h : kHeader) {
      if (h != kHeader[0]) out += separator();
      out += h;
    }
    out += '\n';
    for (int i = 1; i < qv_file_nhdu(file_); i++) {
      const qv_hdu *hdu = qv_file_hdu(file_, i);
      if (qv_kind_is_data(qv_hdu_kind(hdu)) && !qv_plan_removes(plan_, i) && !table(i, hdu))
        return false;
    }
    return sink_.flush();
  }

 private:
  const std::string &target_name(long long id) {
    auto it = targets_.find(id);
    if (it != targets_.end()) return it->second;
    std::string name;
    long long row = id == static_cast<int>(id) ? qv_file_target_row(file_, static_cast<int>(id)) : -1;
    const qv_hdu *t = qv_file_table(file_, QV_OI_TARGET, 0);
    const qv_column *c = t != nullptr ? qv_hdu_find_column(t, "TARGET") : nullptr;
    if (row >= 0 && c != nullptr && qv_column_type(c) == 'A') name = cell_string(c, row);
    return targets_[id] = quote(name);
  }

  struct Q {
    const Quantity *q;
    Numbers value, error;
    std::string name, unit;
  };

  bool table(int index, const qv_hdu *hdu) {
    const int kind = qv_hdu_kind(hdu);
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
    const std::string insname = keyword(hdu, "INSNAME"), arrname = keyword(hdu, "ARRNAME");

    // The quantities this table holds and the selection accepts.
    std::vector<Q> quantities;
    for (int i = 0; i < nq; i++) {
      if (!qv_selection_accepts(selection_, kind, qs[i].value)) continue;
      const qv_column *v = qv_hdu_find_column(hdu, qs[i].value);
      if (v == nullptr || !Numbers(v).present()) {
        if (!qs[i].optional)
          note_(path_ + ": HDU " + std::to_string(index) + " (" + qv_kind_name(kind) +
                        "): no numeric " + qs[i].value + " column; left out");
        continue;
      }
      quantities.push_back(Q{&qs[i], Numbers(v), Numbers(qv_hdu_find_column(hdu, qs[i].error)),
                             quote(qs[i].value), quote(qv_column_unit(v))});
    }
    if (quantities.empty()) return true;

    // A table without rows has no lines, whatever channel count it claims.
    const long long nrows = qv_hdu_nrows(hdu);
    if (nrows == 0) return true;
    long nwave = 0;
    const unsigned char *keptChannels = qv_plan_channels(plan_, index, &nwave);
    const unsigned char *keptRows = qv_plan_rows(plan_, index);
    const unsigned char *setFlags = qv_plan_flags(plan_, index);
    const bool t3 = kind == QV_OI_T3, flux = kind == QV_OI_FLUX;
    Integers targetId(qv_hdu_find_column(hdu, "TARGET_ID"));
    Integers staIndex(qv_hdu_find_column(hdu, "STA_INDEX"));
    Numbers mjd(qv_hdu_find_column(hdu, "MJD"));
    Numbers u, v, u2, v2;
    if (!flux) {
      u = Numbers(qv_hdu_find_column(hdu, t3 ? "U1COORD" : "UCOORD"));
      v = Numbers(qv_hdu_find_column(hdu, t3 ? "V1COORD" : "VCOORD"));
    }
    if (t3) {
      u2 = Numbers(qv_hdu_find_column(hdu, "U2COORD"));
      v2 = Numbers(qv_hdu_find_column(hdu, "V2COORD"));
    }
    // The plan has seen that a FLAG holds a cell per channel.
    const qv_column *flagCol = qv_hdu_find_column(hdu, "FLAG");
    const unsigned char *flags =
        flagCol != nullptr && qv_column_type(flagCol) == 'L'
            ? static_cast<const unsigned char *>(qv_column_data_const(flagCol))
            : nullptr;

    // Channels: their wavelengths in metres, from the instrument's table.
    double toMetres = 1.0;
    const qv_hdu *waveTable = qv_file_hdu(file_, qv_plan_wavelength(plan_, index, &toMetres));
    Numbers effWave, effBand;
    long long nwaveRows = 0;
    if (waveTable != nullptr) {
      effWave = Numbers(qv_hdu_find_column(waveTable, "EFF_WAVE"));
      effBand = Numbers(qv_hdu_find_column(waveTable, "EFF_BAND"));
      nwaveRows = qv_hdu_nrows(waveTable);
    }
    std::vector<long> channels;
    std::vector<double> lambda(nwave, NAN);
    std::vector<std::string> channelText(nwave);
    for (long k = 0; k < nwave; k++) {
      if (keptChannels != nullptr && !keptChannels[k]) continue;
      if (k < nwaveRows) lambda[k] = effWave.get(k, 0) * toMetres;
      channels.push_back(k);
      std::string &s = channelText[k];
      append_number(s, k + 1);
      s += separator();
      // In the file's precision where it is in metres.
      if (k < nwaveRows && toMetres == 1.0) effWave.put(s, k, 0);
      else if (k < nwaveRows) append_number(s, lambda[k]);
      s += separator();
      if (k < nwaveRows && toMetres == 1.0) effBand.put(s, k, 0);
      else if (k < nwaveRows) append_number(s, effBand.get(k, 0) * toMetres);
      s += separator();
    }
    if (channels.empty()) return true;

    // Station names from the array the table names.
    std::unordered_map<long long, std::string> stations;
    if (const qv_hdu *array = qv_hdu_array(file_, hdu)) {
      Integers index(qv_hdu_find_column(array, "STA_INDEX"));
      const qv_column *name = qv_hdu_find_column(array, "STA_NAME");
      if (index.has(0) && name != nullptr && qv_column_type(name) == 'A')
        for (long long r = 0; r < qv_hdu_nrows(array); r++)
          stations.emplace(index.get(r, 0), cell_string(name, r));
    }

    const char sep = separator();
    const std::string prefix = quote(path_) + sep + quote(qv_hdu_extname(hdu)) + sep +
                               quote(insname) + sep + quote(arrname) + sep;
    std::string record;
    std::string &out = sink_.text();
    for (long long r = 0; r < nrows; r++) {
      if (keptRows != nullptr && !keptRows[r]) continue;
      long long id = targetId.has(0) ? targetId.get(r, 0) : 0;
      const double uu = u.get(r, 0), vv = v.get(r, 0), uu2 = u2.get(r, 0), vv2 = v2.get(r, 0);

      // What every line of the record shares.
      record = prefix;
      if (targetId.has(0)) {
        append_number(record, id);
        record += sep;
        record += target_name(id);
      } else {
        record += sep;
      }
      record += sep;
      mjd.put(record, r, 0);
      record += sep;
      std::string names;
      for (long s = 0; staIndex.v != nullptr && s < staIndex.width; s++) {
        if (s > 0) names += '-';
        long long i = staIndex.get(r, s);
        auto it = stations.find(i);
        names += it != stations.end() && !it->second.empty() ? it->second : std::to_string(i);
      }
      record += quote(names);
      for (const Numbers *c : {&u, &v, &u2, &v2}) {
        record += sep;
        c->put(record, r, 0);
      }
      record += sep;

      // The triangle's longest baseline stands for it.
      double su = uu, sv = vv;
      if (t3) {
        double b1 = baseline(uu, vv), b2 = baseline(uu2, vv2), b3 = baseline(uu + uu2, vv + vv2);
        if (b2 > b1 && b2 >= b3) {
          su = uu2;
          sv = vv2;
        } else if (b3 > b1 && b3 > b2) {
          su = uu + uu2;
          sv = vv + vv2;
        }
      }
      for (long k : channels) {
        const std::size_t cell = static_cast<std::size_t>(r) * nwave + k;
        const bool flagged = (flags != nullptr && flags[cell] != 0) ||
                             (setFlags != nullptr && setFlags[cell] != 0);
        std::string freq;
        if (!flux && u.present() && v.present() && !std::isnan(lambda[k])) {
          double fu = su / lambda[k], fv = sv / lambda[k];
          append_number(freq, fu);
          freq += sep;
          append_number(freq, fv);
          freq += sep;
          append_number(freq, std::sqrt(fu * fu + fv * fv));
        } else {
          freq += sep;
          freq += sep;
        }
        freq += sep;
        for (const Q &q : quantities) {
          out += record;
          out += channelText[k];
          out += freq;
          out += q.name;
          out += sep;
          out += q.unit;
          out += sep;
          q.value.put(out, r, k);
          out += sep;
          q.error.put(out, r, k);
          out += sep;
          if (flags != nullptr) out += flagged ? '1' : '0';
          out += '\n';
        }
        if (!sink_.maybe_flush()) return false;
      }
    }
    return true;
  }

  char separator() const { return tsv_ ? '\t' : ','; }
  std::string quote(const std::string &s) const { return cli::quote(s, tsv_); }

  const qv_file *file_;
  Sink &sink_;
  const qv_selection *selection_;
  const qv_plan *plan_;
  std::string path_;
  bool tsv_;
  const std::function<void(const std::string &)> &note_;
  std::unordered_map<long long, std::string> targets_;
};

} // namespace

bool export_points(const qv_file *file, const std::string &name, const qv_selection *selection,
                   const qv_plan *plan, bool tsv, std::FILE *out,
                   const std::function<void(const std::string &)> &note) {
  Sink sink(out);
  return Exporter(file, name, selection, plan, tsv, sink, note).run();
}

} // namespace cli
