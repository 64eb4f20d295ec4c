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

// A spreadsheet takes a cell that begins with =, +, -, @, a tab or a
// carriage return for a formula: such text gets a leading apostrophe, which
// shows the text as it is.
std::string defused(const std::string &s) {
  return !s.empty() && std::strchr("=+-@\t\r", s[0]) ? "'" + s : s;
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

// A quantity of a data table: its value and error columns, and the option
// that lets it through.
struct Quantity {
  const char *value, *error;
  int oi_filter_spec::*accept; // null: always
  bool phase;                  // its SNR is 180/pi over the error
  bool optional;               // a table need not have it (RVIS, IVIS)
};

const Quantity kVis[] = {{"VISAMP", "VISAMPERR", &oi_filter_spec::accept_vis, false, false},
                         {"VISPHI", "VISPHIERR", &oi_filter_spec::accept_vis, true, false},
                         {"RVIS", "RVISERR", &oi_filter_spec::accept_vis, false, true},
                         {"IVIS", "IVISERR", &oi_filter_spec::accept_vis, false, true}};
const Quantity kVis2[] = {{"VIS2DATA", "VIS2ERR", &oi_filter_spec::accept_vis2, false, false}};
const Quantity kT3[] = {{"T3AMP", "T3AMPERR", &oi_filter_spec::accept_t3amp, false, false},
                        {"T3PHI", "T3PHIERR", &oi_filter_spec::accept_t3phi, true, false}};
const Quantity kFlux[] = {{"FLUXDATA", "FLUXERR", nullptr, false, false}};

// As the dataset filter has it: 180 / 3.14159.
constexpr double kPhaseSnrScale = 57.295827908797776;

bool name_accepts(const char *wanted, const std::string &name) {
  return wanted[0] == '\0' || std::strncmp(wanted, name.c_str(), 71) == 0;
}

// Names the user types, as the model filter compares them: blanks,
// underscores and case do not count.
std::string loose(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

double baseline(double u, double v) { return std::sqrt(u * u + v * v); }
// As the dataset filter measures a baseline for its window.
double filter_baseline(double u, double v) { return std::pow(u * u + v * v, 0.5); }

// The lines of one file, selected as the dataset filter selects records and
// channels. Flags are the file's, and where an SNR window is given also
// those the filter would set.
class Exporter {
 public:
  Exporter(const qv_file *file, const std::string &path, const qv_filter_spec &spec,
           bool tsv, bool raw, Sink &sink, const std::function<void(const std::string &)> &note)
      : file_(file), sink_(sink), spec_(spec), filter_(spec.oi), path_(path), tsv_(tsv),
        raw_(raw), note_(note) {
    byName_ = spec.target[0] != '\0';
    if (byName_) {
      const std::string want = loose(std::string(spec.target, strnlen(spec.target, 71)));
      for (int t = 0; t < qv_file_count(file, QV_OI_TARGET); t++) {
        const qv_hdu *h = qv_file_table(file, QV_OI_TARGET, t);
        Integers ids(qv_hdu_find_column(h, "TARGET_ID"));
        const qv_column *names = qv_hdu_find_column(h, "TARGET");
        for (long long r = 0; ids.has(0) && names != nullptr && r < qv_hdu_nrows(h); r++)
          if (qv_column_type(names) == 'A' && loose(cell_string(names, r)) == want)
            namedIds_.insert(ids.get(r, 0));
      }
    }
    oi_filter_spec defaults;
    init_oi_filter(&defaults);
    snrWindow_ = spec.oi.snr_range[0] != defaults.snr_range[0] ||
                 spec.oi.snr_range[1] != defaults.snr_range[1];
  }

  bool run() {
    std::string &out = sink_.text();
    for (const char *h : kHeader) {
      if (h != kHeader[0]) out += separator();
      out += h;
    }
    out += '\n';
    for (int i = 1; i < qv_file_nhdu(file_); i++) {
      const qv_hdu *hdu = qv_file_hdu(file_, i);
      if (qv_kind_is_data(qv_hdu_kind(hdu)) && !table(i, hdu)) return false;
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
    if (!name_accepts(filter_.insname, insname) || !name_accepts(filter_.arrname, arrname))
      return true;
    if (kind == QV_OI_FLUX && !spec_.accept_flux) return true;

    // The quantities this table holds and the options let through. Those
    // that the dataset filter knows take part in its SNR window.
    std::vector<Q> quantities;
    std::vector<const Q *> ratios;
    for (int i = 0; i < nq; i++) {
      if (qs[i].accept != nullptr && !(filter_.*qs[i].accept)) continue;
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
    for (const Q &q : quantities)
      if (!q.q->optional) ratios.push_back(&q);

    // A table without rows has no lines, whatever channel count it claims.
    const long long nrows = qv_hdu_nrows(hdu);
    if (nrows == 0) return true;
    const long nwave = qv_hdu_nwave(file_, hdu);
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
    const qv_column *flagCol = qv_hdu_find_column(hdu, "FLAG");
    const unsigned char *flags = nullptr;
    long flagWidth = 0;
    if (flagCol != nullptr && qv_column_type(flagCol) == 'L') {
      flags = static_cast<const unsigned char *>(qv_column_data_const(flagCol));
      flagWidth = qv_column_row_elems(flagCol);
    }

    // Channels: their wavelengths, and those the window keeps (a channel of
    // unknown wavelength is kept).
    const qv_hdu *waveTable = qv_hdu_wavelength(file_, hdu);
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
      if (k < nwaveRows) lambda[k] = effWave.get(k, 0);
      float w = static_cast<float>(lambda[k]);
      if (w < filter_.wave_range[0] || w > filter_.wave_range[1]) continue;
      channels.push_back(k);
      std::string &s = channelText[k];
      append_number(s, k + 1);
      s += separator();
      if (k < nwaveRows) effWave.put(s, k, 0);
      s += separator();
      if (k < nwaveRows) effBand.put(s, k, 0);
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

    // Station pairs that --baseline names, by STA_NAME or else TEL_NAME.
    std::set<std::pair<long long, long long>> pairs;
    std::set<long long> stationsOfPairs;
    if (spec_.nbaselines > 0) {
      const qv_hdu *array = qv_hdu_array(file_, hdu);
      if (array == nullptr || !staIndex.has(0)) {
        note_(path_ + ": HDU " + std::to_string(index) + " (" + qv_kind_name(kind) +
              "): stations chosen but " +
              (array == nullptr ? "ARRNAME '" + arrname + "' names no OI_ARRAY" : "no STA_INDEX") +
              "; left out");
        return true;
      }
      Integers ids(qv_hdu_find_column(array, "STA_INDEX"));
      auto names_of = [&](const char *col) {
        std::vector<std::string> v(qv_hdu_nrows(array));
        const qv_column *c = qv_hdu_find_column(array, col);
        for (std::size_t r = 0; c != nullptr && qv_column_type(c) == 'A' && r < v.size(); r++)
          v[r] = loose(cell_string(c, r));
        return v;
      };
      const std::vector<std::string> sta = names_of("STA_NAME"), tel = names_of("TEL_NAME");
      auto named = [&](const char *name) {
        const std::string want = loose(name);
        std::vector<long long> out;
        for (std::size_t r = 0; ids.has(0) && r < sta.size(); r++)
          if (sta[r] == want) out.push_back(ids.get(r, 0));
        for (std::size_t r = 0; ids.has(0) && out.empty() && r < tel.size(); r++)
          if (tel[r] == want) out.push_back(ids.get(r, 0));
        return out;
      };
      for (int b = 0; b < spec_.nbaselines; b++)
        for (long long s1 : named(spec_.baselines[2 * b]))
          for (long long s2 : named(spec_.baselines[2 * b + 1])) {
            pairs.insert({std::min(s1, s2), std::max(s1, s2)});
            stationsOfPairs.insert(s1);
            stationsOfPairs.insert(s2);
          }
    }
    auto pair_in = [&](long long a, long long b) {
      return pairs.count({std::min(a, b), std::max(a, b)}) != 0;
    };

    const char sep = separator();
    const std::string prefix = quote(path_) + sep + quote(qv_hdu_extname(hdu)) + sep +
                               quote(insname) + sep + quote(arrname) + sep;
    std::vector<unsigned char> flag(nwave);
    std::string record;
    std::string &out = sink_.text();
    for (long long r = 0; r < nrows; r++) {
      long long id = targetId.has(0) ? targetId.get(r, 0) : 0;
      if (filter_.target_id >= 0 && (!targetId.has(0) || id != filter_.target_id)) continue;
      if (byName_ && (!targetId.has(0) || namedIds_.count(id) == 0)) continue;
      if (spec_.nbaselines > 0) {
        const long w = staIndex.width;
        bool ok;
        if (flux)
          ok = stationsOfPairs.count(staIndex.get(r, 0)) != 0;
        else if (t3)
          ok = w >= 3 && pair_in(staIndex.get(r, 0), staIndex.get(r, 1)) &&
               pair_in(staIndex.get(r, 1), staIndex.get(r, 2)) &&
               pair_in(staIndex.get(r, 0), staIndex.get(r, 2));
        else
          ok = w >= 2 && pair_in(staIndex.get(r, 0), staIndex.get(r, 1));
        if (!ok) continue;
      }
      double m = mjd.get(r, 0);
      if (m < filter_.mjd_range[0] || m > filter_.mjd_range[1]) continue;
      const double uu = u.get(r, 0), vv = v.get(r, 0), uu2 = u2.get(r, 0), vv2 = v2.get(r, 0);
      if (!flux) {
        const double *bas = filter_.bas_range;
        auto outside = [bas](double b) { return b < bas[0] || b > bas[1]; };
        if (outside(filter_baseline(uu, vv))) continue;
        if (t3 && (outside(filter_baseline(uu2, vv2)) ||
                   outside(filter_baseline(uu + uu2, vv + vv2))))
          continue;
      }
      bool someUnflagged = false;
      for (long k : channels) {
        bool f = flags != nullptr && k < flagWidth && flags[r * flagWidth + k] != 0;
        if (snrWindow_) {
          for (const Q *q : ratios) {
            double n = q->q->phase ? kPhaseSnrScale : q->value.get(r, k);
            float snr = static_cast<float>(n / q->error.get(r, k));
            if (snr < filter_.snr_range[0] || snr > filter_.snr_range[1]) f = true;
          }
        }
        flag[k] = f;
        if (!f) someUnflagged = true;
      }
      if (!someUnflagged && !filter_.accept_flagged) continue;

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
          if (flags != nullptr && k < flagWidth) out += flag[k] ? '1' : '0';
          out += '\n';
        }
        if (!sink_.maybe_flush()) return false;
      }
    }
    return true;
  }

  char separator() const { return tsv_ ? '\t' : ','; }
  std::string quote(const std::string &s) const { return cli::quote(raw_ ? s : defused(s), tsv_); }

  const qv_file *file_;
  Sink &sink_;
  const qv_filter_spec &spec_;
  const oi_filter_spec &filter_;
  bool byName_ = false;
  std::set<long long> namedIds_; // the TARGET_IDs of the target --target names
  std::string path_;
  bool tsv_, raw_;
  const std::function<void(const std::string &)> &note_;
  bool snrWindow_;
  std::unordered_map<long long, std::string> targets_;
};

} // namespace

bool export_points(const qv_file *file, const std::string &name, const qv_filter_spec &spec,
                   bool tsv, bool raw, std::FILE *out,
                   const std::function<void(const std::string &)> &note) {
  Sink sink(out);
  return Exporter(file, name, spec, tsv, raw, sink, note).run();
}

} // namespace cli
