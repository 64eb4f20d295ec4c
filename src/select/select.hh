// The selection inside the library: a checked Selection, and the Plan of
// what it keeps of a model, for the filter, the export, the binning and the
// analysis to walk. The rules are those oiselect.h states.
//
//   sel::Selection s;                       // everything passes
//   sel::set_option(s, "wave-min", "1500"); // throws sel::Failure if bad
//   sel::check(s);
//   sel::Plan p = sel::plan(file, s);       // throws sel::Failure
//   const sel::HduPlan &h = p.hdus[index];  // per HDU index of `file`
//   if (!h.remove && h.keeps_row(r) && h.keeps_channel(k)) ...
//       flagged = file's FLAG | h.flag(r, k);
#ifndef QUORVEL_SELECT_HH
#define QUORVEL_SELECT_HH

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.hh"
#include "oimodel.h"
#include "oiselect.h"

namespace sel {

// Why a selection or its plan cannot be made: a CFITSIO status and one line.
struct Failure {
  int status;
  std::string text;
};

// Both ends included; applies once `on`.
struct Window {
  double lo, hi;
  bool on = false;
  std::string loText = "", hiText = ""; // as given; "" for a default end
};

struct Selection {
  std::vector<std::string> arrnames, insnames;        // whole, case counting
  std::vector<long long> targetIds;
  std::vector<std::string> targets, excludeTargets;   // loosely
  std::vector<std::string> stations, excludeStations; // loosely
  std::vector<std::pair<std::string, std::string>> baselines, excludeBaselines;
  Window mjd{0.0, 1.0e7};
  Window wave{0.0, 1.0e5};       // nm, as given
  float waveLo = 0.0f, waveHi = 1.0e-4f; // m, as the window compares them
  Window bas{0.0, 10000.0};
  Window snr{0.0, 1.0e10};       // compared in single precision
  bool vis = true, vis2 = true, t3amp = true, t3phi = true, flux = true;
  bool flagged = true;           // records whose every channel is flagged
  // The records' rules (qv_filter_spec): every window applies, the chosen
  // TARGET_ID becomes 1 (its last OI_TARGET row kept), the last
  // OI_WAVELENGTH of a name wins, lengths by pow, EFF_WAVE taken as metres,
  // and names the file lacks select nothing rather than being refused.
  bool records = false;
  // The texts given, "--name=text" in order, for the record of it.
  std::vector<std::string> given;

  bool accepts_kind(int kind) const;
  bool accepts(int kind, const std::string &column) const;
};

// One option's text into `s`; throws Failure (BAD_OPTION) naming it.
void set_option(Selection &s, const std::string &name, const std::string &text);
// The options together (windows in order); throws Failure.
void check(const Selection &s);
// One line, naming only what was given; "all data" when nothing was.
std::string describe(const Selection &s);
// "Filter accepts:" and a line for each part, as the tools print it.
std::string text(const Selection &s);

// What becomes of one HDU.
struct HduPlan {
  bool remove = false;
  std::vector<unsigned char> rows;     // empty: every row stays
  long nwave = 0;                      // channels per row (data tables, OI_INSPOL)
  std::vector<unsigned char> channels; // empty: every channel stays
  std::vector<unsigned char> flags;    // nrows x nwave of the input; empty: none set
  long long flagged = 0;               // points of kept rows and channels newly flagged
  std::string note;                    // why the selection emptied it; "" when it did not
  int wavelength = -1;                 // data tables: HDU index of their OI_WAVELENGTH
  double toMetres = 1.0;               // its EFF_WAVE's unit in metres

  bool keeps_row(long long r) const { return rows.empty() || rows[r] != 0; }
  bool keeps_channel(long k) const { return channels.empty() || channels[k] != 0; }
  bool flag(long long r, long k) const {
    return !flags.empty() && flags[static_cast<std::size_t>(r) * nwave + k] != 0;
  }
};

struct Plan {
  std::vector<HduPlan> hdus; // one per HDU of the file, the primary HDU's first
  int renumberedTarget = -1; // records' rules: the TARGET_ID that becomes 1
  long long flagged = 0;     // every point the selection flagged
};

// What `s` keeps of `file`; throws Failure.
Plan plan(const qv_file *file, const Selection &s);

// A column's values as doubles, as the plan and what walks it compare them:
// borrowed when stored so (D, unscaled), else converted; throws Failure
// (BAD_DATATYPE) for a column that holds no numbers.
class Doubles {
 public:
  Doubles() = default;
  explicit Doubles(const qv_column *c);
  const double *data() const { return data_; }
  double operator[](std::size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(double *p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> owned_;
  const double *data_ = nullptr;
};

// The selection a C handle holds.
const Selection &of(const qv_selection *s);

// Names as the user types them: blanks, underscores and case not counting.
std::string loose(const std::string &name);

// The grammar of every number option: wholly a finite decimal number,
// surrounding blanks trimmed. For the tools' own number options too.
bool is_decimal(const std::string &text, double *value);

// Metres per unit of an EFF_WAVE or EFF_BAND of this TUNIT, by the rule of
// the selection's wavelength window.
double metres_per_unit(const char *unit);

// "HDU 3 (OI_VIS2)": an HDU as failures and notes name it.
std::string label(int index, const qv_hdu *h);

// The column `name` of HDU `index`, of `repeat` cells a row (any when
// negative); throws Failure naming the HDU when it is missing or of another
// width.
const qv_column *need_column(const qv_file *f, int index, const char *name, long repeat);

// A string keyword as the revision-1 readers take it (trailing blanks
// removed); "" when absent or not a string.
std::string header_string(const qv_hdu *h, const char *key);

// The exception barrier of an entry point: a Failure out of `f` becomes
// *status (`otherwise` when it carries none) and the thread's last error;
// out of memory aborts. Returns *status.
template <typename F>
int guarded(int *status, int otherwise, F &&f) {
  if (*status) return *status;
  try {
    f();
  } catch (const Failure &e) {
    *status = e.status != 0 ? e.status : otherwise;
    quorvel::set_error(QV_ERROR_INVALID, 0, "%s", e.text.c_str());
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}

} // namespace sel

#endif
