// Test fixtures: odd FITS files written straight with CFITSIO, datasets built
// in memory, and catchers for the library's warnings.
#ifndef QUORVEL_TEST_FIXTURES_H
#define QUORVEL_TEST_FIXTURES_H

#include <fitsio.h>
#include <glib.h>
#include <sched.h>

#include <string>
#include <vector>

#include "oifile.h"
#include "oimodel.h"

namespace fx {

// While alive, the calling thread runs on the first `n` of the CPUs it may
// use, as under `taskset`; `ok` is false (nothing changed) when it has fewer.
struct PinCpus {
  explicit PinCpus(int n);
  ~PinCpus();
  PinCpus(const PinCpus &) = delete;
  PinCpus &operator=(const PinCpus &) = delete;
  bool ok = false;
  cpu_set_t old;
};

// A fresh path in a per-process temporary directory (nothing is created).
std::string temp_path(const std::string &name);

struct Col {
  std::string name, tform, unit;
};

// Standard revision-1 column sets, in the order the library writes them.
std::vector<Col> target_columns();
std::vector<Col> array_columns();
std::vector<Col> wavelength_columns();
std::vector<Col> vis_columns(int nwave);
std::vector<Col> vis2_columns(int nwave);
std::vector<Col> t3_columns(int nwave);

// Column sets with one column dropped, renamed or re-formed.
std::vector<Col> without(std::vector<Col> cols, const std::string &name);
std::vector<Col> with_tform(std::vector<Col> cols, const std::string &name,
                            const std::string &tform);
std::vector<Col> lower_case(std::vector<Col> cols);
std::vector<Col> reversed(std::vector<Col> cols);

// Writes a FITS file HDU by HDU. Every call fails the current test on a
// CFITSIO error.
class FitsBuilder {
 public:
  explicit FitsBuilder(const std::string &path);
  ~FitsBuilder();
  FitsBuilder(const FitsBuilder &) = delete;
  FitsBuilder &operator=(const FitsBuilder &) = delete;

  // An image extension (2x2 shorts).
  FitsBuilder &image();
  // A binary table of nrows zeroed rows; an empty extname writes no EXTNAME.
  FitsBuilder &table(const std::string &extname, const std::vector<Col> &cols, long nrows);
  FitsBuilder &key(const char *name, const char *value);
  FitsBuilder &key(const char *name, int value);
  FitsBuilder &key(const char *name, double value);
  FitsBuilder &delete_key(const char *name);
  // Cells of the current table, by column name (case-insensitive).
  FitsBuilder &put(const char *col, long row, const std::vector<double> &values);
  FitsBuilder &put_int(const char *col, long row, const std::vector<int> &values);
  FitsBuilder &put_flags(const char *col, long row, const std::vector<char> &flags);
  FitsBuilder &put_string(const char *col, long row, const char *value);
  // Overwrites a whole cell with NUL bytes: an undefined string or logical.
  FitsBuilder &put_undefined_string(const char *col, long row);
  // The standard header keywords of a table kind.
  FitsBuilder &array_keys(const char *arrname, int revision = 1);
  FitsBuilder &wavelength_keys(const char *insname, int revision = 1);
  FitsBuilder &data_keys(const char *insname, const char *arrname, int revision = 1);
  // Fills the OI_WAVELENGTH rows with 1.6e-6 m + 0.1e-6 m per channel.
  FitsBuilder &channels(long nwave);
  void close();
  fitsfile *fptr() { return fptr_; }

 private:
  int colnum(const char *col);
  fitsfile *fptr_ = nullptr;
  int status_ = 0;
};

// A small, complete OIFITS file: 2 targets, 1 array (ARR, 3 stations),
// wavelength tables INS_A (3 channels) and INS_B (2), one table of each data
// kind on INS_A, an OI_VIS2 on INS_B.
void write_sample(const std::string &path);

// A dataset built in memory with deterministic values.
struct Shape {
  int ntarget = 2;
  int nelement = 3;
  int nwave = 3;
  long numrec = 4;
};
void build_dataset(oi_fits *pOi, const Shape &shape = Shape());

// Collects GLib warnings of the default domain while alive.
class LogCatcher {
 public:
  LogCatcher();
  ~LogCatcher();
  std::vector<std::string> messages;

 private:
  static void handler(const gchar *, GLogLevelFlags, const gchar *, gpointer);
  guint id_;
};

// A file opened read-only for the length of a test.
struct OpenFile {
  explicit OpenFile(const std::string &path);
  ~OpenFile();
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  fitsfile *fptr = nullptr;
};

// Reads a whole file into memory.
std::vector<unsigned char> file_bytes(const std::string &path);

// The bytes the model's writer makes of `f` (qv_file_write_memory), into
// *out (left empty on failure); returns the status.
int model_bytes(const qv_file *f, std::vector<unsigned char> *out, int *status);

// Raw bytes, for damage that CFITSIO would not write itself.
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);
// Keeps the first `size` bytes of the file.
void truncate_file(const std::string &path, long size);
// Byte offsets of HDU `hdu` (1 is the primary): its header, its data, its end.
struct HduSpan {
  long header = 0, data = 0, end = 0;
};
HduSpan hdu_span(const std::string &path, int hdu);
// Rewrites the value of a header card of HDU `hdu` in place, byte for byte
// (`value` as it should stand after "= ", e.g. "'ABC'" or "12"); adds no card.
void set_card(const std::string &path, int hdu, const char *keyword, const std::string &value);
// Puts `card` (padded to 80 characters) in place of the card of `keyword`.
void replace_card(const std::string &path, int hdu, const char *keyword, const std::string &card);

} // namespace fx

#endif
