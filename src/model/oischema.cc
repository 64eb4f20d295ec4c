// The nine OIFITS tables of revisions 1 and 2 (A&A 597, A8), as data.
#include "oischema.hh"

#include <strings.h>

#include <cstdint>
#include <cstring>

namespace quorvel::schema {

namespace {

// Describes the tables as constant rows and answers lookups over them. Each entry of the tables
// array ties a kind to its keyword and column lists; table() finds the entry, then column() and
// keyword() search inside it, and unit_spelling() grades a unit found in a file against the
// expected one. Column lookup leans on a position that the caller keeps between calls and on an
// index by first letter, built at the first search that needs it. The rows are static, so returned
// pointers stay valid while the program runs.
const char *const frames[] = {"GEOCENTRIC", "SKY", nullptr};
// The rows below store a bare pointer to such a list, so the closing nullptr is what marks its
// end.
const char *const amptyps[] = {"absolute", "differential", "correlated flux", nullptr};
const char *const phityps[] = {"absolute", "differential", nullptr};
const char *const calstats[] = {"C", "U", nullptr};
const char *const fovtypes[] = {"FWHM", "RADIUS", nullptr};
const char *const orients[] = {"NORTH", "LABORATORY", nullptr};
// Four of these words are cut to eight letters, the width of the VELTYP column.
const char *const veltyps[] = {"LSR", "HELIOCEN", "BARYCENT", "GEOCENTR", "TOPOCENT", nullptr};
const char *const veldefs[] = {"RADIO", "OPTICAL", nullptr};
const char *const categories[] = {"CAL", "SCI", nullptr};

// Short names keep a column on one line. In the rows below F comes with a unit string, while N, R
// and Dt leave it nullptr.
constexpr Unit N = Unit::None, F = Unit::Fixed, R = Unit::Required, Dt = Unit::Data;
// The number after the repeat counts for Fix alone; the others carry 0.
constexpr Repeat One = Repeat::One, Fix = Repeat::Fixed, NW = Repeat::NWave,
                 NW2 = Repeat::NWave2;

const Keyword revnOnly[] = {{"OI_REVN", 'I', Both, Both, nullptr}};

// The two masks after the unit give the revisions that know the column and those that require it:
// CATEGORY, with Rev2 and 0, is an optional column of revision 2. Keep the rows in the standard's
// order, because column() first tries the row after the last one found.
const Column targetCols[] = {
    {"TARGET_ID", 'I', One, 0, N, nullptr, Both, Both, nullptr},
    {"TARGET", 'A', Fix, 16, N, nullptr, Both, Both, nullptr},
    {"RAEP0", 'D', One, 0, F, "deg", Both, Both, nullptr},
    {"DECEP0", 'D', One, 0, F, "deg", Both, Both, nullptr},
    {"EQUINOX", 'E', One, 0, F, "yr", Both, Both, nullptr},
    {"RA_ERR", 'D', One, 0, F, "deg", Both, Both, nullptr},
    {"DEC_ERR", 'D', One, 0, F, "deg", Both, Both, nullptr},
    {"SYSVEL", 'D', One, 0, F, "m/s", Both, Both, nullptr},
    {"VELTYP", 'A', Fix, 8, N, nullptr, Both, Both, nullptr, veltyps},
    {"VELDEF", 'A', Fix, 8, N, nullptr, Both, Both, nullptr, veldefs},
    {"PMRA", 'D', One, 0, F, "deg/yr", Both, Both, nullptr},
    {"PMDEC", 'D', One, 0, F, "deg/yr", Both, Both, nullptr},
    {"PMRA_ERR", 'D', One, 0, F, "deg/yr", Both, Both, nullptr},
    {"PMDEC_ERR", 'D', One, 0, F, "deg/yr", Both, Both, nullptr},
    {"PARALLAX", 'E', One, 0, F, "deg", Both, Both, nullptr},
    {"PARA_ERR", 'E', One, 0, F, "deg", Both, Both, nullptr},
    {"SPECTYP", 'A', Fix, 16, N, nullptr, Both, Both, nullptr},
    {"CATEGORY", 'A', Fix, 3, N, nullptr, Rev2, 0, nullptr, categories},
};

const Keyword arrayKeys[] = {
    {"OI_REVN", 'I', Both, Both, nullptr}, {"ARRNAME", 'A', Both, Both, nullptr},
    {"FRAME", 'A', Both, Both, frames},    {"ARRAYX", 'D', Both, Both, nullptr},
    {"ARRAYY", 'D', Both, Both, nullptr},  {"ARRAYZ", 'D', Both, Both, nullptr},
};
const Column arrayCols[] = {
    {"TEL_NAME", 'A', Fix, 16, N, nullptr, Both, Both, nullptr},
    {"STA_NAME", 'A', Fix, 16, N, nullptr, Both, Both, nullptr},
    {"STA_INDEX", 'I', One, 0, N, nullptr, Both, Both, nullptr},
    {"DIAMETER", 'E', One, 0, F, "m", Both, Both, nullptr},
    {"STAXYZ", 'D', Fix, 3, F, "m", Both, Both, nullptr},
    // Readers differ on whether these two are mandatory: their absence is accepted.
    {"FOV", 'D', One, 0, F, "arcsec", Rev2, 0, nullptr},
    {"FOVTYPE", 'A', Fix, 6, N, nullptr, Rev2, 0, nullptr, fovtypes},
};

const Keyword wavelengthKeys[] = {
    {"OI_REVN", 'I', Both, Both, nullptr},
    {"INSNAME", 'A', Both, Both, nullptr},
};
const Column wavelengthCols[] = {
    {"EFF_WAVE", 'E', One, 0, F, "m", Both, Both, nullptr},
    {"EFF_BAND", 'E', One, 0, F, "m", Both, Both, nullptr},
};

// Macros, because one array cannot be spliced into the initialiser of another: OI_VIS adds its own
// keywords after these. ARRNAME is known to both revisions but required by revision 2 alone.
#define DATA_KEYS                                                                  \
  {"OI_REVN", 'I', Both, Both, nullptr}, {"DATE-OBS", 'A', Both, Both, nullptr},   \
      {"ARRNAME", 'A', Both, Rev2, nullptr}, {"INSNAME", 'A', Both, Both, nullptr}, \
      {"CORRNAME", 'A', Rev2, 0, nullptr}
// Opens the column lists of OI_VIS, OI_VIS2 and OI_T3. OI_FLUX has no TIME column and so spells
// out its own.
#define DATA_TIMES                                                   \
  {"TARGET_ID", 'I', One, 0, N, nullptr, Both, Both, nullptr},       \
      {"TIME", 'D', One, 0, F, "s", Both, Both, nullptr},            \
      {"MJD", 'D', One, 0, F, "day", Both, Both, nullptr},             \
      {"INT_TIME", 'D', One, 0, F, "s", Both, Both, nullptr}
// Adjacent literals join, so CORRINDX("VISAMP") yields "CORRINDX_VISAMP"; the argument must be a
// string literal.
#define CORRINDX(name) {"CORRINDX_" name, 'J', One, 0, N, nullptr, Rev2, 0, nullptr}
#define UV(name) {name, 'D', One, 0, F, "m", Both, Both, nullptr}
// The argument is the number of stations in a row: 2 for a baseline, 3 for a triangle.
#define STA_INDEX(n) {"STA_INDEX", 'I', Fix, n, N, nullptr, Both, Both, nullptr}
#define FLAG {"FLAG", 'L', NW, 0, N, nullptr, Both, Both, nullptr}

const Keyword visKeys[] = {
    DATA_KEYS,
    {"AMPTYP", 'A', Rev2, 0, amptyps},
    {"PHITYP", 'A', Rev2, 0, phityps},
    {"AMPORDER", 'I', Rev2, 0, nullptr},
    {"PHIORDER", 'I', Rev2, 0, nullptr},
};
// The amplitude has no fixed unit, since AMPTYP also admits a correlated flux. VISREFMAP holds a
// square map for each row: 10 wavelengths make 100 flags.
const Column visCols[] = {
    DATA_TIMES,
    {"VISAMP", 'D', NW, 0, Dt, nullptr, Both, Both, nullptr},
    {"VISAMPERR", 'D', NW, 0, Dt, nullptr, Both, Both, nullptr},
    CORRINDX("VISAMP"),
    {"VISPHI", 'D', NW, 0, F, "deg", Both, Both, nullptr},
    {"VISPHIERR", 'D', NW, 0, F, "deg", Both, Both, nullptr},
    CORRINDX("VISPHI"),
    {"VISREFMAP", 'L', NW2, 0, N, nullptr, Rev2, 0, nullptr},
    {"RVIS", 'D', NW, 0, R, nullptr, Rev2, 0, nullptr},
    {"RVISERR", 'D', NW, 0, R, nullptr, Rev2, 0, nullptr},
    CORRINDX("RVIS"),
    {"IVIS", 'D', NW, 0, R, nullptr, Rev2, 0, nullptr},
    {"IVISERR", 'D', NW, 0, R, nullptr, Rev2, 0, nullptr},
    CORRINDX("IVIS"),
    UV("UCOORD"),
    UV("VCOORD"),
    STA_INDEX(2),
    FLAG,
};

// Shared by OI_VIS2 and OI_T3, so a keyword added here reaches both.
const Keyword dataKeys[] = {DATA_KEYS};
const Column vis2Cols[] = {
    DATA_TIMES,
    {"VIS2DATA", 'D', NW, 0, N, nullptr, Both, Both, nullptr},
    {"VIS2ERR", 'D', NW, 0, N, nullptr, Both, Both, nullptr},
    CORRINDX("VIS2DATA"),
    UV("UCOORD"),
    UV("VCOORD"),
    STA_INDEX(2),
    FLAG,
};

// Two of the triangle's sides are stored; the third follows from their sum.
const Column t3Cols[] = {
    DATA_TIMES,
    {"T3AMP", 'D', NW, 0, N, nullptr, Both, Both, nullptr},
    {"T3AMPERR", 'D', NW, 0, N, nullptr, Both, Both, nullptr},
    CORRINDX("T3AMP"),
    {"T3PHI", 'D', NW, 0, F, "deg", Both, Both, nullptr},
    {"T3PHIERR", 'D', NW, 0, F, "deg", Both, Both, nullptr},
    CORRINDX("T3PHI"),
    UV("U1COORD"),
    UV("V1COORD"),
    UV("U2COORD"),
    UV("V2COORD"),
    STA_INDEX(3),
    FLAG,
};

// The table is new in revision 2, so the masks here name Rev2 alone and DATA_KEYS, with its Both,
// does not fit.
const Keyword fluxKeys[] = {
    {"OI_REVN", 'I', Rev2, Rev2, nullptr},   {"DATE-OBS", 'A', Rev2, Rev2, nullptr},
    {"INSNAME", 'A', Rev2, Rev2, nullptr},   {"ARRNAME", 'A', Rev2, 0, nullptr},
    {"CORRNAME", 'A', Rev2, 0, nullptr},     {"FOV", 'D', Rev2, 0, nullptr},
    {"FOVTYPE", 'A', Rev2, 0, fovtypes},     {"CALSTAT", 'A', Rev2, Rev2, calstats},
};
// FLUXDATA carries the alias "FLUX": column() accepts either name and returns this same row.
const Column fluxCols[] = {
    {"TARGET_ID", 'I', One, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"MJD", 'D', One, 0, F, "day", Rev2, Rev2, nullptr},
    {"INT_TIME", 'D', One, 0, F, "s", Rev2, Rev2, nullptr},
    {"FLUXDATA", 'D', NW, 0, R, nullptr, Rev2, Rev2, "FLUX"},
    {"FLUXERR", 'D', NW, 0, R, nullptr, Rev2, Rev2, nullptr},
    CORRINDX("FLUXDATA"),
    {"STA_INDEX", 'I', Fix, 1, N, nullptr, Rev2, 0, nullptr},
    {"FLAG", 'L', NW, 0, N, nullptr, Rev2, Rev2, nullptr},
};

const Keyword corrKeys[] = {
    {"OI_REVN", 'I', Rev2, Rev2, nullptr},
    {"CORRNAME", 'A', Rev2, Rev2, nullptr},
    {"NDATA", 'I', Rev2, Rev2, nullptr},
};
// Each row is one element of the matrix, two indices and a value, so elements can be left out.
const Column corrCols[] = {
    {"IINDX", 'J', One, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"JINDX", 'J', One, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"CORR", 'D', One, 0, N, nullptr, Rev2, Rev2, nullptr},
};

const Keyword inspolKeys[] = {
    {"OI_REVN", 'I', Rev2, Rev2, nullptr}, {"NPOL", 'I', Rev2, Rev2, nullptr},
    {"ARRNAME", 'A', Rev2, Rev2, nullptr}, {"ORIENT", 'A', Rev2, Rev2, orients},
    {"MODEL", 'A', Rev2, Rev2, nullptr},   {"DATE-OBS", 'A', Rev2, 0, nullptr},
};
// INSNAME is a column here, not a keyword, so one table can serve several setups. The dates are a
// span, MJD_OBS to MJD_END, which is why earliest_mjd() asks this kind for a different column.
const Column inspolCols[] = {
    {"TARGET_ID", 'I', One, 0, N, nullptr, Rev2, Rev2, nullptr},
    // The standard fixes no width: readers use 16A to 70A.
    {"INSNAME", 'A', Fix, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"MJD_OBS", 'D', One, 0, F, "day", Rev2, Rev2, nullptr},
    {"MJD_END", 'D', One, 0, F, "day", Rev2, Rev2, nullptr},
    {"JXX", 'C', NW, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"JYY", 'C', NW, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"JXY", 'C', NW, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"JYX", 'C', NW, 0, N, nullptr, Rev2, Rev2, nullptr},
    {"STA_INDEX", 'I', Fix, 1, N, nullptr, Rev2, Rev2, nullptr},
};

// Works on true arrays only: given a pointer it would compile and yield a wrong count.
#define COUNT(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

// The trailing true stands on nine keywords, all of them in primary::kKeywords; ORIGIN and
// DATE-OBS are in that list too but go without it. Rows that leave it out get false.
const Keyword primaryKeys[] = {
    {"SIMPLE", 'L', Rev2, Rev2, nullptr},   {"BITPIX", 'I', Rev2, Rev2, nullptr},
    {"NAXIS", 'I', Rev2, Rev2, nullptr},    {"EXTEND", 'L', Rev2, Rev2, nullptr},
    {"ORIGIN", 'A', Rev2, Rev2, nullptr},   {"DATE", 'A', Rev2, Rev2, nullptr},
    {"DATE-OBS", 'A', Rev2, Rev2, nullptr}, {"CONTENT", 'A', Rev2, Rev2, nullptr},
    {"TELESCOP", 'A', Rev2, Rev2, nullptr, true},
    {"INSTRUME", 'A', Rev2, Rev2, nullptr, true},
    {"OBSERVER", 'A', Rev2, Rev2, nullptr, true},
    {"OBJECT", 'A', Rev2, Rev2, nullptr, true},
    {"INSMODE", 'A', Rev2, Rev2, nullptr, true},
    {"AUTHOR", 'A', Rev2, 0, nullptr},      {"DATASUM", 'A', Rev2, 0, nullptr},
    {"CHECKSUM", 'A', Rev2, 0, nullptr},    {"REFERENC", 'A', Rev2, 0, nullptr, true},
    {"PROG_ID", 'A', Rev2, 0, nullptr, true},
    {"PROCSOFT", 'A', Rev2, 0, nullptr, true},
    {"OBSTECH", 'A', Rev2, 0, nullptr, true},
    {"RA", 'D', Rev2, 0, nullptr},          {"DEC", 'D', Rev2, 0, nullptr},
    {"EQUINOX", 'D', Rev2, 0, nullptr},     {"RADECSYS", 'A', Rev2, 0, nullptr},
    {"SPECSYS", 'A', Rev2, 0, nullptr},     {"TEXPTIME", 'D', Rev2, 0, nullptr},
    {"MJD-OBS", 'D', Rev2, 0, nullptr},     {"MJD-END", 'D', Rev2, 0, nullptr},
    {"BASE_MIN", 'D', Rev2, 0, nullptr},    {"BASE_MAX", 'D', Rev2, 0, nullptr},
    {"WAVELMIN", 'D', Rev2, 0, nullptr},    {"WAVELMAX", 'D', Rev2, 0, nullptr},
    {"NUM_CHAN", 'I', Rev2, 0, nullptr},    {"SPEC_RES", 'D', Rev2, 0, nullptr},
    {"VIS2ERR", 'D', Rev2, 0, nullptr},     {"VISPHERR", 'D', Rev2, 0, nullptr},
    {"T3PHIERR", 'D', Rev2, 0, nullptr},
};

// The braces give the OI_REVN value by file revision, so the tables new in revision 2 have 1 there
// while the older ones have 2. The string after the mask is the keyword by which other tables
// refer to this one, or nullptr.
const Table tables[] = {
    {QV_OI_TARGET, "OI_TARGET", {0, 1, 2}, Both, nullptr, revnOnly, 1, targetCols,
     COUNT(targetCols)},
    {QV_OI_ARRAY, "OI_ARRAY", {0, 1, 2}, Both, "ARRNAME", arrayKeys, COUNT(arrayKeys),
     arrayCols, COUNT(arrayCols)},
    {QV_OI_WAVELENGTH, "OI_WAVELENGTH", {0, 1, 2}, Both, "INSNAME", wavelengthKeys,
     COUNT(wavelengthKeys), wavelengthCols, COUNT(wavelengthCols)},
    {QV_OI_VIS, "OI_VIS", {0, 1, 2}, Both, nullptr, visKeys, COUNT(visKeys), visCols,
     COUNT(visCols)},
    {QV_OI_VIS2, "OI_VIS2", {0, 1, 2}, Both, nullptr, dataKeys, COUNT(dataKeys), vis2Cols,
     COUNT(vis2Cols)},
    {QV_OI_T3, "OI_T3", {0, 1, 2}, Both, nullptr, dataKeys, COUNT(dataKeys), t3Cols,
     COUNT(t3Cols)},
    {QV_OI_FLUX, "OI_FLUX", {0, 1, 1}, Rev2, nullptr, fluxKeys, COUNT(fluxKeys), fluxCols,
     COUNT(fluxCols)},
    {QV_OI_CORR, "OI_CORR", {0, 1, 1}, Rev2, "CORRNAME", corrKeys, COUNT(corrKeys), corrCols,
     COUNT(corrCols)},
    {QV_OI_INSPOL, "OI_INSPOL", {0, 1, 1}, Rev2, nullptr, inspolKeys, COUNT(inspolKeys),
     inspolCols, COUNT(inspolCols)},
};

// Spellings of one unit that files use: the standard's first.
const char *const unitSpellings[][6] = {
    {"m", "meter", "meters", "metre", "metres", nullptr},
    {"deg", "degree", "degrees", nullptr},
    {"s", "sec", "second", "seconds", nullptr},
    {"day", "d", "days", nullptr},
    {"yr", "year", "years", nullptr},
    {"deg/yr", "deg/year", "degree/yr", "degrees/yr", nullptr}};

} // namespace

// Matches on the kind field, so the order of the entries does not matter; an unknown kind gives
// nullptr.
const Table *table(int kind) {
  for (const Table &t : tables)
    if (t.kind == kind) return &t;
  return nullptr;
}

namespace {
// Names are looked up for every column and keyword read: most differ from
// the one asked in their first letter, which settles them without a call.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool same_name(const char *a, const char *b) {
  return upper_ascii(*a) == upper_ascii(*b) && strcasecmp(a, b) == 0;
}
} // namespace

// For a single lookup: the position starts at 0 and is dropped afterwards.
const Column *column(const Table &t, const char *name) {
  int next = 0;
  return column(t, std::string_view(name), next);
}

namespace {
// A string_view need not end in a null character, so strcasecmp() cannot be used. The test inside
// the loop rejects a shorter a, the last one a longer a: "MJD_OBS" against "MJD" passes three
// letters and then fails on the underscore.
bool same_name(const char *a, std::string_view b) {
  size_t i = 0;
  for (; i < b.size(); i++)
    if (a[i] == '\0' || upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  return a[i] == '\0';
}
} // namespace

namespace {
// For each table, the columns whose name or alias begins with a letter (bit
// i: column i), so that a name not of the table is settled at once.
int letter_of(char c) {
  // Slot 26 collects what does not begin with a letter.
  c = upper_ascii(c);
  return c >= 'A' && c <= 'Z' ? c - 'A' : 26;
}
// Indexed by kind, then by letter. Kinds must stay below QV_NKINDS, or the constructor writes
// outside the array.
struct Letters {
  uint64_t of[QV_NKINDS][27] = {};
  Letters() {
    // A shift by 64 or more is undefined, hence the bound; column() searches larger tables without
    // this index.
    for (const Table &t : tables)
      for (int i = 0; i < t.ncols && i < 64; i++) {
        of[t.kind][letter_of(t.cols[i].name[0])] |= 1ull << i;
        // An alias may begin with another letter than the name, so a column can be entered under
        // both; with the same letter, as for FLUXDATA and FLUX, the bit is simply set twice.
        if (t.cols[i].alias) of[t.kind][letter_of(t.cols[i].alias[0])] |= 1ull << i;
      }
  }
};
} // namespace

// On success next becomes the index after the match; on failure it keeps its value, so an unknown
// column does not lose the place. In OI_VIS, with VISAMPERR (5) just found and no CORRINDX_VISAMP
// in the file, next is 6 and VISPHI misses it. The letter V then offers columns 4, 5 and 7; 7
// matches and next becomes 8.
const Column *column(const Table &t, std::string_view name, int &next) {
  auto is = [&](int i) {
    const Column &c = t.cols[i];
    return same_name(c.name, name) || (c.alias && same_name(c.alias, name));
  };
  // The one after the last found first: tables mostly keep the standard's order.
  if (next >= 0 && next < t.ncols && is(next)) return &t.cols[next++];
  // Must come before name[0] below, which an empty view does not have.
  if (name.empty()) return nullptr;
  if (t.ncols > 64) {
    for (int i = 0; i < t.ncols; i++)
      if (is(i)) return next = i + 1, &t.cols[i];
    return nullptr;
  }
  // Built once, at the first call that gets this far; C++ makes that initialisation thread-safe.
  static const Letters letters;
  // Clearing the lowest set bit each time visits the candidates in column order: a mask of 110100
  // in binary gives 2, 4, 5. The loop ends at zero, for which __builtin_ctzll is undefined.
  for (uint64_t m = letters.of[t.kind][letter_of(name[0])]; m; m &= m - 1) {
    int i = __builtin_ctzll(m);
    if (is(i)) return next = i + 1, &t.cols[i];
  }
  return nullptr;
}

// A plain scan without regard to case; nullptr means the table does not know the keyword.
const Keyword *keyword(const Table &t, const char *name) {
  for (int i = 0; i < t.nkeys; i++)
    if (same_name(t.keys[i].name, name)) return &t.keys[i];
  return nullptr;
}

// The primary header has no entry in the tables array, so its list is handed out here with its
// length.
const Keyword *primary_keywords(int *count) {
  *count = COUNT(primaryKeys);
  return primaryKeys;
}

// Grades the match: 2 for the standard's own spelling, 1 for another case or a known variant, 0
// for a different unit. The exact tests come first so that the looser ones cannot lower their
// grade: "d" for "day" gives 2, while "D" falls through to the spellings and gives 1.
int unit_spelling(const char *unit, const char *given) {
  if (std::strcmp(unit, given) == 0) return 2;
  // The standard writes "day", the references it follows "d": both are its.
  if (std::strcmp(unit, "day") == 0 && std::strcmp(given, "d") == 0) return 2;
  if (strcasecmp(unit, given) == 0) return 1;
  // Both units must stand in the same row: "deg" and "degrees" meet in the second, "deg" and
  // "deg/yr" in none. A unit without a row, such as "arcsec", matches by its own spelling alone,
  // in either case.
  for (const auto &spellings : unitSpellings) {
    bool a = false, b = false;
    for (const char *s : spellings) {
      // Shorter rows are padded with nullptr, which strcasecmp() must not be given.
      if (s == nullptr) break;
      a = a || strcasecmp(s, unit) == 0;
      b = b || strcasecmp(s, given) == 0;
    }
    if (a && b) return 1;
  }
  return 0;
}

// For callers to whom the spelling does not matter: grades 1 and 2 both count.
bool unit_matches(const char *unit, const char *given) { return unit_spelling(unit, given) != 0; }

} // namespace quorvel::schema
