// What a file holds, told from its model for a person choosing a selection:
// targets, dates, baselines, the data tables with their flagged share,
// arrays with their stations, instruments with their channels, the
// baselines, triangles and nights the data cover; as text or as JSON.
#include "oisummary.h"

#include <fitsio.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.hh"
#include "json.hh"
#include "oiprimary.hh"

namespace {

struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

std::string header_string(const qv_hdu *h, const char *key) {
  char value[69];
  int st = 0;
  quorvel::ErrorSaved saved;
  qv_header_get_string(qv_hdu_header_const(h), key, value, &st);
  return st == 0 ? value : "";
}

bool header_long(const qv_hdu *h, const char *key, long long *value) {
  int st = 0;
  quorvel::ErrorSaved saved;
  qv_header_get_long(qv_hdu_header_const(h), key, value, &st);
  return st == 0;
}

// A column's values as the model converts them, without a second copy.
struct Values {
  std::unique_ptr<double, MallocFree> p;
  size_t n = 0;
  size_t size() const { return n; }
  double operator[](size_t i) const { return p.get()[i]; }
  const double *begin() const { return p.get(); }
  const double *end() const { return p.get() + n; }
};

// A numeric column as doubles (empty when absent or not numeric).
Values doubles(const qv_hdu *h, const char *name) {
  const qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr || qv_column_type(c) == 'A' || qv_column_type(c) == 'X') return {};
  int st = 0;
  quorvel::ErrorSaved saved;
  Values v;
  v.p.reset(qv_column_to_double(c, &st));
  if (v.p == nullptr) return {};
  v.n = static_cast<size_t>(qv_hdu_nrows(h)) * qv_column_row_elems(c);
  return v;
}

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

struct Table {
  int hdu;
  std::string kind, insname, arrname, corrname, extname, xtension;
  long long rows = 0;
  long nwave = 0;
  double flagged = NAN; // fraction of flagged channels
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
  std::vector<long long> sta;
  std::vector<std::string> names;
  std::map<std::string, long long> records; // per table kind
};

struct Night {
  long long day;
  Range mjd;
  long long records = 0;
};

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
  std::sort(sta.begin(), sta.end());
  auto known = at.find(sta);
  if (known != at.end()) return known->second;
  at.emplace(sta, list.size());
  Combination c{arrname, sta, {}, {}};
  for (long long s : sta) c.names.push_back(station_name(f, arrname, s));
  list.push_back(c);
  return list.size() - 1;
}

std::string combination_label(const Combination &c) {
  std::string s;
  for (size_t k = 0; k < c.sta.size(); k++)
    s += (k ? "-" : "") + (c.names[k].empty() ? std::to_string(c.sta[k]) : c.names[k]);
  return s;
}

Facts gather(const qv_file *f) {
  Facts out;
  out.revision = qv_file_revision(f);
  out.nhdu = qv_file_nhdu(f);
  // Arrays and instruments first: the data's stations are named from them.
  for (int i = 1; i < out.nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    if (qv_hdu_kind(h) == QV_OI_ARRAY) {
      Array a{i, header_string(h, "ARRNAME"), {}};
      const Values idx = doubles(h, "STA_INDEX");
      for (long long r = 0; r < qv_hdu_nrows(h) && r < static_cast<long long>(idx.size()); r++)
        a.stations.push_back({std::fabs(idx[r]) < 1e15 ? static_cast<long long>(idx[r]) : -1,
                              column_string(h, "STA_NAME", r), column_string(h, "TEL_NAME", r)});
      out.arraysOf[a.arrname].push_back(out.arrays.size());
      out.arrays.push_back(a);
    } else if (qv_hdu_kind(h) == QV_OI_WAVELENGTH) {
      Instrument ins{i, header_string(h, "INSNAME"), qv_hdu_nrows(h), {}, NAN};
      const Values wave = doubles(h, "EFF_WAVE"), band = doubles(h, "EFF_BAND");
      std::vector<double> r;
      for (double w : wave) ins.wave.add(w);
      for (size_t k = 0; k < wave.size() && k < band.size(); k++)
        if (band[k] > 0 && std::isfinite(wave[k] / band[k])) r.push_back(wave[k] / band[k]);
      if (!r.empty()) {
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
      const Values ids = doubles(h, "TARGET_ID"), ra = doubles(h, "RAEP0"), dec = doubles(h, "DECEP0");
      const qv_column *names = qv_hdu_find_column(h, "TARGET");
      for (long long r = 0; r < t.rows; r++) {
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
      if (flag && qv_column_type(flag) == 'L' && t.rows > 0 && qv_column_row_elems(flag) > 0) {
        const unsigned char *v = static_cast<const unsigned char *>(qv_column_data_const(flag));
        size_t n = static_cast<size_t>(t.rows) * qv_column_row_elems(flag), set = 0;
        for (size_t k = 0; k < n; k++) set += v[k] != 0;
        t.flagged = static_cast<double>(set) / static_cast<double>(n);
      }
      const Values mjd = doubles(h, "MJD");
      for (double m : mjd) out.mjd.add(m);
      const double longitude = qv_hdu_longitude(f, h);
      for (double m : mjd) {
        long long day = qv_night(m, longitude);
        if (day == LLONG_MIN) continue;
        auto at = std::find_if(out.nights.begin(), out.nights.end(),
                               [day](const Night &n) { return n.day == day; });
        if (at == out.nights.end()) at = out.nights.insert(out.nights.end(), Night{day, {}, 0});
        at->mjd.add(m);
        at->records++;
      }
      const Values sta = doubles(h, "STA_INDEX");
      const size_t per = kind == QV_OI_T3 ? 3 : 2;
      if ((kind == QV_OI_VIS || kind == QV_OI_VIS2 || kind == QV_OI_T3) &&
          sta.size() == per * static_cast<size_t>(t.rows)) {
        std::vector<Combination> &list = kind == QV_OI_T3 ? out.triangles : out.baselines;
        auto &at = (kind == QV_OI_T3 ? out.triangleAt : out.baselineAt)[t.arrname];
        // The table's records by combination, added to each once.
        std::vector<long long> s;
        std::map<size_t, long long> records;
        for (long long r = 0; r < t.rows; r++) {
          s.clear();
          for (size_t k = 0; k < per; k++)
            s.push_back(std::isfinite(sta[r * per + k]) && std::fabs(sta[r * per + k]) < 1e15
                            ? static_cast<long long>(sta[r * per + k]) : -1);
          records[combination_at(list, at, out, t.arrname, s)]++;
        }
        for (const auto &[i, n] : records) list[i].records[t.kind] += n;
      }
      if (kind == QV_OI_VIS || kind == QV_OI_VIS2) {
        const Values u = doubles(h, "UCOORD"), v = doubles(h, "VCOORD");
        for (size_t r = 0; r < u.size() && r < v.size(); r++) out.base.add(std::hypot(u[r], v[r]));
      } else if (kind == QV_OI_T3) {
        const Values u1 = doubles(h, "U1COORD"), v1 = doubles(h, "V1COORD"), u2 = doubles(h, "U2COORD"),
                     v2 = doubles(h, "V2COORD");
        for (size_t r = 0; r < u1.size() && r < v1.size() && r < u2.size() && r < v2.size();
             r++) {
          out.base.add(std::hypot(u1[r], v1[r]));
          out.base.add(std::hypot(u2[r], v2[r]));
          out.base.add(std::hypot(u1[r] + u2[r], v1[r] + v2[r]));
        }
      }
      out.data.push_back(t);
    } else if (kind == QV_OI_CORR) {
      t.corrname = header_string(h, "CORRNAME");
      if (!header_long(h, "NDATA", &t.ndata)) t.ndata = -1;
      out.corr.push_back(t);
    } else if (kind == QV_OI_INSPOL) {
      t.arrname = header_string(h, "ARRNAME");
      t.nwave = qv_hdu_nwave(f, h);
      const qv_column *ins = qv_hdu_find_column(h, "INSNAME");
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
      if (header_long(h, "NAXIS", &naxis))
        for (long long a = 1; a <= naxis && a <= 999; a++) {
          long long len = 0;
          std::string key = "NAXIS" + std::to_string(a);
          t.naxis.push_back(header_long(h, key.c_str(), &len) ? len : 0);
        }
      out.other.push_back(t);
    }
  }
  std::sort(out.nights.begin(), out.nights.end(),
            [](const Night &a, const Night &b) { return a.day < b.day; });
  return out;
}

std::string printf_string(const char *format, ...) G_GNUC_PRINTF(1, 2);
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
  if (!std::isfinite(x)) return "null";
  return printf_string("%.17g", x);
}

std::string json_range(const Range &r) {
  return r.known() ? "[" + json_number(r.lo) + ", " + json_number(r.hi) + "]" : "null";
}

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
    if (i.wave.known())
      s += printf_string("  %.1f - %.1fnm", i.wave.lo * 1e9, i.wave.hi * 1e9);
    if (std::isfinite(i.resolution)) s += printf_string("  R=%.0f", i.resolution);
    s += "\n";
  }
  for (const auto *list : {&f.baselines, &f.triangles}) {
    const bool tri = list == &f.triangles;
    s += "  " + plural(list->size(), tri ? "triangle" : "baseline", tri ? "triangles" : "baselines") +
         " in the data:\n";
    for (const Combination &c : *list) {
      s += "    " + (c.arrname.empty() ? std::string("?") : c.arrname) + " " +
           combination_label(c) + " ";
      bool first = true;
      for (const auto &kv : c.records) {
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
    s += list == &f.baselines ? "], \"baselines\": [" : "], \"triangles\": [";
    for (size_t k = 0; k < list->size(); k++) {
      const Combination &c = (*list)[k];
      s += std::string(k ? ", " : "") + "{\"arrname\": " + qvjson::string(c.arrname) +
           ", \"sta_index\": [";
      for (size_t j = 0; j < c.sta.size(); j++) s += (j ? ", " : "") + std::to_string(c.sta[j]);
      s += "], \"stations\": [";
      for (size_t j = 0; j < c.names.size(); j++)
        s += (j ? ", " : "") + (c.names[j].empty() ? std::string("null") : qvjson::string(c.names[j]));
      s += "], \"records\": {";
      bool first = true;
      for (const auto &kv : c.records) {
        s += std::string(first ? "" : ", ") + qvjson::string(kv.first) + ": " +
             std::to_string(kv.second);
        first = false;
      }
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
  return s + "]}";
}


char *dup(const std::string &s) {
  char *d = static_cast<char *>(std::malloc(s.size() + 1));
  if (!d) {
    std::fprintf(stderr, "quorvel: out of memory\n");
    std::abort();
  }
  std::memcpy(d, s.c_str(), s.size() + 1);
  return d;
}

} // namespace

extern "C" char *qv_file_describe(const qv_file *file, int format, const char *name,
                                  const char *records_summary) {
  if (file == nullptr) return nullptr;
  const Facts f = gather(file);
  return dup(format == QV_DESCRIBE_JSON ? json(f, name, records_summary) : text(f));
}
