// Binning the complete model. Every output cell is a set of input cells
// (the rows of a window of time times the channels of a bin); the value
// rules below turn each set into one cell. The work is done in place: an
// output cell is written over the first of its own input cells, which no
// other output cell reads, and the model's row and channel selections then
// keep exactly those first cells. A cell that is the only one of its set is
// never rewritten, so binning by one channel gives the input bit for bit.
#include "error.hh"
#include "oibin.h"

#include <fitsio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oifilter.h"
#include "select.hh"

namespace {

using Failure = sel::Failure;
using sel::header_string;

// Refusals in this file leave through this throw, and bin_model is where sel::guarded is wrapped
// round the work. Edits made before a throw are not rolled back, which is why qv_file_bin works on
// a copy that it discards on failure.
[[noreturn]] void fail(int status, std::string text) { throw Failure{status, std::move(text)}; }

struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

struct FileFree {
  void operator()(qv_file *f) const { qv_file_free(f); }
};

// Multiplying by this takes degrees to radians for sin and cos (90 becomes pi/2); dividing takes
// the angle of atan2 back to the degrees in which the columns hold phases.
constexpr double kDegree = 3.14159265358979323846 / 180.0;
const double kNaN = std::nan("");

std::string label(const qv_file *f, int index) {
  return "HDU " + std::to_string(index) + " (" + qv_hdu_extname(qv_file_hdu(f, index)) + ")";
}


bool same_name(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Cells of a numeric column read and written as doubles, as stored (TSCAL
// and TZERO are linear, so means of stored values are means of values).
class Cells {
 public:
  // A default Cells has no data behind it and must be assigned before get or set. Job::e stays in
  // this state for a column without an error column, whose rules do not touch it.
  Cells() = default;
  // The data pointer is taken once, so a Cells is good only while the column keeps its storage.
  // Make it after columns are dropped or the row count is set, and make a new one after rows or
  // channels are selected.
  explicit Cells(qv_column *c) : type_(qv_column_type(c)), data_(qv_column_data(c)) {
    if (type_ == 'D' || type_ == 'M') d_ = static_cast<double *>(data_);
  }
  // A complex element is two consecutive numbers, and get and set count numbers, not elements:
  // element n has its parts at 2n and 2n + 1. Callers multiply the element index by two for these
  // types.
  bool complex() const { return type_ == 'C' || type_ == 'M'; }
  // Reads the stored number without TSCAL, TZERO or TNULL; a caller to which a null matters must
  // test for it. 64-bit integers beyond 2^53 lose their last digits here, and types that are not
  // numeric read as NaN.
  double get(std::size_t i) const {
    if (d_ != nullptr) return d_[i];
    switch (type_) {
    case 'D': case 'M': return static_cast<const double *>(data_)[i];
    case 'E': case 'C': return static_cast<const float *>(data_)[i];
    case 'B': return static_cast<const unsigned char *>(data_)[i];
    case 'I': return static_cast<const int16_t *>(data_)[i];
    case 'J': return static_cast<const int32_t *>(data_)[i];
    case 'K': return static_cast<double>(static_cast<const int64_t *>(data_)[i]);
    default: return kNaN;
    }
  }
  // Stores the number as it is, with no scaling. Conversion to an integer type cuts the fraction
  // off and checks no range, so the caller must pass a value that the type can hold.
  void set(std::size_t i, double v) {
    if (d_ != nullptr) {
      d_[i] = v;
      return;
    }
    switch (type_) {
    case 'D': case 'M': static_cast<double *>(data_)[i] = v; return;
    case 'E': case 'C': static_cast<float *>(data_)[i] = static_cast<float>(v); return;
    case 'B': static_cast<unsigned char *>(data_)[i] = static_cast<unsigned char>(v); return;
    case 'I': static_cast<int16_t *>(data_)[i] = static_cast<int16_t>(v); return;
    case 'J': static_cast<int32_t *>(data_)[i] = static_cast<int32_t>(v); return;
    case 'K': static_cast<int64_t *>(data_)[i] = static_cast<int64_t>(v); return;
    default: return;
    }
  }

 private:
  char type_ = 'D';
  void *data_ = nullptr;
  double *d_ = nullptr;
};

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

bool is_float(char t) { return t == 'D' || t == 'E' || t == 'C' || t == 'M'; }
bool is_integer(char t) { return t == 'B' || t == 'I' || t == 'J' || t == 'K'; }

// Writes an integer through the column's TSCAL and TZERO.
void put_index(qv_column *c, std::size_t cell, long long value) {
  // Stored value = (index - TZERO) / TSCAL. With TZERO 10 and TSCAL 2, index 14 is stored as 2 and
  // reads back as 2 * 2 + 10 = 14.
  Cells(c).set(cell, (static_cast<double>(value) - qv_column_zero(c)) / qv_column_scale(c));
}

// Bins of an instrument: half-open ranges of channel indices, in order.
using Range = std::pair<long, long>;
// nwave is the count before binning, against which the data tables are checked. The bins need not
// cover all channels: with a grid, a channel outside it is in no bin and disappears when only the
// first channel of each bin is kept.
struct Channels {
  long nwave = 0;
  std::vector<Range> bins;
};

// Groups of rows (a window of records each): CSR, each group's rows
// ascending, groups in the order of their first row.
struct Groups {
  // Group g has rows[start[g]] up to but not including rows[start[g + 1]]. Rows {0, 2, 1} with
  // start {0, 2, 3} are the groups {0, 2} and {1}. Even with no groups, start holds its leading 0,
  // or count() would be -1.
  std::vector<long long> start; // ngroups + 1
  std::vector<long long> rows;
  long long count() const { return static_cast<long long>(start.size()) - 1; }
};

// One group per row, so that bin_table runs the same loop whether or not records are averaged. For
// n = 0 it gives start {0} and a count of 0.
Groups identity_groups(long long n) {
  Groups g;
  g.start.resize(n + 1);
  g.rows.resize(n);
  for (long long r = 0; r <= n; r++) g.start[r] = r;
  for (long long r = 0; r < n; r++) g.rows[r] = r;
  return g;
}

// One input element of an OI_CORR and where it went.
struct Element {
  long long old;  // index in the input's matrix
  long long out;  // index in the output's (from 1)
  double a;       // d(output) / d(input)
  double sigma;   // the input's error
};

// An output element: where its error lies, and what it is made of.
struct OutElement {
  qv_column *err = nullptr;
  std::size_t cell = 0;  // after the table's selections
  double var = 0.0;      // sum of a^2 sigma^2 over its inputs
  double scatter = 0.0;  // for --errors max
  bool exact = false;    // one input, copied
};

// Shared by all data tables that name the same OI_CORR: each appends its elements, so the output
// indices run on from one table to the next. Nothing is rebuilt until the last table has added its
// part.
struct CorrWork {
  std::vector<Element> elements;
  std::vector<OutElement> outs; // index out - 1
};

// A cell that takes part in a weighted mean.
struct Cell {
  double v, e, w, sin, cos;
  long long q; // its row among the window's
  long c;      // its channel
};

// What becomes of one column of a table.
enum class Rule { First, Weighted, Phase, Mean, Or, OrSquare, Drop, Partner };

// One per column that runs over channels. bin_table sets the rule and the columns once; excluded
// adds up over the whole table, while outBase is set anew for each group that has correlated rows.
struct Job {
  Rule rule = Rule::First;
  qv_column *col = nullptr;
  qv_column *err = nullptr;     // Weighted, Phase
  qv_column *corrindx = nullptr; // its CORRINDX column, if any
  int comps = 1;
  long long excluded = 0;       // unflagged cells that could not be weighted
  Cells val, e;
  std::vector<long long> firstIndex; // input rows' CORRINDX (0: none)
  long long outBase = 0;        // this group's first output element
};

// Angles in degrees, averaged as unit vectors: the plain mean of 179 and -179 would be 0, while
// their vectors point to 180.
const char *const kPhases[] = {"VISPHI", "T3PHI"};

// The error column of a value column: X + "ERR", or X without DATA + "ERR"
// (VIS2DATA: VIS2ERR, FLUXDATA: FLUXERR, VISAMP: VISAMPERR).
qv_column *error_of(qv_hdu *h, const char *name) {
  std::string n = name;
  // An error column has no error of its own. Without this test VIS2ERR would be looked up as
  // VIS2ERRERR, and a file with such a column would have its errors averaged as if they were
  // values.
  if (n.size() >= 3 && strcasecmp(n.c_str() + n.size() - 3, "ERR") == 0) return nullptr;
  if (qv_column *c = qv_hdu_find_column(h, (n + "ERR").c_str())) return c;
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, "DATA") == 0)
    return qv_hdu_find_column(h, (n.substr(0, n.size() - 4) + "ERR").c_str());
  if (same_name(name, "FLUX")) return qv_hdu_find_column(h, "FLUXERR");
  return nullptr;
}

class Binner {
 public:
  // Both are borrowed: the file is edited in place and not freed here, and the specification is
  // held by reference, so it must outlive the Binner.
  Binner(qv_file *f, const qv_bin_spec &spec) : f_(f), spec_(spec) {}
  void run();

 private:
  void check_spec();
  void choose_instruments();
  void wavelength_bins(int index);
  std::vector<Range> bins_of(int index, const std::vector<double> &w, const std::vector<double> &b);
  std::vector<double> grid_edges(int index);
  Groups time_groups(int index);
  void bin_wavelength(int index, const Channels &ch);
  // A null ch leaves the channels as they are and null groups leave the records as they are. With
  // both null, values stay untouched and only the CORRINDX numbering changes.
  void bin_table(int index, const Channels *ch, const Groups *groups);
  void rebuild_corr(int index, CorrWork &work);
  void note(int index, const std::string &text) {
    qv_file_add_note(f_, (label(f_, index) + ": " + text).c_str());
  }

  qv_file *f_;
  const qv_bin_spec &spec_;
  std::set<std::string> chosen_; // INSNAMEs binned ("" never)
  bool all_ = true;
  std::map<int, Channels> channels_; // OI_WAVELENGTH index -> bins
  std::map<int, CorrWork> corr_;     // OI_CORR index -> elements
  std::set<std::string> touchedCorr_;
};

// Runs before the model is touched, so a bad option leaves the file as it was. Later code relies
// on these checks: channels of at least 1 keeps the loop in bins_of moving, and increasing edges
// are what its binary search needs.
void Binner::check_spec() {
  const qv_bin_spec &s = spec_;
  if (s.mode < QV_BIN_NONE || s.mode > QV_BIN_GRID) fail(BAD_OPTION, "unknown binning mode");
  if (s.mode == QV_BIN_CHANNELS && s.channels < 1)
    fail(BAD_OPTION, "channels per bin must be at least 1");
  if (s.mode == QV_BIN_RESOLUTION && !(std::isfinite(s.resolution) && s.resolution > 0))
    fail(BAD_OPTION, "the resolution must be a finite number above 0");
  if (s.mode == QV_BIN_GRID) {
    // Edges and a grid file may both be given; grid_edges then takes the edges, and only they are
    // checked here.
    if (s.edges == nullptr && s.grid == nullptr) fail(BAD_OPTION, "a grid without edges");
    if (s.edges != nullptr) {
      if (s.nedges < 2) fail(BAD_OPTION, "a grid needs at least two edges");
      for (int i = 0; i < s.nedges; i++)
        if (!std::isfinite(s.edges[i]) || (i > 0 && !(s.edges[i] > s.edges[i - 1])))
          fail(BAD_OPTION, "grid edges must be finite and increasing");
    }
  }
  if (!(std::isfinite(s.time) && s.time >= 0))
    fail(BAD_OPTION, "the averaging time must be a finite number of seconds, 0 or more");
  if (s.ninsnames < 0 || (s.ninsnames > 0 && s.insnames == nullptr))
    fail(BAD_OPTION, "instrument names missing");
}

// With no names given, all instruments are binned. Otherwise each name must match an INSNAME of
// the file exactly, case included, and the refusal lists the names there are, as in 'A', 'B'.
void Binner::choose_instruments() {
  all_ = spec_.ninsnames == 0;
  std::set<std::string> have;
  for (int i = 0; i < qv_file_count(f_, QV_OI_WAVELENGTH); i++)
    have.insert(header_string(qv_file_table(f_, QV_OI_WAVELENGTH, i), "INSNAME"));
  for (int i = 0; i < spec_.ninsnames; i++) {
    const char *name = spec_.insnames[i];
    if (name == nullptr || have.count(name) == 0) {
      std::string list;
      for (const std::string &h : have) list += (list.empty() ? "'" : ", '") + h + "'";
      fail(BAD_OPTION, std::string("no OI_WAVELENGTH is named '") + (name ? name : "") +
                           "'; the file has " + (list.empty() ? "none" : list));
    }
    chosen_.insert(name);
  }
}

// Channel steps that a bin does not cross: a step of zero, not a number,
// against the direction of its neighbour, or more than 1.5 times the
// smaller neighbouring step (the local spacing).
std::vector<unsigned char> breaks(const std::vector<double> &w, const std::vector<double> &b) {
  // Entry i stands for the step from channel i to i + 1, so n channels have n - 1 entries.
  // Wavelengths 1.0, 1.1, 1.2, 1.6, 1.7 have steps 0.1, 0.1, 0.4, 0.1: for the third, the smaller
  // neighbour is 0.1 and 0.4 > 0.15, so the cut falls between 1.2 and 1.6 alone.
  const long n = static_cast<long>(w.size());
  std::vector<unsigned char> out(n > 0 ? n - 1 : 0, 0);
  auto step = [&](long i) { return w[i + 1] - w[i]; };
  for (long i = 0; i + 1 < n; i++) {
    const double d = step(i);
    if (!std::isfinite(d) || d == 0) {
      out[i] = 1;
      continue;
    }
    double local = INFINITY;
    bool reversed = false;
    for (long j : {i - 1, i + 1}) {
      if (j < 0 || j + 1 >= n) continue;
      const double dj = step(j);
      if (!std::isfinite(dj) || dj == 0) continue;
      local = std::min(local, std::fabs(dj));
      // Only the step before is compared for direction, so a turn is cut once: in 1, 2, 3, 2, 1
      // the cut falls after the 3 and not also before it.
      if (j == i - 1 && (dj > 0) != (d > 0)) reversed = true;
    }
    // No neighbouring step can serve as a measure, as with just two channels, so the mean band
    // takes its place. If the bands are unusable too, local stays infinite and the step is not
    // cut.
    if (!std::isfinite(local)) {
      const double band = 0.5 * (b[i] + b[i + 1]);
      if (std::isfinite(band) && band > 0) local = band;
    }
    out[i] = reversed || std::fabs(d) > 1.5 * local;
  }
  return out;
}

// Channel edges of a model's OI_WAVELENGTH, in increasing wavelength:
// midpoints between neighbours, half a band beyond the ends.
std::vector<double> edges_of_table(const qv_hdu *h) {
  // The result is in metres whatever units the columns have. A missing column or a table without
  // finite wavelengths gives an empty list, which grid_edges refuses.
  const qv_column *wc = qv_hdu_find_column(h, "EFF_WAVE"), *bc = qv_hdu_find_column(h, "EFF_BAND");
  std::vector<std::pair<double, double>> ch;
  if (wc != nullptr && bc != nullptr) {
    int st = 0;
    std::unique_ptr<double, MallocFree> w(qv_column_to_double(wc, &st)),
        b(qv_column_to_double(bc, &st));
    const double mw = sel::metres_per_unit(qv_column_unit(wc)),
                 mb = sel::metres_per_unit(qv_column_unit(bc));
    for (long long r = 0; w && b && r < qv_hdu_nrows(h); r++)
      if (std::isfinite(w.get()[r])) ch.push_back({w.get()[r] * mw, b.get()[r] * mb});
  }
  // Sorting lets a table with falling wavelengths give the same rising edges; each band moves
  // along with its wavelength.
  std::sort(ch.begin(), ch.end());
  std::vector<double> e;
  if (ch.empty()) return e;
  // Half the channel's own band where that is usable, else half the step to its neighbour.
  // Wavelengths 2.0, 2.1, 2.3 with bands of 0.1 give the edges 1.95, 2.05, 2.2, 2.35.
  auto half = [&](std::size_t i, double fallback) {
    double b = std::fabs(ch[i].second);
    return std::isfinite(b) && b > 0 ? 0.5 * b : fallback;
  };
  // A single channel has no step. If it has no usable band either, both its edges coincide, one of
  // them is removed below, and grid_edges refuses the table.
  const double firstStep = ch.size() > 1 ? ch[1].first - ch[0].first : 0.0;
  const double lastStep = ch.size() > 1 ? ch.back().first - ch[ch.size() - 2].first : 0.0;
  e.push_back(ch[0].first - half(0, 0.5 * firstStep));
  for (std::size_t i = 0; i + 1 < ch.size(); i++) e.push_back(0.5 * (ch[i].first + ch[i + 1].first));
  e.push_back(ch.back().first + half(ch.size() - 1, 0.5 * lastStep));
  // Equal wavelengths leave empty bins: harmless, but edges must increase.
  e.erase(std::unique(e.begin(), e.end()), e.end());
  return e;
}

// The grid's edges in the unit of this OI_WAVELENGTH's EFF_WAVE.
std::vector<double> Binner::grid_edges(int index) {
  const qv_hdu *own = qv_file_hdu(f_, index);
  // Edges are in metres, both the caller's and those of a grid file, and are divided by the metres
  // in one unit: for a column in micrometres, 2.2e-6 becomes 2.2.
  const double unit = sel::metres_per_unit(qv_column_unit(qv_hdu_find_column(own, "EFF_WAVE")));
  auto in_unit = [unit](std::vector<double> e) {
    for (double &x : e) x /= unit;
    return e;
  };
  if (spec_.edges != nullptr)
    return in_unit(std::vector<double>(spec_.edges, spec_.edges + spec_.nedges));
  const std::string ins = header_string(own, "INSNAME");
  // The grid's table of the same INSNAME is preferred. One of another name is taken only if it is
  // the grid's sole OI_WAVELENGTH, since with several there would be no telling which was meant.
  const qv_hdu *g = qv_file_find(spec_.grid, QV_OI_WAVELENGTH, ins.c_str());
  if (g == nullptr && qv_file_count(spec_.grid, QV_OI_WAVELENGTH) == 1)
    g = qv_file_table(spec_.grid, QV_OI_WAVELENGTH, 0);
  if (g == nullptr)
    fail(BAD_OPTION, "the grid has no OI_WAVELENGTH named '" + ins + "', and not only one");
  std::vector<double> e = edges_of_table(g);
  if (e.size() < 2)
    fail(BAD_OPTION, "the grid's OI_WAVELENGTH '" + header_string(g, "INSNAME") +
                         "' has no channel");
  return in_unit(e);
}

std::vector<Range> Binner::bins_of(int index, const std::vector<double> &w,
                                   const std::vector<double> &b) {
  // The bands must already be in the unit of the wavelengths, as wavelength_bins arranges. Bins
  // come out in channel order and do not overlap, which the in-place writing and the channel
  // selection both need.
  const long n = static_cast<long>(w.size());
  const std::vector<unsigned char> cut = breaks(w, b);
  std::vector<Range> out;
  // Segments between breaks; bins never reach across one.
  long s0 = 0;
  std::vector<double> edges;
  if (spec_.mode == QV_BIN_GRID) edges = grid_edges(index);
  // Bin k holds edges[k] <= w < edges[k + 1], and -1 means outside. With edges 1, 2, 3 a
  // wavelength of 2 gives upper_bound index 2, hence bin 1; 3 itself is outside, as is NaN.
  auto grid_bin = [&](long c) -> long {
    if (!std::isfinite(w[c]) || w[c] < edges.front() || !(w[c] < edges.back())) return -1;
    return static_cast<long>(std::upper_bound(edges.begin(), edges.end(), w[c]) - edges.begin()) - 1;
  };
  while (s0 < n) {
    long s1 = s0 + 1;
    while (s1 < n && !cut[s1 - 1]) s1++;
    switch (spec_.mode) {
    case QV_BIN_CHANNELS:
      // Counting restarts in each segment, and the last bin of one may be short: 7 channels by 3
      // give [0, 3), [3, 6) and [6, 7).
      for (long c = s0; c < s1; c += spec_.channels)
        out.push_back({c, std::min(s1, c + spec_.channels)});
      break;
    case QV_BIN_RESOLUTION:
      // A bin grows while its full width is at most its middle wavelength over the resolution.
      // With channels 2.00, 2.02, 2.04, bands of 0.02 and a resolution of 50, two channels are
      // 0.04 wide against 0.0402 and fit; three are 0.06 wide and do not. The first channel is
      // taken untested, so the loop advances even where one channel is already too wide.
      for (long c = s0; c < s1;) {
        long e = c + 1;
        while (e < s1) {
          const double width = std::fabs(w[e] - w[c]) + 0.5 * (std::fabs(b[c]) + std::fabs(b[e]));
          // Written as a negation so that a NaN width or wavelength ends the bin instead of
          // letting it grow.
          if (!(width <= 0.5 * (w[c] + w[e]) / spec_.resolution)) break;
          e++;
        }
        out.push_back({c, e});
        c = e;
      }
      break;
    case QV_BIN_GRID:
      // Neighbouring channels of the same grid bin are joined, in rising or falling order of
      // wavelength. A grid bin that a break divides gives one output channel on each side, and
      // runs outside the grid are left out.
      for (long c = s0; c < s1;) {
        const long k = grid_bin(c);
        long e = c + 1;
        while (e < s1 && grid_bin(e) == k) e++;
        if (k >= 0) out.push_back({c, e});
        c = e;
      }
      break;
    default:
      for (long c = s0; c < s1; c++) out.push_back({c, c + 1});
    }
    s0 = s1;
  }
  return out;
}

void Binner::wavelength_bins(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  const std::string ins = header_string(h, "INSNAME");
  // An instrument that was not chosen gets no entry in channels_, and its absence there is what
  // tells run() to leave the channels of its tables alone.
  if (!all_ && chosen_.count(ins) == 0) return;
  const qv_column *wc = qv_hdu_find_column(h, "EFF_WAVE"), *bc = qv_hdu_find_column(h, "EFF_BAND");
  if (wc == nullptr || bc == nullptr || qv_column_row_elems(wc) != 1 ||
      qv_column_row_elems(bc) != 1)
    fail(COL_NOT_FOUND, label(f_, index) + ": no EFF_WAVE and EFF_BAND of one value per channel");
  const long long n = qv_hdu_nrows(h);
  int st = 0;
  std::unique_ptr<double, MallocFree> wp(qv_column_to_double(wc, &st)),
      bp(qv_column_to_double(bc, &st));
  if (st != 0) fail(st, label(f_, index) + ": EFF_WAVE or EFF_BAND is not numeric");
  std::vector<double> w(wp.get(), wp.get() + n), b(bp.get(), bp.get() + n);
  // Bands in the wavelengths' unit, should the two differ.
  const double ratio =
      sel::metres_per_unit(qv_column_unit(bc)) / sel::metres_per_unit(qv_column_unit(wc));
  if (ratio != 1.0)
    for (double &x : b) x *= ratio;
  Channels ch;
  ch.nwave = static_cast<long>(n);
  ch.bins = bins_of(index, w, b);
  channels_[index] = std::move(ch);
}

// TARGET_ID, STA_INDEX, night and window: records averaged together.
Groups Binner::time_groups(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  const long long n = qv_hdu_nrows(h);
  const std::string where = label(f_, index);
  // Returns the column flattened, row after row, with all elements of a row together. An optional
  // column that is absent gives an empty vector, which makes nsta 0 below.
  auto doubles = [&](const char *name, bool required) {
    std::vector<double> v;
    const qv_column *c = qv_hdu_find_column(h, name);
    if (c == nullptr) {
      if (required) fail(COL_NOT_FOUND, where + ": no " + name + " column");
      return v;
    }
    int st = 0;
    std::unique_ptr<double, MallocFree> d(qv_column_to_double(c, &st));
    if (d == nullptr) fail(BAD_DATATYPE, where + ": " + name + " is not numeric");
    v.assign(d.get(), d.get() + n * qv_column_row_elems(c));
    return v;
  };
  const std::vector<double> mjd = doubles("MJD", true), target = doubles("TARGET_ID", true);
  const std::vector<double> sta = doubles("STA_INDEX", qv_hdu_kind(h) != QV_OI_FLUX);
  const long nsta = n > 0 ? static_cast<long>(sta.size() / n) : 0;
  // The nights the summary lists (noon to noon at the array's longitude).
  const double longitude = spec_.per_night ? qv_hdu_longitude(f_, h) : 0.0;
  // What must agree for records to be averaged, with the time and row that order them. Unused
  // station places hold 0, so tables with one, two or three stations share the same comparison.
  struct Key {
    long long target, sta[3], night;
    double mjd;
    long long row;
  };
  // Converting NaN or a number beyond the range of long long is undefined in C++, so such
  // identifiers all become LLONG_MIN and compare as equal to each other.
  auto as_id = [](double v) {
    return std::isfinite(v) && std::fabs(v) < 9e18 ? static_cast<long long>(v) : LLONG_MIN;
  };
  std::vector<Key> keys(n);
  for (long long r = 0; r < n; r++) {
    Key &k = keys[r];
    k.target = as_id(target[r]);
    // Stations are compared in their stored order: the pair (1, 2) and the pair (2, 1) are
    // different keys and are not averaged together.
    for (int s = 0; s < 3; s++) k.sta[s] = s < nsta ? as_id(sta[r * nsta + s]) : 0;
    k.mjd = mjd[r];
    k.night = spec_.per_night ? qv_night(mjd[r], longitude) : 0;
    k.row = r;
  }
  auto same = [](const Key &a, const Key &b) {
    return a.target == b.target && a.sta[0] == b.sta[0] && a.sta[1] == b.sta[1] &&
           a.sta[2] == b.sta[2] && a.night == b.night;
  };
  // std::sort needs a consistent order, which comparing NaN times directly would break, so records
  // without a time are put last under their key. The row number settles ties and makes the result
  // repeatable.
  auto before = [&](const Key &a, const Key &b) {
    if (!same(a, b)) {
      if (a.target != b.target) return a.target < b.target;
      for (int s = 0; s < 3; s++)
        if (a.sta[s] != b.sta[s]) return a.sta[s] < b.sta[s];
      return a.night < b.night;
    }
    const bool an = std::isnan(a.mjd), bn = std::isnan(b.mjd);
    if (an != bn) return bn;
    if (!an && a.mjd != b.mjd) return a.mjd < b.mjd;
    return a.row < b.row;
  };
  std::sort(keys.begin(), keys.end(), before);
  // The window in days, as MJD is. Without a window it is infinite, so that a per-night request is
  // divided by the keys alone.
  const double window = spec_.time > 0 ? spec_.time / 86400.0 : INFINITY;
  std::vector<std::vector<long long>> groups;
  // Records arrive sorted by key and time. With a window of 60 s, records at 0, 40 and 70 s give
  // {0, 40} and {70}: the distance is measured from the first record, not the previous one. A
  // record without a time is a group of its own.
  for (long long i = 0; i < n; i++) {
    const Key &k = keys[i];
    bool fresh = i == 0 || !same(keys[i - 1], k) || std::isnan(k.mjd);
    // A window opens at its first record.
    if (!fresh) fresh = !(k.mjd - mjd[groups.back().front()] < window);
    if (fresh) groups.emplace_back();
    groups.back().push_back(k.row);
  }
  // Only now may the rows be put in ascending order, since the loop above needs each group's
  // earliest record in front. From here on the front is the lowest row, the one that receives the
  // output.
  for (auto &g : groups) std::sort(g.begin(), g.end());
  // With groups ordered by first row, group g becomes row g once the first rows alone are kept.
  // OutElement::cell is computed on that footing.
  std::sort(groups.begin(), groups.end(),
            [](const std::vector<long long> &a, const std::vector<long long> &b) {
              return a.front() < b.front();
            });
  Groups out;
  out.start.push_back(0);
  for (const auto &g : groups) {
    out.rows.insert(out.rows.end(), g.begin(), g.end());
    out.start.push_back(static_cast<long long>(out.rows.size()));
  }
  return out;
}

// The channels' own table: EFF_WAVE the band-weighted mean of the bin,
// EFF_BAND its full width; other columns by their kind.
void Binner::bin_wavelength(int index, const Channels &ch) {
  qv_hdu *h = qv_file_hdu(f_, index);
  qv_column *wc = qv_hdu_find_column(h, "EFF_WAVE"), *bc = qv_hdu_find_column(h, "EFF_BAND");
  Cells w(wc), b(bc);
  // A step of wavelength in the bands' unit.
  const double step = sel::metres_per_unit(qv_column_unit(wc)) /
                      sel::metres_per_unit(qv_column_unit(bc));
  for (const Range &bin : ch.bins) {
    const long c0 = bin.first, c1 = bin.second;
    // A bin of one channel is skipped, so its values stay bit for bit as they were.
    if (c1 - c0 < 2) continue;
    double sw = 0, sb = 0, plain = 0;
    // One band that is zero, negative or not finite spoils the weights, and the plain mean is then
    // used for the whole bin. With good bands, 2.0 (band 0.1) and 2.2 (band 0.3) give 0.86 / 0.4 =
    // 2.15.
    bool banded = true;
    for (long c = c0; c < c1; c++) {
      const double band = b.get(c);
      banded = banded && std::isfinite(band) && band > 0;
      sw += band * w.get(c);
      sb += band;
      plain += w.get(c);
    }
    const double wave = banded ? sw / sb : plain / static_cast<double>(c1 - c0);
    // From the outer side of the first channel to that of the last: for the same two channels, 0.2
    // + 0.5 * (0.1 + 0.3) = 0.4. The sum of the bands would miss gaps between channels.
    const double width =
        std::fabs(w.get(c1 - 1) - w.get(c0)) * step +
        0.5 * (std::fabs(b.get(c0)) + std::fabs(b.get(c1 - 1)));
    for (int i = 0; i < qv_hdu_ncols(h); i++) {
      qv_column *col = qv_hdu_column(h, i);
      const char *name = qv_column_name(col);
      if (same_name(name, "EFF_WAVE") || same_name(name, "EFF_BAND")) continue;
      const char t = qv_column_type(col);
      const long per = qv_column_row_elems(col);
      if (is_float(t)) {
        Cells v(col);
        const long comps = per * (v.complex() ? 2 : 1);
        for (long k = 0; k < comps; k++) {
          double s = 0;
          long m = 0;
          for (long c = c0; c < c1; c++) {
            // Values that are not finite are left out of the mean, and only a bin with none left
            // becomes NaN. Integer and text columns match neither branch and keep the value of the
            // bin's first channel.
            const double x = v.get(c * comps + k);
            if (std::isfinite(x)) s += x, m++;
          }
          v.set(c0 * comps + k, m ? s / m : kNaN);
        }
      } else if (t == 'L') {
        unsigned char *d = static_cast<unsigned char *>(qv_column_data(col));
        for (long k = 0; k < per; k++)
          for (long c = c0 + 1; c < c1; c++) d[c0 * per + k] |= d[c * per + k] != 0;
      }
    }
    w.set(c0, wave);
    b.set(c0, width);
  }
  // A row of this table is a channel, so keeping each bin's first row leaves one row per bin and
  // also removes the channels that are in no bin.
  std::vector<unsigned char> keep(ch.nwave, 0);
  for (const Range &bin : ch.bins) keep[bin.first] = 1;
  int st = 0;
  qv_hdu_select_rows(h, keep.data(), &st);
  if (st != 0) fail(st, label(f_, index) + ": channels cannot be selected");
}

void Binner::bin_table(int index, const Channels *ch, const Groups *groupsIn) {
  qv_hdu *h = qv_file_hdu(f_, index);
  const std::string where = label(f_, index);
  const int kind = qv_hdu_kind(h);
  const long long n = qv_hdu_nrows(h);
  const long nwave = qv_hdu_nwave(f_, h);
  if (ch != nullptr && nwave != ch->nwave)
    fail(BAD_ELEM_NUM, where + ": " + std::to_string(nwave) + " channels, but its OI_WAVELENGTH has " +
                           std::to_string(ch->nwave));
  // A table without records has nothing to average, and its channel count
  // need not be backed by any data.
  if (n == 0 && ch == nullptr) return;
  // Without channel bins each channel is its own bin, so the loops below need no separate case for
  // tables that are only averaged in time.
  std::vector<Range> bins;
  if (ch != nullptr) bins = ch->bins;
  else
    for (long c = 0; c < nwave; c++) bins.push_back({c, c + 1});
  const long nbins = static_cast<long>(bins.size());
  // Declared out here because the reference below may refer to it for the rest of the function.
  Groups ident;
  if (groupsIn == nullptr) ident = identity_groups(n);
  const Groups &groups = groupsIn != nullptr ? *groupsIn : ident;

  // Columns that run over channels in a shape no rule knows go first.
  for (int i = qv_hdu_ncols(h) - 1; i >= 0; i--) {
    // The walk goes from the last column to the first, so removing one does not shift the indices
    // still to be visited.
    qv_column *col = qv_hdu_column(h, i);
    long dims[8];
    const int nd = qv_column_dims(col, dims, 8);
    const char t = qv_column_type(col);
    bool drop = false;
    if (nd >= 2) {
      const bool square = nd == 2 && dims[0] == nwave && dims[1] == nwave;
      bool mentions = false;
      for (int d = 0; d < nd && d < 8; d++) mentions = mentions || dims[d] == nwave;
      drop = (square && t != 'L') || (!square && (mentions || qv_column_repeat(col) == nwave));
    } else if ((t == 'A' || t == 'X') && nd == 1 && dims[0] == nwave && nwave > 1) {
      drop = true;
    }
    if (!drop) continue;
    std::string name = qv_column_name(col);
    note(index, "column " + name + " runs over channels in a form no binning rule takes; dropped");
    int st = 0;
    qv_hdu_remove_column(h, name.c_str(), &st);
    if (st != 0) fail(st, where + ": " + name + " cannot be dropped");
  }

  // OI_INSPOL is handled without flags. The null pointer below then means that nothing is flagged,
  // and it also keeps error columns from being looked up, so floating-point columns there take the
  // plain mean.
  qv_column *flagCol = kind == QV_OI_INSPOL ? nullptr : qv_hdu_find_column(h, "FLAG");
  if (kind != QV_OI_INSPOL &&
      (flagCol == nullptr || qv_column_type(flagCol) != 'L' || qv_column_row_elems(flagCol) != nwave))
    fail(COL_NOT_FOUND, where + ": no FLAG column of " + std::to_string(nwave) + " logicals");
  unsigned char *flags = flagCol ? static_cast<unsigned char *>(qv_column_data(flagCol)) : nullptr;

  // The rules of the columns.
  std::string corrName = header_string(h, "CORRNAME");
  std::vector<Job> jobs;
  std::set<qv_column *> partners;
  std::vector<qv_column *> rowMeans, rowOrs;
  qv_column *intTime = nullptr;
  std::vector<qv_column *> corrCols;
  for (int i = 0; i < qv_hdu_ncols(h); i++) {
    qv_column *col = qv_hdu_column(h, i);
    const char *name = qv_column_name(col);
    const char t = qv_column_type(col);
    const long per = qv_column_row_elems(col);
    if (strncasecmp(name, "CORRINDX_", 9) == 0) {
      corrCols.push_back(col);
      continue;
    }
    if (col == flagCol) continue;
    // One value per channel. STA_INDEX is excluded by name because its count of stations can equal
    // the channel count: in a table of two channels, a pair of stations would pass for a spectrum.
    const bool line = per == nwave && t != 'A' && t != 'X' && !same_name(name, "STA_INDEX");
    const bool square = per == nwave * nwave && nwave > 1 && qv_column_dims(col, nullptr, 0) == 2;
    if (!line && !square) {
      // TARGET_ID and STA_INDEX are the group's own.
      if (same_name(name, "INT_TIME")) intTime = col;
      else if (same_name(name, "TARGET_ID") || same_name(name, "STA_INDEX")) continue;
      else if (is_float(t)) rowMeans.push_back(col);
      else if (t == 'L') rowOrs.push_back(col);
      continue;
    }
    Job j;
    j.col = col;
    if (square) j.rule = Rule::OrSquare; // only logicals are left in this shape
    else if (t == 'L') j.rule = Rule::Or;
    else if (is_integer(t)) j.rule = Rule::First;
    else {
      qv_column *err = flags ? error_of(h, name) : nullptr;
      // The weights are taken component by component, so a complex value needs a complex error and
      // a real one a real error. A mismatched error column is ignored and the value gets the
      // unweighted mean.
      if (err != nullptr && (qv_column_type(err) == 'C' || qv_column_type(err) == 'M') !=
                                (t == 'C' || t == 'M'))
        err = nullptr;
      if (err != nullptr && qv_column_row_elems(err) != nwave) err = nullptr;
      bool phase = false;
      for (const char *p : kPhases) phase = phase || same_name(name, p);
      j.rule = err == nullptr ? Rule::Mean : phase && t != 'C' && t != 'M' ? Rule::Phase : Rule::Weighted;
      j.err = err;
      j.comps = (t == 'C' || t == 'M') ? 2 : 1;
      if (err != nullptr) partners.insert(err);
    }
    jobs.push_back(j);
  }
  // An error column is its value's; its own rule is not applied.
  for (Job &j : jobs)
    if (partners.count(j.col) && j.rule != Rule::Weighted && j.rule != Rule::Phase)
      j.rule = Rule::Partner;
  // The loop above had to wait for the full list, since an error column may stand before or after
  // its value. No column is removed from here on, so the data pointers hold until the selections
  // at the end.
  for (Job &j : jobs) {
    j.val = Cells(j.col);
    if (j.err) j.e = Cells(j.err);
  }

  // CORRINDX columns: their quantity's elements go to the new OI_CORR.
  CorrWork *work = nullptr;
  for (qv_column *cc : corrCols) {
    // Skips the nine characters of "CORRINDX_", so that CORRINDX_VIS2DATA leads to VIS2DATA.
    const char *quantity = qv_column_name(cc) + 9;
    Job *owner = nullptr;
    for (Job &j : jobs)
      if (same_name(qv_column_name(j.col), quantity)) owner = &j;
    // Correlations can be carried over only for a real value averaged with its error. Scaling is
    // refused because the indices are read as stored and compared with the stored null.
    if (owner == nullptr || (owner->rule != Rule::Weighted && owner->rule != Rule::Phase) ||
        owner->comps != 1 || qv_column_row_elems(cc) != 1 || !is_integer(qv_column_type(cc)) ||
        qv_column_scale(cc) != 1.0 || qv_column_zero(cc) != 0.0) {
      fail(BAD_DATATYPE, where + ": " + qv_column_name(cc) +
                             " is not one integer index of a value with its error");
    }
    const qv_hdu *corr = corrName.empty() ? nullptr : qv_file_find(f_, QV_OI_CORR, corrName.c_str());
    if (corr == nullptr)
      fail(BAD_HDU_NUM, where + ": " + qv_column_name(cc) + " but CORRNAME '" + corrName +
                            "' names no OI_CORR");
    long long ndata = 0;
    int st = 0;
      qv_header_get_long(qv_hdu_header_const(corr), "NDATA", &ndata, &st);
      if (st != 0) fail(st, label(f_, qv_file_hdu_index(f_, corr)) + ": no integer NDATA");
    // Creates the entry on first use. Its presence alone makes run() rebuild this OI_CORR, even if
    // none of the rows turns out to hold an index.
    work = &corr_[qv_file_hdu_index(f_, corr)];
    owner->corrindx = cc;
    long long tnull = 0;
    const bool hasNull = qv_column_tnull(cc, &tnull) != 0;
    Cells idx(cc);
    owner->firstIndex.assign(n, 0);
    for (long long r = 0; r < n; r++) {
      const double v = idx.get(r);
      // Zero, negative numbers, NaN and the column's null all mean that the row has no correlated
      // values, and its firstIndex stays 0.
      if (!(v >= 1) || (hasNull && v == static_cast<double>(tnull))) continue;
      // A row takes nwave consecutive elements, starting at its index. With NDATA 100 and 5
      // channels the highest start is 96, since 96 + 5 - 1 = 100.
      if (v + nwave - 1 > static_cast<double>(ndata))
        fail(BAD_ELEM_NUM, where + ": " + qv_column_name(cc) + " of row " + std::to_string(r + 1) +
                               " runs beyond NDATA of OI_CORR '" + corrName + "'");
      owner->firstIndex[r] = static_cast<long long>(v);
    }
  }

  const bool errorsMax = spec_.errors_max != 0;
  std::vector<unsigned char> anyValid(nbins), allFlagged(nbins);
  std::vector<double> weights;
  std::vector<Cell> taking;
  const long long ngroups = groups.count();
  bool hasQuantity = false;
  for (const Job &j : jobs) hasQuantity = hasQuantity || j.rule == Rule::Weighted || j.rule == Rule::Phase;

  for (long long g = 0; g < ngroups; g++) {
    const long long *rows = groups.rows.data() + groups.start[g];
    const long long nr = groups.start[g + 1] - groups.start[g];
    // The rows of a group are ascending, so this is its lowest row: results are written here, and
    // it is the row that the selection at the end keeps.
    const long long r0 = rows[0];
    // Records: numbers the mean weighted by INT_TIME, INT_TIME the sum,
    // logicals OR; TARGET_ID and STA_INDEX are the group's own.
    if (nr > 1) {
      weights.assign(nr, 1.0);
      bool timed = intTime != nullptr && qv_column_row_elems(intTime) == 1;
      if (timed) {
        Cells it(intTime);
        double total = 0;
        for (long long k = 0; k < nr; k++) {
          weights[k] = it.get(rows[k]);
          // One exposure time that is not finite and positive makes the whole group use equal
          // weights, so that no record is weighted by a meaningless number.
          timed = timed && std::isfinite(weights[k]) && weights[k] > 0;
          total += weights[k];
        }
        if (!timed) std::fill(weights.begin(), weights.end(), 1.0);
        if (qv_column_row_elems(intTime) == 1) Cells(intTime).set(r0, total);
      }
      double wsum = 0;
      for (double x : weights) wsum += x;
      for (qv_column *c : rowMeans) {
        Cells v(c);
        const long comps = qv_column_row_elems(c) * (v.complex() ? 2 : 1);
        for (long k = 0; k < comps; k++) {
          double s = 0;
          // Exposures of 10 s and 30 s with values 1.0 and 2.0 give 70 / 40 = 1.75. Nothing is
          // skipped here: a NaN in one record makes the mean NaN.
          for (long long q = 0; q < nr; q++) s += weights[q] * v.get(rows[q] * comps + k);
          v.set(r0 * comps + k, s / wsum);
        }
      }
      for (qv_column *c : rowOrs) {
        unsigned char *d = static_cast<unsigned char *>(qv_column_data(c));
        const long per = qv_column_row_elems(c);
        for (long k = 0; k < per; k++)
          for (long long q = 1; q < nr; q++) d[r0 * per + k] |= d[rows[q] * per + k] != 0;
      }
    }
    std::fill(anyValid.begin(), anyValid.end(), 0);
    // Only for tables in which no value has an error column: there an output cell is flagged if
    // all of its inputs are. It is worked out here, before the flags are written over.
    for (long J = 0; !hasQuantity && J < nbins; J++) {
      bool all = true;
      for (long long q = 0; flags && q < nr && all; q++)
        for (long c = bins[J].first; c < bins[J].second && all; c++)
          all = flags[rows[q] * nwave + c] != 0;
      allFlagged[J] = all;
    }
    for (Job &j : jobs) {
      // The group's output elements in the new OI_CORR, when a row of it has some.
      bool corrHere = false;
      // A group in which no row has an index gets no output elements, and its values do not enter
      // the new matrix.
      if (j.corrindx != nullptr) {
        for (long long q = 0; q < nr; q++) corrHere = corrHere || j.firstIndex[rows[q]] > 0;
        if (corrHere) {
          j.outBase = static_cast<long long>(work->outs.size()) + 1;
          // One place per bin, even for bins that end up without a valid value: a row's elements
          // must stay consecutive, since CORRINDX gives only the first of them.
          work->outs.resize(work->outs.size() + nbins);
        }
      }
      for (long J = 0; J < nbins; J++) {
        const long c0 = bins[J].first, c1 = bins[J].second;
        const long long ncells = nr * (c1 - c0);
        // The set's first input cell, which receives the output: row 3 with 10 channels and a bin
        // starting at channel 4 gives cell 34. The sets do not overlap, so writing it disturbs no
        // set still to be read.
        const std::size_t o = static_cast<std::size_t>(r0 * nwave + c0);
        switch (j.rule) {
        case Rule::First: case Rule::Partner: case Rule::Drop: break;
        case Rule::Or: {
          if (ncells < 2) break;
          unsigned char *d = static_cast<unsigned char *>(qv_column_data(j.col));
          unsigned char any = 0;
          for (long long q = 0; q < nr; q++)
            for (long c = c0; c < c1; c++) any |= d[rows[q] * nwave + c] != 0;
          d[o] = any;
          break;
        }
        case Rule::OrSquare: {
          unsigned char *d = static_cast<unsigned char *>(qv_column_data(j.col));
          const std::size_t sq = static_cast<std::size_t>(nwave) * nwave;
          for (long I = 0; I < nbins; I++) {
            const long i0 = bins[I].first, i1 = bins[I].second;
            // The set runs over both channel axes and the records. One record with two channels on
            // one axis and one on the other already has two cells to combine.
            if (nr * (c1 - c0) * (i1 - i0) < 2) continue;
            unsigned char any = 0;
            for (long long q = 0; q < nr; q++)
              for (long jj = c0; jj < c1; jj++)
                for (long ii = i0; ii < i1; ii++) any |= d[rows[q] * sq + ii + jj * nwave] != 0;
            d[r0 * sq + i0 + c0 * nwave] = any;
          }
          break;
        }
        case Rule::Mean: {
          if (ncells < 2) break;
          for (int k = 0; k < j.comps; k++) {
            // s adds the unflagged finite values and sAll all finite ones. The second serves only
            // where flags leave nothing, so a fully flagged bin still gets a number, and NaN is
            // left for bins without a finite value.
            double s = 0, sAll = 0;
            long m = 0, mAll = 0;
            for (long long q = 0; q < nr; q++)
              for (long c = c0; c < c1; c++) {
                const std::size_t i = static_cast<std::size_t>(rows[q] * nwave + c);
                const double x = j.val.get(i * j.comps + k);
                if (!std::isfinite(x)) continue;
                sAll += x, mAll++;
                if (flags == nullptr || !flags[i]) s += x, m++;
              }
            j.val.set(o * j.comps + k, m ? s / m : mAll ? sAll / mAll : kNaN);
          }
          break;
        }
        case Rule::Weighted: case Rule::Phase: {
          const bool phase = j.rule == Rule::Phase;
          // Taken after the resize above, which may move the vector. No further resize happens
          // while this pointer is in use.
          OutElement *out = corrHere ? &work->outs[j.outBase - 1 + J] : nullptr;
          for (int k = 0; k < j.comps; k++) {
            // The cells that take part, once read.
            taking.clear();
            double W = 0, S = 0, C = 0;
            for (long long q = 0; q < nr; q++)
              for (long c = c0; c < c1; c++) {
                const std::size_t i = static_cast<std::size_t>(rows[q] * nwave + c);
                if (flags[i]) continue;
                const double v = j.val.get(i * j.comps + k), e = j.e.get(i * j.comps + k);
                // The weight is 1 / e^2, so a zero or non-finite error cannot be used, and a
                // negative one would pass as its positive counterpart. The skip is counted only in
                // sets of several cells, as a lone cell is kept regardless.
                if (!(std::isfinite(v) && std::isfinite(e) && e > 0)) {
                  if (ncells > 1) j.excluded++;
                  continue;
                }
                Cell t{v, e, 1.0 / (e * e), 0, 0, q, c};
                W += t.w;
                if (phase) {
                  t.sin = std::sin(v * kDegree), t.cos = std::cos(v * kDegree);
                  S += t.w * t.sin, C += t.w * t.cos;
                } else {
                  S += t.w * v;
                }
                taking.push_back(t);
              }
            const long m = static_cast<long>(taking.size());
            // Shared by all values of the table: one of them with a usable cell is enough to leave
            // the output unflagged, and the others may be NaN in that same cell.
            if (m > 0) anyValid[J] = 1;
            double value = kNaN, err = kNaN, var = 0, scatter = 0, R2 = 0;
            // Either the set is a single cell or just one cell of it is usable. The value and
            // error are then copied rather than computed, which avoids rounding and marks the
            // output element as exact.
            const bool one = ncells == 1 || m == 1;
            if (one && m == 1) {
              value = taking[0].v, err = taking[0].e, var = err * err;
            } else if (one) {
              // A lone cell that is flagged or has an unusable error. It is read for the
              // bookkeeping of correlations and is not rewritten below.
              value = j.val.get(o * j.comps + k), err = j.e.get(o * j.comps + k), var = err * err;
            } else if (m > 1 && phase) {
              // R2 is the squared length of the weighted vector sum. If the vectors cancel to
              // exactly zero there is no direction, and both value and error stay NaN.
              R2 = S * S + C * C;
              if (R2 > 0) value = std::atan2(S, C) / kDegree;
            } else if (m > 1) {
              // 1.0 with error 0.1 and 1.3 with error 0.2 have weights 100 and 25: the mean is
              // 132.5 / 125 = 1.06 and its error 1 / sqrt(125) = 0.089.
              value = S / W;
              err = 1.0 / std::sqrt(W);
              var = 1.0 / W;
            }
            if (m > 1 && std::isfinite(value)) {
              // d(mean)/d(x_k): w_k / W; for the phase w_k cos(phi_k - mean) / R.
              double dev = 0, pvar = 0;
              for (const Cell &t : taking) {
                double a = t.w / W;
                if (phase) {
                  // S and C are R times the sine and cosine of the mean, so this is R cos(phi_k -
                  // mean). Dividing by R2 gives the derivative stated above without another call
                  // to a trigonometric function.
                  const double cosd = (t.cos * C + t.sin * S);
                  a = t.w * cosd / R2;
                  pvar += a * a * t.e * t.e;
                }
                if (errorsMax) {
                  // Differences of phases wrap to between -180 and 180: 179 against -179 differs
                  // by 2 degrees, not 358.
                  const double d = phase ? std::remainder(t.v - value, 360.0) : t.v - value;
                  dev += t.w * d * d;
                }
                // Only cells that took part are recorded, and only from rows with an index. The
                // old index is the row's first one plus the channel, and the output is this bin's
                // place in the group's block.
                if (out != nullptr && j.firstIndex[rows[t.q]] > 0)
                  work->elements.push_back({j.firstIndex[rows[t.q]] + t.c, j.outBase + J, a, t.e});
              }
              if (phase) err = std::sqrt(pvar), var = pvar;
              if (errorsMax) {
                // The error of a weighted mean as judged from its scatter. For 1.0 and 1.3 with
                // weights 100 and 25, dev is 1.8 and the result sqrt(1.8 / 125) = 0.12, which
                // replaces the 0.089 from the errors alone. m is at least 2 here, so the divisor
                // is not zero.
                scatter = std::sqrt(dev / ((m - 1) * W));
                if (scatter > err) err = scatter;
              }
            } else if (out != nullptr && one) {
              // The output element is that input element, taking part or not.
              const long long q = m == 1 ? taking[0].q : 0;
              const long c = m == 1 ? taking[0].c : c0;
              if (j.firstIndex[rows[q]] > 0)
                work->elements.push_back({j.firstIndex[rows[q]] + c, j.outBase + J, 1.0, err});
            }
            if (out != nullptr) {
              out->err = j.err;
              // The position once only first rows and channels are left: group 2, bin 3 of 5 bins
              // is cell 13. rebuild_corr uses it after the table has shrunk.
              out->cell = static_cast<std::size_t>(g * nbins + J);
              // The variance as if the inputs were independent; rebuild_corr adds the covariances
              // between inputs of the same bin.
              out->var = var;
              out->scatter = scatter;
              out->exact = one;
            }
            // Written only after the whole set has been read into taking, since the target is one
            // of the inputs.
            if (ncells > 1) {
              j.val.set(o * j.comps + k, value);
              j.e.set(o * j.comps + k, err);
            }
          }
          break;
        }
        }
      }
    }
    // Flags last: every rule above read the input's.
    for (long J = 0; flags && J < nbins; J++) {
      const long c0 = bins[J].first, c1 = bins[J].second;
      if (nr * (c1 - c0) < 2) continue;
      const std::size_t o = static_cast<std::size_t>(r0 * nwave + c0);
      flags[o] = hasQuantity ? !anyValid[J] : allFlagged[J];
      // The input flag may have been marked undefined. The binned one has a definite value, so the
      // mark is cleared.
      if (qv_column_undefined(flagCol) != nullptr) qv_column_set_undefined(flagCol)[o] = 0;
    }
    for (const Job &j : jobs)
      if (j.corrindx != nullptr) {
        bool here = false;
        for (long long q = 0; q < nr; q++) here = here || j.firstIndex[rows[q]] > 0;
        // The row now points to its block in the new matrix. A group without indices keeps the
        // entry of its first row, which already means none.
        if (here) put_index(j.corrindx, static_cast<std::size_t>(r0), j.outBase);
      }
  }
  for (const Job &j : jobs)
    if (j.excluded > 0)
      note(index, std::to_string(j.excluded) + " unflagged " + qv_column_name(j.col) +
                      " values whose " + qv_column_name(j.err) +
                      " is zero, negative or not a number take no part in the means");

  int st = 0;
  if (groupsIn != nullptr) {
    std::vector<unsigned char> keep(n, 0);
    for (long long g = 0; g < ngroups; g++) keep[groups.rows[groups.start[g]]] = 1;
    qv_hdu_select_rows(h, keep.data(), &st);
  }
  // Bins do not overlap, so as many bins as channels means that each bin is a single channel and
  // there is nothing to remove.
  if (ch != nullptr && nbins != nwave) {
    std::vector<unsigned char> keep(nwave, 0);
    for (const Range &b : bins) keep[b.first] = 1;
    qv_hdu_select_channels(h, nwave, keep.data(), &st);
  }
  if (st != 0) fail(st, where + ": records or channels cannot be selected");
}

// The correlations of the binned values: C' = A C A^T, A the linear map of
// the rules (one entry per input element), as correlations of the new errors.
void Binner::rebuild_corr(int index, CorrWork &work) {
  qv_hdu *h = qv_file_hdu(f_, index);
  const std::string where = label(f_, index);
  const long long n = qv_hdu_nrows(h);
  const qv_column *ic = qv_hdu_find_column(h, "IINDX"), *jc = qv_hdu_find_column(h, "JINDX"),
                  *cc = qv_hdu_find_column(h, "CORR");
  if (ic == nullptr || jc == nullptr || cc == nullptr || qv_column_row_elems(ic) != 1 ||
      qv_column_row_elems(jc) != 1 || qv_column_row_elems(cc) != 1)
    fail(COL_NOT_FOUND, where + ": no IINDX, JINDX and CORR of one value per row");
  int st = 0;
  std::unique_ptr<double, MallocFree> ii(qv_column_to_double(ic, &st)),
      jj(qv_column_to_double(jc, &st)), rho(qv_column_to_double(cc, &st));
  if (st != 0) fail(st, where + ": IINDX, JINDX or CORR is not numeric");

  std::vector<Element> &el = work.elements;
  std::sort(el.begin(), el.end(), [](const Element &a, const Element &b) { return a.old < b.old; });
  // After the sort, equal old indices are neighbours. An input element claimed twice could not be
  // assigned to one output, so the rebuild is refused.
  for (std::size_t k = 1; k < el.size(); k++)
    if (el[k].old == el[k - 1].old)
      fail(BAD_ELEM_NUM, where + ": index ranges of CORRINDX columns overlap; cannot rebin");
  // Returns null for an index that is not a whole number from 1 up, or that belongs to no cell
  // used in an output; such correlations are counted and dropped.
  auto find = [&](double v) -> const Element * {
    if (!(v >= 1) || v != std::floor(v)) return nullptr;
    const long long old = static_cast<long long>(v);
    auto it = std::lower_bound(el.begin(), el.end(), old,
                               [](const Element &e, long long o) { return e.old < o; });
    return it != el.end() && it->old == old ? &*it : nullptr;
  };
  std::vector<OutElement> &outs = work.outs;
  std::vector<double> extra(outs.size(), 0.0);
  struct Pair {
    long long i, j;
    double cov;
    bool exact;
  };
  std::vector<Pair> pairs;
  long long lost = 0;
  for (long long r = 0; r < n; r++) {
    const Element *a = find(ii.get()[r]), *b = find(jj.get()[r]);
    if (a == nullptr || b == nullptr) {
      lost++;
      continue;
    }
    // One term of the sum: the correlation times both errors is the inputs' covariance, and the
    // two derivatives carry it over to the outputs.
    const double c = a->a * b->a * rho.get()[r] * a->sigma * b->sigma;
    if (a->out == b->out) {
      // A pair inside one bin adds to that bin's variance, twice because it stands for (i, j) and
      // (j, i). Two values with errors 0.1, derivatives 0.5 and correlation 0.5 add 0.0025 to
      // 0.005, which raises the error from 0.071 to 0.087.
      extra[a->out - 1] += 2 * c;
      continue;
    }
    // If both outputs are plain copies, the field cov carries the input's correlation itself.
    // Turning it into a covariance and back could change its last digits.
    const bool exact = outs[a->out - 1].exact && outs[b->out - 1].exact;
    // The smaller index goes first, so that (5, 2) and (2, 5) meet in one entry after the sort.
    pairs.push_back({std::min(a->out, b->out), std::max(a->out, b->out), exact ? rho.get()[r] : c, exact});
  }
  if (lost > 0)
    note(index, std::to_string(lost) + " correlations of values that take no part in a binned value dropped");
  std::sort(pairs.begin(), pairs.end(), [](const Pair &x, const Pair &y) {
    return x.i != y.i ? x.i < y.i : x.j < y.j;
  });
  std::vector<Pair> merged;
  for (const Pair &p : pairs) {
    if (!merged.empty() && merged.back().i == p.i && merged.back().j == p.j && !p.exact)
      merged.back().cov += p.cov;
    else
      merged.push_back(p);
  }
  // Errors with the correlations inside their bins.
  std::vector<double> sd(outs.size());
  for (std::size_t k = 0; k < outs.size(); k++) {
    OutElement &o = outs[k];
    const double var = o.var + extra[k];
    sd[k] = std::sqrt(var);
    // The error in the table is rewritten only where correlations inside the bin changed it. sd
    // keeps the propagated error even where the larger scatter is stored, so the correlations
    // below are scaled by the propagated one.
    if (extra[k] != 0 && o.err != nullptr) {
      double err = sd[k];
      if (spec_.errors_max && o.scatter > err) err = o.scatter;
      Cells(o.err).set(o.cell, err);
    }
  }
  // A new table of the same name and keywords: IINDX, JINDX, CORR.
  for (int c = qv_hdu_ncols(h) - 1; c >= 0; c--) {
    std::string name = qv_column_name(qv_hdu_column(h, c));
    if (same_name(name.c_str(), "IINDX") || same_name(name.c_str(), "JINDX") ||
        same_name(name.c_str(), "CORR"))
      continue;
    note(index, "column " + name + " has no binning rule for correlations; dropped");
    qv_hdu_remove_column(h, name.c_str(), &st);
  }
  std::vector<Pair> rows;
  for (const Pair &p : merged) {
    // Covariances become correlations by dividing by both errors; exact entries already are
    // correlations.
    double value = p.exact ? p.cov : p.cov / (sd[p.i - 1] * sd[p.j - 1]);
    // Drops zeros, which add nothing to a sparse table, and the NaN that arises where an output
    // has no valid error.
    if (value == 0 || !std::isfinite(value)) continue;
    rows.push_back({p.i, p.j, value, p.exact});
  }
  qv_hdu_set_nrows(h, static_cast<long long>(rows.size()), &st);
  if (st != 0) fail(st, where + ": cannot be rebuilt");
  // Looked up, and the data pointer taken, only after the row count is set, since that may move
  // the columns' storage.
  qv_column *oi = qv_hdu_find_column(h, "IINDX"), *oj = qv_hdu_find_column(h, "JINDX");
  Cells ov(qv_hdu_find_column(h, "CORR"));
  for (std::size_t r = 0; r < rows.size(); r++) {
    put_index(oi, r, rows[r].i);
    put_index(oj, r, rows[r].j);
    ov.set(r, rows[r].cov);
  }
  // The count includes outputs without a valid value, as each has a place in the numbering that
  // the CORRINDX columns now use.
  qv_header_set_long(qv_hdu_header(h), "NDATA", static_cast<long long>(outs.size()), nullptr, &st);
  if (st != 0) fail(st, where + ": NDATA cannot be set");
}

void Binner::run() {
  // The order of the steps matters: options and names are checked first, then the bins of all
  // instruments are decided, then the data tables are binned, then the wavelength tables and last
  // the correlations.
  check_spec();
  choose_instruments();
  const int nhdu = qv_file_nhdu(f_);
  const bool spectral = spec_.mode != QV_BIN_NONE;
  const bool timed = spec_.time > 0 || spec_.per_night != 0;

  if (spectral) {
    long channels = 0;
    for (int i = 1; i < nhdu; i++)
      if (qv_hdu_kind(qv_file_hdu(f_, i)) == QV_OI_WAVELENGTH) {
        wavelength_bins(i);
        auto it = channels_.find(i);
        if (it != channels_.end()) channels += it->second.nwave;
      }
    if (channels == 0) fail(BAD_OPTION, "no instrument has a channel to bin");
    // A bin wider than an instrument's band makes it one channel; wider
    // than every band, the binning would say nothing.
    long binned = 0, narrow = 0, inGrid = 0;
    // One instrument narrower than a bin is only noted; the request is refused when that holds for
    // all binned instruments. Instruments without channels are not counted.
    for (auto &[index, ch] : channels_) {
      if (ch.nwave == 0) continue;
      binned++;
      for (const Range &b : ch.bins) inGrid += b.second - b.first;
      const bool one = ch.bins.size() == 1 && ch.nwave > 1;
      bool wider = false;
      if (spec_.mode == QV_BIN_CHANNELS) wider = spec_.channels > ch.nwave;
      if (spec_.mode == QV_BIN_RESOLUTION) wider = one;
      if (wider) {
        narrow++;
        note(index, "INSNAME '" + header_string(qv_file_hdu(f_, index), "INSNAME") +
                        "' is narrower than one bin: its " + std::to_string(ch.nwave) +
                        " channels are binned whole");
      }
      // Starts from the full channel count: with 10 channels of which 7 lie in bins, the note
      // reports 10 - 7 = 3 removed.
      const long outside = ch.nwave;
      long in = 0;
      for (const Range &b : ch.bins) in += b.second - b.first;
      if (spec_.mode == QV_BIN_GRID && in < outside && in > 0)
        note(index, std::to_string(outside - in) + " channels outside the grid removed");
    }
    if (spec_.mode != QV_BIN_GRID && narrow == binned && binned > 0)
      fail(BAD_OPTION, spec_.mode == QV_BIN_CHANNELS
                           ? "bins of " + std::to_string(spec_.channels) +
                                 " channels are wider than every instrument's band"
                           : "bins of lambda/" + number(spec_.resolution) +
                                 " are wider than every instrument's band");
    if (spec_.mode == QV_BIN_GRID && inGrid == 0)
      fail(BAD_OPTION, "the grid matches no channel of the file");
    // An instrument with no channel in the grid stays as it is.
    for (auto it = channels_.begin(); it != channels_.end();) {
      // Erasing the entry makes its data tables look unbinned below. Kept with empty bins, it
      // would have all its channels removed instead.
      if (it->second.bins.empty() && it->second.nwave > 0) {
        note(it->first, "no channel in the grid; left as it is");
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Tables whose values change, and those that only share an OI_CORR with them.
  struct Todo {
    // One table to pass through bin_table. ch points into channels_ and is null where the channels
    // stay; timed asks for groups of records.
    int index;
    const Channels *ch;
    bool timed;
  };
  std::vector<Todo> todo;
  std::set<std::string> corrNames;
  for (int i = 1; i < nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f_, i);
    const int kind = qv_hdu_kind(h);
    if (!qv_kind_is_data(kind) && kind != QV_OI_INSPOL) continue;
    const Channels *ch = nullptr;
    std::string ins;
    if (kind == QV_OI_INSPOL) {
      // Its INSNAME is a column: every row's instrument must be binned alike.
      const qv_column *c = qv_hdu_find_column(h, "INSNAME");
      for (long long r = 0; c != nullptr && r < qv_hdu_nrows(h); r++) {
        int st = 0;
        std::unique_ptr<char, MallocFree> s(qv_column_string(c, r, &st));
        const qv_hdu *wl = s ? qv_file_find(f_, QV_OI_WAVELENGTH, s.get()) : nullptr;
        auto it = wl ? channels_.find(qv_file_hdu_index(f_, wl)) : channels_.end();
        const Channels *mine = it == channels_.end() ? nullptr : &it->second;
        // The table has a single set of channel bins, so its rows must all be binned or all left
        // alone, and with equal ranges. Ranges are compared rather than instruments, so two
        // instruments with the same bins may share a table.
        if (r > 0 && (mine == nullptr) != (ch == nullptr))
          fail(BAD_ELEM_NUM, label(f_, i) + ": rows of instruments binned differently");
        if (r > 0 && mine != nullptr && mine->bins != ch->bins)
          fail(BAD_ELEM_NUM, label(f_, i) + ": rows of instruments binned differently");
        ch = mine;
      }
      if (ch != nullptr) todo.push_back({i, ch, false});
      continue;
    }
    ins = header_string(h, "INSNAME");
    const qv_hdu *wl = qv_hdu_wavelength(f_, h);
    if (wl == nullptr && qv_hdu_nrows(h) > 0 && spectral && (all_ || chosen_.count(ins)))
      fail(BAD_HDU_NUM, label(f_, i) + ": INSNAME '" + ins + "' names no OI_WAVELENGTH");
    if (wl != nullptr) {
      auto it = channels_.find(qv_file_hdu_index(f_, wl));
      if (it != channels_.end()) ch = &it->second;
    }
    const bool t = timed && (all_ || chosen_.count(ins));
    if (ch == nullptr && !t) continue;
    todo.push_back({i, ch, t});
    for (int c = 0; c < qv_hdu_ncols(h); c++)
      if (strncasecmp(qv_column_name(qv_hdu_column(h, c)), "CORRINDX_", 9) == 0)
        corrNames.insert(header_string(h, "CORRNAME"));
  }
  // Tables left as they are but indexing a rebuilt OI_CORR keep their
  // elements there, renumbered.
  for (int i = 1; i < nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f_, i);
    if (!qv_kind_is_data(qv_hdu_kind(h))) continue;
    bool listed = false;
    // bin_table with neither bins nor groups copies all values; what it contributes is exact
    // elements and a new CORRINDX. Without this pass the table would go on using indices of the
    // old matrix.
    for (const Todo &t : todo) listed = listed || t.index == i;
    if (listed || corrNames.count(header_string(h, "CORRNAME")) == 0) continue;
    for (int c = 0; c < qv_hdu_ncols(h); c++)
      if (strncasecmp(qv_column_name(qv_hdu_column(h, c)), "CORRINDX_", 9) == 0) {
        todo.push_back({i, nullptr, false});
        break;
      }
  }
  // The order of this list decides how output elements are numbered, so going by HDU keeps the
  // blocks in file order.
  std::sort(todo.begin(), todo.end(), [](const Todo &a, const Todo &b) { return a.index < b.index; });

  for (const Todo &t : todo) {
    if (t.timed) {
      Groups g = time_groups(t.index);
      bin_table(t.index, t.ch, &g);
    } else {
      bin_table(t.index, t.ch, nullptr);
    }
  }
  // Comes after the data tables, because bin_table compares their channel counts with the count
  // before binning.
  for (auto &[index, ch] : channels_)
    if (ch.nwave > 0) bin_wavelength(index, ch);
  // Comes last: it needs the elements of all tables that share the matrix, and it writes errors at
  // positions that hold only once those tables have been cut down.
  for (auto &[index, work] : corr_) rebuild_corr(index, work);

  std::unique_ptr<char, MallocFree> what(qv_bin_describe(&spec_));
  int st = 0;
  if (qv_file_describe_in_primary(f_, (std::string("quorvel bin: ") + what.get()).c_str(), &st)) {
    const qv_error *e = qv_last_error();
    fail(st, e ? e->message : "");
  }
}

// Failures are thrown as C++ exceptions and must not pass through the C functions below, so the
// whole run goes through sel::guarded. The callers take a result other than zero as failure.
int bin_model(qv_file *f, const qv_bin_spec *spec, int *status) {
  return sel::guarded(status, BAD_DATATYPE, [&] {
    Binner b(f, *spec);
    b.run();
  });
}

} // namespace

extern "C" {

// The zeroed specification is a valid one that changes no values: no averaging time, no nights, no
// scatter, and an empty list of names, which means all instruments.
void qv_bin_init(qv_bin_spec *spec) {
  std::memset(spec, 0, sizeof *spec);
  spec->mode = QV_BIN_NONE;
}

// Three channels per bin and 60 s give "3 channels per bin; records within 60 s averaged". The
// caller owns the text and releases it with free, as run() does after writing it to the primary
// header.
char *qv_bin_describe(const qv_bin_spec *spec) {
  std::string s;
  switch (spec->mode) {
  case QV_BIN_CHANNELS: s = std::to_string(spec->channels) + " channels per bin"; break;
  case QV_BIN_RESOLUTION: s = "bins of lambda/" + number(spec->resolution); break;
  case QV_BIN_GRID:
    // n edges bound n - 1 bins. The test for zero edges matters because this can be called with a
    // specification that has not been checked.
    s = spec->edges != nullptr ? std::to_string(spec->nedges > 0 ? spec->nedges - 1 : 0) +
                                     " bins of a grid"
                               : "bins of another file's channels";
    break;
  default: break;
  }
  if (spec->time > 0) s += std::string(s.empty() ? "" : "; ") + "records within " + number(spec->time) + " s averaged";
  if (spec->per_night) s += std::string(s.empty() ? "" : "; ") + "records of a night averaged";
  if (spec->errors_max) s += "; errors at least the scatter";
  if (spec->ninsnames > 0 && spec->insnames != nullptr) {
    s += "; INSNAME";
    for (int i = 0; i < spec->ninsnames; i++)
      s += std::string(i ? ", '" : " '") + (spec->insnames[i] ? spec->insnames[i] : "") + "'";
  }
  if (s.empty()) s = "nothing binned";
  return qv_xstrdup(s);
}

// The input is not changed: all edits go to a copy, which is freed on failure and otherwise
// belongs to the caller. A status already set on entry returns null without doing any work.
qv_file *qv_file_bin(const qv_file *file, const qv_bin_spec *spec, int *status) {
  if (*status) return nullptr;
  std::unique_ptr<qv_file, FileFree> out(qv_file_copy(file));
  if (bin_model(out.get(), spec, status)) return nullptr;
  return out.release();
}

// Edits the caller's own file and returns the status. A status already set on entry is handed back
// with the file untouched.
int qv_file_bin_in_place(qv_file *file, const qv_bin_spec *spec, int *status) {
  if (*status) return *status;
  return bin_model(file, spec, status);
}

} // extern "C"
