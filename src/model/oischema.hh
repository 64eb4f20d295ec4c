// The nine OIFITS tables of revisions 1 and 2, described once as data: what
// the complete model's new tables, typed access and channel cuts, the
// checker's rules and the filter's channel rules all walk.
#ifndef QUORVEL_OISCHEMA_HH
#define QUORVEL_OISCHEMA_HH

#include <string_view>

#include "oimodel.h"

namespace quorvel::schema {

// Revisions as bits: in which revisions something is defined or mandatory.
enum : unsigned { Rev1 = 1u, Rev2 = 2u, Both = Rev1 | Rev2 };

// How many cells a standard column holds per row.
enum class Repeat {
  One,     // one cell
  Fixed,   // `count` cells (STA_INDEX 2, STAXYZ 3); for 'A' the width
  NWave,   // the table's channel count
  NWave2,  // NWAVE x NWAVE, TDIM (NWAVE,NWAVE): VISREFMAP
};

// What the standard says of a column's TUNIT.
enum class Unit {
  None,     // no unit
  Fixed,    // `unit` (one of its accepted spellings)
  Required, // some unit must be given (RVIS, FLUXDATA): its TUNIT
  Data,     // the data's own unit: none, or the unit that AMPTYP implies (VISAMP)
};

struct Column {
  const char *name;
  char type;        // FITS letter as the standard writes it
  Repeat repeat;
  int count;        // Fixed: cells; 'A': standard width (0: any)
  Unit unitRule;
  const char *unit; // Unit::Fixed: the standard spelling ("m", "deg", ...)
  unsigned defined; // revisions that define the column
  unsigned required;// revisions where it is mandatory
  const char *alias;// another name readers accept (FLUX for FLUXDATA), or nullptr
  const char *const *values = nullptr; // enumerated values (nullptr-terminated), or nullptr
};

struct Keyword {
  const char *name;
  char type;                  // 'A' string, 'I' integer, 'D' real, 'L' logical
  unsigned defined, required; // revisions
  const char *const *values;  // enumerated values (nullptr-terminated), or nullptr
  bool multi = false;         // primary header: MULTI when the file is not homogeneous
};

struct Table {
  int kind;                // qv_kind
  const char *extname;
  int revn[3];             // OI_REVN the table carries in a file of revision 1, 2 (index)
  unsigned defined;        // revisions that define the table
  const char *nameKey;     // ARRNAME / INSNAME / CORRNAME naming this table, or nullptr
  const Keyword *keys;
  int nkeys;
  const Column *cols;
  int ncols;
};

// The table of a kind, or nullptr for QV_OTHER.
const Table *table(int kind);
// The standard column of a table by name (case not counting; aliases too).
const Column *column(const Table &t, const char *name);
// The same for a name without its trailing blanks, the search begun at the
// column after the one found last (`next`, 0 at first), which it updates.
const Column *column(const Table &t, std::string_view name, int &next);
const Keyword *keyword(const Table &t, const char *name);
// The primary header's keywords of revision 2 (revision 1 requires none):
// the mandatory ones, then the optional ones.
const Keyword *primary_keywords(int *count);
// Whether a unit string is an accepted spelling of the standard unit `unit`
// ("d" and "day", "yr" and "year", "deg/yr" and "deg/year", ...).
bool unit_matches(const char *unit, const char *given);
// 2 when `given` is the standard's spelling of `unit`, 1 another spelling of
// it ("sec" for "s", "degrees" for "deg", "M" for "m"), 0 another unit.
int unit_spelling(const char *unit, const char *given);

} // namespace quorvel::schema

#endif
