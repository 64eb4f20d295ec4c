/*
 * Produces the inputs of the tests and reads files back for comparison. FitsBuilder writes tables
 * through CFITSIO from Col lists, which the column functions supply and functions such as
 * without() and reversed() bend out of shape; table() makes an HDU current, and the key and put
 * calls after it act on that HDU. build_dataset() fills the library's structs in memory instead,
 * and write_sample() joins two such datasets and hands them to write_oi_fits(). The card functions
 * work on finished files: hdu_span() finds the offsets, then the bytes are read whole, patched and
 * written back.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "free_fits.h"
#include "write_fits.h"

namespace fx {

namespace {
// One scratch folder per test process, removed when it ends; a forked
// death-test child that exits must not take its parent's folder with it.
struct Scratch {
  // Empty until mkdtemp() has succeeded, which is how temp_path() knows that it still has to make
  // the folder.
  std::string dir;
  pid_t owner = 0;
  ~Scratch() {
    // The error_code overload reports file system errors without throwing, as an exception leaving
    // a destructor would end the process.
    std::error_code ignored;
    if (!dir.empty() && owner == getpid()) std::filesystem::remove_all(dir, ignored);
  }
};
} // namespace

PinCpus::PinCpus(int n) {
  // Returning here leaves `ok` false, so the destructor will not touch the affinity either.
  if (sched_getaffinity(0, sizeof old, &old) != 0 || CPU_COUNT(&old) < n) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // CPU numbers may have gaps: with CPUs 2, 3 and 5 allowed and n = 2, the set becomes {2, 3}.
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++)
    if (CPU_ISSET(c, &old)) CPU_SET(c, &set), k++;
  ok = sched_setaffinity(0, sizeof set, &set) == 0;
}

// The mask belongs to the calling thread, so the object must be destroyed on the thread that made
// it.
PinCpus::~PinCpus() {
  if (ok) sched_setaffinity(0, sizeof old, &old);
}

// The same name gives the same path in later calls, and the file left there is deleted, so finish
// with it before asking again.
std::string temp_path(const std::string &name) {
  static Scratch scratch;
  if (scratch.dir.empty()) {
    // mkdtemp() overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/quorvel-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      // The test is already marked as failed; the bare name lets it go on in the working
      // directory, and the next call tries mkdtemp() again.
      return name;
    }
    scratch.dir = tmpl;
    scratch.owner = getpid();
  }
  std::string path = scratch.dir + "/" + name;
  std::remove(path.c_str());
  return path;
}

std::vector<Col> target_columns() {
  return {{"TARGET_ID", "I", ""},    {"TARGET", "16A", ""},     {"RAEP0", "D", "deg"},
          {"DECEP0", "D", "deg"},    {"EQUINOX", "E", "yr"},    {"RA_ERR", "D", "deg"},
          {"DEC_ERR", "D", "deg"},   {"SYSVEL", "D", "m/s"},    {"VELTYP", "8A", ""},
          {"VELDEF", "8A", ""},      {"PMRA", "D", "deg/yr"},   {"PMDEC", "D", "deg/yr"},
          {"PMRA_ERR", "D", "deg/yr"}, {"PMDEC_ERR", "D", "deg/yr"}, {"PARALLAX", "E", "deg"},
          {"PARA_ERR", "E", "deg"},  {"SPECTYP", "16A", ""}};
}

std::vector<Col> array_columns() {
  return {{"TEL_NAME", "16A", ""}, {"STA_NAME", "16A", ""}, {"STA_INDEX", "I", ""},
          {"DIAMETER", "E", "m"}, {"STAXYZ", "3D", "m"}};
}

// Channels are rows here, not vector cells, so the formats do not depend on the number of
// channels.
std::vector<Col> wavelength_columns() { return {{"EFF_WAVE", "E", "m"}, {"EFF_BAND", "E", "m"}}; }

static std::vector<Col> data_head() {
  return {{"TARGET_ID", "I", ""}, {"TIME", "D", "s"}, {"MJD", "D", "day"}, {"INT_TIME", "D", "s"}};
}

// Per-channel cells take their repeat count from nwave: 3 gives "3D" and "3L", and a row of 26 + 4
// * 24 + 16 + 4 + 3 = 145 bytes.
std::vector<Col> vis_columns(int nwave) {
  std::string d = std::to_string(nwave) + "D", l = std::to_string(nwave) + "L";
  auto cols = data_head();
  cols.insert(cols.end(), {{"VISAMP", d, ""}, {"VISAMPERR", d, ""}, {"VISPHI", d, "deg"},
                           {"VISPHIERR", d, "deg"}, {"UCOORD", "1D", "m"}, {"VCOORD", "1D", "m"},
                           {"STA_INDEX", "2I", ""}, {"FLAG", l, ""}});
  return cols;
}

std::vector<Col> vis2_columns(int nwave) {
  std::string d = std::to_string(nwave) + "D", l = std::to_string(nwave) + "L";
  auto cols = data_head();
  cols.insert(cols.end(), {{"VIS2DATA", d, ""}, {"VIS2ERR", d, ""}, {"UCOORD", "1D", "m"},
                           {"VCOORD", "1D", "m"}, {"STA_INDEX", "2I", ""}, {"FLAG", l, ""}});
  return cols;
}

// A triple names three stations but carries two coordinate pairs, hence "3I" beside four scalar
// coordinates.
std::vector<Col> t3_columns(int nwave) {
  std::string d = std::to_string(nwave) + "D", l = std::to_string(nwave) + "L";
  auto cols = data_head();
  cols.insert(cols.end(), {{"T3AMP", d, ""}, {"T3AMPERR", d, ""}, {"T3PHI", d, "deg"},
                           {"T3PHIERR", d, "deg"}, {"U1COORD", "1D", "m"}, {"V1COORD", "1D", "m"},
                           {"U2COORD", "1D", "m"}, {"V2COORD", "1D", "m"}, {"STA_INDEX", "3I", ""},
                           {"FLAG", l, ""}});
  return cols;
}

// The match is exact and case-sensitive. A name that is not in the list returns it unchanged
// without a failure, so a misspelt one goes unnoticed.
std::vector<Col> without(std::vector<Col> cols, const std::string &name) {
  cols.erase(std::remove_if(cols.begin(), cols.end(), [&](const Col &c) { return c.name == name; }),
             cols.end());
  return cols;
}

std::vector<Col> with_tform(std::vector<Col> cols, const std::string &name,
                            const std::string &tform) {
  for (auto &c : cols)
    if (c.name == name) c.tform = tform;
  return cols;
}

std::vector<Col> lower_case(std::vector<Col> cols) {
  // Only names change, not formats or units. The cast matters because tolower() is undefined for
  // negative char values.
  for (auto &c : cols)
    for (auto &ch : c.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return cols;
}

std::vector<Col> reversed(std::vector<Col> cols) {
  std::reverse(cols.begin(), cols.end());
  return cols;
}

// Needs a member named status_ in scope. Clearing it after a failure matters because CFITSIO
// functions do nothing when entered with a nonzero status, so one error would silence the calls
// after it. The failure is non-fatal, and the do/while makes the macro a single statement, as
// under the unbraced `if` in close().
#define FX_CHECK(call)                                                      \
  do {                                                                      \
    call;                                                                   \
    if (status_) {                                                          \
      char text[FLEN_STATUS];                                               \
      fits_get_errstatus(status_, text);                                    \
      ADD_FAILURE() << "fixture: " #call " failed: " << status_ << " " << text; \
      status_ = 0;                                                          \
    }                                                                       \
  } while (0)

FitsBuilder::FitsBuilder(const std::string &path) {
  // fits_create_file() refuses to overwrite an existing file.
  std::remove(path.c_str());
  FX_CHECK(fits_create_file(&fptr_, path.c_str(), &status_));
  // With zero axes this is a primary HDU without data, which FITS requires ahead of any extension.
  long naxes[1] = {0};
  FX_CHECK(fits_create_img(fptr_, 8, 0, naxes, &status_));
}

// CFITSIO buffers its writes, so a test that reads the file while the builder is still in scope
// has to call close() itself first.
FitsBuilder::~FitsBuilder() { close(); }

void FitsBuilder::close() {
  if (fptr_) FX_CHECK(fits_close_file(fptr_, &status_));
  // Makes a second close(), such as the destructor's after an explicit one, do nothing.
  fptr_ = nullptr;
}

FitsBuilder &FitsBuilder::image() {
  long naxes[2] = {2, 2};
  FX_CHECK(fits_create_img(fptr_, SHORT_IMG, 2, naxes, &status_));
  return *this;
}

FitsBuilder &FitsBuilder::table(const std::string &extname, const std::vector<Col> &cols,
                                long nrows) {
  std::vector<char *> ttype, tform, tunit;
  // Iterating by reference is essential: the vectors keep pointers into the strings of `cols`, and
  // a copy would leave them dangling.
  for (auto &c : cols) {
    ttype.push_back(const_cast<char *>(c.name.c_str()));
    tform.push_back(const_cast<char *>(c.tform.c_str()));
    tunit.push_back(const_cast<char *>(c.unit.c_str()));
  }
  FX_CHECK(fits_create_tbl(fptr_, BINARY_TBL, nrows, static_cast<int>(cols.size()), ttype.data(),
                           tform.data(), tunit.data(),
                           extname.empty() ? nullptr : const_cast<char *>(extname.c_str()),
                           &status_));
  return *this;
}

// Replaces the card if the keyword exists and appends it otherwise, so a later call can override
// what array_keys() or data_keys() wrote. The argument's type picks the overload; a long is
// ambiguous between int and double.
FitsBuilder &FitsBuilder::key(const char *name, const char *value) {
  FX_CHECK(fits_update_key(fptr_, TSTRING, name, const_cast<char *>(value), nullptr, &status_));
  return *this;
}
FitsBuilder &FitsBuilder::key(const char *name, int value) {
  FX_CHECK(fits_update_key(fptr_, TINT, name, &value, nullptr, &status_));
  return *this;
}
FitsBuilder &FitsBuilder::key(const char *name, double value) {
  FX_CHECK(fits_update_key(fptr_, TDOUBLE, name, &value, nullptr, &status_));
  return *this;
}
// A keyword that is not there counts as a CFITSIO error and fails the test.
FitsBuilder &FitsBuilder::delete_key(const char *name) {
  FX_CHECK(fits_delete_key(fptr_, name, &status_));
  return *this;
}

// Runs while the arguments of an outer FX_CHECK are evaluated; its own check clears status_, so
// the outer call still starts from zero.
int FitsBuilder::colnum(const char *col) {
  int n = 0;
  FX_CHECK(fits_get_colnum(fptr_, CASEINSEN, const_cast<char *>(col), &n, &status_));
  return n;
}

// Rows count from 1, and CFITSIO converts the doubles to the column's type. Values beyond the
// cell's repeat count run on into the next row: four values put into a "3D" cell of row 1 end in
// the first element of row 2.
FitsBuilder &FitsBuilder::put(const char *col, long row, const std::vector<double> &values) {
  FX_CHECK(fits_write_col(fptr_, TDOUBLE, colnum(col), row, 1, values.size(),
                          const_cast<double *>(values.data()), &status_));
  return *this;
}
// An int that does not fit the column, such as 40000 in an "I" column, is a CFITSIO overflow
// error.
FitsBuilder &FitsBuilder::put_int(const char *col, long row, const std::vector<int> &values) {
  FX_CHECK(fits_write_col(fptr_, TINT, colnum(col), row, 1, values.size(),
                          const_cast<int *>(values.data()), &status_));
  return *this;
}
// Nonzero is written as T and zero as F. The vector holds char because vector<bool> packs its bits
// and has no data().
FitsBuilder &FitsBuilder::put_flags(const char *col, long row, const std::vector<char> &flags) {
  FX_CHECK(fits_write_col(fptr_, TLOGICAL, colnum(col), row, 1, flags.size(),
                          const_cast<char *>(flags.data()), &status_));
  return *this;
}
FitsBuilder &FitsBuilder::put_string(const char *col, long row, const char *value) {
  // For TSTRING CFITSIO expects an array of char pointers, so the single string is passed as the
  // address of one.
  char *v = const_cast<char *>(value);
  FX_CHECK(fits_write_col(fptr_, TSTRING, colnum(col), row, 1, 1, &v, &status_));
  return *this;
}
// Writes the raw bytes of the cell at an offset computed from the column formats. In a
// target_columns() table, TARGET follows one 2-byte column, so its offset is 2 and 16 zeros go in
// from byte 3.
FitsBuilder &FitsBuilder::put_undefined_string(const char *col, long row) {
  int n = colnum(col), typecode = 0;
  long repeat = 0, width = 0;
  FX_CHECK(fits_get_coltype(fptr_, n, &typecode, &repeat, &width, &status_));
  // The cell's byte offset: the widths of the columns before it.
  long offset = 0;
  for (int c = 1; c < n; c++) {
    char key[FLEN_KEYWORD], tform[FLEN_VALUE];
    snprintf(key, sizeof key, "TFORM%d", c);
    FX_CHECK(fits_read_key(fptr_, TSTRING, key, tform, nullptr, &status_));
    long w = 0;
    FX_CHECK(fits_get_coltype(fptr_, c, &typecode, &repeat, &w, &status_));
    // The repeat of a string column is already its size in bytes: "16A" takes 16, while "3D" takes
    // 3 * 8 = 24.
    offset += typecode == TSTRING ? repeat : repeat * w;
  }
  // Asked again because the loop has overwritten typecode and repeat with those of the preceding
  // columns.
  FX_CHECK(fits_get_coltype(fptr_, n, &typecode, &repeat, &width, &status_));
  long bytes = typecode == TSTRING ? repeat : repeat * width;
  std::vector<unsigned char> zeros(bytes, 0);
  // CFITSIO counts the bytes of a row from 1, hence offset + 1.
  FX_CHECK(fits_write_tblbytes(fptr_, row, offset + 1, bytes, zeros.data(), &status_));
  return *this;
}

FitsBuilder &FitsBuilder::array_keys(const char *arrname, int revision) {
  return key("OI_REVN", revision).key("ARRNAME", arrname).key("FRAME", "GEOCENTRIC")
      .key("ARRAYX", 1.0).key("ARRAYY", 2.0).key("ARRAYZ", 3.0);
}
FitsBuilder &FitsBuilder::wavelength_keys(const char *insname, int revision) {
  return key("OI_REVN", revision).key("INSNAME", insname);
}
FitsBuilder &FitsBuilder::data_keys(const char *insname, const char *arrname, int revision) {
  key("OI_REVN", revision).key("DATE-OBS", "2026-03-04");
  // A null arrname leaves the ARRNAME card out altogether.
  if (arrname) key("ARRNAME", arrname);
  return key("INSNAME", insname);
}
FitsBuilder &FitsBuilder::channels(long nwave) {
  for (long i = 1; i <= nwave; i++)
    put("EFF_WAVE", i, {1.6e-6 + 0.1e-6 * (i - 1)}).put("EFF_BAND", i, {1e-8});
  return *this;
}

// Builds two datasets and moves copies of two tables from the second into the first before writing
// it.
void write_sample(const std::string &path) {
  oi_fits oi;
  build_dataset(&oi);
  // A second instrument with two channels and an OI_VIS2 table on it.
  Shape second;
  second.nwave = 2;
  oi_fits extra;
  build_dataset(&extra, second);
  oi_wavelength *w = static_cast<oi_wavelength *>(extra.wavelengthList->data);
  // The wavelength table and the OI_VIS2 table are renamed alike, since INSNAME is what ties a
  // data table to its channels.
  strcpy(w->insname, "INS_B");
  oi_vis2 *v2 = static_cast<oi_vis2 *>(extra.vis2List->data);
  strcpy(v2->insname, "INS_B");
  // Duplicates are appended so that `oi` and `extra` each free their own tables at the end.
  oi.wavelengthList = g_list_append(oi.wavelengthList, dup_oi_wavelength(w));
  // The counters are separate from the lists and have to be raised by hand with each append.
  oi.numWavelength++;
  oi.vis2List = g_list_append(oi.vis2List, dup_oi_vis2(v2));
  oi.numVis2++;
  int status = 0;
  std::remove(path.c_str());
  write_oi_fits(path.c_str(), oi, &status);
  EXPECT_EQ(status, 0) << "writing the sample " << path;
  free_oi_fits(&oi);
  free_oi_fits(&extra);
}

// Every value follows from its index, so repeated calls give equal data. Shapes with records need
// at least one target, because of the modulo below, and three elements, because the records name
// stations 1 to 3. The tables are allocated with the C functions, to be released by
// free_oi_fits().
void build_dataset(oi_fits *pOi, const Shape &s) {
  init_oi_fits(pOi);
  pOi->targets.ntarget = s.ntarget;
  // calloc() leaves the fields not set below, such as ra_err and pmdec, at zero.
  pOi->targets.targ = static_cast<target *>(calloc(s.ntarget, sizeof(target)));
  for (int i = 0; i < s.ntarget; i++) {
    target &t = pOi->targets.targ[i];
    t.target_id = i + 1;
    snprintf(t.target, sizeof t.target, "STAR_%d", i + 1);
    t.raep0 = 10.25 + i;
    t.decep0 = -30.5 + i;
    t.equinox = 2000.0f;
    t.sysvel = 12.5;
    strcpy(t.veltyp, "LSR");
    strcpy(t.veldef, "OPTICAL");
    t.pmra = 1e-6 * (i + 1);
    t.parallax = 1e-5f;
    strcpy(t.spectyp, "G2V");
  }
  oi_array *a = static_cast<oi_array *>(calloc(1, sizeof(oi_array)));
  a->revision = 1;
  strcpy(a->arrname, "ARR");
  strcpy(a->frame, "GEOCENTRIC");
  a->arrayx = 1942014.1;
  a->arrayy = -5455311.6;
  a->arrayz = -2836512.3;
  a->nelement = s.nelement;
  a->elem = static_cast<element *>(calloc(s.nelement, sizeof(element)));
  for (int i = 0; i < s.nelement; i++) {
    element &e = a->elem[i];
    snprintf(e.tel_name, sizeof e.tel_name, "TEL%d", i + 1);
    snprintf(e.sta_name, sizeof e.sta_name, "STA%d", i + 1);
    // Indices start at 1, and the records refer to these numbers in their sta_index.
    e.sta_index = i + 1;
    e.diameter = 1.8f;
    e.staxyz[0] = 10.0 * i;
    e.staxyz[1] = -5.0 * i;
    e.staxyz[2] = 0.25 * i;
  }
  pOi->arrayList = g_list_append(pOi->arrayList, a);
  pOi->numArray = 1;

  oi_wavelength *w = static_cast<oi_wavelength *>(calloc(1, sizeof(oi_wavelength)));
  w->revision = 1;
  strcpy(w->insname, "INS_A");
  w->nwave = s.nwave;
  w->eff_wave = static_cast<float *>(malloc(s.nwave * sizeof(float)));
  w->eff_band = static_cast<float *>(malloc(s.nwave * sizeof(float)));
  for (int i = 0; i < s.nwave; i++) {
    w->eff_wave[i] = 1.6e-6f + 0.1e-6f * i;
    w->eff_band[i] = 5e-8f;
  }
  pOi->wavelengthList = g_list_append(pOi->wavelengthList, w);
  pOi->numWavelength = 1;

  // Generic because the three table types share these field names; the names "ARR" and "INS_A"
  // must match the array and wavelength tables above.
  auto fill_head = [&](auto *t) {
    t->revision = 1;
    strcpy(t->date_obs, "2026-03-04");
    strcpy(t->arrname, "ARR");
    strcpy(t->insname, "INS_A");
    t->numrec = s.numrec;
    t->nwave = s.nwave;
  };
  // The channel step is not scaled: record 1, channel 2 at scale 0.1 gives 0.1 * 2 + 0.02 = 0.22.
  auto per_channel = [&](long r, int c, double scale) { return scale * (1.0 + r) + 0.01 * c; };
  auto flags = [&](long r) {
    // Allocates one byte per channel and so relies on BOOL being one byte wide.
    BOOL *f = static_cast<BOOL *>(malloc(s.nwave));
    for (int c = 0; c < s.nwave; c++) f[c] = static_cast<BOOL>((r + c) % 5 == 4);
    return f;
  };
  auto doubles = [&](long r, double scale) {
    // A new array for each call, so no two record fields share memory.
    DATA *d = static_cast<DATA *>(malloc(s.nwave * sizeof(DATA)));
    for (int c = 0; c < s.nwave; c++) d[c] = per_channel(r, c, scale);
    return d;
  };

  oi_vis *v = static_cast<oi_vis *>(calloc(1, sizeof(oi_vis)));
  fill_head(v);
  v->record = static_cast<oi_vis_record *>(calloc(s.numrec, sizeof(oi_vis_record)));
  for (long r = 0; r < s.numrec; r++) {
    oi_vis_record &R = v->record[r];
    // Cycles through the targets: four records over two targets get 1, 2, 1, 2.
    R.target_id = 1 + r % s.ntarget;
    R.time = 100.0 * r;
    R.mjd = 60000.5 + r / 100.0;
    R.int_time = 1.5;
    R.visamp = doubles(r, 0.1);
    R.visamperr = doubles(r, 0.01);
    R.visphi = doubles(r, 10.0);
    R.visphierr = doubles(r, 1.0);
    R.ucoord = 10.0 + r;
    R.vcoord = -20.0 + r;
    R.sta_index[0] = 1;
    R.sta_index[1] = 2;
    R.flag = flags(r);
  }
  pOi->visList = g_list_append(pOi->visList, v);
  pOi->numVis = 1;

  oi_vis2 *v2 = static_cast<oi_vis2 *>(calloc(1, sizeof(oi_vis2)));
  fill_head(v2);
  v2->record = static_cast<oi_vis2_record *>(calloc(s.numrec, sizeof(oi_vis2_record)));
  for (long r = 0; r < s.numrec; r++) {
    oi_vis2_record &R = v2->record[r];
    R.target_id = 1 + r % s.ntarget;
    R.time = 100.0 * r;
    R.mjd = 60000.5 + r / 100.0;
    R.int_time = 1.5;
    R.vis2data = doubles(r, 0.05);
    R.vis2err = doubles(r, 0.005);
    R.ucoord = 30.0 + r;
    R.vcoord = 40.0 - r;
    R.sta_index[0] = 2;
    R.sta_index[1] = 3;
    // The shift by one varies the flags between tables. In the default shape OI_VIS flags (record
    // 2, channel 2) and (3, 1); here it is (1, 2), (2, 1) and (3, 0).
    R.flag = flags(r + 1);
  }
  pOi->vis2List = g_list_append(pOi->vis2List, v2);
  pOi->numVis2 = 1;

  oi_t3 *t3 = static_cast<oi_t3 *>(calloc(1, sizeof(oi_t3)));
  fill_head(t3);
  t3->record = static_cast<oi_t3_record *>(calloc(s.numrec, sizeof(oi_t3_record)));
  for (long r = 0; r < s.numrec; r++) {
    oi_t3_record &R = t3->record[r];
    R.target_id = 1 + r % s.ntarget;
    R.time = 100.0 * r;
    R.mjd = 60000.5 + r / 100.0;
    R.int_time = 1.5;
    R.t3amp = doubles(r, 0.02);
    R.t3amperr = doubles(r, 0.002);
    // The negative scale gives phases below zero, from -5.0 in the first cell.
    R.t3phi = doubles(r, -5.0);
    R.t3phierr = doubles(r, 0.5);
    R.u1coord = 10.0 + r;
    R.v1coord = 20.0;
    R.u2coord = -5.0;
    R.v2coord = 7.0 + r;
    R.sta_index[0] = 1;
    R.sta_index[1] = 2;
    R.sta_index[2] = 3;
    R.flag = flags(r + 2);
  }
  pOi->t3List = g_list_append(pOi->t3List, t3);
  pOi->numT3 = 1;
}

LogCatcher::LogCatcher() {
  // GLib keeps `this` as user data until the handler is removed, so the object must stay at its
  // address while registered.
  id_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &LogCatcher::handler, this);
}
LogCatcher::~LogCatcher() { g_log_remove_handler(nullptr, id_); }
void LogCatcher::handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
  // Copies the text, since the message belongs to GLib and is valid just for this call.
  static_cast<LogCatcher *>(self)->messages.emplace_back(message);
}

OpenFile::OpenFile(const std::string &path) {
  int status = 0;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  // Non-fatal, so the test continues after a failed open and must allow for a null fptr, as the
  // destructor does.
  EXPECT_EQ(status, 0) << path;
}

OpenFile::~OpenFile() {
  int status = 0;
  if (fptr) fits_close_file(fptr, &status);
}

// A file that cannot be opened gives an empty vector and no test failure.
std::vector<unsigned char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The writer's buffer is copied and then freed here. On failure *out is not touched, so it is
// empty only if the caller passed it empty.
int model_bytes(const qv_file *f, std::vector<unsigned char> *out, int *status) {
  void *bytes = nullptr;
  size_t size = 0;
  if (qv_file_write_memory(f, &bytes, &size, status) == 0)
    out->assign(static_cast<unsigned char *>(bytes), static_cast<unsigned char *>(bytes) + size);
  free(bytes);
  return *status;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "writing " << path;
}

void truncate_file(const std::string &path, long size) {
  auto bytes = file_bytes(path);
  // Without this check resize() would lengthen the file with zeros. A negative size becomes a huge
  // size_t and is refused too. The assertion leaves this function, not the calling test.
  ASSERT_LE(static_cast<size_t>(size), bytes.size()) << path;
  bytes.resize(size);
  write_bytes(path, bytes);
}

// The status runs through the three calls: if the file does not open, the next two do nothing and
// the offsets stay 0. After a one-block primary header, HDU 2 starts at 2880.
HduSpan hdu_span(const std::string &path, int hdu) {
  HduSpan span;
  fitsfile *fptr = nullptr;
  int status = 0, type = 0;
  LONGLONG head = 0, data = 0, end = 0;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  fits_movabs_hdu(fptr, hdu, &type, &status);
  fits_get_hduaddrll(fptr, &head, &data, &end, &status);
  EXPECT_EQ(status, 0) << "finding HDU " << hdu << " of " << path;
  int ignored = 0;
  if (fptr) fits_close_file(fptr, &ignored);
  span.header = static_cast<long>(head);
  span.data = static_cast<long>(data);
  span.end = static_cast<long>(end);
  return span;
}

// The offset of the card of `keyword` in HDU `hdu`, or -1.
static long find_card(const std::vector<unsigned char> &bytes, const HduSpan &span,
                      const char *keyword) {
  char name[9];
  // Padding to the full keyword field keeps "NAXIS" from matching "NAXIS1".
  snprintf(name, sizeof name, "%-8s", keyword);
  // Steps card by card and stops where the data begins, so data bytes are never taken for a card;
  // the first match wins.
  for (long at = span.header; at + 80 <= span.data; at += 80)
    if (std::memcmp(&bytes[at], name, 8) == 0) return at;
  return -1;
}

void replace_card(const std::string &path, int hdu, const char *keyword, const std::string &card) {
  HduSpan span = hdu_span(path, hdu);
  auto bytes = file_bytes(path);
  long at = find_card(bytes, span, keyword);
  ASSERT_GE(at, 0) << keyword << " in HDU " << hdu;
  // resize() would silently cut a longer card.
  ASSERT_LE(card.size(), 80u) << card;
  std::string padded = card;
  padded.resize(80, ' ');
  // Exactly 80 bytes change, so the offsets of all HDUs stay valid.
  std::memcpy(&bytes[at], padded.data(), 80);
  write_bytes(path, bytes);
}

// Builds "NAXIS2  = -1" from "NAXIS2" and "-1". Name and "= " take 10 characters, which leaves 70
// for the value; a comment on the old card is lost.
void set_card(const std::string &path, int hdu, const char *keyword, const std::string &value) {
  std::string name(keyword);
  name.resize(8, ' ');
  replace_card(path, hdu, keyword, name + "= " + value);
}

} // namespace fx
