// The checker: a file of the complete model against the OIFITS standard of
// its revision. The tables' keywords and columns come from the schema
// (oischema.hh); what the schema cannot say (references between tables,
// values, dates, the rules of OI_CORR and OI_INSPOL) is code below. Only the
// model's public functions are used, so a table that lacks the columns a
// rule looks at, or holds them with other types, is checked as far as it
// can be and never read beyond what it holds.
#include "error.hh"
#include "oicheck.h"

#include <fitsio.h>
#include <sched.h>
#include <strings.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "card.hh"
#include "error.hh"
#include "oimodel.hh"
#include "oischema.hh"

namespace {

using namespace quorvel::schema;

// One entry of the rule catalogue. The severity here is the one that qv_check_rule lists; a
// finding carries the severity its call to add() passes, which may differ: UNKNOWN_COLUMN stands
// here as a warning, but a column named NS_... is reported as info. A rule reported under a name
// that has no entry could not be ignored through qv_findings_select, which checks names against
// this table.
struct RuleInfo {
  const char *name;
  int severity;
  const char *description;
};

// Short names for the severities, used in the table below and in the calls to add(). Their order
// matters: run() sorts by descending severity and qv_findings_worst takes the maximum, so an error
// must be the greatest number and an info the least.
constexpr int E = QV_CHECK_ERROR, W = QV_CHECK_WARNING, Info = QV_CHECK_INFO;

// The man page lists these; a test holds the two together. The severity
// follows the standard's words: what it says shall be is an error, what it
// says should be a warning, what is only implausible an info.
const RuleInfo rules[] = {
    {"FILE_LOAD", E, "the file cannot be read as FITS (missing, not FITS, damaged)"},
    {"TABLE_MISSING", E,
     "no OI_TARGET, no OI_WAVELENGTH, no data table (OI_VIS, OI_VIS2, OI_T3, OI_FLUX), or "
     "in revision 2 no OI_ARRAY"},
    {"TABLE_REPEATED", E, "a second OI_TARGET table"},
    {"TABLE_LAYOUT", E,
     "an OIFITS table that is not a binary table of fixed-width columns (its content is not "
     "checked)"},
    {"REV2_TABLE_IN_REV1", E, "OI_FLUX, OI_CORR or OI_INSPOL in a revision-1 file"},
    {"REVISION_MISMATCH", E,
     "the revision that CONTENT declares (revision 2 for 'OIFITS2', else 1) is not the one "
     "that every table's OI_REVN says; reported once, and the tables are judged by the "
     "revision they say"},
    {"KEYWORD_REPEATED", E,
     "a keyword on two cards of one header: an error for a keyword that says how the HDU "
     "is read (NAXISn, TFORMn, EXTNAME, INSNAME, OI_REVN, ...) with two values, else a "
     "warning"},
    {"UNKNOWN_TABLE", W, "an extension named OI_... that the standard does not define"},
    {"UNKNOWN_COLUMN", W,
     "a column that the standard does not define for its table (named NS_..., the "
     "standard's prefix for such columns: info)"},
    {"COLUMN_REPEATED", E, "two columns of one name in a table"},
    {"REV2_COLUMN_IN_REV1", W, "a column of revision 2 in a table of a revision-1 file"},
    {"REV2_KEYWORD_IN_REV1", Info,
     "a keyword of revision 2 (AMPTYP, CORRNAME, ...) in a table of a revision-1 file"},
    {"PRIMARY_KEYWORD_MISSING", E,
     "revision 2: a mandatory keyword of the primary header missing (INSMODE: warning)"},
    {"PRIMARY_NOT_MULTI", W,
     "revision 2: OBJECT not MULTI with several targets, TELESCOP not MULTI with several "
     "arrays, INSTRUME and INSMODE not MULTI with the INSNAMEs of several instruments"},
    {"PRIMARY_NAXIS", Info,
     "revision 2: a primary HDU that holds no data with NAXIS > 0 and an axis of 0, where "
     "the standard writes NAXIS = 0"},
    {"KEYWORD_MISSING", E,
     "a mandatory keyword of a table missing, for the file's revision (ARRNAME in revision-2 "
     "data tables, CALSTAT in OI_FLUX, ...)"},
    {"KEYWORD_TYPE", E,
     "a keyword of the wrong type (OI_REVN as a string, NDATA as a real, ARRAYX or EQUINOX "
     "as a string)"},
    {"KEYWORD_VALUE", E,
     "an enumerated keyword outside its values (FRAME, SKY only in revision 2; CALSTAT; "
     "AMPTYP and PHITYP in lower case; ORIENT; FOVTYPE), blanks around the value included, "
     "or a primary NAXIS that revision 2 does not allow (data in the primary HDU)"},
    {"OI_REVN_VALUE", E, "OI_REVN not the value that the file's revision gives the table"},
    {"NAME_BLANK", E, "a blank ARRNAME, INSNAME or CORRNAME"},
    {"NAME_UNKNOWN", E,
     "an ARRNAME, INSNAME or CORRNAME that names no OI_ARRAY, OI_WAVELENGTH or OI_CORR"},
    {"NAME_REPEATED", E, "two OI_ARRAY, OI_WAVELENGTH or OI_CORR tables of one name"},
    {"CORRINDX_NO_CORRNAME", E, "a CORRINDX column in a table without CORRNAME"},
    {"COLUMN_MISSING", E,
     "a mandatory column missing under its standard name (FLUX for FLUXDATA included)"},
    {"COLUMN_TYPE", E, "a column of another type than the standard's (TARGET_ID not I, ...)"},
    {"COLUMN_REPEAT", E,
     "a repeat other than the standard's: the channel count, NWAVE x NWAVE for VISREFMAP, 2 "
     "or 3 for STA_INDEX, 3 for STAXYZ"},
    {"COLUMN_PAIR", W,
     "one of RVIS, RVISERR, IVIS and IVISERR without the others: a complex visibility "
     "needs its two parts and their errors"},
    {"STRING_WIDTH", W,
     "a string column wider than the standard's width (TARGET 32A); narrower: info, "
     "nothing is lost"},
    {"LOGICAL_VALUE", E,
     "a byte of a logical column (FLAG, VISREFMAP) that is not T, F or NUL (read as false)"},
    {"UNIT_WRONG", E, "a unit other than the standard's (VISPHI in rad)"},
    {"UNIT_SPELLING", Info,
     "another spelling of the standard's unit ('sec' or 'seconds' for 's', 'degrees' for "
     "'deg', 'meters' for 'm', 'd' for 'day')"},
    {"UNIT_REQUIRED", E,
     "RVIS, IVIS, FLUXDATA, FLUXERR or correlated-flux VISAMP without a unit"},
    {"UNIT_MISSING", W, "no unit where the standard fixes one (UCOORD without m)"},
    {"UNIT_MISMATCH", E,
     "an error column in another unit than its data (VISAMPERR, FLUXERR, RVISERR, ...), or "
     "IVIS in another unit than RVIS"},
    {"VISAMP_UNIT", W,
     "VISAMP with a unit that AMPTYP does not give it: a unit for an absolute or "
     "differential visibility (warning), a unit of no flux for a correlated flux (error)"},
    {"TARGET_ID_UNKNOWN", E, "a TARGET_ID that OI_TARGET lacks"},
    {"STA_INDEX_UNKNOWN", E, "a STA_INDEX that the named OI_ARRAY lacks"},
    {"STA_INDEX_REPEATED", E, "one station twice in a row's STA_INDEX"},
    {"TARGET_ID_INVALID", E, "an OI_TARGET TARGET_ID below 1"},
    {"TARGET_ID_REPEATED", E, "an OI_TARGET TARGET_ID on two rows"},
    {"TARGET_NAME_BLANK", E, "a blank TARGET"},
    {"TARGET_NAME_REPEATED", E, "one TARGET on two rows"},
    {"COLUMN_VALUE", E,
     "VELTYP, VELDEF, CATEGORY or FOVTYPE outside its values, blanks around the value "
     "included (VELTYP 'UNKNOWN', common in files: info)"},
    {"TARGET_POSITION_ZERO", W, "RAEP0 and DECEP0 both 0"},
    {"NOT_A_NUMBER", E, "an MJD, RAEP0 or DECEP0 that is not a number (NaN)"},
    {"STATION_INDEX_INVALID", E, "an OI_ARRAY STA_INDEX below 1"},
    {"STATION_INDEX_REPEATED", E, "an OI_ARRAY STA_INDEX on two rows"},
    {"STATION_NAME_REPEATED", E, "one STA_NAME on two rows"},
    {"STATION_NAME_BLANK", E, "a blank STA_NAME"},
    {"TEL_NAME_BLANK", W, "a blank TEL_NAME"},
    {"DIAMETER_NOT_POSITIVE", W, "a DIAMETER of zero or less"},
    {"ARRAY_CENTER", W,
     "a GEOCENTRIC array centre (ARRAYX, ARRAYY, ARRAYZ) more than 10 km below or 15 km "
     "above the Earth's surface (6357 to 6378 km from its centre), 0,0,0 included"},
    {"EFF_WAVE_RANGE", E, "an EFF_WAVE outside 0.1 to 20 micrometres"},
    {"EFF_BAND_NOT_POSITIVE", E, "an EFF_BAND of zero or less"},
    {"NEGATIVE_ERROR", W, "a negative error (..ERR) on an unflagged point"},
    {"ZERO_ERROR", W, "an error (..ERR) of zero on an unflagged point"},
    {"DATA_NAN", W, "a value or error that is not a number (NaN) on an unflagged point"},
    {"INT_TIME_NOT_POSITIVE", W, "an INT_TIME of zero or less"},
    {"DATE_FORMAT", W,
     "a DATE-OBS not YYYY-MM-DD[Thh:mm:ss] (blank included), a primary DATE not "
     "YYYY-MM-DDThh:mm:ss, or a date that is no day of the calendar (2024-02-30)"},
    {"DATE_RANGE", W, "a DATE-OBS or MJD outside the years 1933 to 2150"},
    {"DATE_MJD_MISMATCH", W,
     "a table's DATE-OBS more than a day from the date of its first MJD, or the primary "
     "DATE-OBS more than a day from the date of the file's first MJD"},
    {"MJD_ORDER", E, "a primary MJD-OBS after its MJD-END"},
    {"TIME_NONZERO", W, "revision 2: TIME not zero"},
    {"CORRINDX_RANGE", E, "a CORRINDX below 1, or beyond NDATA with its channels"},
    {"CORRINDX_OVERLAP", E, "CORRINDX ranges that overlap in one OI_CORR"},
    {"CORR_INDEX", E, "an OI_CORR element with IINDX >= JINDX, or an index below 1 or beyond NDATA"},
    {"CORR_REPEATED", E, "one OI_CORR element (IINDX, JINDX) on two rows"},
    {"CORR_VALUE", E, "a correlation (CORR) outside -1 to 1, or not a number"},
    {"INSPOL_MJD_ORDER", E, "an OI_INSPOL row whose MJD_OBS is after its MJD_END"},
    {"INSPOL_INSNAME_REPEATED", E, "one INSNAME in two OI_INSPOL tables"},
    {"INSPOL_MJD_COVERAGE", W,
     "a data row whose MJD lies in no OI_INSPOL interval (MJD_OBS to MJD_END) of its "
     "INSNAME"},
    {"EMPTY_TABLE", Info, "an OIFITS table without rows"},
    {"READ_NOTE", W,
     "what the reader noted that no other rule says: a TDIM, TSCAL, TZERO or TNULL it "
     "ignored, bytes after the last HDU"},
};

// A finding in C++ form, before append() copies it into the C struct. hdu is -1 when it concerns
// no HDU (a missing table), 0 for the primary header. rows count from 1 and hold at most the first
// QV_CHECK_MAX_ROWS; channel 0 means no channel; count 0 means a finding that was not tallied over
// rows, which append() turns into 1.
struct Finding {
  int severity;
  const char *rule;
  int hdu;
  std::string extname, item;
  std::vector<long long> rows;
  long channel = 0;
  long long count = 0;
  std::string message;
};

// Where a repeated finding occurs: how often, its first rows (from 1), the
// channel of its first occurrence and the value found there.
struct Tally {
  // count goes by hits, rows by distinct rows. Two bad channels in row index 4 give count 2 but
  // rows {5}, so count may be larger than the number of rows even when the list is not full.
  long long count = 0;
  std::vector<long long> rows;
  long channel = 0;
  double first = 0;
  // Returns whether this is the first occurrence.
  bool hit(long long row, long channel0 = -1) {
    // The channel is kept for the first hit alone, and stored from 1 so that 0 can mean that no
    // channel was given (channel0 = -1).
    if (count == 0 && channel0 >= 0) channel = channel0 + 1;
    count++;
    // Comparing with the last entry is enough to list a row once, because the scans go through the
    // rows in ascending order. Hits out of order could list a row twice.
    if (rows.size() < QV_CHECK_MAX_ROWS && (rows.empty() || rows.back() != row + 1))
      rows.push_back(row + 1);
    return count == 1;
  }
  // Whether hit() would only count: the rows it lists are all known.
  bool full() const { return count > 0 && rows.size() >= QV_CHECK_MAX_ROWS; }
  // The variant that keeps the value too: it stores it for the first hit alone, so that first,
  // channel and rows[0] all describe the same cell in a message.
  void hit(long long row, long channel0, double value) {
    if (hit(row, channel0)) first = value;
  }
  // "first 0.5 in row 3" style wording of the first value.
  std::string at() const {
    // The empty list is allowed for: several callers build their message before they know whether
    // the tally counted anything, and add() then drops it.
    return (count > 1 ? "first in row " : "in row ") + std::to_string(rows.empty() ? 0 : rows[0]) +
           (channel > 0 ? ", channel " + std::to_string(channel) : std::string());
  }
};

// What one scan over rows gathers: up to three tallies, the least value it
// kept (NaN: none), and whether it met what it looks for at all.
struct Gathered {
  // What each of the three tallies stands for is the scan's own choice. points() uses them for
  // negative, zero and NaN; the MJD scan for NaN, out of range and uncovered. The rule code that
  // reads them back must use the same order.
  std::array<Tally, 3> t;
  double low = NAN;
  bool any = false;
  // Adds what the rows after these gathered: the result is the one a single
  // pass over both gives.
  void join(const Gathered &after) {
    // Pieces must be joined in row order. The first value and channel come from the earliest piece
    // with a hit, and the row list is filled from the front until it holds QV_CHECK_MAX_ROWS, so
    // another order would give other messages.
    for (size_t k = 0; k < t.size(); k++) {
      Tally &o = t[k];
      const Tally &p = after.t[k];
      if (p.count == 0) continue;
      if (o.count == 0) o.channel = p.channel, o.first = p.first;
      o.count += p.count;
      for (long long r : p.rows)
        if (o.rows.size() < QV_CHECK_MAX_ROWS && (o.rows.empty() || o.rows.back() != r))
          o.rows.push_back(r);
    }
    // Written with a negated comparison so that it also holds while low is still NaN: NaN >= x is
    // false, and the first real value is taken. With low = 51000 and after.low = 50900 the result
    // is 50900; a NaN in after.low leaves low alone.
    if (!std::isnan(after.low) && !(after.low >= low)) low = after.low;
    any = any || after.any;
  }
};

// The tables' plans, the scans over their rows and the tables' rules after
// them, on the pool (sized as the reader sizes it): each table is planned by
// the thread that takes it, its scans cut in pieces of about kCells cells;
// the pieces of the tables planned so far are taken in turn, the earliest
// table's first, and a thread that finds none plans the next table. The
// thread that ends a table's last piece joins its scans and runs its rules.
// Nothing waits for every plan to be made, and a file of one big table and
// a file of many small ones both keep every CPU busy.
class Scans {
 public:
  using Scan = std::function<void(long long r0, long long r1, Gathered &)>;
  // The handle of a scan that was not added. Plan holds it for scans a table does not need, and a
  // Piece with it carries no rows and serves to run the table's rules.
  static constexpr size_t none = static_cast<size_t>(-1);
  // 131072 cells, which is 1 MiB of doubles. It sets how finely work is shared among threads, and
  // check_threads() divides by the same number when it estimates the pieces.
  static constexpr long long kCells = 1 << 17;

  // Must come before add() and run(). The array is made once and is not resized, since the atomics
  // in a Table cannot be moved and threads hold references to its elements. Slot 0 exists even for
  // a file without HDUs.
  void start(int ntables) {
    n_ = static_cast<size_t>(std::max(ntables, 1));
    tables_.reset(new Table[n_]);
  }
  // A scan of `nrows` rows of `cells` cells each, for the table `table`:
  // made by the thread that plans the table, while it plans it.
  size_t add(int table, long long nrows, long long cells, Scan scan) {
    // No lock is taken: until the table is marked planned, the planning thread is the one that
    // touches its scans and pieces.
    Table &t = tables_[static_cast<size_t>(table)];
    // Rows per piece, at least one. One cell per row gives 131072 rows, so 300000 rows make three
    // pieces, the last from 262144 to 300000. With 500 cells per row a piece has 262 rows.
    long long per = std::max(1LL, kCells / std::max(1LL, cells));
    size_t id = t.scans.size();
    t.scans.push_back(std::move(scan));
    // With nrows = 0 no piece is made, yet the handle is valid: run() still makes room for the
    // result, which stays an empty Gathered.
    for (long long r = 0; r < nrows; r += per) t.pieces.push_back({id, r, std::min(nrows, r + per)});
    return id;
  }
  // For each table t from 1 to ntables - 1: plan(t), its scans, then
  // rules(t), which returns whether the scans' results may go.
  void run(size_t threads, const std::function<void(int)> &plan, const std::function<bool(int)> &rules) {
    // Plans are handed out from table 1. Slot 0, the primary HDU, is marked planned with a count
    // of 0, so it offers no pieces.
    std::atomic<size_t> nextPlan{1};
    tables_[0].planned = true;
    quorvel::model::on_threads(threads, [&] {
      // Private to each thread: it shortens the search as tables are used up. It moves past a
      // table only when no earlier one was seen unplanned in this pass, because an unplanned table
      // will still bring pieces.
      size_t from = 1; // tables before it: planned, every piece taken
      for (;;) {
        bool unplanned = false;
        size_t t = from;
        for (; t < n_; t++) {
          Table &tb = tables_[t];
          // The acquire pairs with the release store at the end of planning. A thread that sees
          // planned as true also sees the finished pieces, count, parts and results; without the
          // pairing it could read half-built vectors.
          if (!tb.planned.load(std::memory_order_acquire)) {
            unplanned = true;
            continue;
          }
          size_t i;
          // The plain load first keeps idle threads from incrementing a counter that is used up.
          // The increment then decides: when two threads both pass the load with one piece left,
          // one gets an index below count and the other gets count and goes on.
          if (tb.next.load(std::memory_order_relaxed) >= tb.count || (i = tb.next++) >= tb.count) {
            if (!unplanned) from = t + 1;
            continue;
          }
          piece(static_cast<int>(t), i, rules);
          break;
        }
        // Leaving the loop early means that a piece was run. The search then starts over from the
        // earliest table, so tables already begun are finished before new ones are planned.
        if (t < n_) continue;
        size_t p = nextPlan++;
        if (p < n_) {
          Table &tb = tables_[p];
          plan(static_cast<int>(p));
          // A table without scans, such as OI_TARGET, still needs its rules run. The dummy piece
          // sends it through the same countdown in piece() as the others.
          if (tb.pieces.empty()) tb.pieces.push_back({none, 0, 0}); // the rules alone
          // count, left, parts and results must all be set before planned is stored, as another
          // thread may take a piece the moment it sees the flag. parts gets one slot per piece, so
          // threads write their results without a lock.
          tb.count = tb.pieces.size();
          tb.left = tb.count;
          tb.parts.resize(tb.count);
          tb.results.resize(tb.scans.size());
          tb.planned.store(true, std::memory_order_release);
          continue;
        }
        // No plan is left to take and every table seen was planned with its pieces taken, so this
        // thread has no more work. Pieces may still be running on other threads; the one that ends
        // a table's last piece runs its rules.
        if (!unplanned) return;
        sched_yield(); // the last tables are being planned elsewhere
      }
    });
  }
  // Valid from the moment the table's pieces are joined. After its rules returned true the results
  // are freed, and a later call would index an empty vector.
  const Gathered &get(int table, size_t id) const { return tables_[static_cast<size_t>(table)].results[id]; }

 private:
  struct Piece {
    size_t scan; // none: the table's rules alone
    long long r0, r1;
  };
  struct Table {
    std::vector<Scan> scans;
    std::vector<Piece> pieces;
    // parts holds one Gathered per piece, results one per scan. They are kept apart because pieces
    // end in an unpredictable order but have to be joined in the order of their rows.
    std::vector<Gathered> parts, results;
    size_t count = 0;                // pieces, once planned
    std::atomic<bool> planned{false};
    std::atomic<size_t> next{0};     // pieces taken
    std::atomic<size_t> left{0};     // pieces not ended
  };

  // Runs one piece and, when it was the table's last, completes the table. It is called with no
  // lock held; different pieces write different entries of parts.
  void piece(int t, size_t i, const std::function<bool(int)> &rules) {
    Table &tb = tables_[static_cast<size_t>(t)];
    const Piece &pc = tb.pieces[i];
    if (pc.scan != none) tb.scans[pc.scan](pc.r0, pc.r1, tb.parts[i]);
    // The decrement gives 0 to exactly one thread, which then has the table to itself. The atomic
    // also makes what the other threads wrote into parts visible to it.
    if (--tb.left != 0) return;
    // The table's pieces, one after the other in the order they were added.
    for (size_t k = 0; k < tb.count; k++)
      if (tb.pieces[k].scan != none) tb.results[tb.pieces[k].scan].join(tb.parts[k]);
    // The rules read the results through get(), so they must run after the join and before the
    // swaps. Swapping with an empty vector gives the memory back at once, which clear() would not,
    // so a large file does not hold the scans of finished tables.
    bool done = rules(t);
    std::vector<Scan>().swap(tb.scans);
    std::vector<Piece>().swap(tb.pieces);
    std::vector<Gathered>().swap(tb.parts);
    if (done) std::vector<Gathered>().swap(tb.results);
  }

  size_t n_ = 0;
  std::unique_ptr<Table[]> tables_;
};

// A number as a message gives it: shortest form that tells it, NaN as NaN.
std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// printf formatting into a std::string, cut at 511 characters. Texts that may be longer, such as
// listings of identifiers, are therefore appended to the result instead of being passed as
// arguments. A std::string argument must be given as c_str().
template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// The cells of a numeric column as doubles, scaling applied; not `ok` for
// strings and bits.
struct Num {
  // A Num borrows the column's buffer and copies its type and scaling. It is cheap to capture by
  // value in a scan, but must not outlive the column.
  const void *data = nullptr;
  char type = 0;
  double scale = 1, zero = 0;
  long per = 0; // elements per row
  long long n = 0;
  bool ok = false;
  explicit Num(const qv_column *c, long long nrows) {
    // A missing column, a string or a bit column leaves ok false and per 0. Callers test ok, and
    // usually per, once and need no null check of their own.
    if (c == nullptr) return;
    type = qv_column_type(c);
    if (type == 'A' || type == 'X') return;
    data = qv_column_data_const(c);
    scale = qv_column_scale(c);
    zero = qv_column_zero(c);
    per = qv_column_row_elems(c);
    n = nrows * per;
    // A table without rows may have no buffer at all and still counts as ok, since no cell will be
    // read from it.
    ok = data != nullptr || n == 0;
  }
  bool plain_double() const { return plain('D'); }
  // Whether the stored cells are the values themselves, so that a loop may read the buffer
  // directly. A scale of 1 with a zero of 32768, the usual way to hold unsigned 16-bit integers,
  // is not plain.
  bool plain(char t) const { return ok && type == t && scale == 1 && zero == 0; }
  // The stored cell as a double, before scaling. For complex types it gives the real part, at
  // index 2 * i. A 64-bit integer beyond 2^53 loses digits here, which is why id() has its own
  // path.
  double raw(long long i) const {
    switch (type) {
    case 'L':
    case 'B': return static_cast<const unsigned char *>(data)[i];
    case 'I': return static_cast<const int16_t *>(data)[i];
    case 'J': return static_cast<const int32_t *>(data)[i];
    case 'K': return static_cast<double>(static_cast<const int64_t *>(data)[i]);
    case 'E': return static_cast<const float *>(data)[i];
    case 'D': return static_cast<const double *>(data)[i];
    case 'C': return static_cast<const float *>(data)[2 * i];
    case 'M': return static_cast<const double *>(data)[2 * i];
    default: return 0;
    }
  }
  // Scaling is not applied to a logical, whose cells are truth values and not numbers.
  double at(long long i) const {
    double v = raw(i);
    return (type == 'L') ? v : v * scale + zero;
  }
  // An index cell (TARGET_ID, STA_INDEX) as an integer: integers unscaled
  // as they are, anything else rounded.
  long long id(long long i) const {
    // The direct path keeps large 64-bit identifiers exact: 9007199254740993 would become
    // 9007199254740992 as a double. Types not listed, and scaled columns, fall through to
    // rounding.
    if (scale == 1 && zero == 0) switch (type) {
      case 'I': return static_cast<const int16_t *>(data)[i];
      case 'J': return static_cast<const int32_t *>(data)[i];
      case 'K': return static_cast<const int64_t *>(data)[i];
      case 'B': return static_cast<const unsigned char *>(data)[i];
      default: break;
      }
    return std::llround(at(i));
  }
};

// Calls f(k, x) for the cells k from `from` to `to` of a numeric column,
// straight from a double buffer where no scaling applies.
template <typename F> void each_value(const Num &v, long long from, long long to, F f) {
  if (v.plain_double()) {
    const double *p = static_cast<const double *>(v.data);
    for (long long k = from; k < to; k++) f(k, p[k]);
  } else {
    for (long long k = from; k < to; k++) f(k, v.at(k));
  }
}

// Calls f(p) with the cells of an unscaled integer column as they are
// stored; false (and no call) for another column.
template <typename F> bool with_integers(const Num &v, F f) {
  // f is called with a pointer whose type depends on the column, so it has to be a generic lambda;
  // the loop inside is then compiled once per integer type. The caller must have checked that the
  // column is ok. On false it reads the cells through id() instead.
  if (v.scale != 1 || v.zero != 0) return false;
  switch (v.type) {
  case 'B': f(static_cast<const unsigned char *>(v.data)); return true;
  case 'I': f(static_cast<const int16_t *>(v.data)); return true;
  case 'J': f(static_cast<const int32_t *>(v.data)); return true;
  case 'K': f(static_cast<const int64_t *>(v.data)); return true;
  default: return false;
  }
}

// Sixteen doubles or thirty-two floats at a time, in eight vectors of 16
// bytes, the width every machine we build for compares at once.
template <typename T> struct Lanes;
// M is the integer vector of the same lane width as V. Comparing two V gives an M whose lanes are
// all ones for true and all zeros for false, which the functions below combine with bit
// operations.
template <> struct Lanes<double> {
  typedef double V __attribute__((vector_size(16)));
  typedef long long M __attribute__((vector_size(16)));
};
template <> struct Lanes<float> {
  typedef float V __attribute__((vector_size(16)));
  typedef int M __attribute__((vector_size(16)));
};
// 128 bytes per block: 16 doubles or 32 floats. The 32 floats are also the most that fit, one bit
// per cell, into the uint32_t of suspect_bits.
template <typename T> constexpr long long kBlock = 128 / sizeof(T);

// Whether a block holds a suspect value: NaN, or for an error anything not
// above 0 (NaN included).
template <typename T, bool Err> bool suspect_block(const T *p) {
  using V = typename Lanes<T>::V;
  using M = typename Lanes<T>::M;
  // Lanes per vector: 2 for double, 4 for float. With eight vectors the block is covered exactly,
  // so p must have kBlock<T> readable cells.
  constexpr int n = 16 / sizeof(T);
  // Each vector loaded straight into a register (memcpy of one vector
  // compiles to one unaligned load).
  auto at = [p](int i) {
    V v;
    std::memcpy(&v, p + i * n, sizeof v);
    return v;
  };
  M m;
  // For errors the test is for good cells, greater than 0, and is then inverted. NaN compares
  // false with 0 and so ends up suspect along with zeros and negatives, at the price of one
  // comparison per vector.
  if (Err) {
    V z = {};
    m = (at(0) > z) & (at(1) > z) & (at(2) > z) & (at(3) > z) & (at(4) > z) & (at(5) > z) &
        (at(6) > z) & (at(7) > z);
    m = ~m;
  } else {
    // For values only NaN is suspect, and NaN is the one value that differs from itself. This and
    // the scalar forms depend on IEEE comparisons; a build with options that assume there are no
    // NaNs would remove the test.
    V a = at(0), b = at(1), c = at(2), d = at(3), e = at(4), f = at(5), g = at(6), h = at(7);
    m = (a != a) | (b != b) | (c != c) | (d != d) | (e != e) | (f != f) | (g != g) | (h != h);
  }
  // The 128-bit mask is folded through two 64-bit words: any suspect lane leaves a bit set in one
  // of them.
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) != 0;
}

// The suspects of a block as bits, cell i at bit i.
template <typename T, bool Err> uint32_t suspect_bits(const T *p) {
  uint32_t bits = 0;
#if defined(__SSE2__)
  // movemask takes the top bit of each lane, which for a comparison result is its truth value. A
  // NaN in cell 5 of a block of doubles is lane 1 of vector 2: the mask is binary 10, shifted by 2
  // * 2, which sets bit 5.
  constexpr int n = 16 / sizeof(T);
  for (int i = 0; i < 8; i++) {
    typename Lanes<T>::V v, z = {};
    std::memcpy(&v, p + i * n, sizeof v);
    typename Lanes<T>::M m = Err ? ~(v > z) : (v != v);
    int lanes;
    if constexpr (sizeof(T) == 8)
      lanes = _mm_movemask_pd(reinterpret_cast<__m128d>(m));
    else
      lanes = _mm_movemask_ps(reinterpret_cast<__m128>(m));
    bits |= static_cast<uint32_t>(lanes) << (i * n);
  }
#else
  for (int i = 0; i < kBlock<T>; i++)
    bits |= static_cast<uint32_t>(Err ? !(p[i] > 0) : p[i] != p[i]) << i;
#endif
  return bits;
}

// Values (Err false) or errors of the cells `from` to `to` held as T: only
// the blocks with a suspect value are looked at cell by cell.
template <typename T, bool Err, typename One>
void suspects(const T *p, long long from, long long to, One one) {
  // The common case is a column without suspects, where the loop does one block test per 128 bytes
  // and calls nothing. Flags are not looked at here; that is left to `one`.
  long long k = from;
  for (; k + kBlock<T> <= to; k += kBlock<T>) {
    if (!suspect_block<T, Err>(p + k)) continue;
    // The block's suspects as bits, without a branch per cell.
    uint32_t bits = suspect_bits<T, Err>(p + k);
    // Takes the set bits from the lowest up: ctz gives the cell and bits & (bits - 1) clears it.
    // The ascending order matters, since a Tally lists rows correctly only when they come in
    // order.
    for (; bits != 0; bits &= bits - 1) {
      int i = __builtin_ctz(bits);
      one(k + i, p[k + i]);
    }
  }
  // The cells after the last whole block, fewer than 16 doubles or 32 floats, with the same test
  // in scalar form. Pieces need not be a multiple of a block, so this also runs at the end of
  // pieces inside a column.
  for (; k < to; k++)
    if (Err ? !(p[k] > 0) : p[k] != p[k]) one(k, p[k]);
}

// The rows from r0 to r1 of a column of one number per row whose value is
// not above 0 (NaN is not).
void not_positive(const Num &v, long long r0, long long r1, Tally &bad) {
  each_value(v, r0, r1, [&](long long r, double x) {
    if (!(x > 0)) bad.hit(r, -1, x);
  });
}

// The values (or errors) of the unflagged points of rows r0 to r1: NaN,
// and for errors below 0 and 0, in g.t[2], g.t[0] and g.t[1].
void points(const Num &v, const unsigned char *flags, bool isErr, long long r0, long long r1,
            Gathered &g) {
  Tally &neg = g.t[0], &zero = g.t[1], &nan = g.t[2];
  long per = v.per;
  auto one = [&](long long k, double x) {
    // flags has one byte per cell in the same layout as the column, which plan() makes sure of
    // before it passes the pointer; null means that no point counts as flagged.
    if (flags != nullptr && flags[k]) return;
    // `one` is called for suspects alone, so what is neither NaN nor below 0 must be 0. For a
    // value column the callers pass on nothing but NaN, and neg and zero stay empty.
    Tally &t = std::isnan(x) ? nan : x < 0 ? neg : zero;
    // Past the rows it lists a tally only counts: no row to work out.
    if (t.full()) {
      t.count++;
      return;
    }
    // From cell to row and channel, both from 0: with 10 channels, cell 23 is row 2, channel 3,
    // and is reported as row 3, channel 4.
    t.hit(k / per, static_cast<long>(k % per), x);
  };
  long long from = r0 * per, to = r1 * per;
  if (v.plain('D')) {
    const double *p = static_cast<const double *>(v.data);
    isErr ? suspects<double, true>(p, from, to, one) : suspects<double, false>(p, from, to, one);
  } else if (v.plain('E')) {
    const float *p = static_cast<const float *>(v.data);
    isErr ? suspects<float, true>(p, from, to, one) : suspects<float, false>(p, from, to, one);
  } else {
    // Scaled columns and the remaining types go cell by cell, since the test must see the scaled
    // value: a stored 0 with an offset of 1 is an error of 1, not of 0.
    for (long long k = from; k < to; k++) {
      double x = v.at(k);
      if (!(x > 0) && (isErr || std::isnan(x))) one(k, x);
    }
  }
}

// A string cell, cut at its first NUL, trailing blanks removed.
std::string cell_string(const qv_column *c, long long row) {
  // The column must be of type A, where the repeat is the width in bytes of a cell. A cell that
  // fills its width has no NUL, so the scan for the end is bounded by w. Leading blanks are kept,
  // because blanks_around() looks for them.
  long w = qv_column_repeat(c);
  const char *p = static_cast<const char *>(qv_column_data_const(c)) + row * w;
  long len = 0;
  while (len < w && p[len] != '\0') len++;
  while (len > 0 && p[len - 1] == ' ') len--;
  return std::string(p, static_cast<size_t>(len));
}

// To be asked before cell_string(), which takes the data for characters without a check of its
// own. A null column gives false, so the result of a lookup can be passed straight in.
bool is_string_column(const qv_column *c) { return c != nullptr && qv_column_type(c) == 'A'; }

// A set of integers, dense where their range is small.
class IdSet {
 public:
  void build(const std::vector<long long> &ids) {
    // With no ids both stores stay empty and has() answers false for everything. An OI_TARGET
    // without rows thus makes every TARGET_ID unknown.
    if (ids.empty()) return;
    lo_ = *std::min_element(ids.begin(), ids.end());
    hi_ = *std::max_element(ids.begin(), ids.end());
    // Ids come from the file and may span the type: hi_ - lo_ cannot
    // overflow within these bounds.
    if (lo_ >= LLONG_MIN / 2 && hi_ <= LLONG_MAX / 2 && hi_ - lo_ < (1 << 20)) {
      // One byte per value from lo_ to hi_, at most 2^20 bytes. The ids 3 and 5 give lo_ = 3 and
      // the bytes 1, 0, 1. Repeated ids set the same byte twice, harmlessly.
      dense_.assign(static_cast<size_t>(hi_ - lo_ + 1), 0);
      for (long long v : ids) dense_[static_cast<size_t>(v - lo_)] = 1;
    } else {
      sparse_.insert(ids.begin(), ids.end());
    }
  }
  bool has(long long v) const {
    if (!dense_.empty()) {
      // Below lo_ wraps beyond the size: one comparison, no overflow.
      uint64_t at = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo_);
      // With ids 3 and 5, asking for 2 gives 2 - 3, which wraps to 2^64 - 1 and fails the size
      // test; asking for 4 finds the byte 0. Reads change nothing, so the scans can share one set
      // between threads without a lock.
      return at < dense_.size() && dense_[static_cast<size_t>(at)];
    }
    return sparse_.count(v) != 0;
  }

 private:
  long long lo_ = 0, hi_ = -1;
  std::vector<char> dense_;
  std::unordered_set<long long> sparse_;
};

// ---- Dates --------------------------------------------------------------

long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01 with years that begin in March, which puts the leap day at the
  // end: January and February belong to the year before. For 1970-01-01, y becomes 1969, era 4,
  // yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// MJD of a civil date at 0h.
double mjd_of(int y, int m, int d) {
  // The difference of two day counts, so 1858-11-17 gives 0 and 1970-01-01 gives 40587. The day is
  // not checked here; callers ask calendar_day() first.
  return static_cast<double>(days_from_civil(y, m, d) - days_from_civil(1858, 11, 17));
}
// 27073 and 106696. The end is exclusive: the tests are mjd >= mjdFirst && mjd < mjdEnd, so the
// last instant of 2150 is still inside.
const double mjdFirst = mjd_of(1933, 1, 1), mjdEnd = mjd_of(2151, 1, 1);

// Whether n digits stand at `at`; false when the string is too short. n = 0 gives true, so
// parse_time checks separately that a fraction has at least one digit.
bool digits(const std::string &s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "YYYY-MM-DD" at the start of s: its parts, or false.
bool parse_date(const std::string &s, int *y, int *m, int *d) {
  // Checks the form alone: "2024-13-45" passes and calendar_day() turns it down. The two are kept
  // apart so that a badly written date and an impossible one get different messages. What follows
  // the tenth character is the caller's concern.
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return false;
  *y = std::atoi(s.substr(0, 4).c_str());
  *m = std::atoi(s.substr(5, 2).c_str());
  *d = std::atoi(s.substr(8, 2).c_str());
  return true;
}

// Whether y-m-d is a day of the (proleptic Gregorian) calendar.
bool calendar_day(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes the table of days. 2024-02-29 passes (29 <= 28 +
  // 1), 2023-02-29 does not, and 1900 is no leap year while 2000 is.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "Thh:mm:ss" (fraction allowed) at `at`.
bool parse_time(const std::string &s, size_t at) {
  if (s.size() < at + 9 || s[at] != 'T' || !digits(s, at + 1, 2) || s[at + 3] != ':' ||
      !digits(s, at + 4, 2) || s[at + 6] != ':' || !digits(s, at + 7, 2))
    return false;
  // A second of 60 is let through, which a leap second needs.
  if (std::atoi(s.substr(at + 1, 2).c_str()) > 23 || std::atoi(s.substr(at + 4, 2).c_str()) > 59 ||
      std::atoi(s.substr(at + 7, 2).c_str()) > 60)
    return false;
  size_t i = at + 9;
  // After the seconds comes the end or a fraction, nothing else: "T12:00:00.5" passes, while
  // "T12:00:00." and "T12:00:00Z" do not.
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  return digits(s, i + 1, s.size() - i - 1) && s.size() > i + 1;
}

// ---- Keywords -------------------------------------------------------------

// The type of a keyword's value as its card writes it (the card grammar
// tells): 'A' string, 'L' logical, 'I' integer, 'D' real, 'C' complex, 'U'
// no value, '?' none of these; 0 when the keyword is absent.
char value_type(const qv_header *h, const char *key) {
  // Works on the card's text, not on a converted value, so a number written between quotes is seen
  // as the string it is. The rules compare these letters with the schema's type through
  // type_fits().
  int i = qv_header_find(h, key);
  if (i < 0) return 0;
  using quorvel::card::Parsed;
  switch (quorvel::card::value_kind(h->cards[static_cast<size_t>(i)])) {
  case Parsed::String: return 'A';
  case Parsed::Logical: return 'L';
  case Parsed::Integer: return 'I';
  case Parsed::Real: return 'D';
  case Parsed::Complex: return 'C';
  case Parsed::Text: return '?';
  default: return 'U';
  }
}

// A card's value as written (a string quoted, its trailing blanks
// removed), "" when it has none.
std::string card_value_text(const char *card) {
  std::string value;
  bool isString = false;
  if (card == nullptr || !quorvel::card::value(card, value, isString)) return "";
  return isString ? "'" + value + "'" : value;
}

// The value as the header writes it, for messages that say what was found. The quotes around a
// string let a user tell '2' from 2.
std::string value_text(const qv_header *h, const char *key) {
  int i = qv_header_find(h, key);
  return i >= 0 ? card_value_text(qv_header_card(h, i)) : "";
}

const char *type_words(char t) {
  switch (t) {
  case 'A': return "a string";
  case 'L': return "a logical";
  case 'I': return "an integer";
  case 'D': return "a real";
  case 'C': return "a complex";
  case 'U': return "no value";
  default: return "an unreadable value";
  }
}

// One way only: an integer card is accepted where the standard wants a real (EQUINOX = 2000), but
// a real is not accepted for an integer (NDATA = 100.0).
bool type_fits(char want, char got) { return want == got || (want == 'D' && got == 'I'); }

// An absent keyword, or one that cannot be read as a string, gives "", the same as an empty value.
// Where the difference matters, callers ask value_type() first.
std::string get_string(const qv_header *h, const char *key) {
  char value[FLEN_VALUE] = "";
  int st = 0;
  if (qv_header_get_string(h, key, value, &st) != 0) return "";
  return value;
}

const char *column_type_words(char t) {
  switch (t) {
  case 'A': return "characters";
  case 'L': return "logical";
  case 'X': return "bits";
  case 'B': return "bytes";
  case 'I': return "16-bit integer";
  case 'J': return "32-bit integer";
  case 'K': return "64-bit integer";
  case 'E': return "single precision";
  case 'D': return "double precision";
  case 'C': return "single complex";
  case 'M': return "double complex";
  default: return "unknown";
  }
}

// The value lists of the schema end with a null pointer; this and in_values() rely on it.
std::string join_values(const char *const *values) {
  std::string s;
  for (int i = 0; values[i] != nullptr; i++) s += (i ? ", " : "") + std::string(values[i]);
  return s;
}

// An exact comparison: case and blanks count, so 'Absolute' is not 'absolute'. That is what lets a
// value with leading blanks be reported as its own case.
bool in_values(const char *const *values, const std::string &v) {
  for (int i = 0; values[i] != nullptr; i++)
    if (v == values[i]) return true;
  return false;
}

// ---- The checker ------------------------------------------------------------

struct CorrRange {
  // The elements of OI_CORR that one row's CORRINDX claims, from lo to hi, both included and
  // counted from 1. row counts from 0 and gets its 1 in the message.
  long long lo, hi;
  int hdu;
  const char *item; // the column's name, which the file keeps
  long long row;
};

// The revision the tables say by their OI_REVN: 2 when each of the tables
// of revision 1's kinds that carries an integer OI_REVN carries 2, 1 when
// each carries 1 and no table of revision 2 is there; 0 when they disagree
// or say nothing.
int tables_revision(const qv_file *file) {
  int n1 = 0, n2 = 0, newer = 0;
  for (int i = 1; i < qv_file_nhdu(file); i++) {
    const qv_hdu *hdu = qv_file_hdu(file, i);
    const Table *t = quorvel::schema::table(qv_hdu_kind(hdu));
    if (t == nullptr) continue;
    // A kind that revision 1 lacks is not asked for its OI_REVN, because it has its own numbering
    // and would blur the count. That it is there at all speaks against revision 1, hence the
    // separate counter.
    if (!(t->defined & Rev1)) {
      newer++;
      continue;
    }
    long long revn = 0;
    int st = 0;
    const qv_header *h = qv_hdu_header_const(hdu);
    // A keyword that is missing, or written as a string, casts no vote; the keyword rules report
    // it for the table.
    if (value_type(h, "OI_REVN") != 'I' || qv_header_get_long(h, "OI_REVN", &revn, &st) != 0)
      continue;
    if (revn == 1) n1++;
    if (revn == 2) n2++;
  }
  // Tables of new kinds do not stand in the way of a 2, but one of them blocks a 1. A file with
  // OI_VIS2 at OI_REVN 1 next to an OI_FLUX gives 0, and judged_revision() then goes by CONTENT.
  if (n2 > 0 && n1 == 0) return 2;
  if (n1 > 0 && n2 == 0 && newer == 0) return 1;
  return 0;
}

// The revision a file is judged by: CONTENT's, unless the tables say
// another without doubt.
int judged_revision(const qv_file *file) {
  int tables = tables_revision(file);
  // A 0, disagreement or silence, leaves the decision to what the file declares.
  return tables != 0 ? tables : qv_file_revision(file);
}

// A sorted list of numbers or names as a message gives it: at most 12.
template <typename T> std::string listing(const std::vector<T> &v, bool quote) {
  std::string s;
  // Fifteen station numbers from 1 give "1, 2, ..., 12" followed by ", ... (15 in all)". The bound
  // keeps a message readable for files with thousands of targets.
  size_t n = std::min<size_t>(v.size(), 12);
  for (size_t i = 0; i < n; i++) {
    std::ostringstream one;
    one << v[i];
    s += (i ? ", " : "") + (quote ? quoted(one.str()) : one.str());
  }
  if (v.size() > n) s += ", ... (" + std::to_string(v.size()) + " in all)";
  return s;
}

// Civil date of an MJD, as YYYY-MM-DD.
std::string date_of_mjd(double mjd) {
  // The inverse of days_from_civil, again with years from March. MJD 60000.5 gives z = 738881, era
  // 5, doe 8396, yoe 22, doy 361, mp 11, so d = 25 and m = 2, and the year becomes 2022 + 1:
  // 2023-02-25.
  long long z = static_cast<long long>(std::floor(mjd)) + 678881; // days from 0000-03-01
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  return format("%04lld-%02lld-%02lld", y + (m <= 2), m, d);
}

// The scans a data table (or OI_INSPOL) has run for its rules, by handle
// (Scans::none: not run, the table lacking what it looks at).
struct Plan {
  // Written by the thread that plans the table and read by its rules afterwards. A handle of none
  // tells the rule that its column is missing or has an unfit type, so the rule stays silent; the
  // column's own finding comes from columns().
  size_t targets = Scans::none, stations = Scans::none, mjd = Scans::none, time = Scans::none,
         intTime = Scans::none;
  struct Points {
    const qv_column *col;
    size_t scan;
  };
  // The column is kept with its scan so that the rule can name it as the file does. The order
  // fixes the order of the findings.
  std::vector<Points> points; // values and errors, in the schema's order
  // Parallel to the schema's cols, index by index, with a null for each column the table lacks.
  // column_of() and columns() depend on that correspondence.
  std::vector<const qv_column *> cols; // each of the schema's columns, or nullptr
  // The table's column names, trailing blanks removed (once planned).
  std::vector<std::string> names;
  bool named = false;
  // The column qv_hdu_find_column finds: the first of that name, case and
  // trailing blanks not counting (FLUX for FLUXDATA in OI_FLUX).
  const qv_column *find(const qv_hdu *hdu, std::string want) const {
    while (!want.empty() && want.back() == ' ') want.pop_back();
    // Setting bit 0x20 folds the case of a letter, so most names are dismissed by their first
    // character before strcasecmp is called. Other characters may collide under the fold, which
    // the full comparison settles.
    for (size_t c = 0; c < names.size(); c++)
      if ((names[c][0] | 0x20) == (want[0] | 0x20) && strcasecmp(names[c].c_str(), want.c_str()) == 0)
        return qv_hdu_column(hdu, static_cast<int>(c));
    if (qv_hdu_kind(hdu) == QV_OI_FLUX && strcasecmp(want.c_str(), "FLUXDATA") == 0) return find(hdu, "FLUX");
    return nullptr;
  }
};

// What the rules of every table read and none changes, gathered first.
struct Shared {
  // Filled by shared() before the pool starts and constant from then on, which is what allows the
  // scans to read it from many threads without a lock.
  IdSet targetIds;
  // targetList holds the same ids as targetIds, sorted and without repeats, for the message that
  // lists them. haveTargets is false when OI_TARGET or a usable TARGET_ID is missing; references
  // to targets are then not checked at all.
  std::vector<long long> targetList;
  bool haveTargets = false;
  // Keyed by the OI_ARRAY's HDU, which the model finds for a data table by its ARRNAME. An array
  // without a usable STA_INDEX has no entry, and its stations then go unchecked.
  std::map<const qv_hdu *, IdSet> stations;
  std::map<const qv_hdu *, std::vector<long long>> stationList;
  // OI_INSPOL intervals by INSNAME.
  std::map<std::string, std::vector<std::pair<double, double>>> inspolSpans;
  Scans scans;
  // Sized once in run() before the threads start. Each thread writes the entry of the table it
  // plans, so the vector must not grow while they work.
  std::vector<Plan> plans; // by HDU
};

// Holds the rules and the findings they make. One Checker stands for the file; for each table that
// the pool judges, for_table() makes another that shares the Shared block but collects on its own,
// and take() brings the results back. The rules read the model and do not change it, and they
// report through add().
class Checker {
 public:
  // revision 0: the file's own (judged_revision), reporting where CONTENT
  // and the tables disagree.
  Checker(const qv_file *file, int revision)
      : file_(file), rev_(revision != 0 ? revision : judged_revision(file)),
        mismatch_(revision == 0 && rev_ != qv_file_revision(file)), s_(std::make_shared<Shared>()) {}
  std::vector<Finding> run();

 private:
  const qv_file *file_;
  int rev_;
  // True when the revision was left to the file and the tables' OI_REVN overruled CONTENT. The
  // rules on CONTENT and OI_REVN then keep quiet, so that one wrong keyword does not show up once
  // per table.
  bool mismatch_;
  std::shared_ptr<Shared> s_;
  std::vector<Finding> out_;
  // The least MJD in range of the tables seen so far, NaN before there is one. primary_dates()
  // compares the primary DATE-OBS with it, so it must be complete by then.
  double fileFirstMjd_ = NAN;
  // By OI_CORR table, the ranges that the CORRINDX columns of the data tables claim. Ranges of
  // different tables can collide, so they are judged in corr_overlaps() after the last table has
  // been taken.
  std::map<const qv_hdu *, std::vector<CorrRange>> corrRanges_;
  // Each INSNAME seen in an OI_INSPOL and the HDU that had it first. The tables have to pass here
  // one after the other on the file's own Checker, or a name shared by two of them could be
  // missed.
  std::map<std::string, int> inspolNames_;

  // A checker of one table, which its thread fills: the file's own state
  // shared, the findings and what the file's rules need of them its own.
  Checker for_table() const {
    Checker c(*this, 0);
    return c;
  }
  // The int does nothing but tell this constructor from the copy constructor. The findings, ranges
  // and first MJD are left at their initial state on purpose: copying the parent's would make
  // take() add them a second time.
  Checker(const Checker &parent, int)
      : file_(parent.file_), rev_(parent.rev_), mismatch_(parent.mismatch_), s_(parent.s_) {}
  void take(Checker &table);
  // A table's column by its standard name, from the lookups of its plan
  // (any other name as the model finds it).
  const qv_column *column_of(int index, const qv_hdu *hdu, const char *name) const {
    const Table *t = quorvel::schema::table(qv_hdu_kind(hdu));
    const Plan &p = s_->plans[static_cast<size_t>(index)];
    // The address of a schema column gives its index, c - t->cols, and with it the entry of the
    // plan. The size test turns away a table whose plan has not filled cols; such a lookup goes by
    // name.
    const Column *c = t != nullptr ? quorvel::schema::column(*t, name) : nullptr;
    if (c != nullptr && std::strcmp(c->name, name) == 0 && p.cols.size() == static_cast<size_t>(t->ncols))
      return p.cols[static_cast<size_t>(c - t->cols)];
    return p.named ? p.find(hdu, name) : qv_hdu_find_column(hdu, name);
  }

  std::string label(int hdu) const {
    // The prefix that says where a message belongs: nothing for the file as a whole, "primary
    // header: " for HDU 0, else for example "OI_VIS2 #3: ", with HDU in place of an empty name.
    if (hdu < 0) return "";
    if (hdu == 0) return "primary header: ";
    std::string name = qv_hdu_extname(qv_file_hdu(file_, hdu));
    return (name.empty() ? std::string("HDU") : name) + " #" + std::to_string(hdu) + ": ";
  }
  // The returned reference is good until the next call, since out_ may move its elements when it
  // grows. The tally variant below uses it at once to fill in rows, channel and count.
  Finding &add(int severity, const char *rule, int hdu, const std::string &item,
               const std::string &message) {
    Finding f;
    f.severity = severity;
    f.rule = rule;
    f.hdu = hdu;
    f.extname = hdu > 0 ? qv_hdu_extname(qv_file_hdu(file_, hdu)) : "";
    f.item = item;
    f.message = label(hdu) + message;
    out_.push_back(std::move(f));
    return out_.back();
  }
  void add(int severity, const char *rule, int hdu, const std::string &item,
           const std::string &message, const Tally &t) {
    // An empty tally makes no finding. Most rules can therefore build their message and call this
    // without a test; those in data_table() test first to spare the formatting.
    if (t.count == 0) return;
    Finding &f = add(severity, rule, hdu, item, message);
    f.rows = t.rows;
    f.channel = t.channel;
    f.count = t.count;
  }

  void structure();
  void primary();
  void one_table(int index);
  void keywords(int index, const qv_hdu *hdu, const Table &t, int trev);
  void columns(int index, const qv_hdu *hdu, const Table &t, int trev);
  void names(int index, const qv_hdu *hdu);
  void enumerated(int index, const qv_hdu *hdu, const qv_column *col, const char *const *values);
  void unique_ids(int index, const qv_hdu *hdu, const char *name, const char *invalidRule,
                  const char *repeatedRule);
  void unique_names(int index, const qv_hdu *hdu, const char *name, const char *blankRule,
                    const char *repeatedRule);
  void target_table(int index, const qv_hdu *hdu);
  void array_table(int index, const qv_hdu *hdu);
  void wavelength_table(int index, const qv_hdu *hdu);
  void data_table(int index, const qv_hdu *hdu, int trev);
  void corr_table(int index, const qv_hdu *hdu);
  void inspol_table(int index, const qv_hdu *hdu);
  void references(int index, const qv_hdu *hdu, const char *stationKey);
  void date_obs(int index, const qv_hdu *hdu, double firstMjd);
  void corr_overlaps();
  void names_repeated();
  void multi();
  void read_notes();
  void repeated_keywords(int index);
  void logicals(int index, const qv_hdu *hdu);
  void revision_mismatch();
  void primary_dates();
  void unit_pairs(int index, const qv_hdu *hdu);
  void inspol_spans();
  void shared();
  int table_revision(const Table &t) const {
    // The revision whose columns and keywords a table is held to. An OI_FLUX in a file judged as
    // revision 1 gives 2, since revision 1 has nothing to compare it with; an OI_VIS in that file
    // gives 1.
    return (t.defined & (rev_ == 1 ? Rev1 : Rev2)) ? rev_ : 2;
  }
  void plan(int index, const qv_hdu *hdu);
  void plan_references(int index, Plan &p, const qv_hdu *hdu);
  void positive(int index, const qv_hdu *hdu, const char *name, int severity, const char *rule,
                const char *unit, const char *why, const Tally *found = nullptr);

  // The channel count comes from the OI_WAVELENGTH that the table names. When there is none the
  // table's own columns decide, which still shows whether they agree with each other. *source says
  // which it was, for the message.
  long table_nwave(const qv_hdu *hdu, std::string *source) const {
    const qv_hdu *wl = qv_hdu_wavelength(file_, hdu);
    if (wl != nullptr) {
      *source = "OI_WAVELENGTH " + quoted(get_string(qv_hdu_header_const(wl), "INSNAME"));
      return static_cast<long>(qv_hdu_nrows(wl));
    }
    *source = "its first per-channel column";
    return qv_hdu_nwave(file_, hdu);
  }
};

// Targets and stations, which the data tables refer to, and the intervals
// of OI_INSPOL.
void Checker::shared() {
  Shared &s = *s_;
  // Only the first OI_TARGET is read; a second one is reported as TABLE_REPEATED and its ids do
  // not count as known.
  int ntarget = qv_file_count(file_, QV_OI_TARGET);
  if (ntarget > 0) {
    const qv_hdu *t = qv_file_table(file_, QV_OI_TARGET, 0);
    Num ids(qv_hdu_find_column(t, "TARGET_ID"), qv_hdu_nrows(t));
    // A TARGET_ID that is missing, not numeric or has several values per row leaves haveTargets
    // false. Otherwise a fault in OI_TARGET would come back as an unknown target in every row of
    // the data.
    if (ids.ok && ids.per == 1) {
      std::vector<long long> v;
      for (long long r = 0; r < ids.n; r++) v.push_back(std::llround(ids.at(r)));
      s.targetIds.build(v);
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      s.targetList = std::move(v);
      s.haveTargets = true;
    }
  }
  for (int i = 0; i < qv_file_count(file_, QV_OI_ARRAY); i++) {
    const qv_hdu *a = qv_file_table(file_, QV_OI_ARRAY, i);
    Num ids(qv_hdu_find_column(a, "STA_INDEX"), qv_hdu_nrows(a));
    if (!ids.ok || ids.per != 1) continue;
    std::vector<long long> v;
    for (long long r = 0; r < ids.n; r++) v.push_back(std::llround(ids.at(r)));
    // The set is built before v is sorted, which is fine as build() does not depend on order. The
    // sorted list without repeats is for messages.
    s.stations[a].build(v);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    s.stationList[a] = std::move(v);
  }
  inspol_spans();
}

// Appends what a table's checker found, in the order a single checker
// would have.
void Checker::take(Checker &table) {
  for (Finding &f : table.out_) out_.push_back(std::move(f));
  for (auto &kv : table.corrRanges_) {
    // Ranges from different tables that use the same OI_CORR come together here. They are appended
    // in the order of the HDUs, which the stable sort in corr_overlaps() keeps for ranges with an
    // equal start.
    std::vector<CorrRange> &mine = corrRanges_[kv.first];
    mine.insert(mine.end(), kv.second.begin(), kv.second.end());
  }
  if (!std::isnan(table.fileFirstMjd_) &&
      (std::isnan(fileFirstMjd_) || table.fileFirstMjd_ < fileFirstMjd_))
    fileFirstMjd_ = table.fileFirstMjd_;
}

// The threads a check takes: as many as the reader's pieces of the tables'
// numbers would.
size_t check_threads(const qv_file *file) {
  unsigned long long bytes = 0;
  size_t pieces = 0;
  for (int i = 1; i < qv_file_nhdu(file); i++) {
    const qv_hdu *hdu = qv_file_hdu(file, i);
    unsigned long long cells = 0;
    for (int c = 0; c < qv_hdu_ncols(hdu); c++) {
      const qv_column *col = qv_hdu_column(hdu, c);
      char type = qv_column_type(col);
      // The cells counted are those of numeric columns. Characters, logicals and bits are left
      // out, as the reader's estimate goes by the numbers of the tables.
      if (type != 'A' && type != 'L' && type != 'X') cells += static_cast<unsigned long long>(qv_column_row_elems(col));
    }
    // Eight bytes are reckoned per cell whatever the type. Ten cells per row and 100000 rows give
    // 8000000 bytes, which at 1048576 bytes per piece is 7, so 8 pieces with the one for the table
    // itself.
    unsigned long long table = cells * static_cast<unsigned long long>(std::max(0LL, qv_hdu_nrows(hdu))) * 8;
    bytes += table;
    pieces += 1 + static_cast<size_t>(table / (static_cast<unsigned long long>(Scans::kCells) * 8));
  }
  return quorvel::model::pool_threads(bytes, pieces);
}

std::vector<Finding> Checker::run() {
  // Must come first: the plans made on the pool look up targets, stations and OI_INSPOL intervals
  // in the shared block, and they do so without locking.
  shared();
  int nhdu = qv_file_nhdu(file_);
  // plans gets one slot per HDU before a thread can touch it, and start() does the same for the
  // scans. Both are indexed by HDU number, so slot 0 stays unused.
  s_->plans.resize(static_cast<size_t>(std::max(nhdu, 1)));
  s_->scans.start(nhdu);
  if (mismatch_) revision_mismatch();
  structure();
  if (rev_ == 2) primary();
  repeated_keywords(0);
  // Each table planned, scanned and its findings made apart, on the pool;
  // OI_INSPOL tables, which look at each other's INSNAMEs, in turn
  // afterwards.
  std::vector<std::unique_ptr<Checker>> tables(static_cast<size_t>(std::max(nhdu, 1)));
  s_->scans.run(
      check_threads(file_), [&](int i) { plan(i, qv_file_hdu(file_, i)); },
      [&](int i) {
        // OI_INSPOL is planned and scanned with the others but judged later. Returning false keeps
        // its scan results alive for the call of references() in the loop below.
        if (qv_hdu_kind(qv_file_hdu(file_, i)) == QV_OI_INSPOL) return false;
        auto table = std::make_unique<Checker>(for_table());
        table->repeated_keywords(i);
        table->one_table(i);
        // Each thread fills the slot of its own table, so the vector needs no lock. Moving the
        // Checker in there also puts off the merge until the order can be controlled.
        tables[static_cast<size_t>(i)] = std::move(table);
        return true;
      });
  // The merge goes by HDU number and not by which thread was done first, so the findings come out
  // the same whatever the number of threads.
  for (int i = 1; i < nhdu; i++) {
    if (qv_hdu_kind(qv_file_hdu(file_, i)) == QV_OI_INSPOL) {
      repeated_keywords(i);
      one_table(i);
    } else {
      take(*tables[static_cast<size_t>(i)]);
    }
  }
  // The rules from here on need what the tables left behind: the first MJD of the file and the
  // complete CORRINDX ranges.
  if (rev_ == 2) primary_dates();
  names_repeated();
  corr_overlaps();
  if (rev_ == 2) multi();
  read_notes();
  // By HDU, the file's own first; in each, errors first.
  std::stable_sort(out_.begin(), out_.end(), [](const Finding &a, const Finding &b) {
    // The sort is stable, so findings of one HDU and severity stay in the order in which the rules
    // made them. hdu -1, used for missing tables, comes before the primary header.
    return a.hdu != b.hdu ? a.hdu < b.hdu : a.severity > b.severity;
  });
  // Gives the findings away: run() is meant to be called once for a Checker.
  return std::move(out_);
}

void Checker::structure() {
  // Counted by the kind that EXTNAME gives, not the one the model assigned. An OI_TARGET with an
  // unusable layout is thus reported for its layout and not, in addition, as missing.
  int counts[QV_NKINDS] = {0};
  int firstTarget = 0;
  for (int i = 1; i < qv_file_nhdu(file_); i++) {
    const qv_hdu *hdu = qv_file_hdu(file_, i);
    std::string name = qv_hdu_extname(hdu);
    int kind = qv_kind_of(name.c_str());
    if (kind == QV_OTHER) {
      if (name.compare(0, 3, "OI_") == 0)
        add(W, "UNKNOWN_TABLE", i, "", "the standard defines no table " + name);
      continue;
    }
    counts[kind]++;
    if (kind == QV_OI_TARGET) {
      // A third OI_TARGET is also reported against the first, whose number is kept.
      if (firstTarget == 0)
        firstTarget = i;
      else
        add(E, "TABLE_REPEATED", i, "",
            format("a second OI_TARGET table (the first is #%d)", firstTarget));
    }
    // The name is one of the standard's but the model holds the HDU as something else: its columns
    // were not read in a form that the rules can use. one_table() later finds no schema for it and
    // leaves it alone.
    if (qv_hdu_kind(hdu) == QV_OTHER)
      add(E, "TABLE_LAYOUT", i, "",
          "not a binary table of fixed-width columns (variable-length arrays or an ASCII "
          "table); its content is not checked");
    const Table *t = quorvel::schema::table(kind);
    if (rev_ == 1 && !(t->defined & Rev1))
      add(E, "REV2_TABLE_IN_REV1", i, "", name + " is a table of revision 2, in a revision-1 file");
  }
  // These findings concern no HDU, so they carry -1 and their message has no prefix. The data
  // tables share one finding with an empty item, since any one of the four kinds is enough.
  if (counts[QV_OI_TARGET] == 0) add(E, "TABLE_MISSING", -1, "OI_TARGET", "no OI_TARGET table");
  if (counts[QV_OI_WAVELENGTH] == 0)
    add(E, "TABLE_MISSING", -1, "OI_WAVELENGTH", "no OI_WAVELENGTH table");
  if (counts[QV_OI_VIS] + counts[QV_OI_VIS2] + counts[QV_OI_T3] + counts[QV_OI_FLUX] == 0)
    add(E, "TABLE_MISSING", -1, "", "no data table (OI_VIS, OI_VIS2, OI_T3 or OI_FLUX)");
  if (rev_ == 2 && counts[QV_OI_ARRAY] == 0)
    add(E, "TABLE_MISSING", -1, "OI_ARRAY", "no OI_ARRAY table, which revision 2 requires");
}

// CONTENT against the tables' OI_REVN, once for the whole file: the tables
// are then judged by theirs, so that one misspelt keyword is one finding.
void Checker::revision_mismatch() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  int declared = qv_file_revision(file_);
  std::string says;
  // Three ways to come here: CONTENT absent, CONTENT with another text (both declare revision 1
  // against tables that say 2), or 'OIFITS2' over tables that say 1.
  if (value_type(h, "CONTENT") == 0)
    says = "there is no CONTENT = 'OIFITS2', so the file declares revision 1";
  else if (declared == 1)
    says = "CONTENT " + quoted(get_string(h, "CONTENT")) +
           " is not 'OIFITS2', so the file declares revision 1";
  else
    says = "CONTENT 'OIFITS2' declares revision 2";
  add(E, "REVISION_MISMATCH", 0, "CONTENT",
      format("%s, but the OI_REVN of every table says revision %d (OI_REVN = %d); the file is "
             "judged as revision %d",
             says.c_str(), rev_, rev_, rev_));
}

void Checker::primary() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  int n = 0;
  const Keyword *keys = primary_keywords(&n);
  for (int i = 0; i < n; i++) {
    const Keyword &k = keys[i];
    // The root cause is said once, by REVISION_MISMATCH.
    if (mismatch_ && std::strcmp(k.name, "CONTENT") == 0) continue;
    // One pass per primary keyword of the schema: absent ones matter if revision 2 requires them,
    // present ones must have the right type. Values are judged further down, keyword by keyword.
    char got = value_type(h, k.name);
    if (got == 0) {
      if (k.required & Rev2) {
        bool insmode = std::strcmp(k.name, "INSMODE") == 0;
        add(insmode ? W : E, "PRIMARY_KEYWORD_MISSING", 0, k.name,
            std::string("mandatory keyword ") + k.name + " (" + type_words(k.type) +
                ") is missing");
      }
      continue;
    }
    if (!type_fits(k.type, got))
      add(E, "KEYWORD_TYPE", 0, k.name,
          std::string(k.name) + " is " + type_words(got) + " (" + value_text(h, k.name) +
              "); the standard's type is " + type_words(k.type));
  }
  long long naxis = 0;
  int st = 0;
  // A NAXIS that is absent or not an integer is passed over here. Of the rest, 0 is what the rule
  // wants, and the branch below tells an empty primary HDU from one with data.
  if (value_type(h, "NAXIS") == 'I' && qv_header_get_long(h, "NAXIS", &naxis, &st) == 0 &&
      naxis != 0) {
    // No data is what the rule wants: an axis of 0 holds none.
    std::string axes;
    bool empty = false;
    // The loop stops at 999, the largest number that fits a NAXISn keyword, however large the
    // value in the header is.
    for (long long i = 1; i <= naxis && i <= 999; i++) {
      std::string key = "NAXIS" + std::to_string(i);
      // The -1 stands for a length that could not be read. It is not 0, so a missing NAXISn does
      // not make the HDU count as empty. NAXIS = 2 with NAXIS1 = 0 and NAXIS2 = 10 does, and gives
      // an info with both lengths.
      long long len = -1;
      st = 0;
      if (value_type(h, key.c_str()) == 'I') qv_header_get_long(h, key.c_str(), &len, &st);
      if (len == 0) empty = true;
      if (i <= 3) axes += format(", %s = %lld", key.c_str(), len);
    }
    if (naxis > 3) axes += ", ...";
    if (empty)
      add(Info, "PRIMARY_NAXIS", 0, "NAXIS",
          format("NAXIS = %lld%s: the primary HDU holds no data, which the standard writes "
                 "NAXIS = 0",
                 naxis, axes.c_str()));
    else
      add(E, "KEYWORD_VALUE", 0, "NAXIS",
          format("NAXIS = %lld%s: the primary HDU holds data; revision 2 has none there "
                 "(NAXIS = 0)",
                 naxis, axes.c_str()));
  }
  if (!mismatch_ && value_type(h, "CONTENT") == 'A') {
    std::string content = get_string(h, "CONTENT");
    if (content != "OIFITS2")
      add(E, "KEYWORD_VALUE", 0, "CONTENT",
          "CONTENT " + quoted(content) + " is not 'OIFITS2', which revision 2 requires");
  }
  if (value_type(h, "DATE") == 'A') {
    std::string date = get_string(h, "DATE");
    int y, m, d;
    // The form is tested first, and the short circuit ensures that y, m and d are set when
    // calendar_day() gets them. Unlike a DATE-OBS, a DATE without a time is not accepted here:
    // parse_time() fails on the ten-character form.
    if (!parse_date(date, &y, &m, &d) || !parse_time(date, 10))
      add(W, "DATE_FORMAT", 0, "DATE", "DATE " + quoted(date) + " is not YYYY-MM-DDThh:mm:ss");
    else if (!calendar_day(y, m, d))
      add(W, "DATE_FORMAT", 0, "DATE",
          "DATE " + quoted(date) + " is no day of the calendar (month " + std::to_string(m) +
              " has no day " + std::to_string(d) + ")");
  }
  double start = 0, end = 0;
  int s1 = 0, s2 = 0;
  // Both keywords must be there and readable as numbers. Equal times are accepted, and a NaN would
  // compare false and pass as well.
  if (value_type(h, "MJD-OBS") != 0 && value_type(h, "MJD-END") != 0 &&
      qv_header_get_double(h, "MJD-OBS", &start, &s1) == 0 &&
      qv_header_get_double(h, "MJD-END", &end, &s2) == 0 && start > end)
    add(E, "MJD_ORDER", 0, "MJD-OBS",
        "MJD-OBS " + num(start) + " is after MJD-END " + num(end) +
            "; the observation starts before it ends");
}

// The primary DATE-OBS against the file's first MJD, once the data tables
// have told it.
void Checker::primary_dates() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  // A DATE-OBS that is absent or not a string is primary()'s business. If no table had an MJD in
  // range, fileFirstMjd_ is NaN and the comparison with it is skipped.
  if (value_type(h, "DATE-OBS") == 'A') date_obs(0, qv_file_hdu(file_, 0), fileFirstMjd_);
}

void Checker::one_table(int index) {
  const qv_hdu *hdu = qv_file_hdu(file_, index);
  int kind = qv_hdu_kind(hdu);
  const Table *t = quorvel::schema::table(kind);
  // No schema means an extension outside the standard or one whose layout could not be used.
  // structure() has reported what there is to say about it.
  if (t == nullptr) return;
  // A table of revision 2 in a revision-1 file is checked as revision 2 has it.
  int trev = table_revision(*t);
  // The order of the calls is the order in which findings of equal severity appear for the table.
  // The column lookups they share come from the plan, which has to exist by now.
  keywords(index, hdu, *t, trev);
  columns(index, hdu, *t, trev);
  logicals(index, hdu);
  if (qv_kind_is_data(kind)) unit_pairs(index, hdu);
  if (qv_hdu_nrows(hdu) == 0) add(Info, "EMPTY_TABLE", index, "", "the table has no rows");
  names(index, hdu);
  switch (kind) {
  case QV_OI_TARGET: target_table(index, hdu); break;
  case QV_OI_ARRAY: array_table(index, hdu); break;
  case QV_OI_WAVELENGTH: wavelength_table(index, hdu); break;
  case QV_OI_CORR: corr_table(index, hdu); break;
  case QV_OI_INSPOL: inspol_table(index, hdu); break;
  default:
    if (qv_kind_is_data(kind)) data_table(index, hdu, trev);
  }
}

// What the standard asks of a keyword, for a message: "a string: C, U".
std::string wanted(const Keyword &k) {
  std::string s = type_words(k.type);
  if (k.values != nullptr) s += ": " + join_values(k.values);
  return s;
}

// A value with blanks before it whose trimmed form is an allowed value.
bool blanks_around(const char *const *values, const std::string &v) {
  // at = 0 means no leading blank, npos that the value is blank throughout; neither is this case.
  // ' GEOCENTRIC' is, and its trimmed form is in the list. The same test decides what is reported
  // here and what Fixer rewrites.
  size_t at = v.find_first_not_of(' ');
  return at != 0 && at != std::string::npos && in_values(values, v.substr(at));
}

void Checker::keywords(int index, const qv_hdu *hdu, const Table &t, int trev) {
  const qv_header *h = qv_hdu_header_const(hdu);
  unsigned bit = trev == 1 ? Rev1 : Rev2;
  for (int i = 0; i < t.nkeys; i++) {
    const Keyword &k = t.keys[i];
    char got = value_type(h, k.name);
    // A keyword that the table's revision does not define is worth an info if it is there and
    // nothing if it is not. The rules on type and value are skipped for it either way.
    if (!(k.defined & bit)) {
      if (got != 0)
        add(Info, "REV2_KEYWORD_IN_REV1", index, k.name,
            std::string(k.name) + " = " + value_text(h, k.name) +
                " is a keyword of revision 2, in a revision-1 file");
      continue;
    }
    if (got == 0) {
      if (k.required & bit)
        add(E, "KEYWORD_MISSING", index, k.name,
            std::string("mandatory keyword ") + k.name + " (" + wanted(k) + ") is missing");
      continue;
    }
    // After a wrong type the value is not compared with the allowed ones, as that would report one
    // mistake twice.
    if (!type_fits(k.type, got)) {
      add(E, "KEYWORD_TYPE", index, k.name,
          std::string(k.name) + " is " + type_words(got) + " (" + value_text(h, k.name) +
              "); the standard's type is " + type_words(k.type));
      continue;
    }
    if (k.values != nullptr) {
      std::string v = get_string(h, k.name);
      // 'SKY' is in the schema's list of values, because revision 2 has it, so the plain
      // membership test would let it through in a revision-1 table.
      bool sky1 = trev == 1 && std::strcmp(k.name, "FRAME") == 0 && v == "SKY";
      if (sky1)
        add(E, "KEYWORD_VALUE", index, k.name,
            "FRAME 'SKY' is a frame of revision 2 only; revision 1 has GEOCENTRIC");
      else if (blanks_around(k.values, v))
        add(E, "KEYWORD_VALUE", index, k.name,
            std::string(k.name) + " " + quoted(v) + " has blanks before its value; the value is " +
                quoted(v.substr(v.find_first_not_of(' '))));
      else if (!in_values(k.values, v))
        add(E, "KEYWORD_VALUE", index, k.name,
            std::string(k.name) + " " + quoted(v) + " is none of " + join_values(k.values));
    }
  }
  long long revn = 0;
  int st = 0;
  // Held back after a REVISION_MISMATCH, which has already named the disagreement for the file as
  // a whole.
  if (!mismatch_ && value_type(h, "OI_REVN") == 'I' &&
      qv_header_get_long(h, "OI_REVN", &revn, &st) == 0 && revn != t.revn[rev_])
    add(E, "OI_REVN_VALUE", index, "OI_REVN",
        format("OI_REVN = %lld, but a revision-%d file gives %s OI_REVN = %d", revn, rev_,
               t.extname, t.revn[rev_]));
}

// A standard column's form, for a message: "D", "16A", "2I", "D per channel".
std::string form_words(const Column &c) {
  // For messages only. A fixed count of 0 marks a string column without a standard width and is
  // written with an n, "nA".
  switch (c.repeat) {
  case Repeat::One: return std::string(1, c.type);
  case Repeat::Fixed: return (c.count ? std::to_string(c.count) : std::string("n")) + c.type;
  case Repeat::NWave: return std::string(1, c.type) + " per channel";
  case Repeat::NWave2: return std::string(1, c.type) + " channels x channels";
  }
  return "";
}

void Checker::columns(int index, const qv_hdu *hdu, const Table &t, int trev) {
  unsigned bit = trev == 1 ? Rev1 : Rev2;
  std::string source;
  // Tables that hold no data rows per channel get 0, and with it the two per-channel rules below
  // are skipped. The same happens when no channel count can be found for a data table.
  long nwave = qv_kind_is_data(t.kind) ? table_nwave(hdu, &source) : 0;
  std::string amptyp = get_string(qv_hdu_header_const(hdu), "AMPTYP");
  std::vector<const qv_column *> matched;
  const Plan &plan = s_->plans[static_cast<size_t>(index)];
  for (int i = 0; i < t.ncols; i++) {
    const Column &c = t.cols[i];
    // The plan's entry for the same index. It may be a column under another accepted name, which
    // is why the messages use the file's name and the schema's name separately.
    const qv_column *col = plan.cols[static_cast<size_t>(i)];
    if (col == nullptr) {
      if ((c.defined & bit) && (c.required & bit))
        add(E, "COLUMN_MISSING", index, c.name,
            std::string("mandatory column ") + c.name + " (" + form_words(c) + ") is missing");
      continue;
    }
    // Recorded before the tests that may end the pass, so that a column with a wrong type or from
    // the other revision is not reported again as unknown.
    matched.push_back(col);
    const char *name = qv_column_name(col);
    if (!(c.defined & bit)) {
      add(W, "REV2_COLUMN_IN_REV1", index, name,
          std::string(name) + " is a column of revision 2, in a revision-1 file");
      continue;
    }
    // Reached with FLUX in place of FLUXDATA. Unlike the case of an absent column, the checks go
    // on, since the values can still be judged.
    if (strcasecmp(name, c.name) != 0 && (c.required & bit))
      add(E, "COLUMN_MISSING", index, c.name,
          std::string("mandatory column ") + c.name + " is missing; its values are in column " +
              name + ", a name that readers accept but the standard does not give");
    char type = qv_column_type(col);
    // With another type the repeat, the unit and above all the cells cannot be judged as the
    // schema means them; enumerated() would read numbers as characters.
    if (type != c.type) {
      add(E, "COLUMN_TYPE", index, name,
          format("%s is %c (%s); the standard's type is %c (%s)", name, type,
                 column_type_words(type), c.type, column_type_words(c.type)));
      continue;
    }
    long repeat = qv_column_repeat(col);
    switch (c.repeat) {
    case Repeat::One:
      if (repeat != 1)
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; the standard's is one", name, repeat));
      break;
    case Repeat::Fixed:
      if (c.type == 'A') {
        // Narrower loses nothing and is common: only worth knowing.
        if (c.count != 0 && repeat != c.count)
          add(repeat < c.count ? Info : W, "STRING_WIDTH", index, name,
              format("%s is %ld characters wide; the standard's width is %d", name, repeat,
                     c.count));
      } else if (repeat != c.count) {
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; the standard's is %d", name, repeat, c.count));
      }
      break;
    case Repeat::NWave:
      if (nwave > 0 && repeat != nwave)
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row, but the table has %ld channels (%s)", name,
                   repeat, nwave, source.c_str()));
      break;
    case Repeat::NWave2: {
      long dims[3] = {0, 0, 0};
      int nd = qv_column_dims(col, dims, 3);
      // A TDIM is not required, but one that is there must describe a square. With 4 channels the
      // repeat must be 16 and TDIM, if given, (4,4); (2,8) has the right total and is still
      // reported.
      bool square = nd == 0 || (nd == 2 && dims[0] == nwave && dims[1] == nwave);
      if (nwave > 0 && (repeat != nwave * nwave || !square))
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; with %ld channels the standard's is %ld, "
                   "TDIM (%ld,%ld)",
                   name, repeat, nwave, nwave * nwave, nwave, nwave));
      break;
    }
    }
    std::string unit = qv_column_unit(col);
    // Two ways to need some unit without fixing which: the column requires one whatever it holds,
    // or it holds fluxes, which for VISAMP depends on AMPTYP.
    bool needUnit = c.unitRule == Unit::Required ||
                    (c.unitRule == Unit::Data && amptyp == "correlated flux");
    if (c.unitRule == Unit::Fixed) {
      // From the uses below: 0 is a different unit, 1 the standard's unit in another spelling, and
      // 2 calls for no finding. An empty unit is set to 2 to keep it out of the last two branches;
      // the first one reports it.
      int spelling = unit.empty() ? 2 : unit_spelling(c.unit, unit.c_str());
      if (unit.empty())
        add(W, "UNIT_MISSING", index, name,
            std::string(name) + " has no unit; the standard's is " + quoted(c.unit));
      else if (spelling == 0)
        add(E, "UNIT_WRONG", index, name,
            std::string(name) + " is in " + quoted(unit) + "; the standard's unit is " +
                quoted(c.unit));
      else if (spelling == 1)
        add(Info, "UNIT_SPELLING", index, name,
            std::string(name) + " is in " + quoted(unit) + ", the unit the standard writes " +
                quoted(c.unit));
    } else if (needUnit && unit.empty()) {
      add(E, "UNIT_REQUIRED", index, name,
          std::string(name) + " has no unit (TUNIT), which the standard requires" +
              (c.unitRule == Unit::Data ? " for correlated fluxes" : ""));
    }
    // Safe to read as strings here, since a column of another type than the schema's has left the
    // loop above.
    if (c.values != nullptr) enumerated(index, hdu, col, c.values);
  }
  // Columns no rule matched: unknown ones, and second columns of one name,
  // which readers never see.
  std::map<std::string, int> seen;
  for (int i = 0; i < qv_hdu_ncols(hdu); i++) {
    const qv_column *col = qv_hdu_column(hdu, i);
    std::string upper = qv_column_name(col);
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // emplace leaves the first entry in place, so a third column of a name is also reported
    // against the first. Names are compared in upper case, as the lookups ignore case too.
    auto first = seen.emplace(upper, i + 1);
    const char *name = qv_column_name(col);
    if (!first.second) {
      add(E, "COLUMN_REPEATED", index, name,
          format("column %d is named %s, as column %d is; readers find only the first", i + 1,
                 name, first.first->second));
      continue;
    }
    // By address, not by name: a column that a schema entry was matched to is known, even if it
    // goes by an accepted other name.
    if (std::find(matched.begin(), matched.end(), col) != matched.end()) continue;
    bool ns = strncasecmp(name, "NS_", 3) == 0;
    if (ns)
      add(Info, "UNKNOWN_COLUMN", index, name,
          std::string("column ") + name + " is a non-standard column, named as the standard "
                                          "asks (NS_...)");
    else
      add(W, "UNKNOWN_COLUMN", index, name,
          std::string("column ") + name + " is not a column of " + t.extname + " in revision " +
              std::to_string(trev) + " (non-standard columns are best named NS_...)");
  }
}

// Logical cells holding bytes other than T, F and NUL, which the reader
// took as false.
void Checker::logicals(int index, const qv_hdu *hdu) {
  for (int i = 0; i < qv_hdu_ncols(hdu); i++) {
    const qv_column *col = qv_hdu_column(hdu, i);
    // odd is null when the reader met no unusual byte, the normal case, and costs nothing then.
    // Otherwise it holds one byte per cell: 0 for a proper logical, else the byte as the file has
    // it.
    if (col->type != 'L' || col->odd == nullptr) continue;
    long per = qv_column_row_elems(col);
    long long n = qv_hdu_nrows(hdu) * per;
    Tally bad;
    for (long long k = 0; k < n; k++)
      if (col->odd[k]) bad.hit(k / per, static_cast<long>(k % per), col->odd[k]);
    // first is the offending byte itself, passed through as a double. Printable bytes are shown as
    // a character too: 'Y' appears as 'Y' 0x59, a byte of 1 as 0x01 alone.
    unsigned byte = static_cast<unsigned>(bad.first);
    add(E, "LOGICAL_VALUE", index, qv_column_name(col),
        format("%s holds the byte %s0x%02X (%s), read as false; a logical is T, F or NUL "
               "(undefined)",
               qv_column_name(col),
               byte >= 0x20 && byte < 0x7f ? ("'" + std::string(1, static_cast<char>(byte)) + "' ").c_str() : "",
               byte, bad.at().c_str()),
        bad);
  }
}

// A string column of enumerated values: one finding per value outside them.
void Checker::enumerated(int index, const qv_hdu *hdu, const qv_column *col,
                         const char *const *values) {
  const char *name = qv_column_name(col);
  // Keyed by the wrong value, so a column with 500 cells of one misspelling gives one finding with
  // count 500. The map also puts the findings into alphabetical order.
  std::map<std::string, Tally> bad;
  for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
    std::string v = cell_string(col, r);
    if (!in_values(values, v)) bad[v].hit(r);
  }
  for (auto &kv : bad) {
    // Common in files, though not a value of the standard.
    bool unknown = strcasecmp(name, "VELTYP") == 0 && kv.first == "UNKNOWN";
    if (blanks_around(values, kv.first))
      add(E, "COLUMN_VALUE", index, name,
          std::string(name) + " " + quoted(kv.first) + " has blanks before its value; the value is " +
              quoted(kv.first.substr(kv.first.find_first_not_of(' '))),
          kv.second);
    else
      add(unknown ? Info : E, "COLUMN_VALUE", index, name,
          std::string(name) + " " + quoted(kv.first) + " is none of " + join_values(values),
          kv.second);
  }
}

void Checker::names(int index, const qv_hdu *hdu) {
  const qv_header *h = qv_hdu_header_const(hdu);
  int kind = qv_hdu_kind(hdu);
  // Ties a keyword to the kind of table it names and to the model's function that follows it. The
  // lambdas give the three functions one signature.
  struct Ref {
    const char *key;
    int kind;
    const qv_hdu *(*find)(const qv_file *, const qv_hdu *);
  };
  static const Ref refs[] = {
      {"ARRNAME", QV_OI_ARRAY,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_array(f, t); }},
      {"INSNAME", QV_OI_WAVELENGTH,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_wavelength(f, t); }},
      {"CORRNAME", QV_OI_CORR,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_corr(f, t); }},
  };
  for (const Ref &r : refs) {
    if (value_type(h, r.key) != 'A') continue;
    std::string name = get_string(h, r.key);
    // Ends this keyword but not the loop. A blank name would also fail the lookup, and that second
    // finding would add nothing.
    if (name.empty()) {
      add(E, "NAME_BLANK", index, r.key, std::string(r.key) + " is blank");
      continue;
    }
    // A table's own name keyword names itself.
    if (kind == r.kind) continue;
    if (r.find(file_, hdu) == nullptr) {
      const char *key = quorvel::schema::table(r.kind)->nameKey;
      // The names the file does have are listed so that a misspelling can be seen from the
      // message. It runs only after a failed lookup.
      std::vector<std::string> names;
      for (int i = 0; i < qv_file_count(file_, r.kind); i++)
        names.push_back(get_string(qv_hdu_header_const(qv_file_table(file_, r.kind, i)), key));
      add(E, "NAME_UNKNOWN", index, r.key,
          std::string(r.key) + " " + quoted(name) + " names no " + qv_kind_name(r.kind) +
              " table; " +
              (names.empty() ? std::string("the file has none")
                             : std::string("the file's are ") + listing(names, true)));
    }
  }
  if (!qv_kind_is_data(kind)) return;
  // True for a CORRNAME with some text. The check below is on the presence of the column: indices
  // into a correlation table mean nothing if the table is not named.
  bool corrname = !get_string(h, "CORRNAME").empty();
  for (int i = 0; i < qv_hdu_ncols(hdu); i++) {
    const char *name = qv_column_name(qv_hdu_column(hdu, i));
    if (strncasecmp(name, "CORRINDX_", 9) == 0 && !corrname)
      add(E, "CORRINDX_NO_CORRNAME", index, name,
          std::string("column ") + name + " but no CORRNAME names the correlations");
  }
}

void Checker::names_repeated() {
  static const int kinds[] = {QV_OI_ARRAY, QV_OI_WAVELENGTH, QV_OI_CORR};
  for (int kind : kinds) {
    const char *key = quorvel::schema::table(kind)->nameKey;
    // Maps a name to the HDU that had it first. A blank name is left to NAME_BLANK; otherwise two
    // tables without a name would be said to share one.
    std::map<std::string, int> seen;
    for (int i = 0; i < qv_file_count(file_, kind); i++) {
      const qv_hdu *t = qv_file_table(file_, kind, i);
      std::string name = get_string(qv_hdu_header_const(t), key);
      if (name.empty()) continue;
      int index = qv_file_hdu_index(file_, t);
      auto it = seen.find(name);
      if (it == seen.end())
        seen[name] = index;
      else
        add(E, "NAME_REPEATED", index, key,
            format("%s %s names %s #%d already", key, quoted(name).c_str(), qv_kind_name(kind),
                   it->second));
    }
  }
}

// An index column of OI_TARGET or OI_ARRAY: each row's value at least 1,
// and on no other row.
void Checker::unique_ids(int index, const qv_hdu *hdu, const char *name, const char *invalidRule,
                         const char *repeatedRule) {
  long long nrows = qv_hdu_nrows(hdu);
  Num ids(qv_hdu_find_column(hdu, name), nrows);
  if (!ids.ok || ids.per != 1) return;
  Tally invalid;
  std::map<long long, Tally> repeated;
  // first keeps the row where an id appeared first, repeated the later rows. The ids 1, 2, 1, 1
  // give one finding for id 1 with rows 3 and 4 and the text "is on row 1 already".
  std::map<long long, long long> first;
  for (long long r = 0; r < nrows; r++) {
    long long id = std::llround(ids.at(r));
    // An id below 1 is also entered among the ids seen, so two rows with 0 are reported both as
    // invalid and as repeated.
    if (id < 1) invalid.hit(r, -1, ids.at(r));
    if (!first.emplace(id, r).second) repeated[id].hit(r);
  }
  add(E, invalidRule, index, name,
      std::string(name) + " " + num(invalid.first) + " (" + invalid.at() + ") is below 1; an index is 1 or more",
      invalid);
  for (auto &kv : repeated)
    add(E, repeatedRule, index, name,
        format("%s %lld is on row %lld already", name, kv.first, first[kv.first] + 1), kv.second);
}

// A name column: no blank cell, and (with a repeatedRule) no name twice.
void Checker::unique_names(int index, const qv_hdu *hdu, const char *name, const char *blankRule,
                           const char *repeatedRule) {
  const qv_column *names = qv_hdu_find_column(hdu, name);
  // A column that is missing or not a string has been reported by columns() and is not read here.
  if (!is_string_column(names)) return;
  Tally blank;
  std::map<std::string, Tally> repeated;
  std::map<std::string, long long> first;
  for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
    std::string s = cell_string(names, r);
    if (s.empty())
      blank.hit(r);
    else if (repeatedRule != nullptr && !first.emplace(s, r).second)
      repeated[s].hit(r);
  }
  // One blank-name rule is a warning and the others are errors, so the severity is chosen by the
  // rule's name.
  add(blankRule == std::string("TEL_NAME_BLANK") ? W : E, blankRule, index, name,
      std::string(name) + " is blank (" + blank.at() + "); a name is expected", blank);
  for (auto &kv : repeated)
    add(E, repeatedRule, index, name,
        format("%s %s is on row %lld already", name, quoted(kv.first).c_str(),
               first[kv.first] + 1),
        kv.second);
}

void Checker::target_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  unique_ids(index, hdu, "TARGET_ID", "TARGET_ID_INVALID", "TARGET_ID_REPEATED");
  unique_names(index, hdu, "TARGET", "TARGET_NAME_BLANK", "TARGET_NAME_REPEATED");
  Num ra(qv_hdu_find_column(hdu, "RAEP0"), nrows), dec(qv_hdu_find_column(hdu, "DECEP0"), nrows);
  // Both columns are needed, as the test for 0 looks at the pair. One coordinate of 0 is a real
  // position; the two together are far more likely to be values that were not filled in.
  if (ra.ok && dec.ok && ra.per == 1 && dec.per == 1) {
    Tally zero, raNan, decNan;
    for (long long r = 0; r < nrows; r++) {
      double a = ra.at(r), d = dec.at(r);
      if (a == 0 && d == 0) zero.hit(r);
      if (std::isnan(a)) raNan.hit(r);
      if (std::isnan(d)) decNan.hit(r);
    }
    add(W, "TARGET_POSITION_ZERO", index, "RAEP0",
        "RAEP0 and DECEP0 are both 0 (" + zero.at() + "), a position no target is known at", zero);
    add(E, "NOT_A_NUMBER", index, "RAEP0",
        "RAEP0 is NaN (" + raNan.at() + "); a right ascension in degrees is expected", raNan);
    add(E, "NOT_A_NUMBER", index, "DECEP0",
        "DECEP0 is NaN (" + decNan.at() + "); a declination in degrees is expected", decNan);
  }
}

void Checker::array_table(int index, const qv_hdu *hdu) {
  unique_ids(index, hdu, "STA_INDEX", "STATION_INDEX_INVALID", "STATION_INDEX_REPEATED");
  unique_names(index, hdu, "STA_NAME", "STATION_NAME_BLANK", "STATION_NAME_REPEATED");
  unique_names(index, hdu, "TEL_NAME", "TEL_NAME_BLANK", nullptr);
  positive(index, hdu, "DIAMETER", W, "DIAMETER_NOT_POSITIVE", "m", "a diameter is positive");
  const qv_header *h = qv_hdu_header_const(hdu);
  // The distance has a meaning for geocentric coordinates alone; with FRAME 'SKY' the centre is no
  // place on the Earth.
  if (get_string(h, "FRAME") == "GEOCENTRIC") {
    double x = 0, y = 0, z = 0;
    int st = 0;
    qv_header_get_double(h, "ARRAYX", &x, &st);
    qv_header_get_double(h, "ARRAYY", &y, &st);
    qv_header_get_double(h, "ARRAYZ", &z, &st);
    // The Earth's radius is 6357 to 6378 km, observatories stand up to 5 km
    // high: more than 10 km beyond that is no place on the surface.
    double r = std::sqrt(x * x + y * y + z * z);
    // st collects the failures of the three reads, so a centre with an unreadable coordinate is
    // not judged. The negated range also catches NaN. An array at 0,0,0 has r = 0 and is reported.
    if (st == 0 && !(r > 6.347e6 && r < 6.393e6))
      add(W, "ARRAY_CENTER", index, "ARRAYX",
          format("the array centre (%.1f, %.1f, %.1f) m is %.0f km from the Earth's centre, "
                 "but the surface is 6357 to 6378 km from it",
                 x, y, z, r / 1000));
  }
}

// A column of one number per row that must be above 0 (NaN is not); `bad`
// the rows where it is not, when a scan has found them already.
void Checker::positive(int index, const qv_hdu *hdu, const char *name, int severity,
                       const char *rule, const char *unit, const char *why, const Tally *found) {
  Tally bad;
  // INT_TIME arrives with the tally of its scan. For the small tables DIAMETER and EFF_BAND are
  // read here, row by row, with the same test.
  if (found == nullptr) {
    long long nrows = qv_hdu_nrows(hdu);
    Num v(qv_hdu_find_column(hdu, name), nrows);
    if (!v.ok || v.per != 1) return;
    not_positive(v, 0, nrows, bad);
    found = &bad;
  }
  if (found->count == 0) return;
  add(severity, rule, index, name,
      std::string(name) + " is " + num(found->first) + " " + unit + " (" + found->at() + "); " + why,
      *found);
}

void Checker::wavelength_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  Num wave(qv_hdu_find_column(hdu, "EFF_WAVE"), nrows);
  if (wave.ok && wave.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++) {
      double w = wave.at(r);
      // Negated so that NaN counts as out of range. The usual cause is a wavelength given in
      // micrometres: 2.2 is far above 2e-5.
      if (!(w >= 1e-7 && w <= 2e-5)) bad.hit(r, -1, w);
    }
    add(E, "EFF_WAVE_RANGE", index, "EFF_WAVE",
        "EFF_WAVE is " + num(bad.first) + " m (" + bad.at() +
            "), outside 0.1 to 20 micrometres (1e-07 to 2e-05 m)",
        bad);
  }
  positive(index, hdu, "EFF_BAND", E, "EFF_BAND_NOT_POSITIVE", "m", "a bandwidth is positive");
}

// TARGET_ID and STA_INDEX of a data table or OI_INSPOL against OI_TARGET and
// the OI_ARRAY that the table names.
void Checker::references(int index, const qv_hdu *hdu, const char *stationKey) {
  const Plan &plan = s_->plans[static_cast<size_t>(index)];
  const Shared &sh = *s_;
  long long nrows = qv_hdu_nrows(hdu);
  // The scans told whether any row is at fault; only then is each looked at.
  if (plan.targets != Scans::none && sh.scans.get(index, plan.targets).any) {
    Num ids(qv_hdu_find_column(hdu, "TARGET_ID"), nrows);
    std::map<long long, Tally> unknown;
    for (long long r = 0; r < nrows; r++) {
      long long id = ids.id(r);
      // Must agree with the test of the scan: the same ids.id() and the same set.
      if (!sh.targetIds.has(id)) unknown[id].hit(r);
    }
    for (auto &kv : unknown)
      add(E, "TARGET_ID_UNKNOWN", index, "TARGET_ID",
          format("TARGET_ID %lld is not in OI_TARGET, whose TARGET_IDs are ", kv.first) +
              (sh.targetList.empty() ? std::string("none") : listing(sh.targetList, false)),
          kv.second);
  }
  if (plan.stations == Scans::none || !sh.scans.get(index, plan.stations).any) return;
  Num sta(qv_hdu_find_column(hdu, "STA_INDEX"), nrows);
  const qv_hdu *array = qv_hdu_array(file_, hdu);
  auto it = array ? sh.stations.find(array) : sh.stations.end();
  // The row buffer v holds 8 values; a wider STA_INDEX is looked at up to its eighth. The standard
  // has 2 or 3, and another repeat is reported by columns().
  long per = std::min(sta.per, 8L);
  std::map<long long, Tally> unknown;
  Tally twice;
  for (long long r = 0; r < nrows; r++) {
    long long v[8];
    for (long k = 0; k < per; k++) {
      v[k] = sta.id(r * sta.per + k);
      // Without a known set of stations, because ARRNAME names no array or the array has no usable
      // STA_INDEX, no station is called unknown. The test for repeated stations still applies.
      if (it != sh.stations.end() && !it->second.has(v[k])) unknown[v[k]].hit(r);
      for (long j = 0; j < k; j++)
        if (v[j] == v[k]) {
          // The tally counts cells: a row 5, 5, 5 hits at its second and third cell and adds 2 to
          // the count, but the row is listed once.
          twice.hit(r, -1, static_cast<double>(v[k]));
          break;
        }
    }
  }
  std::string arrname = array ? get_string(qv_hdu_header_const(array), "ARRNAME") : "";
  auto listed = sh.stationList.find(array);
  static const std::vector<long long> noStations;
  const std::vector<long long> &known = listed != sh.stationList.end() ? listed->second : noStations;
  for (auto &kv : unknown)
    add(E, "STA_INDEX_UNKNOWN", index, stationKey,
        format("STA_INDEX %lld is not a station of OI_ARRAY %s, whose STA_INDEX are ", kv.first,
               quoted(arrname).c_str()) +
            (known.empty() ? std::string("none") : listing(known, false)),
        kv.second);
  add(E, "STA_INDEX_REPEATED", index, stationKey,
      "station " + num(twice.first) + " is twice in one row's STA_INDEX (" + twice.at() +
          "); a baseline or triangle has distinct stations",
      twice);
}

// The quick tests of TARGET_ID and STA_INDEX: whether any row is at fault.
void Checker::plan_references(int index, Plan &p, const qv_hdu *hdu) {
  Shared &sh = *s_;
  long long nrows = qv_hdu_nrows(hdu);
  Num ids(column_of(index, hdu, "TARGET_ID"), nrows);
  if (sh.haveTargets && ids.ok && ids.per == 1) {
    // The lambda keeps a pointer to the set and a copy of the Num. Both stay valid while the scans
    // run: the set belongs to the Shared block, and the Num points into the file.
    const IdSet *set = &sh.targetIds;
    p.targets = sh.scans.add(index, nrows, 1, [ids, set](long long r0, long long r1, Gathered &g) {
      bool stored = with_integers(ids, [&](const auto *v) {
        bool bad = false;
        // The results are or-ed together without leaving the loop, so correct data, the case that
        // counts, costs no extra branch per row. The rows at fault are found later by
        // references().
        for (long long r = r0; r < r1; r++) bad |= !set->has(v[r]);
        g.any = bad;
      });
      // For real or scaled columns, where with_integers() called nothing and returned false. It
      // stops at the first row at fault, as one is enough.
      for (long long r = r0; r < r1 && !stored && !g.any; r++) g.any = !set->has(ids.id(r));
    });
  }
  Num sta(column_of(index, hdu, "STA_INDEX"), nrows);
  if (!sta.ok || sta.per < 1) return;
  const qv_hdu *array = qv_hdu_array(file_, hdu);
  auto it = array ? sh.stations.find(array) : sh.stations.end();
  // Null when the stations cannot be known; the scan is still made, for the stations that occur
  // twice in a row.
  const IdSet *known = it != sh.stations.end() ? &it->second : nullptr;
  long per = std::min(sta.per, 8L);
  p.stations = sh.scans.add(index, nrows, per, [sta, known, per](long long r0, long long r1, Gathered &g) {
    // A station the array lacks, or one station twice in a row.
    auto faulty = [&](auto get) {
      long long v[8];
      for (long k = 0; k < per; k++) {
        v[k] = get(k);
        if (known != nullptr && !known->has(v[k])) return true;
        for (long j = 0; j < k; j++)
          if (v[j] == v[k]) return true;
      }
      return false;
    };
    bool stored = with_integers(sta, [&](const auto *v) {
      // Baselines and triangles, the common rows, without a branch per cell.
      long stride = sta.per;
      // With no known set every station passes, and what is left of the test are the comparisons
      // between the stations of a row.
      auto in = [known](long long x) { return known == nullptr || known->has(x); };
      bool bad = false;
      if (per == 2) {
        for (long long r = r0; r < r1; r++) {
          // stride is the column's full repeat and per the part looked at. For 2 and 3 they are
          // equal; beyond 8 stations they differ, and the general branch steps by the first and
          // reads the second.
          long long a = v[r * stride], b = v[r * stride + 1];
          bad |= (a == b) | !in(a) | !in(b);
        }
      } else if (per == 3) {
        for (long long r = r0; r < r1; r++) {
          long long a = v[r * stride], b = v[r * stride + 1], c = v[r * stride + 2];
          bad |= (a == b) | (a == c) | (b == c) | !in(a) | !in(b) | !in(c);
        }
      } else {
        for (long long r = r0; r < r1 && !bad; r++)
          bad = faulty([&](long k) -> long long { return v[r * stride + k]; });
      }
      g.any = bad;
    });
    // The same check through id() for columns that are not plain integers, again ending at the
    // first row at fault.
    for (long long r = r0; r < r1 && !stored && !g.any; r++)
      g.any = faulty([&](long k) { return sta.id(r * sta.per + k); });
  });
}

// DATE-OBS of a table (or the primary header): its form, its year, and its
// distance from the table's first MJD (NaN: none).
void Checker::date_obs(int index, const qv_hdu *hdu, double firstMjd) {
  const qv_header *h = qv_hdu_header_const(hdu);
  if (value_type(h, "DATE-OBS") != 'A') return;
  std::string date = get_string(h, "DATE-OBS");
  int y, m, d;
  // For tables and the primary DATE-OBS alike the time is optional: ten characters are complete,
  // and anything longer must continue with a valid Thh:mm:ss.
  bool ok = parse_date(date, &y, &m, &d) && (date.size() == 10 || parse_time(date, 10));
  if (!ok) {
    add(W, "DATE_FORMAT", index, "DATE-OBS",
        date.empty() ? std::string("DATE-OBS is blank; the standard's form is YYYY-MM-DD[Thh:mm:ss]")
                     : "DATE-OBS " + quoted(date) + " is not YYYY-MM-DD[Thh:mm:ss]");
    return;
  }
  if (!calendar_day(y, m, d)) {
    add(W, "DATE_FORMAT", index, "DATE-OBS",
        "DATE-OBS " + quoted(date) + " is no day of the calendar (month " + std::to_string(m) +
            " has no day " + std::to_string(d) + ")");
    return;
  }
  double mjd = mjd_of(y, m, d);
  // Returning here avoids a DATE_MJD_MISMATCH on top: a year of 0208 is wrong in itself and its
  // distance from the data tells nothing more.
  if (!(mjd >= mjdFirst && mjd < mjdEnd)) {
    add(W, "DATE_RANGE", index, "DATE-OBS",
        "DATE-OBS " + quoted(date) + " is outside the years 1933 to 2150");
    return;
  }
  // Whole days are compared. DATE-OBS 2023-02-25 is MJD 60000: a first MJD of 60001.9 is one day
  // off and passes, 60002.0 is two and is reported. The tolerance leaves room for a night that is
  // dated by its evening.
  if (std::isfinite(firstMjd) && std::fabs(std::floor(firstMjd) - mjd) > 1)
    add(W, "DATE_MJD_MISMATCH", index, "DATE-OBS",
        format("DATE-OBS %s is %.0f days from the %s first MJD, %.5f (%s)", quoted(date).c_str(),
               std::floor(firstMjd) - mjd, index == 0 ? "file's" : "table's", firstMjd,
               date_of_mjd(firstMjd).c_str()));
}

// The scans of a data table's rows (and of OI_INSPOL's references), added
// to the file's before any rule speaks.
void Checker::plan(int index, const qv_hdu *hdu) {
  int kind = qv_hdu_kind(hdu);
  const Table *t = quorvel::schema::table(kind);
  if (t == nullptr) return;
  Plan &p = s_->plans[static_cast<size_t>(index)];
  // Each standard column as qv_hdu_find_column finds it (the first of that
  // name, case and trailing blanks not counting; FLUX for FLUXDATA), the
  // table's names trimmed once and a first letter told apart cheaply.
  std::vector<std::string> &names = p.names;
  // Filled in column order, so that an index into names is an index into the table's columns. The
  // vector belongs to the Plan because column_of() uses it later for names outside the schema.
  names.reserve(static_cast<size_t>(qv_hdu_ncols(hdu)));
  for (int c = 0; c < qv_hdu_ncols(hdu); c++) {
    std::string n = qv_column_name(qv_hdu_column(hdu, c));
    while (!n.empty() && n.back() == ' ') n.pop_back();
    names.push_back(std::move(n));
  }
  p.named = true;
  auto first = [&](const char *want) -> const qv_column * {
    for (size_t c = 0; c < names.size(); c++)
      if ((names[c][0] | 0x20) == (want[0] | 0x20) && strcasecmp(names[c].c_str(), want) == 0)
        return qv_hdu_column(hdu, static_cast<int>(c));
    return nullptr;
  };
  p.cols.reserve(static_cast<size_t>(t->ncols));
  for (int i = 0; i < t->ncols; i++) {
    const qv_column *col = first(t->cols[i].name);
    // The fallback is tried after the standard name has failed, so a table with both FLUXDATA and
    // FLUX uses FLUXDATA, and FLUX then shows up as an unknown column.
    if (col == nullptr && kind == QV_OI_FLUX && std::strcmp(t->cols[i].name, "FLUXDATA") == 0)
      col = first("FLUX");
    p.cols.push_back(col);
  }
  // The other kinds need the column lookups above but have no row scans: their rules go through
  // the rows themselves.
  if (!(qv_kind_is_data(kind) || kind == QV_OI_INSPOL)) return;
  Scans &scans = s_->scans;
  plan_references(index, p, hdu);
  if (kind == QV_OI_INSPOL) return;
  long long nrows = qv_hdu_nrows(hdu);

  Num mjd(column_of(index, hdu, "MJD"), nrows);
  if (mjd.ok && mjd.per == 1) {
    // spans stays null when no OI_INSPOL speaks of this INSNAME, or when its intervals were
    // dropped as unusable. A row can then not be uncovered.
    auto found = s_->inspolSpans.find(get_string(qv_hdu_header_const(hdu), "INSNAME"));
    const std::vector<std::pair<double, double>> *spans =
        found != s_->inspolSpans.end() ? &found->second : nullptr;
    p.mjd = scans.add(index, nrows, 1, [mjd, spans](long long r0, long long r1, Gathered &g) {
      Tally &nan = g.t[0], &out = g.t[1], &uncovered = g.t[2];
      each_value(mjd, r0, r1, [&](long long r, double v) {
        if (std::isnan(v)) {
          nan.hit(r);
          return;
        }
        // A date out of range is not taken as the table's first. A single MJD of 0 would otherwise
        // become the first date and make DATE-OBS look wrong by decades.
        if (!(v >= mjdFirst && v < mjdEnd))
          out.hit(r, -1, v);
        else if (!(v >= g.low))
          g.low = v;
        if (spans != nullptr) {
          bool in = false;
          // Both ends belong to the interval. The intervals of the INSNAME are gone through in
          // full for each row, which is acceptable for the few rows such tables have.
          for (const auto &sp : *spans) in = in || (v >= sp.first && v <= sp.second);
          if (!in) uncovered.hit(r, -1, v);
        }
      });
    });
  }
  // TIME had a meaning in revision 1, so it is tested under revision 2 alone. OI_FLUX is left out.
  // A NaN differs from 0 and is counted as well.
  if (table_revision(*t) == 2 && kind != QV_OI_FLUX) {
    Num time(column_of(index, hdu, "TIME"), nrows);
    if (time.ok && time.per == 1)
      p.time = scans.add(index, nrows, 1, [time](long long r0, long long r1, Gathered &g) {
        each_value(time, r0, r1, [&](long long r, double x) {
          if (x != 0) g.t[0].hit(r, -1, x);
        });
      });
  }
  Num intTime(column_of(index, hdu, "INT_TIME"), nrows);
  if (intTime.ok && intTime.per == 1)
    p.intTime = scans.add(index, nrows, 1, [intTime](long long r0, long long r1, Gathered &g) {
      not_positive(intTime, r0, r1, g.t[0]);
    });

  const qv_column *flagCol = column_of(index, hdu, "FLAG");
  const unsigned char *flags =
      (flagCol && qv_column_type(flagCol) == 'L')
          ? static_cast<const unsigned char *>(qv_column_data_const(flagCol))
          : nullptr;
  // 0 when there is no logical FLAG column. It is compared with each column's own size below,
  // before the flags are used.
  long nflag = flags ? qv_column_row_elems(flagCol) : 0;
  for (int i = 0; i < t->ncols; i++) {
    const Column &c = t->cols[i];
    // The measured values: real columns with one number per channel. Matrices, indices and the
    // columns of one number per row are left to other rules.
    if (c.repeat != Repeat::NWave || (c.type != 'D' && c.type != 'E')) continue;
    size_t len = std::strlen(c.name);
    // The name decides how the cells are judged: VISAMPERR must be above 0, VISAMP merely not NaN.
    bool isErr = len >= 3 && std::strcmp(c.name + len - 3, "ERR") == 0;
    const qv_column *col = p.cols[static_cast<size_t>(i)];
    Num v(col, nrows);
    if (!v.ok || v.type == 'L' || v.per == 0) continue;
    // flags is indexed with the cell number of the data column, so the two must have the same
    // number per row. If they differ, every point is treated as unflagged and nothing is read
    // beyond the flags.
    const unsigned char *mine = nflag == v.per ? flags : nullptr;
    p.points.push_back({col, scans.add(index, nrows, v.per, [v, mine, isErr](long long r0, long long r1,
                                                                     Gathered &g) {
                          points(v, mine, isErr, r0, r1, g);
                        })});
  }
}

void Checker::data_table(int index, const qv_hdu *hdu, int trev) {
  (void)trev; // the plan has judged the table by it
  const Plan &plan = s_->plans[static_cast<size_t>(index)];
  const Scans &scans = s_->scans;
  long long nrows = qv_hdu_nrows(hdu);
  // From here on the rules turn the scan results into findings. A handle of none means that the
  // column was not fit to be scanned and the rule is passed over.
  references(index, hdu, "STA_INDEX");

  double firstMjd = NAN;
  if (plan.mjd != Scans::none) {
    const Gathered &g = scans.get(index, plan.mjd);
    const Tally &nan = g.t[0], &out = g.t[1], &uncovered = g.t[2];
    // The least MJD within range, NaN if the table has none. It is used for the table's own
    // DATE-OBS and then offered to the file.
    firstMjd = g.low;
    std::string insname = get_string(qv_hdu_header_const(hdu), "INSNAME");
    // Each message is made only for a rule that found something.
    if (nan.count) add(E, "NOT_A_NUMBER", index, "MJD", "MJD is NaN (" + nan.at() + "); a date is expected", nan);
    if (out.count) add(W, "DATE_RANGE", index, "MJD",
        "MJD " + num(out.first) + " (" + out.at() + ") is outside the years 1933 to 2150 (MJD " +
            num(mjdFirst) + " to " + num(mjdEnd) + ")",
        out);
    if (uncovered.count) add(W, "INSPOL_MJD_COVERAGE", index, "MJD",
        "MJD " + num(uncovered.first) + " (" + uncovered.at() +
            ") lies in no interval of the OI_INSPOL rows of INSNAME " + quoted(insname),
        uncovered);
  }
  date_obs(index, hdu, firstMjd);
  // This is the table's private Checker, so fileFirstMjd_ is not yet the file's; take() reduces
  // the values of the tables to the least.
  if (!std::isnan(firstMjd) && (std::isnan(fileFirstMjd_) || firstMjd < fileFirstMjd_))
    fileFirstMjd_ = firstMjd;

  if (plan.time != Scans::none) {
    const Tally &nonzero = scans.get(index, plan.time).t[0];
    if (nonzero.count) add(W, "TIME_NONZERO", index, "TIME",
        "TIME is " + num(nonzero.first) + " s (" + nonzero.at() +
            "); revision 2 keeps it for compatibility only, as 0",
        nonzero);
  }
  if (plan.intTime != Scans::none)
    positive(index, hdu, "INT_TIME", W, "INT_TIME_NOT_POSITIVE", "s", "an integration lasts a while",
             &scans.get(index, plan.intTime).t[0]);

  // Values and errors of unflagged points.
  for (const Plan::Points &pt : plan.points) {
    // The order of t is the one points() filled: below 0, equal to 0, NaN. For a value column the
    // first two are empty.
    const Gathered &g = scans.get(index, pt.scan);
    const Tally &neg = g.t[0], &zero = g.t[1], &nan = g.t[2];
    const char *name = qv_column_name(pt.col);
    if (neg.count) add(W, "NEGATIVE_ERROR", index, name,
        std::string(name) + " is " + num(neg.first) + " (" + neg.at() +
            ") on an unflagged point; an error is positive",
        neg);
    if (zero.count) add(W, "ZERO_ERROR", index, name,
        std::string(name) + " is 0 (" + zero.at() + ") on an unflagged point; an error is positive",
        zero);
    if (nan.count) add(W, "DATA_NAN", index, name,
        std::string(name) + " is NaN (" + nan.at() +
            ") on an unflagged point; a point without a value is flagged",
        nan);
  }

  // Correlation indices: in range, and kept for the overlap check.
  const qv_hdu *corr = qv_hdu_corr(file_, hdu);
  long long ndata = 0;
  int st = 0;
  // Without a readable integer NDATA the upper bound is not tested, while the lower one and the
  // overlaps still are.
  bool haveNdata = corr != nullptr && value_type(qv_hdu_header_const(corr), "NDATA") == 'I' &&
                   qv_header_get_long(qv_hdu_header_const(corr), "NDATA", &ndata, &st) == 0;
  for (int i = 0; i < qv_hdu_ncols(hdu) && corr != nullptr; i++) {
    const qv_column *col = qv_hdu_column(hdu, i);
    const char *name = qv_column_name(col);
    if (strncasecmp(name, "CORRINDX_", 9) != 0) continue;
    Num idx(col, nrows);
    if (!idx.ok || idx.per != 1) continue;
    // The name after the prefix is the column that the indices belong to: CORRINDX_VISAMP leads to
    // VISAMP. Its elements per row are the length of the range; an unknown name counts as one
    // element.
    const qv_column *target = qv_hdu_find_column(hdu, name + 9);
    long span = target ? qv_column_row_elems(target) : 1;
    Tally bad;
    std::vector<CorrRange> &ranges = corrRanges_[corr];
    for (long long r = 0; r < nrows; r++) {
      double v = idx.at(r);
      // Beyond 2^53 no OI_CORR can hold it, and lo + span stays in range.
      long long lo = (v >= 1 && v < 9e15) ? std::llround(v) : 0, hi = lo + span - 1;
      // The row's elements are lo to hi: an index of 11 with 5 channels claims 11 to 15, which is
      // too far for NDATA = 14. A range that fails here is not kept, so it cannot cause overlaps
      // as well.
      if (lo < 1 || (haveNdata && hi > ndata)) {
        bad.hit(r, -1, v);
        continue;
      }
      ranges.push_back({lo, hi, index, name, r});
    }
    add(E, "CORRINDX_RANGE", index, name,
        format("%s is %s (%s): with its %ld channels it falls outside 1 to NDATA (%lld) of "
               "OI_CORR %s",
               name, num(bad.first).c_str(), bad.at().c_str(), span, ndata,
               quoted(get_string(qv_hdu_header_const(corr), "CORRNAME")).c_str()),
        bad);
  }
}

// Units that must agree: each error column's with its data column's
// (where the standard does not fix them), and IVIS's with RVIS's. VISAMP's
// against AMPTYP. RVIS and IVIS come with their errors.
void Checker::unit_pairs(int index, const qv_hdu *hdu) {
  static const char *const pairs[][2] = {
      {"VISAMP", "VISAMPERR"}, {"VIS2DATA", "VIS2ERR"}, {"T3AMP", "T3AMPERR"},
      {"FLUXDATA", "FLUXERR"}, {"RVIS", "RVISERR"},     {"IVIS", "IVISERR"},
      {"RVIS", "IVIS"}};
  const Table *t = quorvel::schema::table(qv_hdu_kind(hdu));
  for (const auto &p : pairs) {
    const qv_column *a = column_of(index, hdu, p[0]), *b = column_of(index, hdu, p[1]);
    // Both columns must be there, and the first must be one that the schema gives this table.
    // FLUXDATA is found under its other name too, as column_of() goes through the plan.
    if (a == nullptr || b == nullptr || quorvel::schema::column(*t, p[0]) == nullptr) continue;
    std::string ua = qv_column_unit(a), ub = qv_column_unit(b);
    // Two spellings of one unit agree, such as 's' and 'sec'. A unit on one side and none on the
    // other do not, unless the next test finds that the lack is already reported.
    if (ua == ub || (!ua.empty() && !ub.empty() && unit_spelling(ua.c_str(), ub.c_str()) != 0))
      continue;
    // A unit the standard requires and the column lacks is UNIT_REQUIRED's.
    const Column *ca = quorvel::schema::column(*t, p[0]), *cb = quorvel::schema::column(*t, p[1]);
    if ((ua.empty() && ca->unitRule == Unit::Required) ||
        (ub.empty() && cb != nullptr && cb->unitRule == Unit::Required))
      continue;
    add(E, "UNIT_MISMATCH", index, qv_column_name(b),
        std::string(qv_column_name(b)) + " is in " + (ub.empty() ? "no unit" : quoted(ub)) +
            ", but " + qv_column_name(a) + " in " + (ua.empty() ? "no unit" : quoted(ua)) +
            "; the two share one unit");
  }
  if (qv_hdu_kind(hdu) == QV_OI_VIS) {
    const qv_column *vis = column_of(index, hdu, "VISAMP");
    std::string unit = vis ? qv_column_unit(vis) : "";
    std::string amptyp = get_string(qv_hdu_header_const(hdu), "AMPTYP");
    if (!unit.empty()) {
      // Units of other quantities than flux. Fluxes come in too many forms to list, so VISAMP is
      // faulted for a unit that is certainly something else and not for one that is merely unknown
      // here.
      static const char *const nonFlux[] = {"m", "deg", "s", "day", "yr", "rad", "mas", "arcsec", "%"};
      bool notFlux = false;
      for (const char *u : nonFlux) notFlux = notFlux || unit_spelling(u, unit.c_str()) != 0;
      if (amptyp == "correlated flux" && notFlux)
        add(E, "VISAMP_UNIT", index, "VISAMP",
            "VISAMP is in " + quoted(unit) +
                ", no unit of flux, but AMPTYP 'correlated flux' says it holds fluxes");
      else if (amptyp != "correlated flux")
        add(W, "VISAMP_UNIT", index, "VISAMP",
            "VISAMP is in " + quoted(unit) + ", but " +
                (amptyp.empty() ? std::string("without AMPTYP") : "AMPTYP " + quoted(amptyp)) +
                " it is a visibility, which has no unit (a correlated flux is AMPTYP "
                "'correlated flux')");
    }
  }
  const char *parts[] = {"RVIS", "RVISERR", "IVIS", "IVISERR"};
  std::string have, lack;
  // Sorts the four names into those the table has and those it lacks. All or none is fine; with
  // both lists filled the trailing blanks are removed and the first name present becomes the item
  // of the finding.
  for (const char *p : parts) (column_of(index, hdu, p) ? have : lack) += std::string(p) + " ";
  if (!have.empty() && !lack.empty()) {
    have.pop_back();
    lack.pop_back();
    add(W, "COLUMN_PAIR", index, have.substr(0, have.find(' ')),
        "the table has " + have + " but not " + lack +
            ": a complex visibility holds RVIS, IVIS and their errors");
  }
}

void Checker::corr_overlaps() {
  for (auto &kv : corrRanges_) {
    std::vector<CorrRange> &v = kv.second;
    // By start, after which one pass is enough: a range can overlap an earlier one only if it
    // starts before the furthest end so far.
    std::stable_sort(v.begin(), v.end(),
                     [](const CorrRange &a, const CorrRange &b) { return a.lo < b.lo; });
    struct Hit {
      Tally tally;
      std::string first; // the first overlap, said in words
    };
    // One finding per table and column, however many rows overlap. The key holds the name as a
    // string, so that equal names compare equal wherever they are stored.
    std::map<std::pair<int, std::string>, Hit> hits;
    const CorrRange *widest = nullptr; // the range reaching furthest so far
    for (const CorrRange &r : v) {
      // Against the furthest reach and not the range just before: with 1 to 10, 3 to 4 and 8 to
      // 12, the third is clear of the second but overlaps the first. The row is charged to the
      // range that comes later in the order.
      if (widest != nullptr && r.lo <= widest->hi) {
        Hit &h = hits[{r.hdu, std::string(r.item)}];
        if (h.tally.hit(r.row))
          h.first = format("%lld to %lld (row %lld) overlaps %lld to %lld of %s in %s #%d, row %lld",
                           r.lo, r.hi, r.row + 1, widest->lo, widest->hi, widest->item,
                           qv_hdu_extname(qv_file_hdu(file_, widest->hdu)), widest->hdu,
                           widest->row + 1);
      }
      // Taking the address is allowed because v is not changed after the sort. A shorter range
      // inside a longer one leaves widest as it is.
      if (widest == nullptr || r.hi > widest->hi) widest = &r;
    }
    std::string corrname = quoted(get_string(qv_hdu_header_const(kv.first), "CORRNAME"));
    for (auto &h : hits)
      add(E, "CORRINDX_OVERLAP", h.first.first, h.first.second,
          h.first.second + " indexes elements of OI_CORR " + corrname +
              " that another range uses too: " + h.second.first + "; ranges do not overlap",
          h.second.tally);
  }
}

void Checker::corr_table(int index, const qv_hdu *hdu) {
  const qv_header *h = qv_hdu_header_const(hdu);
  long long ndata = 0;
  int st = 0;
  bool haveNdata = value_type(h, "NDATA") == 'I' && qv_header_get_long(h, "NDATA", &ndata, &st) == 0;
  long long nrows = qv_hdu_nrows(hdu);
  Num ii(qv_hdu_find_column(hdu, "IINDX"), nrows), jj(qv_hdu_find_column(hdu, "JINDX"), nrows);
  Num corr(qv_hdu_find_column(hdu, "CORR"), nrows);
  if (corr.ok && corr.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++) {
      double c = corr.at(r);
      // Written so that NaN counts as outside.
      if (!(c >= -1 && c <= 1)) bad.hit(r, -1, c);
    }
    add(E, "CORR_VALUE", index, "CORR",
        "CORR is " + num(bad.first) + " (" + bad.at() + "); a correlation lies in -1 to 1", bad);
  }
  if (!ii.ok || !jj.ok || ii.per != 1 || jj.per != 1) return;
  Tally low, high, order, twice;
  std::map<std::pair<long long, long long>, long long> seen;
  long long lowI = 0, highJ = 0, orderI = 0, orderJ = 0, twiceRow = 0;
  for (long long r = 0; r < nrows; r++) {
    long long i = std::llround(ii.at(r)), j = std::llround(jj.at(r));
    // The three tests exclude one another, so an element is reported under one cause. With NDATA =
    // 10, (0, 5) is too low, (3, 11) too high and (4, 4) out of order.
    if (i < 1) {
      if (low.hit(r)) lowI = i;
    } else if (haveNdata && j > ndata) {
      if (high.hit(r)) highJ = j;
    } else if (i >= j) {
      if (order.hit(r)) orderI = i, orderJ = j;
    }
    // Apart from the chain above, since a wrong element can also be given twice. The map remembers
    // the first row of each pair; twiceRow is taken at the first repeat and names the row that it
    // repeats.
    auto at = seen.emplace(std::make_pair(i, j), r);
    if (!at.second && twice.hit(r)) twiceRow = at.first->second + 1;
  }
  // The tallies that stayed empty make no finding, so their messages, built from the initial
  // zeros, are not seen.
  add(E, "CORR_INDEX", index, "IINDX",
      format("IINDX is %lld (%s); an index is 1 or more", lowI, low.at().c_str()), low);
  add(E, "CORR_INDEX", index, "JINDX",
      format("JINDX is %lld (%s), beyond NDATA (%lld)", highJ, high.at().c_str(), ndata), high);
  add(E, "CORR_INDEX", index, "JINDX",
      format("IINDX %lld is not below JINDX %lld (%s); OI_CORR holds the elements above the "
             "diagonal, IINDX < JINDX",
             orderI, orderJ, order.at().c_str()),
      order);
  add(E, "CORR_REPEATED", index, "IINDX",
      format("the element (IINDX, JINDX) of row %lld is on row %lld already; each element is "
             "given once",
             twice.rows.empty() ? 0LL : twice.rows[0], twiceRow),
      twice);
}

void Checker::inspol_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  references(index, hdu, "STA_INDEX");
  Num start(qv_hdu_find_column(hdu, "MJD_OBS"), nrows), end(qv_hdu_find_column(hdu, "MJD_END"), nrows);
  if (start.ok && end.ok && start.per == 1 && end.per == 1) {
    Tally bad;
    double first[2] = {0, 0};
    // hit() is true for the first occurrence, which fixes the pair of dates shown. An interval
    // with a NaN compares false and is not reported by this rule.
    for (long long r = 0; r < nrows; r++)
      if (start.at(r) > end.at(r) && bad.hit(r)) first[0] = start.at(r), first[1] = end.at(r);
    add(E, "INSPOL_MJD_ORDER", index, "MJD_OBS",
        "MJD_OBS " + num(first[0]) + " is after MJD_END " + num(first[1]) + " (" + bad.at() +
            "); an interval starts before it ends",
        bad);
  }
  const qv_column *ins = qv_hdu_find_column(hdu, "INSNAME");
  if (!is_string_column(ins)) return;
  // Each row's INSNAME gives its channel count: the repeat of the Jones
  // matrices must be that of every row.
  std::map<std::string, long> nwaveOf;
  std::map<std::string, Tally> unknown, repeated;
  std::map<std::string, Tally> wrongRepeat;
  std::set<std::string> mine;
  const qv_column *jxx = qv_hdu_find_column(hdu, "JXX");
  long repeat = jxx ? qv_column_repeat(jxx) : 0;
  for (long long r = 0; r < nrows; r++) {
    std::string name = cell_string(ins, r);
    auto it = nwaveOf.find(name);
    if (it == nwaveOf.end()) {
      const qv_hdu *wl = qv_file_find(file_, QV_OI_WAVELENGTH, name.c_str());
      it = nwaveOf.emplace(name, wl ? static_cast<long>(qv_hdu_nrows(wl)) : -1).first;
    }
    if (it->second < 0)
      unknown[name].hit(r);
    else if (jxx != nullptr && it->second != repeat)
      wrongRepeat[name].hit(r);
    mine.insert(name);
    auto seen = inspolNames_.find(name);
    // Compared with the tables judged before this one; a name on several rows of the same table is
    // normal. The names are entered after the loop, and emplace keeps the earlier table if there
    // is one.
    if (seen != inspolNames_.end() && seen->second != index) repeated[name].hit(r);
  }
  for (const std::string &name : mine) inspolNames_.emplace(name, index);
  for (auto &kv : unknown)
    add(E, "NAME_UNKNOWN", index, "INSNAME",
        "INSNAME " + quoted(kv.first) + " names no OI_WAVELENGTH table", kv.second);
  for (auto &kv : wrongRepeat)
    add(E, "COLUMN_REPEAT", index, "JXX",
        format("JXX, JYY, JXY and JYX hold %ld values per row, but OI_WAVELENGTH %s has %ld "
               "channels",
               repeat, quoted(kv.first).c_str(), nwaveOf[kv.first]),
        kv.second);
  for (auto &kv : repeated)
    add(E, "INSPOL_INSNAME_REPEATED", index, "INSNAME",
        "INSNAME " + quoted(kv.first) + " is in OI_INSPOL #" +
            std::to_string(inspolNames_[kv.first]) + " already",
        kv.second);
}

void Checker::multi() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  long long ntargets = 0;
  if (qv_file_count(file_, QV_OI_TARGET) > 0)
    ntargets = qv_hdu_nrows(qv_file_table(file_, QV_OI_TARGET, 0));
  // A set, so that two tables with one ARRNAME, an error of its own, count as one array.
  std::set<std::string> arrays;
  for (int i = 0; i < qv_file_count(file_, QV_OI_ARRAY); i++)
    arrays.insert(get_string(qv_hdu_header_const(qv_file_table(file_, QV_OI_ARRAY, i)), "ARRNAME"));
  // An INSNAME's instrument is its first word: GRAVITY_SC_P1 and
  // GRAVITY_FT_P1 are one instrument, PIONIER_Pnat(...) another.
  std::set<std::string> instruments;
  for (int i = 0; i < qv_file_count(file_, QV_OI_WAVELENGTH); i++) {
    std::string name =
        get_string(qv_hdu_header_const(qv_file_table(file_, QV_OI_WAVELENGTH, i)), "INSNAME");
    // The leading letters and digits, in upper case. A name that begins with another character has
    // no such word and is not counted.
    size_t end = 0;
    while (end < name.size() && std::isalnum(static_cast<unsigned char>(name[end]))) end++;
    std::string word = name.substr(0, end);
    for (char &c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!word.empty()) instruments.insert(word);
  }
  long long ninstruments = static_cast<long long>(instruments.size());
  struct Case {
    const char *key;
    long long n;
    const char *what;
  } cases[] = {{"OBJECT", ntargets, "targets"},
               {"TELESCOP", static_cast<long long>(arrays.size()), "arrays"},
               {"INSTRUME", ninstruments, "instruments by their INSNAMEs"},
               {"INSMODE", ninstruments, "instruments by their INSNAMEs"}};
  for (const Case &c : cases) {
    // With a single target, array or instrument the keyword may say what it likes. INSTRUME and
    // INSMODE are both held against the number of instruments.
    if (c.n < 2 || value_type(h, c.key) != 'A') continue;
    std::string v = get_string(h, c.key);
    if (v != "MULTI")
      add(W, "PRIMARY_NOT_MULTI", 0, c.key,
          format("%s is %s, but the file holds %lld %s; the standard's value is then MULTI",
                 c.key, quoted(v).c_str(), c.n, c.what));
  }
}

// The intervals of every OI_INSPOL row, by INSNAME, for the data tables.
void Checker::inspol_spans() {
  for (int i = 0; i < qv_file_count(file_, QV_OI_INSPOL); i++) {
    const qv_hdu *hdu = qv_file_table(file_, QV_OI_INSPOL, i);
    long long nrows = qv_hdu_nrows(hdu);
    const qv_column *ins = qv_hdu_find_column(hdu, "INSNAME");
    Num start(qv_hdu_find_column(hdu, "MJD_OBS"), nrows), end(qv_hdu_find_column(hdu, "MJD_END"), nrows);
    // Without a name and both dates per row there are no intervals to speak of, and the table is
    // left out of the coverage rule.
    if (!is_string_column(ins) || !start.ok || !end.ok || start.per != 1 || end.per != 1) continue;
    // An interval that ends before it starts is INSPOL_MJD_ORDER's: its
    // INSNAME's coverage is then unknown.
    for (long long r = 0; r < nrows; r++)
      s_->inspolSpans[cell_string(ins, r)].push_back({start.at(r), end.at(r)});
    for (auto it = s_->inspolSpans.begin(); it != s_->inspolSpans.end();) {
      bool reversed = false;
      // The negated comparison drops an interval with a NaN too. Erasing the INSNAME removes it
      // from the coverage rule, so one bad row does not make data rows look uncovered.
      for (const auto &sp : it->second) reversed = reversed || !(sp.first <= sp.second);
      it = reversed ? s_->inspolSpans.erase(it) : std::next(it);
    }
  }
}

// Keywords that say how an HDU is read: two values of one of them leave
// readers to choose.
bool structural(const std::string &key) {
  // The fixed names; numbered ones such as TFORM3 are recognised by layout_keyword(). The result
  // decides whether two different values are an error or a warning.
  static const char *const keys[] = {"SIMPLE",  "XTENSION", "BITPIX",  "NAXIS",   "PCOUNT",
                                     "GCOUNT",  "TFIELDS",  "EXTEND",  "EXTNAME", "EXTVER",
                                     "THEAP",   "OI_REVN",  "CONTENT", "ARRNAME", "INSNAME",
                                     "CORRNAME", "NDATA",   "NPOL"};
  for (const char *k : keys)
    if (key == k) return true;
  std::string root;
  long number = 0;
  return quorvel::card::layout_keyword(key, 999, &root, &number);
}

// A keyword on two cards of one header.
void Checker::repeated_keywords(int index) {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, index));
  // The keyword cards by keyword, in card order within each: a keyword's
  // first two cards, told in the order of the second; the values are read
  // only for those.
  std::vector<std::pair<std::string_view, int>> keys;
  keys.reserve(static_cast<size_t>(qv_header_ncards(h)));
  for (int i = 0; i < qv_header_ncards(h); i++) {
    std::string_view card = h->cards[static_cast<size_t>(i)];
    // Keyword cards of the eight-character kind (HIERARCH ones name no
    // keyword in their first eight).
    if (quorvel::card::value_start(card) != 10) continue;
    std::string_view key = quorvel::card::keyword(card);
    if (!key.empty()) keys.emplace_back(key, i);
  }
  // Pairs sort by keyword and then by card number, which puts the cards of one keyword side by
  // side in their order in the header.
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<int, int>> twice; // (second card, first card)
  // True at the second card of a keyword and not at later ones, so three cards of a name give one
  // finding, about the first two.
  for (size_t k = 1; k < keys.size(); k++)
    if (keys[k].first == keys[k - 1].first && (k < 2 || keys[k - 2].first != keys[k].first))
      twice.emplace_back(keys[k].second, keys[k - 1].second);
  std::sort(twice.begin(), twice.end());
  for (const auto &[i, was] : twice) {
    std::string k(quorvel::card::keyword(h->cards[static_cast<size_t>(i)])), theirs = card_value_text(h->cards.c_str(static_cast<size_t>(was))),
        mine = card_value_text(h->cards.c_str(static_cast<size_t>(i)));
    bool differ = theirs != mine;
    // Two equal values harm nothing, whatever the keyword. Different values of a structural one
    // mean that programs may read the HDU differently, hence the error.
    bool bad = differ && structural(k);
    add(bad ? E : W, "KEYWORD_REPEATED", index, k,
        differ ? format("%s is on cards %d and %d, as %s and as %s; readers take the first",
                        k.c_str(), was + 1, i + 1, theirs.c_str(), mine.c_str())
               : format("%s is on cards %d and %d, both %s; a keyword is given once", k.c_str(),
                        was + 1, i + 1, mine.c_str()));
  }
}

// The reader's notes ("HDU n (EXTNAME): ..."), but those that the rules
// above report in their own words: columns, OI_REVN, revisions, HDUs held
// whole, logicals.
void Checker::read_notes() {
  for (int i = 0; i < qv_file_nnotes(file_); i++) {
    std::string note = qv_file_note(file_, i);
    size_t colon = note.find(": ");
    // Notes that do not follow the pattern "HDU n (EXTNAME): text" cannot be given to an HDU and
    // are passed over.
    if (note.compare(0, 4, "HDU ") != 0 || colon == std::string::npos) continue;
    int hdu = std::atoi(note.c_str() + 4);
    std::string text = note.substr(colon + 2);
    bool column = text.compare(0, 7, "column ") == 0;
    if (column || text.find("OI_REVN") != std::string::npos ||
        text.find("revision-2 table") != std::string::npos || text.compare(0, 10, "held whole") == 0)
      continue;
    // atoi gives whatever number the note starts with; outside the file's HDUs it could not be
    // used to look up a name.
    if (hdu < 0 || hdu >= qv_file_nhdu(file_)) continue;
    // The column, or the keyword the note begins with (TDIM3, TSCAL2, ...).
    std::string item = column ? text.substr(7, text.find(' ', 7) - 7) : text.substr(0, text.find(' '));
    // The first word is taken as the item if it can be a keyword, in capitals, digits, - and _.
    // Any other first word is part of a sentence, and the item is left empty.
    if (!column && item.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos)
      item.clear();
    add(W, "READ_NOTE", hdu, item, text);
  }
}

// ---- Repairs ---------------------------------------------------------------

// What --fix repairs: the findings that need no judgement and whose repair
// changes no measured value. Each repair is said once.
class Fixer {
 public:
  // The file is borrowed and changed in place; writing it out is up to the caller. One Fixer
  // serves one run, since the repairs are collected in done_.
  explicit Fixer(qv_file *file) : file_(file) {}
  std::vector<std::string> run(int *status);

 private:
  qv_file *file_;
  std::vector<std::string> done_;
  int *status_ = nullptr;

  // Records one repair in the form "HDU 3 (OI_VIS2): ...". The lines serve three ends: the HISTORY
  // cards, the notes on the file and the number that qv_fix returns.
  void said(int index, const std::string &what) {
    const qv_hdu *hdu = qv_file_hdu(file_, index);
    std::string name = index == 0 ? "primary" : qv_hdu_extname(hdu);
    done_.push_back("HDU " + std::to_string(index) + " (" + name + "): " + what);
  }
  void revision();
  void keywords(int index, const Keyword *keys, int nkeys);
  void columns(int index, qv_hdu *hdu, const Table &t);
};

void Fixer::revision() {
  qv_header *h = qv_hdu_header(qv_file_hdu(file_, 0));
  // CONTENT is raised to revision 2 when the tables agree on it, and not lowered in the opposite
  // case.
  if (tables_revision(file_) == 2 && qv_file_revision(file_) == 1) {
    std::string was = value_type(h, "CONTENT") == 0 ? "there was none"
                                                    : "was " + value_text(h, "CONTENT");
    qv_header_set_string(h, "CONTENT", "OIFITS2", "the revision every table's OI_REVN says",
                         status_);
    said(0, "CONTENT set to 'OIFITS2', the revision that every table's OI_REVN says (" + was +
                ")");
  }
  // In a file that declares revision 2, tables of revision 1's numbering
  // among tables of revision 2's.
  if (qv_file_revision(file_) != 2 || tables_revision(file_) == 1) return;
  // Reached in a file of revision 2 whose tables do not agree on revision 1. If they all said 1 it
  // would be unclear whether CONTENT or the tables are wrong, and nothing is touched.
  for (int i = 1; i < qv_file_nhdu(file_); i++) {
    qv_hdu *hdu = qv_file_hdu(file_, i);
    const Table *t = quorvel::schema::table(qv_hdu_kind(hdu));
    qv_header *th = qv_hdu_header(hdu);
    long long revn = 0;
    int st = 0;
    // A missing or badly typed OI_REVN is not invented, and a right one is left alone, so running
    // this twice reports nothing new.
    if (t == nullptr || value_type(th, "OI_REVN") != 'I' ||
        qv_header_get_long(th, "OI_REVN", &revn, &st) != 0 || revn == t->revn[2])
      continue;
    qv_header_set_long(th, "OI_REVN", t->revn[2], nullptr, status_);
    said(i, format("OI_REVN set to %d, as revision 2 numbers %s (was %lld)", t->revn[2],
                   t->extname, revn));
  }
}

// Enumerated values with blanks before them, and reals written as strings.
void Fixer::keywords(int index, const Keyword *keys, int nkeys) {
  qv_header *h = qv_hdu_header(qv_file_hdu(file_, index));
  for (int i = 0; i < nkeys; i++) {
    const Keyword &k = keys[i];
    char got = value_type(h, k.name);
    if (k.values != nullptr && got == 'A') {
      std::string v = get_string(h, k.name);
      // Rewrites a value only if removing the blanks makes it one of the allowed ones. A misspelt
      // value stays, since correcting it would take a guess.
      if (blanks_around(k.values, v)) {
        std::string trimmed = v.substr(v.find_first_not_of(' '));
        qv_header_set_string(h, k.name, trimmed.c_str(), nullptr, status_);
        said(index, std::string(k.name) + " " + quoted(v) + " written " + quoted(trimmed));
      }
    }
    // A real between quotes, such as '2000.0' for EQUINOX. The text has to parse as a whole and be
    // finite; otherwise the keyword is left for the check to report.
    if (k.type == 'D' && got == 'A') {
      std::string v = get_string(h, k.name);
      size_t at = v.find_first_not_of(' ');
      double d = 0;
      // A string that the card grammar reads as a real, blanks around it.
      if (at != std::string::npos && quorvel::card::parse_real(v.substr(at), d) &&
          std::isfinite(d)) {
        qv_header_set_double(h, k.name, d, nullptr, status_);
        said(index, std::string(k.name) + " " + quoted(v) + " written as the real " + num(d));
      }
    }
  }
}

void Fixer::columns(int index, qv_hdu *hdu, const Table &t) {
  // Done before the loop, so that the lines about further repairs of this column use its new name.
  if (t.kind == QV_OI_FLUX) {
    qv_column *flux = qv_hdu_find_column(hdu, "FLUXDATA");
    if (flux != nullptr && strcasecmp(qv_column_name(flux), "FLUXDATA") != 0) {
      std::string was = qv_column_name(flux);
      qv_column_rename(flux, "FLUXDATA", status_);
      said(index, "column " + was + " named FLUXDATA, the standard's name");
    }
  }
  for (int i = 0; i < t.ncols; i++) {
    const Column &c = t.cols[i];
    qv_column *col = qv_hdu_find_column(hdu, c.name);
    // A column of the wrong type is not touched: its unit and values cannot be judged by this
    // schema entry.
    if (col == nullptr || qv_column_type(col) != c.type) continue;
    const char *name = qv_column_name(col);
    long repeat = qv_column_repeat(col);
    // Widening adds room and loses no character; a column that is too wide is not cut. One with a
    // TDIM is left out, as its cells are arrays of strings whose shape a new width would upset.
    if (c.type == 'A' && c.repeat == Repeat::Fixed && c.count > repeat &&
        qv_column_dims(col, nullptr, 0) == 0) {
      qv_column_widen(col, c.count, status_);
      said(index, format("column %s widened from %ld to %d characters, the standard's width",
                         name, repeat, c.count));
    }
    std::string unit = qv_column_unit(col);
    // The unit stays the same and gets its standard spelling, so no value changes. A different
    // unit would need a conversion and is left to the report.
    if (c.unitRule == Unit::Fixed && !unit.empty() && unit_spelling(c.unit, unit.c_str()) == 1) {
      qv_column_set_unit(col, c.unit, status_);
      said(index, "unit of " + std::string(name) + " " + quoted(unit) + " written " +
                      quoted(c.unit) + ", the standard's spelling");
    }
    if (c.values != nullptr && c.type == 'A') {
      // Counted per column with the first cell as the example, so a table of many rows adds one
      // line to the history.
      long long fixed = 0;
      std::string example;
      for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
        std::string v = cell_string(col, r);
        if (!blanks_around(c.values, v)) continue;
        std::string trimmed = v.substr(v.find_first_not_of(' '));
        qv_column_set_string(col, r, trimmed.c_str(), status_);
        if (fixed++ == 0) example = quoted(v) + " written " + quoted(trimmed);
      }
      if (fixed > 0)
        said(index, format("%s: %lld cells with blanks before their value (%s)", name, fixed,
                           example.c_str()));
    }
  }
}

std::vector<std::string> Fixer::run(int *status) {
  status_ = status;
  revision();
  // Asked after revision(), which may have changed CONTENT. The repairs of the primary header
  // below are for revision 2 alone, whose rules they follow.
  int rev = qv_file_revision(file_);
  if (rev == 2 && qv_hdu_clear_empty_axes(qv_file_hdu(file_, 0), status) == 1)
    said(0, "NAXIS = 0 written for the primary HDU, which holds no data");
  int n = 0;
  const Keyword *primaryKeys = primary_keywords(&n);
  if (rev == 2) keywords(0, primaryKeys, n);
  // Stops at the first failure. The repairs made up to then remain in the file held in memory, but
  // the list comes back empty and no HISTORY is written.
  for (int i = 1; i < qv_file_nhdu(file_) && *status == 0; i++) {
    qv_hdu *hdu = qv_file_hdu(file_, i);
    const Table *t = quorvel::schema::table(qv_hdu_kind(hdu));
    if (t == nullptr) continue;
    keywords(i, t->keys, t->nkeys);
    columns(i, hdu, *t);
  }
  if (*status != 0) return {};
  qv_header *h = qv_hdu_header(qv_file_hdu(file_, 0));
  for (const std::string &line : done_) {
    // HISTORY cards of at most 72 characters of text, broken at blanks.
    std::string text = "quorvel-check --fix: " + line;
    while (!text.empty() && *status == 0) {
      size_t cut = text.size() <= 70 ? text.size() : text.rfind(' ', 70);
      if (cut == std::string::npos || cut == 0) cut = std::min<size_t>(text.size(), 70);
      qv_header_insert_card(h, -1, ("HISTORY " + text.substr(0, cut)).c_str(), status);
      text = text.substr(cut);
      if (!text.empty() && text[0] == ' ') text = "  " + text.substr(1);
      if (text == "  ") text.clear();
    }
    // The repair is also kept as a note on the file, next to the card in the header.
    qv_file_add_note(file_, line.c_str());
  }
  return done_;
}

void append(qv_finding **findings, size_t *n, const std::vector<Finding> &add) {
  // Nothing to add leaves the array as it is, so a file without findings keeps the null pointer
  // that qv_check set.
  if (add.empty()) return;
  // Grows an array from an earlier call or, with a null pointer, starts one. Allocated with
  // realloc because the array belongs to C callers, who release it through qv_findings_free.
  void *p = std::realloc(*findings, (*n + add.size()) * sizeof(qv_finding));
  if (p == nullptr) qv_out_of_memory();
  *findings = static_cast<qv_finding *>(p);
  for (const Finding &f : add) {
    qv_finding &o = (*findings)[(*n)++];
    // Zero bytes first, so the entries of rows beyond nrows are 0.
    std::memset(&o, 0, sizeof o);
    o.severity = f.severity;
    o.rule = f.rule;
    o.hdu = f.hdu;
    // Each finding owns its three strings, which outlive the C++ objects. rule is not copied: it
    // points to a string constant and must not be freed.
    o.extname = qv_xstrdup(f.extname);
    o.item = qv_xstrdup(f.item);
    o.nrows = static_cast<int>(std::min<size_t>(f.rows.size(), QV_CHECK_MAX_ROWS));
    for (int i = 0; i < o.nrows; i++) o.rows[i] = f.rows[i];
    o.channel = f.channel;
    // A finding without a tally happened once. C callers can thus add up counts without a special
    // case.
    o.count = f.count > 0 ? f.count : 1;
    o.message = qv_xstrdup(f.message);
  }
}

} // namespace

extern "C" {

// Checks a file in memory. revision 0 lets the file decide, 1 or 2 judges it as that. The findings
// go to *out and *n and are the caller's to free. Findings, errors included, do not change
// *status, which is for failures of the call itself.
int qv_check(const qv_file *file, int revision, qv_finding **out, size_t *n, int *status) {
  // The convention of CFITSIO: with an error already pending the call does nothing, *out and *n
  // included, so callers should initialise them.
  if (*status != 0) return *status;
  *out = nullptr;
  *n = 0;
  if (file == nullptr || revision < 0 || revision > 2) {
    *status = BAD_OPTION;
    quorvel::set_error(QV_ERROR_INVALID, 0, "qv_check: the revision must be 0 (the file's), 1 or 2");
    return *status;
  }
  // No C++ exception may pass into C callers. Running out of memory is what is expected here and
  // is handed to the library's handler.
  try {
    Checker checker(file, revision);
    append(out, n, checker.run());
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}

// The revision that qv_check uses when asked for revision 0, which can differ from what CONTENT
// declares. 0 for a null file.
int qv_check_revision(const qv_file *file) { return file ? judged_revision(file) : 0; }

int qv_check_path(const char *path, int revision, qv_finding **out, size_t *n, int *status) {
  if (*status != 0) return *status;
  *out = nullptr;
  *n = 0;
  qv_file *file = qv_file_read(path, status);
  // A file that cannot be read gives both a finding, for the report, and the reader's status, for
  // the caller. A program that checks many files can go on and still show this one like the
  // others.
  if (file == nullptr) {
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(*status, text);
    std::string reason = text;
    // The general text of the status comes first, then in brackets the library's own message if it
    // has one.
    if (const qv_error *e = qv_last_error()) reason += std::string(" (") + e->message + ")";
    qv_findings_add_load_failure(out, n, reason.c_str());
    return *status;
  }
  qv_check(file, revision, out, n, status);
  qv_file_free(file);
  return *status;
}

// Repairs the file in memory. *nfixed, which may be null, receives the number of repairs; it is 0
// after a failure, because run() then returns an empty list.
int qv_fix(qv_file *file, int *nfixed, int *status) {
  if (*status != 0) return *status;
  if (nfixed) *nfixed = 0;
  if (file == nullptr) {
    quorvel::set_error(QV_ERROR_INVALID, 0, "qv_fix: no file");
    return *status = BAD_OPTION;
  }
  try {
    Fixer fixer(file);
    size_t n = fixer.run(status).size();
    if (nfixed) *nfixed = static_cast<int>(n);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}

// Appends to a list that may already hold findings; for a new one pass a null pointer and a count
// of 0. The finding belongs to no HDU, as none could be read.
void qv_findings_add_load_failure(qv_finding **findings, size_t *n, const char *reason) {
  Finding f;
  f.severity = QV_CHECK_ERROR;
  f.rule = "FILE_LOAD";
  f.hdu = -1;
  f.message = std::string("cannot be read: ") + reason;
  append(findings, n, {f});
}

// n must be the count that belongs to the array, after qv_findings_select the reduced one: the
// entries beyond it have had their strings freed or moved.
void qv_findings_free(qv_finding *findings, size_t n) {
  if (findings == nullptr) return;
  for (size_t i = 0; i < n; i++) {
    std::free(findings[i].extname);
    std::free(findings[i].item);
    std::free(findings[i].message);
  }
  std::free(findings);
}

// -1 for no findings, which is below the least severity, so a caller can compare the result with
// its threshold directly.
int qv_findings_worst(const qv_finding *findings, size_t n) {
  int worst = -1;
  for (size_t i = 0; i < n; i++) worst = std::max(worst, findings[i].severity);
  return worst;
}

// Removes findings in place: those under min_severity and those whose rule is in the
// comma-separated list ignore (null: none). A wrong argument is found before anything is removed,
// so after an error the list is unchanged.
int qv_findings_select(qv_finding *findings, size_t *n, const char *ignore, int min_severity,
                       int *status) {
  if (*status != 0) return *status;
  if (min_severity < QV_CHECK_INFO || min_severity > QV_CHECK_ERROR) {
    quorvel::set_error(QV_ERROR_INVALID, 0, "the least severity is info, warning or error");
    return *status = BAD_OPTION;
  }
  std::set<std::string> names;
  std::string list = ignore ? ignore : "";
  // at <= size lets the last name be taken without a comma behind it; at then becomes size + 1 and
  // ends the loop. "ZERO_ERROR, DATA_NAN" gives both names without the blank, and empty parts are
  // skipped.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    at = end + 1;
    if (name.empty()) continue;
    bool known = false;
    for (const RuleInfo &r : rules) known = known || name == r.name;
    // An unknown name is refused instead of passed over, since a misspelt one would otherwise
    // leave the findings in the list without a word.
    if (!known) {
      quorvel::set_error(QV_ERROR_INVALID, 0,
                         "no rule is named %.40s (quorvel-check --list-rules lists them)",
                         name.c_str());
      return *status = BAD_OPTION;
    }
    names.insert(name);
  }
  size_t kept = 0;
  for (size_t i = 0; i < *n; i++) {
    qv_finding &f = findings[i];
    if (f.severity < min_severity || names.count(f.rule)) {
      std::free(f.extname);
      std::free(f.item);
      std::free(f.message);
      continue;
    }
    // The struct moves down with its string pointers, and kept is at most i, so no entry is
    // overwritten before it has been read. The old slot keeps the same pointers and is cut off by
    // the new count.
    findings[kept++] = f;
  }
  *n = kept;
  return 0;
}

// The inverse of qv_check_severity_name, which holds the words in one place. It goes through the
// numbers from info to error, so these must be consecutive. -1 for a null or unknown word.
int qv_check_severity_of(const char *name) {
  for (int s = QV_CHECK_INFO; s <= QV_CHECK_ERROR; s++)
    if (name && std::strcmp(name, qv_check_severity_name(s)) == 0) return s;
  return -1;
}

const char *qv_check_severity_name(int severity) {
  switch (severity) {
  case QV_CHECK_ERROR: return "error";
  case QV_CHECK_WARNING: return "warning";
  case QV_CHECK_INFO: return "info";
  default: return "";
  }
}

// To list the rules, call it with i from 0 until it returns 0. Each out pointer may be null. The
// strings are constants of the library and are not to be freed.
int qv_check_rule(int i, const char **name, int *severity, const char **description) {
  if (i < 0 || i >= static_cast<int>(sizeof rules / sizeof rules[0])) return 0;
  if (name) *name = rules[i].name;
  if (severity) *severity = rules[i].severity;
  if (description) *description = rules[i].description;
  return 1;
}

} // extern "C"
