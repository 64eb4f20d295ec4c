// The complete model: files read and written back byte for byte, values as
// astropy reads them, accessors, and the editing functions.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "oimodel.h"

namespace {

// Without the variable, the tests must run from a directory directly below the top of the source
// tree.
std::string source_dir() {
  const char *s = getenv("QUORVEL_SOURCE_DIR");
  return s ? s : "..";
}

std::string data_file(const char *name) { return source_dir() + "/tests/data/" + name; }

// A file added here must pass both the byte comparison and the comparison with astropy.
const char *const kRealFiles[] = {"amber-rev1.fits", "gravity-rev2.fits", "wide-strings-rev2.fits"};

// Lets File release a model through the C interface. unique_ptr does not call it for a null
// pointer, so a failed read needs no special care.
struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using File = std::unique_ptr<qv_file, FileDeleter>;

// A failed read is recorded, not fatal, and returns an empty File; callers follow with ASSERT_TRUE
// before they use it. The message is fetched from CFITSIO's error stack only on failure.
File read_model(const std::string &path) {
  int status = 0;
  File f(qv_file_read(path.c_str(), &status));
  char msg[FLEN_ERRMSG] = "";
  if (status) fits_read_errmsg(msg);
  EXPECT_EQ(status, 0) << path << ": " << msg;
  return f;
}

// The buffer is copied and then freed here, so callers have nothing to release. If the write fails
// and leaves the pointer null and the size 0, the result is an empty vector.
std::vector<unsigned char> to_memory(const qv_file *f) {
  void *bytes = nullptr;
  size_t size = 0;
  int status = 0;
  qv_file_write_memory(f, &bytes, &size, &status);
  EXPECT_EQ(status, 0);
  std::vector<unsigned char> out(static_cast<unsigned char *>(bytes),
                                 static_cast<unsigned char *>(bytes) + size);
  free(bytes);
  return out;
}

// Collects standard output only; what the command writes to standard error goes where the test's
// own does. The pipe is read to its end before pclose(), which waits for the command. A command
// that cannot be started gives an empty string, one that fails also records a failure.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// 17 significant digits tell any two doubles apart, so equal text means equal values: 0.1 becomes
// 0.10000000000000001 here and in Python alike. NaN is spelled out because printf may write it
// with a sign.
std::string num(double v) {
  if (std::isnan(v)) return "nan";
  char b[40];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Every column of every OIFITS table, one line per column, as the model gives
// it: numbers converted to double with scaling (complex: real and imaginary),
// strings as strings.
std::string dump_model(const qv_file *f) {
  std::ostringstream o;
  for (int i = 0; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    // Other HDUs are skipped but still counted, so i remains the position in the file, as in the
    // script's enumerate().
    if (qv_hdu_kind(h) == QV_OTHER) continue;
    o << "HDU " << i << " " << qv_hdu_extname(h) << " " << qv_hdu_nrows(h) << "\n";
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      qv_column *col = qv_hdu_column(h, c);
      o << qv_column_name(col) << ":";
      int status = 0;
      char t = qv_column_type(col);
      if (t == 'A') {
        for (long long r = 0; r < qv_hdu_nrows(h); r++) {
          // Each string is a separate allocation, freed once it has been printed.
          char *s = qv_column_string(col, r, &status);
          o << " '" << s << "'";
          free(s);
        }
      } else if (t == 'X') {
        const unsigned char *d = static_cast<const unsigned char *>(qv_column_data_const(col));
        // For bits, per is the number of bytes in a row and rep the number of bits. The first bit
        // is the highest of its byte: bit 10 is in byte 1, shifted down by 7 - 2 = 5.
        long per = qv_column_row_elems(col), rep = qv_column_repeat(col);
        for (long long r = 0; r < qv_hdu_nrows(h); r++)
          for (long b = 0; b < rep; b++) o << " " << ((d[r * per + b / 8] >> (7 - b % 8)) & 1);
      } else if (t == 'C' || t == 'M') {
        // Counts complex values, not their halves: each takes 8 bytes as two floats or 16 as two
        // doubles. memcpy reads them without relying on the alignment of the buffer.
        size_t n = qv_column_row_elems(col) * qv_hdu_nrows(h);
        const char *d = static_cast<const char *>(qv_column_data_const(col));
        for (size_t k = 0; k < n; k++) {
          double re, im;
          if (t == 'C') {
            float p[2];
            memcpy(p, d + 8 * k, 8);
            re = p[0], im = p[1];
          } else {
            double p[2];
            memcpy(p, d + 16 * k, 16);
            re = p[0], im = p[1];
          }
          o << " " << num(re) << "," << num(im);
        }
      } else {
        // Integers equal to the column's null value must come out as NaN and logicals as 0 or 1,
        // since the script prints them so. The array is a new allocation, freed below.
        double *v = qv_column_to_double(col, &status);
        EXPECT_EQ(status, 0);
        size_t n = qv_column_row_elems(col) * qv_hdu_nrows(h);
        for (size_t k = 0; k < n; k++) o << " " << num(v[k]);
        free(v);
      }
      o << "\n";
    }
  }
  // Each line ends in a newline, the last one too. The script joins its lines and print() adds the
  // final newline, so the two texts can be compared whole.
  return o.str();
}

// The same as astropy reads it.
const char *kAstropyDump = R"PY(
import sys, numpy as np
from astropy.io import fits
kinds = {"OI_TARGET","OI_ARRAY","OI_WAVELENGTH","OI_VIS","OI_VIS2","OI_T3","OI_FLUX","OI_CORR","OI_INSPOL"}
def num(v):
    v = float(v)
    return "nan" if np.isnan(v) else "%.17g" % v
out = []
with fits.open(sys.argv[1]) as hl:
    for i, h in enumerate(hl):
        if not isinstance(h, fits.BinTableHDU) or h.header.get("EXTNAME", "").rstrip() not in kinds:
            continue
        out.append("HDU %d %s %d" % (i, h.header["EXTNAME"].rstrip(), h.header["NAXIS2"]))
        for c in h.columns:
            v = h.data.field(c.name)
            line = c.name + ":"
            fmt = c.format
            if fmt.format == "A":
                for r in range(len(v)):
                    s = v[r]
                    if isinstance(s, bytes): s = s.decode("latin-1")
                    line += " '" + str(s).rstrip(" ").split("\0")[0].rstrip(" ") + "'"
            elif fmt.format == "X":
                line += "".join(" %d" % b for b in np.asarray(v).ravel())
            elif fmt.format in ("C", "M"):
                line += "".join(" %s,%s" % (num(z.real), num(z.imag)) for z in np.asarray(v).ravel())
            else:
                a = np.asarray(v)
                if a.dtype == bool: a = a.astype(np.float64)
                if c.null is not None and a.dtype.kind in "iu":
                    raw = np.asarray(h.data.field(c.name)).ravel()
                    vals = [("nan" if x == c.null else num(x)) for x in raw]
                    line += "".join(" " + x for x in vals)
                    out.append(line)
                    continue
                line += "".join(" " + num(x) for x in a.ravel())
            out.append(line)
print("\n".join(out))
)PY";

// The script is written anew at each call and needs astropy in the system's Python. If it fails,
// run() records that, and the comparison that follows fails as well.
std::string dump_astropy(const std::string &path) {
  std::string script = fx::temp_path("dump.py");
  FILE *fp = fopen(script.c_str(), "w");
  fputs(kAstropyDump, fp);
  fclose(fp);
  return run("/usr/bin/python3 " + script + " '" + path + "'");
}

// Four routes must give the same bytes: to memory, to a file, read from memory and back, and
// through a copy. Nothing may be normalised on the way, neither padding nor the order or spelling
// of cards.
TEST(ModelRealFiles, ReadAndWrittenByteForByte) {
  for (const char *name : kRealFiles) {
    SCOPED_TRACE(name);
    std::string path = data_file(name);
    File f = read_model(path);
    ASSERT_TRUE(f);
    auto in = fx::file_bytes(path);
    EXPECT_TRUE(to_memory(f.get()) == in);
    // Through a file too, and from memory.
    std::string out = fx::temp_path(std::string("copy-") + name);
    int status = 0;
    EXPECT_EQ(qv_file_write(f.get(), out.c_str(), 0, &status), 0);
    EXPECT_TRUE(fx::file_bytes(out) == in);
    File m(qv_file_read_memory(in.data(), in.size(), &status));
    ASSERT_TRUE(m);
    EXPECT_TRUE(to_memory(m.get()) == in);
    // The copy must carry along whatever the writer needs to reproduce the input exactly.
    File c(qv_file_copy(f.get()));
    EXPECT_TRUE(to_memory(c.get()) == in);
  }
}

TEST(ModelRealFiles, EveryColumnAsAstropyReadsIt) {
  for (const char *name : kRealFiles) {
    SCOPED_TRACE(name);
    std::string path = data_file(name);
    File f = read_model(path);
    ASSERT_TRUE(f);
    std::string ours = dump_model(f.get()), theirs = dump_astropy(path);
    // Two empty dumps would be equal too, so this makes sure that there was something to compare.
    EXPECT_GT(ours.size(), 1000u);
    EXPECT_EQ(ours, theirs);
  }
}

// The counts and positions below belong to this one file. Changing the data file means changing
// them.
TEST(ModelRealFiles, Accessors) {
  File g = read_model(data_file("gravity-rev2.fits"));
  ASSERT_TRUE(g);
  EXPECT_EQ(qv_file_revision(g.get()), 2);
  EXPECT_EQ(qv_file_nhdu(g.get()), 13);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_WAVELENGTH), 2);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_FLUX), 2);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_CORR), 0);
  // The index counts tables of one kind from 0, so 1 is the second OI_VIS, which is HDU 9 of the
  // file. One past the last gives null, not an error.
  qv_hdu *vis = qv_file_table(g.get(), QV_OI_VIS, 1);
  ASSERT_NE(vis, nullptr);
  EXPECT_EQ(qv_file_hdu_index(g.get(), vis), 9);
  EXPECT_EQ(qv_file_table(g.get(), QV_OI_VIS, 2), nullptr);
  EXPECT_STREQ(qv_hdu_extname(vis), "OI_VIS");
  EXPECT_EQ(qv_hdu_revision(vis), 2);
  // The table names its wavelength table and array.
  char insname[69], w[69];
  int status = 0;
  qv_header_get_string(qv_hdu_header(vis), "INSNAME", insname, &status);
  ASSERT_EQ(status, 0);
  qv_hdu *wave = qv_hdu_wavelength(g.get(), vis);
  ASSERT_NE(wave, nullptr);
  // Asked for in lower case on purpose: keywords are found whatever their case.
  qv_header_get_string(qv_hdu_header(wave), "insname", w, &status);
  EXPECT_STREQ(w, insname);
  // Compares pointers: both ways of looking must lead to the same table inside the model, not to
  // copies.
  EXPECT_EQ(qv_file_find(g.get(), QV_OI_WAVELENGTH, insname), wave);
  // The number of channels is the number of rows of the wavelength table that the data table
  // names.
  EXPECT_EQ(qv_hdu_nwave(g.get(), vis), qv_hdu_nrows(wave));
  EXPECT_EQ(qv_hdu_array(g.get(), vis), qv_file_table(g.get(), QV_OI_ARRAY, 0));
  // The file has no OI_CORR, so the link is null.
  EXPECT_EQ(qv_hdu_corr(g.get(), vis), nullptr);
  // FLUXDATA finds GRAVITY's FLUX; case does not count.
  qv_hdu *flux = qv_file_table(g.get(), QV_OI_FLUX, 0);
  qv_column *fc = qv_hdu_find_column(flux, "fluxdata");
  ASSERT_NE(fc, nullptr);
  EXPECT_STREQ(qv_column_name(fc), "FLUX");
  // The other name holds for OI_FLUX only; an OI_VIS gets no substitute.
  EXPECT_EQ(qv_hdu_find_column(vis, "FLUXDATA"), nullptr);
  qv_hdu *vis2 = qv_file_table(g.get(), QV_OI_VIS2, 0);
  qv_column *v2 = qv_hdu_find_column(vis2, "Vis2Data");
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(qv_column_type(v2), 'D');
  // One row of VIS2DATA holds one value per channel.
  EXPECT_EQ(qv_column_repeat(v2), qv_hdu_nrows(qv_hdu_wavelength(g.get(), vis2)));
  EXPECT_EQ(qv_column_elem_size(v2), 8u);
  // Targets by TARGET_ID.
  EXPECT_EQ(qv_file_target_row(g.get(), 1), 0);
  EXPECT_EQ(qv_file_target_row(g.get(), 7), -1);
  // Notes: GRAVITY's extra columns and narrow strings.
  bool mntsta = false;
  // Looks for part of the text among all notes, so neither their order nor their number matters.
  for (int i = 0; i < qv_file_nnotes(g.get()); i++)
    mntsta = mntsta || strstr(qv_file_note(g.get(), i), "HDU 1 (OI_ARRAY): column MNTSTA") != nullptr;
  EXPECT_TRUE(mntsta);
  // The primary header keeps its cards in order (astropy counts 1374);
  // HIERARCH cards are found.
  const qv_header *ph = qv_hdu_header_const(qv_file_hdu(g.get(), 0));
  EXPECT_EQ(qv_header_ncards(ph), 1374);
  EXPECT_EQ(strncmp(qv_header_card(ph, 0), "SIMPLE  =", 9), 0);
  EXPECT_EQ(strlen(qv_header_card(ph, 0)), 80u);
  // The loop stops at the first HIERARCH card. The assertion after it is fatal because the index
  // is used next.
  int hier = -1;
  for (int i = 0; i < qv_header_ncards(ph) && hier < 0; i++)
    if (strncmp(qv_header_card(ph, i), "HIERARCH ESO ", 13) == 0) hier = i;
  ASSERT_GE(hier, 0);
  // "HIERARCH " is 9 characters long, so the name runs from there up to the '=', and the loop
  // below trims the blanks before it. The key must be found both without and with the prefix.
  std::string card = qv_header_card(ph, hier);
  std::string key = card.substr(9, card.find('=') - 9);
  while (key.back() == ' ') key.pop_back();
  EXPECT_EQ(qv_header_find(ph, key.c_str()), hier) << key;
  EXPECT_EQ(qv_header_find(ph, ("HIERARCH " + key).c_str()), hier) << key;
  EXPECT_EQ(qv_hdu_raw_data(qv_file_hdu(g.get(), 0), nullptr), qv_hdu_raw_data(qv_file_hdu(g.get(), 0), nullptr));

  File a = read_model(data_file("amber-rev1.fits"));
  ASSERT_TRUE(a);
  EXPECT_EQ(qv_file_revision(a.get()), 1);
  EXPECT_EQ(qv_hdu_revision(qv_file_table(a.get(), QV_OI_VIS, 0)), 1);
}

// Written values must come back unchanged from the text of their cards, so the doubles are
// compared exactly. The apostrophe tests quoting, since FITS doubles it inside a string.
TEST(ModelHeader, ValuesAndConversions) {
  File f(qv_file_new(2));
  ASSERT_TRUE(f);
  qv_header *h = qv_hdu_header(qv_file_hdu(f.get(), 0));
  int status = 0;
  qv_header_set_string(h, "OBJECT", "it's", "the target", &status);
  qv_header_set_long(h, "NUM_CHAN", 12, nullptr, &status);
  qv_header_set_double(h, "WAVELMIN", 0.1, nullptr, &status);
  qv_header_set_double(h, "BIG", 1e300, nullptr, &status);
  qv_header_set_double(h, "WHOLE", 3.0, nullptr, &status);
  qv_header_set_logical(h, "ATOMIC", 1, nullptr, &status);
  // One status has run through all the setters, so this single check covers them.
  ASSERT_EQ(status, 0);
  char s[69];
  long long l;
  double d;
  int b;
  qv_header_get_string(h, "object", s, &status);
  EXPECT_STREQ(s, "it's");
  qv_header_get_long(h, "NUM_CHAN", &l, &status);
  EXPECT_EQ(l, 12);
  qv_header_get_double(h, "WAVELMIN", &d, &status);
  EXPECT_EQ(d, 0.1);
  qv_header_get_double(h, "BIG", &d, &status);
  EXPECT_EQ(d, 1e300);
  qv_header_get_double(h, "WHOLE", &d, &status);
  EXPECT_EQ(d, 3.0);
  qv_header_get_logical(h, "ATOMIC", &b, &status);
  EXPECT_EQ(b, 1);
  // Not set above: creating the file for revision 2 wrote it.
  qv_header_get_string(h, "CONTENT", s, &status);
  EXPECT_STREQ(s, "OIFITS2");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(qv_file_revision(f.get()), 2);
  // A comment kept when none is given.
  qv_header_set_string(h, "OBJECT", "NEW", nullptr, &status);
  EXPECT_NE(strstr(qv_header_card(h, qv_header_find(h, "OBJECT")), "/ the target"), nullptr);

  // Each case reads a key that is missing or holds another type, with the getter chosen by which.
  struct Bad {
    const char *key;
    int want;
    int which; // 0 string, 1 long, 2 double, 3 logical
  } bad[] = {{"MISSING", KEY_NO_EXIST, 1}, {"OBJECT", BAD_C2I, 1}, {"OBJECT", BAD_C2D, 2},
             {"NUM_CHAN", BAD_LOGICALKEY, 3}, {"WAVELMIN", BAD_LOGICALKEY, 3}};
  for (const Bad &c : bad) {
    // Cleared for each case, since the last one left its error in it.
    status = 0;
    if (c.which == 1) qv_header_get_long(h, c.key, &l, &status);
    if (c.which == 2) qv_header_get_double(h, c.key, &d, &status);
    if (c.which == 3) qv_header_get_logical(h, c.key, &b, &status);
    EXPECT_EQ(status, c.want) << c.key;
  }
  // CFITSIO keeps its messages for the whole process. The expected ones are dropped, or a later
  // failure in read_model() could print one of them.
  fits_clear_errmsg();
  // Layout keywords and strings too long for a card are refused.
  for (const char *key : {"NAXIS", "BITPIX", "NAXIS1", "TFORM3", "SIMPLE", "XTENSION"}) {
    status = 0;
    EXPECT_EQ(qv_header_set_long(h, key, 1, nullptr, &status), BAD_KEYCHAR) << key;
  }
  status = 0;
  // A card has 80 columns: 10 go to the keyword and "= ", 2 to the quotes, which leaves 68 for the
  // text. So 69 is refused and 68 fits.
  EXPECT_EQ(qv_header_set_string(h, "LONG", std::string(69, 'x').c_str(), nullptr, &status), BAD_KEYCHAR);
  status = 0;
  EXPECT_EQ(qv_header_set_string(h, "LONG", std::string(68, 'x').c_str(), nullptr, &status), 0);
  // Inserted cards and removal.
  int n = qv_header_ncards(h);
  qv_header_insert_card(h, -1, "HISTORY one", &status);
  qv_header_insert_card(h, 1, "HISTORY two", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qv_header_ncards(h), n + 2);
  // The card is padded to 80 columns: 11 characters and 69 blanks.
  EXPECT_EQ(std::string(qv_header_card(h, 1)), "HISTORY two" + std::string(69, ' '));
  // Removes every card of that name and returns how many there were. A layout keyword stays, and
  // the answer is 0.
  EXPECT_EQ(qv_header_remove(h, "history"), 2);
  EXPECT_EQ(qv_header_remove(h, "NAXIS"), 0);
  EXPECT_EQ(qv_header_ncards(h), n);
  fits_clear_errmsg();
}

} // namespace
