// The layout of the six OIFITS tables, written once as data and walked by
// the readers, the writers, the copies and the release functions.
#ifndef QUORVEL_TABLES_HH
#define QUORVEL_TABLES_HH

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fitsio.h>

#include <string>

#include "exchange.h"
#include "oifile.h"
#include "oimodel.h"

namespace quorvel {

// Where a column's values live in memory.
enum class Place {
  InRow,      // `count` values held inside the row record at `offset`
  RowArray,   // the row record points (at `offset`) to its own nwave values
  TableArray, // the table record points (at `offset`) to one value per row
};

struct ColumnDesc {
  const char *ttype;
  const char *tform; // template: "?" stands for the table's channel count
  const char *tunit; // "" writes no TUNITn
  int datatype;      // TINT, TDOUBLE, TFLOAT, TSTRING, TLOGICAL
  Place place;
  int count;         // InRow: values per cell; TSTRING: the field's size
  std::size_t offset;
};

enum class KeyRole {
  Required, // read and written
  Optional, // data-table ARRNAME: absent on reading is empty, empty is not written
  Name,     // ARRNAME / INSNAME that a search by name supplies instead
  Extver,   // written from the writer's argument, never read
};

struct KeywordDesc {
  const char *name;
  int datatype; // TSTRING or TDOUBLE (TINT for EXTVER)
  const char *comment;
  const char *unit; // attached after writing; nullptr for none
  std::size_t offset;
  KeyRole role;
};

// Fields that every table record shares by position or that the description
// locates: `revision` is the first field of every table record.
struct TableDesc {
  const char *extname;
  const char *readName;   // reports of the next-table (or only) reader
  const char *byNameName; // reports of the search-by-name reader, or nullptr
  const char *writeName;
  const char *readWarning;
  const char *writeWarning;
  const KeywordDesc *keys;
  int nkeys;
  const ColumnDesc *cols;
  int ncols;
  std::size_t rowSize;     // size of one row record; 0 when rows are columns
  std::size_t rowsOffset;  // the row array pointer in the table record
  std::size_t countOffset; // the row count in the table record
  bool countIsLong;        // numrec is a long, the other counts are ints
  int firstDataCol;        // column whose repeat count is nwave, or -1
  std::size_t nwaveOffset; // nwave in a data table record
};

extern const TableDesc targetDesc, arrayDesc, wavelengthDesc, visDesc,
    vis2Desc, t3Desc;

// Whether the records' reader would read a model's table of the
// description, told from the model alone: an integer OI_REVN, the required
// keywords there (numbers as numbers), the column that gives the channel
// count and, where there are rows, every column of the description (strings
// as strings). 0, or the status that reading would fail with and *why.
int model_table_readable(const qv_file *file, const qv_hdu *hdu, const TableDesc &d,
                         std::string *why);

// Size in memory of one value of a CFITSIO data type.
inline std::size_t value_size(int datatype) {
  switch (datatype) {
  case TINT: return sizeof(int);
  case TFLOAT: return sizeof(float);
  case TDOUBLE: return sizeof(double);
  case TLOGICAL: return sizeof(BOOL);
  default: return 1;
  }
}

// Exhausted memory is not a condition any caller can mend: say so and stop.
[[noreturn]] void out_of_memory(std::size_t bytes);

inline void *xmalloc(std::size_t bytes) {
  void *p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) out_of_memory(bytes);
  return p;
}

inline void *xcalloc(std::size_t n, std::size_t size) {
  void *p = std::calloc(n, size);
  if (p == nullptr && n != 0 && size != 0) out_of_memory(n * size);
  return p;
}

inline void *xrealloc(void *old, std::size_t bytes) {
  void *p = std::realloc(old, bytes);
  if (p == nullptr && bytes != 0) out_of_memory(bytes);
  return p;
}

// Record accessors by description.
inline long table_count(const TableDesc &d, const void *table) {
  const char *t = static_cast<const char *>(table);
  return d.countIsLong ? *reinterpret_cast<const long *>(t + d.countOffset)
                       : *reinterpret_cast<const int *>(t + d.countOffset);
}

inline void set_table_count(const TableDesc &d, void *table, long n) {
  char *t = static_cast<char *>(table);
  if (d.countIsLong)
    *reinterpret_cast<long *>(t + d.countOffset) = n;
  else
    *reinterpret_cast<int *>(t + d.countOffset) = static_cast<int>(n);
}

inline int table_nwave(const TableDesc &d, const void *table) {
  return *reinterpret_cast<const int *>(static_cast<const char *>(table) +
                                        d.nwaveOffset);
}

template <typename T = char>
inline T *&field_ptr(void *base, std::size_t offset) {
  return *reinterpret_cast<T **>(static_cast<char *>(base) + offset);
}

template <typename T = char>
inline const T *field_ptr(const void *base, std::size_t offset) {
  return *reinterpret_cast<T *const *>(static_cast<const char *>(base) +
                                       offset);
}

// The generic release, copy and emptying of a table record.
void release_table(const TableDesc &d, void *table);
void *copy_table(const TableDesc &d, const void *table, std::size_t tableSize);
void empty_table(const TableDesc &d, void *table);

// Report of a failed exported file-access function (unless hushed).
void report_failure(const char *function, STATUS status);

// What read_oi_fits does between opening and closing the file, for a file
// already open (a memory file, say). Reports only what the table readers do.
STATUS read_open_oi_fits(fitsfile *fptr, oi_fits *pOi, STATUS *pStatus);
// What write_oi_fits does between creating and closing the file.
STATUS write_open_oi_fits(fitsfile *fptr, const oi_fits &oi, STATUS *pStatus);

} // namespace quorvel

#endif
