// The six table descriptions and the procedures that every table shares.
#include "tables.hh"

#include <cstring>

#include "error.hh"

namespace quorvel {

// Expands to three initialisers, place, count and offset, so it only works as the tail of a
// ColumnDesc entry and must keep the field order of that struct.
#define IN_ROW(row, field, n) Place::InRow, n, offsetof(row, field)
// The count is 0 because the length is not fixed here: for RowArray columns copy_table and
// write_rows take the number of values from the table's nwave.
#define ROW_ARRAY(row, field) Place::RowArray, 0, offsetof(row, field)
// For a string the count is the size in bytes of the char array in the row, so the field must be a
// true array; on a pointer, sizeof would give the pointer's size.
#define STRING_IN_ROW(row, field) \
  Place::InRow, static_cast<int>(sizeof(row::field)), offsetof(row, field)

// The order of entries is the order of columns in the written file, since write_rows addresses
// column c as number c + 1. The length, 17, is repeated by hand in targetDesc and must change with
// the list.
static const ColumnDesc targetCols[] = {
    {"TARGET_ID", "I", "", TINT, IN_ROW(target, target_id, 1)},
    {"TARGET", "16A", "", TSTRING, STRING_IN_ROW(target, target)},
    {"RAEP0", "D", "deg", TDOUBLE, IN_ROW(target, raep0, 1)},
    {"DECEP0", "D", "deg", TDOUBLE, IN_ROW(target, decep0, 1)},
    {"EQUINOX", "E", "yr", TFLOAT, IN_ROW(target, equinox, 1)},
    {"RA_ERR", "D", "deg", TDOUBLE, IN_ROW(target, ra_err, 1)},
    {"DEC_ERR", "D", "deg", TDOUBLE, IN_ROW(target, dec_err, 1)},
    {"SYSVEL", "D", "m/s", TDOUBLE, IN_ROW(target, sysvel, 1)},
    {"VELTYP", "8A", "", TSTRING, STRING_IN_ROW(target, veltyp)},
    {"VELDEF", "8A", "", TSTRING, STRING_IN_ROW(target, veldef)},
    {"PMRA", "D", "deg/yr", TDOUBLE, IN_ROW(target, pmra, 1)},
    {"PMDEC", "D", "deg/yr", TDOUBLE, IN_ROW(target, pmdec, 1)},
    {"PMRA_ERR", "D", "deg/yr", TDOUBLE, IN_ROW(target, pmra_err, 1)},
    {"PMDEC_ERR", "D", "deg/yr", TDOUBLE, IN_ROW(target, pmdec_err, 1)},
    {"PARALLAX", "E", "deg", TFLOAT, IN_ROW(target, parallax, 1)},
    {"PARA_ERR", "E", "deg", TFLOAT, IN_ROW(target, para_err, 1)},
    {"SPECTYP", "16A", "", TSTRING, STRING_IN_ROW(target, spectyp)},
};

// With no keywords listed, write_keys writes OI_REVN alone for this table. The -1 says that no
// column holds per-channel arrays, so the nwave offset of 0 after it is not used. The warning
// texts are printf formats that take exactly two ints.
const TableDesc targetDesc = {
    "OI_TARGET", "read_oi_target", nullptr, "write_oi_target",
    "WARNING! Expecting value %d for OI_REVN keyword in OI_TARGETS table. Got %d\n",
    "WARNING! targets.revision != %d on entry to write_oi_target. Writing revision %d table\n",
    nullptr, 0, targetCols, 17, sizeof(target), offsetof(oi_target, targ),
    offsetof(oi_target, ntarget), false, -1, 0};

// Keywords are written in this order, after OI_REVN. The offset 0 of EXTVER is a filler:
// write_keys puts the address of its own extver argument in its place.
static const KeywordDesc arrayKeys[] = {
    {"ARRNAME", TSTRING, "Array name", nullptr, offsetof(oi_array, arrname), KeyRole::Name},
    {"FRAME", TSTRING, "Coordinate frame", nullptr, offsetof(oi_array, frame), KeyRole::Required},
    {"ARRAYX", TDOUBLE, "Array centre x coordinate", "m", offsetof(oi_array, arrayx), KeyRole::Required},
    {"ARRAYY", TDOUBLE, "Array centre y coordinate", "m", offsetof(oi_array, arrayy), KeyRole::Required},
    {"ARRAYZ", TDOUBLE, "Array centre z coordinate", "m", offsetof(oi_array, arrayz), KeyRole::Required},
    {"EXTVER", TINT, "ID number of this OI_ARRAY", nullptr, 0, KeyRole::Extver},
};

// The repeat in the format and the count must agree: STAXYZ is "3D" with count 3, so write_rows
// copies three doubles per row and hands CFITSIO n * 3 values for a block of n rows.
static const ColumnDesc arrayCols[] = {
    {"TEL_NAME", "16A", "", TSTRING, STRING_IN_ROW(element, tel_name)},
    {"STA_NAME", "16A", "", TSTRING, STRING_IN_ROW(element, sta_name)},
    {"STA_INDEX", "I", "", TINT, IN_ROW(element, sta_index, 1)},
    {"DIAMETER", "E", "m", TFLOAT, IN_ROW(element, diameter, 1)},
    {"STAXYZ", "3D", "m", TDOUBLE, IN_ROW(element, staxyz, 3)},
};

const TableDesc arrayDesc = {
    "OI_ARRAY", "read_next_oi_array", "read_oi_array", "write_oi_array",
    "WARNING! Expecting value %d for OI_REVN keyword in OI_ARRAY table. Got %d\n",
    "WARNING! array.revision != %d on entry to write_oi_array. Writing revision %d table\n",
    arrayKeys, 6, arrayCols, 5, sizeof(element), offsetof(oi_array, elem),
    offsetof(oi_array, nelement), false, -1, 0};

static const KeywordDesc wavelengthKeys[] = {
    {"INSNAME", TSTRING, "Detector name", nullptr, offsetof(oi_wavelength, insname), KeyRole::Name},
    {"EXTVER", TINT, "ID number of this OI_WAVELENGTH", nullptr, 0, KeyRole::Extver},
};

// These offsets are into the table record itself, not into a row record, because each column is a
// separate block with one value per channel.
static const ColumnDesc wavelengthCols[] = {
    {"EFF_WAVE", "E", "m", TFLOAT, Place::TableArray, 1, offsetof(oi_wavelength, eff_wave)},
    {"EFF_BAND", "E", "m", TFLOAT, Place::TableArray, 1, offsetof(oi_wavelength, eff_band)},
};

// The row size of 0 is the switch that release_table, copy_table, empty_table and write_rows test
// to treat the table as separate column blocks; the rows offset after it is then unused. The row
// count is nwave itself, one row per channel.
const TableDesc wavelengthDesc = {
    "OI_WAVELENGTH", "read_next_oi_wavelength", "read_oi_wavelength", "write_oi_wavelength",
    "WARNING! Expecting value %d for OI_REVN keyword in OI_WAVELENGTH table. Got %d\n",
    "WARNING! wave.revision != %d on entry to write_oi_wavelength. Writing revision %d table\n",
    wavelengthKeys, 2, wavelengthCols, 2, 0, 0, offsetof(oi_wavelength, nwave),
    false, -1, 0};

// The three data tables share their header layout.
#define DATA_KEYS(table, extver)                                                              \
  {"DATE-OBS", TSTRING, "UTC start date of observations", nullptr, offsetof(table, date_obs), \
   KeyRole::Required},                                                                        \
      {"ARRNAME", TSTRING, "Array name", nullptr, offsetof(table, arrname), KeyRole::Optional}, \
      {"INSNAME", TSTRING, "Detector name", nullptr, offsetof(table, insname),                \
       KeyRole::Required},                                                                    \
      {"EXTVER", TINT, extver, nullptr, 0, KeyRole::Extver},
// Supplies the first four columns of each data table, so the first column listed after it has
// index 4. That index is passed to DATA_TABLE as the column giving the channel count; adding an
// entry here moves it and raises all three column totals.
#define DATA_TIMES(row)                                           \
  {"TARGET_ID", "I", "", TINT, IN_ROW(row, target_id, 1)},        \
      {"TIME", "D", "s", TDOUBLE, IN_ROW(row, time, 1)},          \
      {"MJD", "D", "day", TDOUBLE, IN_ROW(row, mjd, 1)},          \
      {"INT_TIME", "D", "s", TDOUBLE, IN_ROW(row, int_time, 1)},
// The table argument is both quoted and pasted: oi_vis yields "read_next_oi_vis", oi_visKeys and
// oi_vis_record, so the keyword arrays must be named after the record type. The literal 4 is the
// number of entries in DATA_KEYS. The true marks numrec as a long, which table_count relies on to
// read the right width.
#define DATA_TABLE(extname, table, rows, cols, ncols, first)                        \
  extname, "read_next_" #table, nullptr, "write_" #table,                           \
      "WARNING! Expecting value %d for OI_REVN keyword in " extname " table. Got %d\n", \
      "WARNING! " #rows ".revision != %d on entry to write_" #table                 \
      ". Writing revision %d table\n",                                              \
      table##Keys, 4, cols, ncols, sizeof(table##_record), offsetof(table, record), \
      offsetof(table, numrec), true, first, offsetof(table, nwave)

static const KeywordDesc oi_visKeys[] = {DATA_KEYS(oi_vis, "ID number of this OI_VIS")};
// Four shared columns and eight of its own make the 12 given to visDesc, and index 4 is VISAMP.
static const ColumnDesc visCols[] = {
    DATA_TIMES(oi_vis_record)
    {"VISAMP", "?D", "", TDOUBLE, ROW_ARRAY(oi_vis_record, visamp)},
    {"VISAMPERR", "?D", "", TDOUBLE, ROW_ARRAY(oi_vis_record, visamperr)},
    {"VISPHI", "?D", "deg", TDOUBLE, ROW_ARRAY(oi_vis_record, visphi)},
    {"VISPHIERR", "?D", "deg", TDOUBLE, ROW_ARRAY(oi_vis_record, visphierr)},
    {"UCOORD", "1D", "m", TDOUBLE, IN_ROW(oi_vis_record, ucoord, 1)},
    {"VCOORD", "1D", "m", TDOUBLE, IN_ROW(oi_vis_record, vcoord, 1)},
    {"STA_INDEX", "2I", "", TINT, IN_ROW(oi_vis_record, sta_index, 2)},
    {"FLAG", "?L", "", TLOGICAL, ROW_ARRAY(oi_vis_record, flag)},
};
const TableDesc visDesc = {DATA_TABLE("OI_VIS", oi_vis, vis, visCols, 12, 4)};

static const KeywordDesc oi_vis2Keys[] = {DATA_KEYS(oi_vis2, "ID number of this OI_VIS2")};
// Four shared columns and six of its own make 10; index 4 is VIS2DATA.
static const ColumnDesc vis2Cols[] = {
    DATA_TIMES(oi_vis2_record)
    {"VIS2DATA", "?D", "", TDOUBLE, ROW_ARRAY(oi_vis2_record, vis2data)},
    {"VIS2ERR", "?D", "", TDOUBLE, ROW_ARRAY(oi_vis2_record, vis2err)},
    {"UCOORD", "1D", "m", TDOUBLE, IN_ROW(oi_vis2_record, ucoord, 1)},
    {"VCOORD", "1D", "m", TDOUBLE, IN_ROW(oi_vis2_record, vcoord, 1)},
    {"STA_INDEX", "2I", "", TINT, IN_ROW(oi_vis2_record, sta_index, 2)},
    {"FLAG", "?L", "", TLOGICAL, ROW_ARRAY(oi_vis2_record, flag)},
};
const TableDesc vis2Desc = {DATA_TABLE("OI_VIS2", oi_vis2, vis2, vis2Cols, 10, 4)};

static const KeywordDesc oi_t3Keys[] = {DATA_KEYS(oi_t3, "ID number of this OI_T3")};
// Four shared columns and ten of its own make 14; index 4 is T3AMP. STA_INDEX holds three stations
// here, against two in the other data tables.
static const ColumnDesc t3Cols[] = {
    DATA_TIMES(oi_t3_record)
    {"T3AMP", "?D", "", TDOUBLE, ROW_ARRAY(oi_t3_record, t3amp)},
    {"T3AMPERR", "?D", "", TDOUBLE, ROW_ARRAY(oi_t3_record, t3amperr)},
    {"T3PHI", "?D", "deg", TDOUBLE, ROW_ARRAY(oi_t3_record, t3phi)},
    {"T3PHIERR", "?D", "deg", TDOUBLE, ROW_ARRAY(oi_t3_record, t3phierr)},
    {"U1COORD", "1D", "m", TDOUBLE, IN_ROW(oi_t3_record, u1coord, 1)},
    {"V1COORD", "1D", "m", TDOUBLE, IN_ROW(oi_t3_record, v1coord, 1)},
    {"U2COORD", "1D", "m", TDOUBLE, IN_ROW(oi_t3_record, u2coord, 1)},
    {"V2COORD", "1D", "m", TDOUBLE, IN_ROW(oi_t3_record, v2coord, 1)},
    {"STA_INDEX", "3I", "", TINT, IN_ROW(oi_t3_record, sta_index, 3)},
    {"FLAG", "?L", "", TLOGICAL, ROW_ARRAY(oi_t3_record, flag)},
};
const TableDesc t3Desc = {DATA_TABLE("OI_T3", oi_t3, t3, t3Cols, 14, 4)};

void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "quorvel: out of memory (allocating %zu bytes)\n", bytes);
  std::abort();
}

// Does nothing for status 0, so callers such as write_table can call it unconditionally as their
// last step. Printing also empties CFITSIO's message stack; when hushed, the messages stay on it.
void report_failure(const char *function, STATUS status) {
  if (status != 0 && !oi_hush_errors) {
    std::fprintf(stderr, "CFITSIO error in %s:\n", function);
    fits_report_error(stderr, status);
  }
}

// Frees what the record points to, not the record, and leaves its pointers and count as they were.
// The record must not be read or released again until they are reset, as empty_table does.
void release_table(const TableDesc &d, void *table) {
  char *t = static_cast<char *>(table);
  if (d.rowSize == 0) { // channels: one block per column
    for (int c = 0; c < d.ncols; c++) std::free(field_ptr(t, d.cols[c].offset));
    return;
  }
  char *rows = field_ptr(t, d.rowsOffset);
  // The per-row arrays are reachable only through the rows, so they go before the row block. The
  // count must still match the rows allocated, as it bounds this walk.
  if (d.firstDataCol >= 0) {
    long n = table_count(d, t);
    for (long i = 0; i < n; i++)
      for (int c = 0; c < d.ncols; c++)
        if (d.cols[c].place == Place::RowArray)
          std::free(field_ptr(rows + i * d.rowSize, d.cols[c].offset));
  }
  std::free(rows);
}

// Frees nothing: called on a record that still owns its arrays, it would lose them. Afterwards
// release_table is harmless, since it sees no rows and frees null pointers.
void empty_table(const TableDesc &d, void *table) {
  char *t = static_cast<char *>(table);
  set_table_count(d, t, 0);
  if (d.rowSize == 0) {
    for (int c = 0; c < d.ncols; c++) field_ptr(t, d.cols[c].offset) = nullptr;
  } else {
    field_ptr(t, d.rowsOffset) = nullptr;
  }
}

// The result is a deep copy that the caller owns, to be given to release_table and then freed
// itself. tableSize must be the size of the whole record, because fields outside the description,
// and the count, travel by the plain memcpy.
void *copy_table(const TableDesc &d, const void *table, std::size_t tableSize) {
  const char *in = static_cast<const char *>(table);
  char *out = static_cast<char *>(xmalloc(tableSize));
  std::memcpy(out, in, tableSize);
  long n = table_count(d, in);
  if (d.rowSize == 0) {
    for (int c = 0; c < d.ncols; c++) {
      std::size_t bytes = n * value_size(d.cols[c].datatype);
      // For zero channels malloc may return null, which xmalloc accepts, so the memcpy is skipped
      // rather than given a null pointer.
      field_ptr(out, d.cols[c].offset) = static_cast<char *>(xmalloc(bytes));
      if (bytes) std::memcpy(field_ptr(out, d.cols[c].offset), field_ptr(in, d.cols[c].offset), bytes);
    }
    return out;
  }
  std::size_t rowBytes = n * d.rowSize;
  char *rows = static_cast<char *>(xmalloc(rowBytes));
  if (rowBytes) std::memcpy(rows, field_ptr(in, d.rowsOffset), rowBytes);
  field_ptr(out, d.rowsOffset) = rows;
  if (d.firstDataCol >= 0) {
    int nwave = table_nwave(d, in);
    // The copied rows still point to the source's arrays at this stage. Each pointer is read from
    // the new row, its nwave values are duplicated, and only then is it overwritten; a column
    // missed here would be freed twice, once with each record.
    for (long i = 0; i < n; i++) {
      char *row = rows + i * d.rowSize;
      for (int c = 0; c < d.ncols; c++) {
        const ColumnDesc &col = d.cols[c];
        if (col.place != Place::RowArray) continue;
        std::size_t bytes = static_cast<std::size_t>(nwave) * value_size(col.datatype);
        const char *src = field_ptr(row, col.offset);
        char *dst = static_cast<char *>(xmalloc(bytes));
        if (bytes) std::memcpy(dst, src, bytes);
        field_ptr(row, col.offset) = dst;
      }
    }
  }
  return out;
}

// Stops at the first failure and sets *why only then. Keywords are checked before columns, so a
// table lacking both is reported for the keyword.
int model_table_readable(const qv_file *file, const qv_hdu *hdu, const TableDesc &d,
                         std::string *why) {
  const qv_header *hd = qv_hdu_header_const(hdu);
  const std::string where = std::string(d.extname) + " table (HDU " +
                            std::to_string(qv_file_hdu_index(file, hdu)) + ")";
  int st = 0;
  auto failed = [&](int status, const std::string &what) {
    *why = what;
    return status;
  };
  // A trial read of a keyword: its failure is the answer, not an error.
  auto trial = [&](auto read) {
    int status = 0;
    ErrorSaved saved;
    read(&status);
    return status;
  };
  long long revn = 0;
  // Only that the value reads as an integer matters; the number itself is not compared, so a
  // revision other than 1 passes.
  if ((st = trial([&](int *s) { qv_header_get_long(hd, "OI_REVN", &revn, s); })) != 0)
    return failed(st, where + ": OI_REVN");
  for (int k = 0; k < d.nkeys; k++) {
    const KeywordDesc &key = d.keys[k];
    // Name keywords are not skipped, so ARRNAME in OI_ARRAY and INSNAME in OI_WAVELENGTH must be
    // present like the Required ones.
    if (key.role == KeyRole::Extver || key.role == KeyRole::Optional) continue;
    double v;
    // A string keyword need only exist, while a number must also convert to double; the value read
    // is discarded.
    if (key.datatype == TSTRING ? qv_header_find(hd, key.name) < 0
                                : (st = trial([&](int *s) { qv_header_get_double(hd, key.name, &v, s); })) != 0)
      return failed(key.datatype == TSTRING ? KEY_NO_EXIST : st, where + ": " + key.name);
  }
  auto column = [&](const ColumnDesc &c) {
    const qv_column *col = qv_hdu_find_column(hdu, c.ttype);
    if (col == nullptr) return failed(COL_NOT_FOUND, where + ": " + c.ttype);
    // The test separates only strings from everything else: a floating-point column where the
    // description has TINT passes.
    if ((qv_column_type(col) == 'A') != (c.datatype == TSTRING))
      return failed(BAD_DATATYPE, where + ": " + c.ttype);
    return 0;
  };
  // This column is needed even in a table without rows, because the channel count comes from its
  // repeat. An empty OI_VIS thus needs VISAMP alone, while one with rows needs all 12 columns.
  if (d.firstDataCol >= 0 && (st = column(d.cols[d.firstDataCol])) != 0) return st;
  for (int c = 0; qv_hdu_nrows(hdu) > 0 && c < d.ncols; c++)
    if ((st = column(d.cols[c])) != 0) return st;
  return 0;
}

} // namespace quorvel
