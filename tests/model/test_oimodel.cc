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
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oimodel.h"
#include "oischema.hh"

namespace {

// Without QUORVEL_SOURCE_DIR the test data is looked for under the parent of the working
// directory, so the tests must then run from a directory directly below the source tree.
std::string source_dir() {
  const char *s = getenv("QUORVEL_SOURCE_DIR");
  return s ? s : "..";
}

std::string data_file(const char *name) { return source_dir() + "/tests/data/" + name; }

// Each file here goes through both the byte-for-byte and the astropy comparison. An added file
// must therefore give an astropy dump of more than 1000 characters, which
// EveryColumnAsAstropyReadsIt demands.
const char *const kRealFiles[] = {"amber-rev1.fits", "gravity-rev2.fits", "wide-strings-rev2.fits"};

// Ties a model's life to its File. The HDU, header and column pointers taken from a model are
// never freed by the tests and must not be used once the File is gone; strings and converted
// arrays, by contrast, are released with free().
struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using File = std::unique_ptr<qv_file, FileDeleter>;

// A failed read is recorded as a non-fatal failure and the File is returned as it is, perhaps
// empty. Callers that go on to use the model therefore check it with ASSERT_TRUE first.
File read_model(const std::string &path) {
  int status = 0;
  File f(qv_file_read(path.c_str(), &status));
  const qv_error *e = qv_last_error();
  // The message is taken only when the status is set and an error is recorded, so a null pointer
  // is never followed and an old message is not shown for a good read.
  EXPECT_EQ(status, 0) << path << ": " << (status && e ? e->message : "");
  return f;
}

// Serialises the model without touching the disk. The tests compare the result with the bytes of a
// file to prove that nothing was lost or reformatted.
std::vector<unsigned char> to_memory(const qv_file *f) {
  std::vector<unsigned char> out;
  int status = 0;
  fx::model_bytes(f, &out, &status);
  EXPECT_EQ(status, 0);
  return out;
}

// Runs a shell command and returns what it prints to standard output. A non-zero exit fails the
// calling test, and standard error is caught only if the command itself redirects it. If the shell
// cannot be started the result is empty.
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

// Seventeen significant digits identify a double uniquely, so equal text means equal values. NaN
// is spelled out because printf may print a sign with it, while the Python side prints plain
// "nan".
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
    // The Python script leaves out the same HDUs: those that are not tables, those whose EXTNAME
    // is no OIFITS name, and tables with variable-length columns. Both sides must skip alike or
    // the dumps differ.
    if (qv_hdu_kind(h) == QV_OTHER) continue;
    // The index counts from 0 at the primary HDU, as enumerate() does over astropy's HDU list.
    o << "HDU " << i << " " << qv_hdu_extname(h) << " " << qv_hdu_nrows(h) << "\n";
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      qv_column *col = qv_hdu_column(h, c);
      o << qv_column_name(col) << ":";
      int status = 0;
      char t = qv_column_type(col);
      if (t == 'A') {
        for (long long r = 0; r < qv_hdu_nrows(h); r++) {
          // Each string is a fresh allocation that the caller frees. The script strips trailing
          // blanks and cuts at the first NUL to arrive at the same text.
          char *s = qv_column_string(col, r, &status);
          o << " '" << s << "'";
          free(s);
        }
      } else if (t == 'X') {
        const unsigned char *d = static_cast<const unsigned char *>(qv_column_data_const(col));
        // Bits are packed eight to a byte, highest first, and each row starts on a new byte: per
        // is the bytes in a row, rep the bits. In an 11X column (per 2, rep 11), bit 9 of row 1 is
        // byte 1 * 2 + 1 = 3, shifted right by 6. The unused low bits at the end of a row are not
        // printed.
        long per = qv_column_row_elems(col), rep = qv_column_repeat(col);
        for (long long r = 0; r < qv_hdu_nrows(h); r++)
          for (long b = 0; b < rep; b++) o << " " << ((d[r * per + b / 8] >> (7 - b % 8)) & 1);
      } else if (t == 'C' || t == 'M') {
        // Here n counts complex numbers, not floats, so the offsets below step by whole pairs: 8
        // bytes for C and 16 for M. The parts are copied out with memcpy because the data is held
        // as plain bytes.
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
        // Logicals, integers and reals all take this path. Scaling is applied and null integers
        // become NaN, which the script matches by comparing with TNULL itself. The array belongs
        // to the caller.
        double *v = qv_column_to_double(col, &status);
        EXPECT_EQ(status, 0);
        size_t n = qv_column_row_elems(col) * qv_hdu_nrows(h);
        for (size_t k = 0; k < n; k++) o << " " << num(v[k]);
        free(v);
      }
      o << "\n";
    }
  }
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
with fits.open(sys.argv[1], uint=False) as hl:
    for i, h in enumerate(hl):
        if not isinstance(h, fits.BinTableHDU) or h.header.get("EXTNAME", "").rstrip() not in kinds:
            continue
        if any(c.format.format in ("P", "Q") for c in h.columns):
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

// Writes the script to a temporary file and runs it on the path, quoted so that the shell leaves
// brackets and the like alone. The script joins its lines without a final newline and print adds
// one, which matches the "\n" that dump_model puts after its last line.
std::string dump_astropy(const std::string &path) {
  std::string script = fx::temp_path("dump.py");
  FILE *fp = fopen(script.c_str(), "w");
  fputs(kAstropyDump, fp);
  fclose(fp);
  return run("/usr/bin/python3 " + script + " '" + path + "'");
}

// Four routes must give back the same bytes: the model read from the file, the file written from
// it, a model read from memory, and a copy of the model.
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
    // The third argument, 0, forbids replacing a file, so the path must not exist yet when this
    // write is made.
    int status = 0;
    EXPECT_EQ(qv_file_write(f.get(), out.c_str(), 0, &status), 0);
    EXPECT_TRUE(fx::file_bytes(out) == in);
    File m(qv_file_read_memory(in.data(), in.size(), &status));
    ASSERT_TRUE(m);
    EXPECT_TRUE(to_memory(m.get()) == in);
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
    // Two empty dumps would also be equal. The size check makes sure that tables were really read
    // and compared.
    EXPECT_GT(ours.size(), 1000u);
    EXPECT_EQ(ours, theirs);
  }
}

// Holds lookups and counts against known facts of one revision 2 file. The literal numbers (13
// HDUs, HDU 9, 1374 cards) belong to gravity-rev2.fits and change if that file is replaced.
TEST(ModelRealFiles, Accessors) {
  File g = read_model(data_file("gravity-rev2.fits"));
  ASSERT_TRUE(g);
  EXPECT_EQ(qv_file_revision(g.get()), 2);
  EXPECT_EQ(qv_file_nhdu(g.get()), 13);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_WAVELENGTH), 2);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_FLUX), 2);
  EXPECT_EQ(qv_file_count(g.get(), QV_OI_CORR), 0);
  // The expected count is found by walking the HDUs. The comparison with 0 turns any non-zero
  // answer into exactly 1 before it is added.
  int data = 0;
  for (int i = 0; i < qv_file_nhdu(g.get()); i++)
    data += qv_kind_is_data(qv_hdu_kind(qv_file_hdu(g.get(), i))) != 0;
  EXPECT_EQ(qv_file_count_data(g.get()), data);
  EXPECT_GT(data, 0);
  EXPECT_EQ(qv_file_count_data(nullptr), 0);
  {
    // A block of a column is what the whole column's conversion gives there.
    const qv_column *amp = qv_hdu_find_column(qv_file_table(g.get(), QV_OI_VIS, 0), "VISAMP");
    int st = 0;
    double *all = qv_column_to_double(amp, &st);
    ASSERT_EQ(st, 0);
    const long long n = qv_hdu_nrows(qv_file_table(g.get(), QV_OI_VIS, 0)) * qv_column_row_elems(amp);
    // The block below starts at n - 7, so n must be large enough for that offset not to be
    // negative.
    ASSERT_GT(n, 10);
    std::vector<double> part(7);
    // Offset n - 7 with 7 elements ends exactly on the last element, the largest range that is
    // still allowed.
    EXPECT_EQ(qv_column_doubles(amp, n - 7, 7, part.data(), &st), 0);
    // Compared as bytes, because a NaN is not equal to itself and flagged data may hold some.
    for (int k = 0; k < 7; k++) EXPECT_EQ(std::memcmp(&part[k], &all[n - 7 + k], sizeof(double)), 0);
    free(all);
    // One element further and the range would end one past the column, so it is refused as a
    // whole.
    EXPECT_EQ(qv_column_doubles(amp, n - 6, 7, part.data(), &st), BAD_ELEM_NUM);
    // The error of the call before is still in st. It is cleared so that the negative offset is
    // judged by itself.
    st = 0;
    EXPECT_EQ(qv_column_doubles(amp, -1, 1, part.data(), &st), BAD_ELEM_NUM);
  }
  qv_hdu *vis = qv_file_table(g.get(), QV_OI_VIS, 1);
  ASSERT_NE(vis, nullptr);
  // The index counts the primary HDU as 0 and is not the number among tables of one kind: this is
  // the second OI_VIS, yet HDU 9.
  EXPECT_EQ(qv_file_hdu_index(g.get(), vis), 9);
  // Asking for a table past the last one of its kind gives null. There are two OI_VIS here,
  // numbered 0 and 1.
  EXPECT_EQ(qv_file_table(g.get(), QV_OI_VIS, 2), nullptr);
  EXPECT_STREQ(qv_hdu_extname(vis), "OI_VIS");
  EXPECT_EQ(qv_hdu_revision(vis), 2);
  // The table names its wavelength table and array.
  char insname[69], w[69];
  int status = 0;
  // The buffers hold 69 bytes: a string on one 80-character card has at most 68 characters, and
  // the terminating NUL follows.
  qv_header_get_string(qv_hdu_header(vis), "INSNAME", insname, &status);
  ASSERT_EQ(status, 0);
  qv_hdu *wave = qv_hdu_wavelength(g.get(), vis);
  ASSERT_NE(wave, nullptr);
  // The keyword is given in lower case on purpose; keywords are found in any case.
  qv_header_get_string(qv_hdu_header(wave), "insname", w, &status);
  EXPECT_STREQ(w, insname);
  EXPECT_EQ(qv_file_find(g.get(), QV_OI_WAVELENGTH, insname), wave);
  EXPECT_EQ(qv_hdu_nwave(g.get(), vis), qv_hdu_nrows(wave));
  EXPECT_EQ(qv_hdu_array(g.get(), vis), qv_file_table(g.get(), QV_OI_ARRAY, 0));
  // The file has no OI_CORR, as counted above, so there is nothing for the table to refer to.
  EXPECT_EQ(qv_hdu_corr(g.get(), vis), nullptr);
  // FLUXDATA finds GRAVITY's FLUX; case does not count.
  qv_hdu *flux = qv_file_table(g.get(), QV_OI_FLUX, 0);
  qv_column *fc = qv_hdu_find_column(flux, "fluxdata");
  ASSERT_NE(fc, nullptr);
  EXPECT_STREQ(qv_column_name(fc), "FLUX");
  // The other name for FLUX holds for OI_FLUX tables alone. In an OI_VIS the same request finds
  // nothing.
  EXPECT_EQ(qv_hdu_find_column(vis, "FLUXDATA"), nullptr);
  qv_hdu *vis2 = qv_file_table(g.get(), QV_OI_VIS2, 0);
  qv_column *v2 = qv_hdu_find_column(vis2, "Vis2Data");
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(qv_column_type(v2), 'D');
  // A per-channel column has as many elements in a row as the wavelength table it refers to has
  // rows.
  EXPECT_EQ(qv_column_repeat(v2), qv_hdu_nrows(qv_hdu_wavelength(g.get(), vis2)));
  EXPECT_EQ(qv_column_elem_size(v2), 8u);
  // Targets by TARGET_ID.
  EXPECT_EQ(qv_file_target_row(g.get(), 1), 0);
  // An identifier that no row carries gives -1, which no row index can be.
  EXPECT_EQ(qv_file_target_row(g.get(), 7), -1);
  // Notes: GRAVITY's extra columns and narrow strings.
  bool mntsta = false;
  for (int i = 0; i < qv_file_nnotes(g.get()); i++)
    mntsta = mntsta || strstr(qv_file_note(g.get(), i), "HDU 1 (OI_ARRAY): column MNTSTA") != nullptr;
  EXPECT_TRUE(mntsta);
  // The primary header keeps its cards in order (astropy counts 1374);
  // HIERARCH cards are found.
  const qv_header *ph = qv_hdu_header_const(qv_file_hdu(g.get(), 0));
  EXPECT_EQ(qv_header_ncards(ph), 1374);
  EXPECT_EQ(strncmp(qv_header_card(ph, 0), "SIMPLE  =", 9), 0);
  EXPECT_EQ(strlen(qv_header_card(ph, 0)), 80u);
  int hier = -1;
  // The loop stops at the first match, so hier is the position that qv_header_find must give for
  // that keyword.
  for (int i = 0; i < qv_header_ncards(ph) && hier < 0; i++)
    if (strncmp(qv_header_card(ph, i), "HIERARCH ESO ", 13) == 0) hier = i;
  ASSERT_GE(hier, 0);
  std::string card = qv_header_card(ph, hier);
  // "HIERARCH " is nine characters long, so the keyword proper starts at 9 and runs up to the
  // equals sign. Blanks before the sign are trimmed next, because they are no part of the name.
  std::string key = card.substr(9, card.find('=') - 9);
  while (key.back() == ' ') key.pop_back();
  // The keyword is found both bare and with the word HIERARCH in front, and both give the same
  // card.
  EXPECT_EQ(qv_header_find(ph, key.c_str()), hier) << key;
  EXPECT_EQ(qv_header_find(ph, ("HIERARCH " + key).c_str()), hier) << key;
  // The size pointer may be null, and two calls give the same address, so the raw data is not
  // copied out anew for each caller.
  EXPECT_EQ(qv_hdu_raw_data(qv_file_hdu(g.get(), 0), nullptr), qv_hdu_raw_data(qv_file_hdu(g.get(), 0), nullptr));

  File a = read_model(data_file("amber-rev1.fits"));
  ASSERT_TRUE(a);
  EXPECT_EQ(qv_file_revision(a.get()), 1);
  EXPECT_EQ(qv_hdu_revision(qv_file_table(a.get(), QV_OI_VIS, 0)), 1);
}

// Values are written and read back through the same header, so each pair of calls tests both the
// text put on the card and its parsing.
TEST(ModelHeader, ValuesAndConversions) {
  File f(qv_file_new(2));
  ASSERT_TRUE(f);
  qv_header *h = qv_hdu_header(qv_file_hdu(f.get(), 0));
  int status = 0;
  // On a FITS card a quote inside a string is written twice. It must come back as the single quote
  // it was.
  qv_header_set_string(h, "OBJECT", "it's", "the target", &status);
  qv_header_set_long(h, "NUM_CHAN", 12, nullptr, &status);
  // 0.1 has no exact binary form. The test asks for the very same double back, so the card must
  // carry enough digits, not a rounded value.
  qv_header_set_double(h, "WAVELMIN", 0.1, nullptr, &status);
  qv_header_set_double(h, "BIG", 1e300, nullptr, &status);
  qv_header_set_double(h, "WHOLE", 3.0, nullptr, &status);
  qv_header_set_logical(h, "ATOMIC", 1, nullptr, &status);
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
  // CONTENT was not set above. qv_file_new put it there because revision 2 was asked for.
  qv_header_get_string(h, "CONTENT", s, &status);
  EXPECT_STREQ(s, "OIFITS2");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(qv_file_revision(f.get()), 2);
  // A comment kept when none is given.
  qv_header_set_string(h, "OBJECT", "NEW", nullptr, &status);
  EXPECT_NE(strstr(qv_header_card(h, qv_header_find(h, "OBJECT")), "/ the target"), nullptr);

  // Each case reads an existing or missing key through a getter that cannot serve it, and expects
  // the CFITSIO code for that mismatch: a name read as a number, or a number read as a logical.
  struct Bad {
    const char *key;
    int want;
    int which; // 0 string, 1 long, 2 double, 3 logical
  } bad[] = {{"MISSING", KEY_NO_EXIST, 1}, {"OBJECT", BAD_C2I, 1}, {"OBJECT", BAD_C2D, 2},
             {"NUM_CHAN", BAD_LOGICALKEY, 3}, {"WAVELMIN", BAD_LOGICALKEY, 3}};
  for (const Bad &c : bad) {
    // Each case expects an error, so the one left by the case before has to be cleared first.
    status = 0;
    if (c.which == 1) qv_header_get_long(h, c.key, &l, &status);
    if (c.which == 2) qv_header_get_double(h, c.key, &d, &status);
    if (c.which == 3) qv_header_get_logical(h, c.key, &b, &status);
    EXPECT_EQ(status, c.want) << c.key;
  }
  // The refusals above were wanted. The recorded error is dropped so that it is not taken for a
  // failure of a later call.
  qv_error_clear();
  // Layout keywords are refused.
  for (const char *key : {"NAXIS", "BITPIX", "NAXIS1", "TFORM3", "SIMPLE", "XTENSION"}) {
    status = 0;
    // These keywords describe the layout of the data, which the model keeps itself. A value set by
    // hand could contradict the rows and columns held, so none may be written this way.
    EXPECT_EQ(qv_header_set_long(h, key, 1, nullptr, &status), BAD_KEYCHAR) << key;
  }
  status = 0;
  // 68 characters is the most that one card holds: 80, less 10 for the keyword and "= ", less the
  // two quotes.
  EXPECT_EQ(qv_header_set_string(h, "LONG", std::string(68, 'x').c_str(), nullptr, &status), 0);
  // Inserted cards and removal.
  int n = qv_header_ncards(h);
  // Position -1 appends. Position 1, in the next call, puts the card straight after SIMPLE and
  // moves the rest down.
  qv_header_insert_card(h, -1, "HISTORY one", &status);
  qv_header_insert_card(h, 1, "HISTORY two", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qv_header_ncards(h), n + 2);
  // A card is always given at its full 80 characters: 11 of text and 69 blanks here.
  EXPECT_EQ(std::string(qv_header_card(h, 1)), "HISTORY two" + std::string(69, ' '));
  // Removal takes every card of the keyword, in any case, and returns how many went: both HISTORY
  // cards.
  EXPECT_EQ(qv_header_remove(h, "history"), 2);
  // A layout keyword is not removed and counts as 0, which the unchanged number of cards confirms.
  EXPECT_EQ(qv_header_remove(h, "NAXIS"), 0);
  EXPECT_EQ(qv_header_ncards(h), n);
  qv_error_clear();
}

} // namespace

namespace {

// Channels per row in the generated files, and also the number of rows of their OI_WAVELENGTH
// table; the two must agree. The channel masks in the cutting tests are written for three.
const int kNwave = 3;

// Extra columns of every cell type, on OI_VIS: name, TFORM, TDIM or "",
// and keywords that scale or null them.
struct Extra {
  // An empty tdim or keys means that nothing is written for it. A tdim has exactly two axes, since
  // it is parsed as such, and keys lists its assignments in any order with blanks between them.
  const char *name, *tform, *tdim, *keys;
};
// The shapes are chosen against kNwave = 3. NS_J has three elements and is cut like a standard
// channel column. NS_3A is three characters of text, and NS_D is 3 by 2; neither may be cut. Tests
// rely on the order too: "S22_4" is NS_A as column 22 of OI_VIS, after 21 standard ones.
const Extra kExtras[] = {
    {"NS_A", "5A", "", ""},         {"NS_1A", "1A", "", ""},   {"NS_2A", "2A", "", ""},
    {"NS_3A", "3A", "", ""},        {"NS_L", "4L", "(2,2)", ""}, {"NS_X", "11X", "", ""},
    {"NS_B", "2B", "", ""},         {"NS_I", "I", "", ""},     {"NS_J", "3J", "", ""},
    {"NS_K", "K", "", ""},          {"NS_E", "E", "", ""},     {"NS_D", "6D", "(3,2)", ""},
    {"NS_C", "3C", "", ""},         {"NS_M", "M", "", ""},
    {"NS_SCAL", "J", "", "TSCAL=0.5 TZERO=10"}, {"NS_NULL", "I", "", "TNULL=-99"},
    {"NS_U16", "I", "", "TZERO=32768"},         {"NS_SB", "B", "", "TZERO=-128"},
};

// The assertion ends only this function, not its caller. A file that failed to build is still
// written further, and the failure shows in the test report.
void ck(int status, const char *what) { ASSERT_EQ(status, 0) << what; }

// Fills every cell of the current table with values that tell cells apart.
void fill_cells(fitsfile *fp, long nrows) {
  // CFITSIO calls do nothing once the status is set, so the first error survives the loops and one
  // check at the end is enough. Columns, rows and elements all count from 1 in these calls.
  int status = 0, ncols = 0;
  fits_get_num_cols(fp, &ncols, &status);
  for (int c = 1; c <= ncols; c++) {
    int type = 0;
    long repeat = 0, width = 0;
    fits_get_coltype(fp, c, &type, &repeat, &width, &status);
    for (long r = 1; r <= nrows; r++) {
      if (type == TSTRING) {
        // The text is cut to the column's width: column 22, row 4 gives "S22_4" in a 5A column,
        // while a 1A column is left with "S" alone. The tests look for both.
        std::string s = "S" + std::to_string(c) + "_" + std::to_string(r) + "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
        s.resize(std::min<size_t>(width, s.size()));
        char *p = const_cast<char *>(s.c_str());
        fits_write_col(fp, TSTRING, c, r, 1, 1, &p, &status);
      } else if (type == TLOGICAL) {
        std::vector<char> v(repeat);
        // Neighbours alternate along a row, down a column and between columns, so a shift by one
        // in any direction changes the values.
        for (long e = 0; e < repeat; e++) v[e] = static_cast<char>((r + e + c) % 2);
        fits_write_col(fp, TLOGICAL, c, r, 1, repeat, v.data(), &status);
        // Row 2 gets its second element undefined wherever a logical column has more than one. For
        // four elements to a row that is element 1 * 4 + 1 = 5, counted from 0 over the column.
        if (r == 2 && repeat > 1) fits_write_col_null(fp, c, r, 2, 1, &status);
      } else if (type == TBIT) {
        std::vector<char> v(repeat);
        // Of 11 bits, numbers 0, 3, 6 and 9 are set, so both bytes of such a cell hold a set bit.
        for (long e = 0; e < repeat; e++) v[e] = static_cast<char>((r * 3 + e) % 3 == 0);
        fits_write_col_bit(fp, c, r, 1, repeat, v.data(), &status);
      } else if (type == TCOMPLEX || type == TDBLCOMPLEX) {
        // Real and imaginary parts alternate, so e is twice the element number for a real part.
        // The steps are eighths, which a float holds exactly, so the single-precision columns lose
        // nothing.
        std::vector<double> v(2 * repeat);
        for (long e = 0; e < 2 * repeat; e++) v[e] = c + 0.5 * r - 0.125 * e;
        fits_write_col(fp, TDBLCOMPLEX, c, r, 1, repeat, v.data(), &status);
      } else {
        std::vector<double> v(repeat);
        // Byte columns use the factor 1 to stay in range. NS_SB is column 39 in revision 2: row 4
        // gives 43, stored as 171 because of TZERO = -128. With the factor 10 it would be far
        // above 255.
        for (long e = 0; e < repeat; e++) v[e] = (type == TBYTE ? 1 : 10) * c + r + 0.25 * e;
        fits_write_col(fp, TDOUBLE, c, r, 1, repeat, v.data(), &status);
      }
    }
  }
  ck(status, "fill");
}

// An OIFITS file of the revision holding every table kind it defines, each
// with every standard column of that revision (3 channels), OI_VIS also with
// columns of every cell type; an image, a foreign table, a table without
// EXTNAME and (revision 2) an OI_T3-named table of variable-length arrays
// between them.
void write_every_kind(const std::string &path, int revision) {
  using namespace quorvel::schema;
  // The builder and the raw CFITSIO calls below work on one open file. CFITSIO writes to its
  // current HDU, so everything a table needs must be done before the next table or image is begun.
  fx::FitsBuilder b(path);
  fitsfile *fp = b.fptr();
  int status = 0;
  if (revision == 2) b.key("CONTENT", "OIFITS2");
  b.key("ORIGIN", "quorvel tests");
  for (int kind = QV_OI_TARGET; kind < QV_NKINDS; kind++) {
    const Table *t = table(kind);
    // The defined field is a set of bits, one for each revision, so a kind or column may belong to
    // one revision or to both.
    if (!(t->defined & (revision == 2 ? Rev2 : Rev1))) continue;
    std::vector<fx::Col> cols;
    for (int i = 0; i < t->ncols; i++) {
      const Column &c = t->cols[i];
      if (!(c.defined & (revision == 2 ? Rev2 : Rev1))) continue;
      // Elements in a row: 1, the schema's own count (16 where it gives none), 3 for one per
      // channel, or 9 for channel by channel. With the type letter added it makes the TFORM, such
      // as "3D".
      long rep = c.repeat == Repeat::One ? 1 : c.repeat == Repeat::Fixed ? (c.count ? c.count : 16)
                 : c.repeat == Repeat::NWave ? kNwave : kNwave * kNwave;
      cols.push_back({c.name, std::to_string(rep) + c.type, c.unit ? c.unit : ""});
    }
    if (kind == QV_OI_VIS)
      for (const Extra &e : kExtras) cols.push_back({e.name, e.tform, ""});
    // OI_WAVELENGTH has one row for each channel. A data table's channel count must equal that, so
    // 3 and not 4.
    long rows = kind == QV_OI_WAVELENGTH ? kNwave : 4;
    b.table(t->extname, cols, rows);
    b.key("OI_REVN", t->revn[revision]);
    // Every named table is called NAME1, and the data tables refer to that name, so the references
    // resolve within the file.
    if (t->nameKey) b.key(t->nameKey, "NAME1");
    if (qv_kind_is_data(kind)) b.key("INSNAME", "NAME1").key("ARRNAME", "NAME1").key("DATE-OBS", "2020-01-01");
    if (qv_kind_is_data(kind) && revision == 2) b.key("CORRNAME", "NAME1");
    for (size_t i = 0; i < cols.size(); i++) {
      int n = static_cast<int>(i) + 1;
      // The nine elements of a row are given two axes of three. Cutting channels must later
      // shorten both.
      if (cols[i].name == "VISREFMAP") {
        long dims[2] = {kNwave, kNwave};
        fits_write_tdim(fp, n, 2, dims, &status);
      }
      for (const Extra &e : kExtras) {
        if (cols[i].name != e.name) continue;
        if (*e.tdim) {
          long dims[2];
          // Fills both axes from text such as "(2,2)". The values are the column's own shape and
          // have nothing to do with the number of rows.
          sscanf(e.tdim, "(%ld,%ld)", &dims[0], &dims[1]);
          fits_write_tdim(fp, n, 2, dims, &status);
        }
        double v;
        long long l;
        if (const char *s = strstr(e.keys, "TSCAL=")) {
          // The number starts six characters on, after "TSCAL=", and atof stops at the blank that
          // follows: "TSCAL=0.5 TZERO=10" gives 0.5.
          v = atof(s + 6);
          fits_write_key(fp, TDOUBLE, ("TSCAL" + std::to_string(n)).c_str(), &v, nullptr, &status);
        }
        if (const char *s = strstr(e.keys, "TZERO=")) {
          v = atof(s + 6);
          fits_write_key(fp, TDOUBLE, ("TZERO" + std::to_string(n)).c_str(), &v, nullptr, &status);
        }
        if (const char *s = strstr(e.keys, "TNULL=")) {
          l = atoll(s + 6);
          fits_write_key(fp, TLONGLONG, ("TNULL" + std::to_string(n)).c_str(), &l, nullptr, &status);
        }
      }
    }
    // CFITSIO reads the layout keywords again here. Without this it would not know the scaling
    // just written, and fill_cells would store the physical values unscaled.
    fits_set_hdustruc(fp, &status);
    ck(status, t->extname);
    fill_cells(fp, rows);
    if (kind == QV_OI_VIS) {
      int n = 0;
      fits_get_colnum(fp, CASEINSEN, const_cast<char *>("NS_NULL"), &n, &status);
      short nul = -99;
      fits_set_tscale(fp, n, 1.0, 0.0, &status);
      // The null value itself is stored in row 3, over what fill_cells put there. Read back, that
      // is index 2.
      fits_write_col(fp, TSHORT, n, 3, 1, 1, &nul, &status);
      ck(status, "null");
      // Undefined strings: every byte NUL.
      b.put_undefined_string("NS_2A", 3).put_undefined_string("NS_1A", 2);
    }
    // The image follows OI_TARGET directly and so becomes HDU 2, counted from 0, where the
    // round-trip test looks for it.
    if (kind == QV_OI_TARGET) b.image();
    if (kind == QV_OI_ARRAY) {
      b.table("TELLURICS", {{"CORR_SPEC", "3D", ""}}, 2);
      fill_cells(fp, 2);
    }
    if (kind == QV_OI_WAVELENGTH) {
      b.table("", {{"ANON", "2J", ""}}, 2);
      fill_cells(fp, 2);
    }
    // Its name is that of an OIFITS table but its column holds variable-length arrays, four floats
    // in row 1 and two in row 2. The model must not count it as an OI_T3.
    if (kind == QV_OI_T3 && revision == 2) {
      b.table("OI_T3", {{"VARIABLE", "1PE(4)", ""}}, 2);
      float v[4] = {1, 2, 3, 4};
      fits_write_col(fp, TFLOAT, 1, 1, 1, 4, v, &status);
      fits_write_col(fp, TFLOAT, 1, 2, 1, 2, v, &status);
      ck(status, "variable");
    }
  }
  b.close();
}

// Besides the bytes and the astropy dump, this checks single cells whose values follow from the
// formulas in fill_cells.
TEST(ModelFixtures, EveryKindAndCellTypeRoundTrips) {
  for (int revision = 1; revision <= 2; revision++) {
    SCOPED_TRACE(revision);
    std::string path = fx::temp_path("every" + std::to_string(revision) + ".fits");
    write_every_kind(path, revision);
    File f = read_model(path);
    ASSERT_TRUE(f);
    EXPECT_TRUE(to_memory(f.get()) == fx::file_bytes(path));
    EXPECT_EQ(dump_model(f.get()), dump_astropy(path));
    EXPECT_EQ(qv_file_revision(f.get()), revision);
    // Revision 1 defines just the kinds that come before QV_OI_FLUX, so this test depends on the
    // order of the kind constants.
    for (int kind = QV_OI_TARGET; kind < QV_NKINDS; kind++)
      EXPECT_EQ(qv_file_count(f.get(), kind), revision == 2 || kind < QV_OI_FLUX ? 1 : 0) << kind;
    // The image, the foreign table, the nameless one and the table of
    // variable-length arrays are held whole.
    int others = 0;
    for (int i = 0; i < qv_file_nhdu(f.get()); i++) others += qv_hdu_kind(qv_file_hdu(f.get(), i)) == QV_OTHER;
    // The primary HDU is the fourth besides the image, the foreign table and the nameless one.
    // Revision 2 adds the table of variable-length arrays.
    EXPECT_EQ(others, revision == 2 ? 5 : 4);
    const qv_hdu *img = qv_file_hdu(f.get(), 2);
    size_t size = 0;
    EXPECT_NE(qv_hdu_raw_data(img, &size), nullptr);
    // The size is that of the data alone: 8 bytes, without the fill that brings a FITS block to
    // 2880.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(qv_hdu_ncols(img), 0);

    qv_hdu *vis = qv_file_table(f.get(), QV_OI_VIS, 0);
    ASSERT_NE(vis, nullptr);
    // Every extra column is noted, in the words the tools print.
    std::string notes;
    for (int i = 0; i < qv_file_nnotes(f.get()); i++) notes += std::string(qv_file_note(f.get(), i)) + "\n";
    // Notes name the HDU by its index from 0, which differs between the revisions, so the label is
    // built from the model.
    std::string visLabel = "HDU " + std::to_string(qv_file_hdu_index(f.get(), vis)) + " (OI_VIS): column ";
    for (const Extra &e : kExtras)
      EXPECT_NE(notes.find(visLabel + e.name + " is not a standard column\n"), std::string::npos) << e.name << notes;
    // There are 18 extra columns, so 39 in revision 2 and 30 in revision 1.
    EXPECT_EQ(qv_hdu_ncols(vis), static_cast<int>(sizeof kExtras / sizeof kExtras[0]) +
                                     (revision == 2 ? 21 : 12));
    int status = 0;
    // Undefined logicals: row 2 (from 1), element 2.
    qv_column *l = qv_hdu_find_column(vis, "NS_L");
    ASSERT_NE(qv_column_undefined(l), nullptr);
    // Sixteen marks for 4 rows of 4, with the one written by fill_cells at index 5. The value
    // stored beneath the mark reads as 0, false.
    for (int e = 0; e < 16; e++) EXPECT_EQ(qv_column_undefined(l)[e], e == 5) << e;
    EXPECT_EQ(static_cast<const unsigned char *>(qv_column_data_const(l))[5], 0);
    long dims[4];
    EXPECT_EQ(qv_column_dims(l, dims, 4), 2);
    EXPECT_EQ(dims[0], 2);
    // FLAG has three elements to a row, so fill_cells left an undefined one there too and the
    // column must have its marks.
    EXPECT_EQ(qv_hdu_find_column(vis, "FLAG") ? qv_column_undefined(qv_hdu_find_column(vis, "FLAG")) != nullptr : false, true);
    // Scaled, unsigned and null columns: stored values, conversions scaled.
    qv_column *sc = qv_hdu_find_column(vis, "ns_scal");
    EXPECT_EQ(qv_column_scale(sc), 0.5);
    EXPECT_EQ(qv_column_zero(sc), 10.0);
    double *d = qv_column_to_double(sc, &status);
    long long *ll = qv_column_to_long(sc, &status);
    int32_t stored;
    memcpy(&stored, qv_column_data_const(sc), 4);
    // In revision 2 this is column 36, so row 1 holds 361. That is stored as (361 - 10) / 0.5 =
    // 702, and the conversion must lead back to 361.
    EXPECT_EQ(d[0], stored * 0.5 + 10);
    EXPECT_EQ(ll[0], static_cast<long long>(stored * 0.5 + 10));
    free(d);
    free(ll);
    qv_column *u = qv_hdu_find_column(vis, "NS_U16");
    ll = qv_column_to_long(u, &status);
    ASSERT_EQ(status, 0);
    int16_t raw16;
    memcpy(&raw16, qv_column_data_const(u), 2);
    // An unsigned 16-bit column is stored as signed with 32768 taken off. In revision 2, column
    // 38, row 1 holds 381 and is stored as -32387, which is why the raw value has to be negative.
    EXPECT_EQ(ll[0], raw16 + 32768LL);
    EXPECT_LT(raw16, 0);
    free(ll);
    qv_column *nul = qv_hdu_find_column(vis, "NS_NULL");
    long long tnull = 0;
    EXPECT_EQ(qv_column_tnull(nul, &tnull), 1);
    EXPECT_EQ(tnull, -99);
    d = qv_column_to_double(nul, &status);
    // Index 2 is the row given the null value; its neighbour must still convert to an ordinary
    // number.
    EXPECT_TRUE(std::isnan(d[2]));
    EXPECT_FALSE(std::isnan(d[1]));
    free(d);
    // Strings of one to three characters.
    qv_column *s1 = qv_hdu_find_column(vis, "NS_1A");
    // Rows count from 0 here and from 1 in fill_cells, so index 3 is its row 4. Only the first
    // letter of the text fits in one character.
    char *s = qv_column_string(s1, 3, &status);
    EXPECT_STREQ(s, "S");
    free(s);
    s = qv_column_string(s1, 1, &status);
    EXPECT_STREQ(s, "");
    free(s);
    s = qv_column_string(qv_hdu_find_column(vis, "NS_2A"), 2, &status);
    EXPECT_STREQ(s, "");
    free(s);
    // Text has no numeric value. The conversion returns null and sets the status, so there is
    // nothing to free.
    EXPECT_EQ(qv_column_to_double(s1, &status), nullptr);
    EXPECT_EQ(status, BAD_DATATYPE);
    status = 0;
    // Floating-point columns are refused as integers altogether, rather than being truncated.
    EXPECT_EQ(qv_column_to_long(qv_hdu_find_column(vis, "NS_E"), &status), nullptr);
    EXPECT_EQ(status, BAD_DATATYPE);
    status = 0;
    EXPECT_EQ(qv_column_elem_size(qv_hdu_find_column(vis, "NS_C")), 8u);
    EXPECT_EQ(qv_column_elem_size(qv_hdu_find_column(vis, "NS_M")), 16u);
    // For bit columns the two counts differ: 11 bits are the repeat, but they occupy 2 bytes of
    // each row.
    EXPECT_EQ(qv_column_row_elems(qv_hdu_find_column(vis, "NS_X")), 2);
    EXPECT_EQ(qv_column_repeat(qv_hdu_find_column(vis, "NS_X")), 11);
    if (revision == 2) {
      qv_column *map = qv_hdu_find_column(vis, "VISREFMAP");
      EXPECT_EQ(qv_column_dims(map, dims, 4), 2);
      EXPECT_EQ(dims[1], kNwave);
      EXPECT_EQ(qv_hdu_nwave(f.get(), vis), kNwave);
      EXPECT_EQ(qv_column_type(qv_hdu_find_column(qv_file_table(f.get(), QV_OI_INSPOL, 0), "JXX")), 'C');
      EXPECT_EQ(qv_hdu_corr(f.get(), vis), qv_file_table(f.get(), QV_OI_CORR, 0));
    }
    qv_error_clear();
  }
}

} // namespace

namespace {

// fitsverify's error count for a file (warnings, such as for NS_ columns
// of odd formats, are allowed).
int fitsverify_errors(const std::string &path) {
  // The closing "true" makes the command succeed whatever fitsverify returns. Otherwise run()
  // would fail the test over an exit code, although the summary line is what is judged here.
  std::string out = run("fitsverify -q '" + path + "' 2>&1; true");
  if (out.find("verification OK") != std::string::npos) return 0;
  // The summary comes in two spellings. If neither is found the result is -1, so an unreadable
  // report never passes for a file without errors.
  size_t at = out.find(" warnings and ");
  if (at == std::string::npos) at = out.find(" warning(s) and ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return -1;
  // Skips the "and " after the warnings and reads the number that follows: "3 warnings and 2
  // errors" gives 2.
  return atoi(out.c_str() + out.find("and ", at) + 4);
}

// Writes the model to a new file, checks it with fitsverify and astropy
// (every column, as the model re-read from the file gives it), and returns
// the model re-read.
File write_and_check(const qv_file *f, const std::string &name) {
  // The write does not replace a file, so each call in a test needs a name of its own.
  std::string path = fx::temp_path(name);
  int status = 0;
  EXPECT_EQ(qv_file_write(f, path.c_str(), 0, &status), 0);
  EXPECT_EQ(fitsverify_errors(path), 0) << path;
  File back = read_model(path);
  if (back) {
    EXPECT_EQ(dump_model(back.get()), dump_astropy(path)) << path;
  }
  // The writers to disk and to memory must agree on the edited model, not just on one that is as
  // it was read.
  EXPECT_TRUE(fx::file_bytes(path) == to_memory(f));
  return back;
}

// Gives an editable model with one table of each kind the revision defines. Two calls give two
// separate models, as the test of appending rows needs.
File every_kind(int revision) {
  std::string path = fx::temp_path("edit-src" + std::to_string(revision) + ".fits");
  write_every_kind(path, revision);
  return read_model(path);
}

// Returns a copy of a whole column as doubles, row after row, that stays valid while the table is
// edited. A missing column fails the test and gives an empty vector.
std::vector<double> values(const qv_hdu *h, const char *name) {
  const qv_column *c = qv_hdu_find_column(h, name);
  EXPECT_NE(c, nullptr) << name;
  if (!c) return {};
  int status = 0;
  double *d = qv_column_to_double(c, &status);
  std::vector<double> v(d, d + qv_column_row_elems(c) * qv_hdu_nrows(h));
  free(d);
  return v;
}

// A failed lookup gives the status in angle brackets, "<202>" for a missing keyword, so it cannot
// be mistaken for a value. The error it leaves is cleared, since callers may ask for absent keys.
std::string card_value_of(const qv_hdu *h, const char *key) {
  char v[69] = "";
  int status = 0;
  qv_header_get_string(qv_hdu_header_const(h), key, v, &status);
  qv_error_clear();
  return status ? "<" + std::to_string(status) + ">" : v;
}

TEST(ModelEdit, ChannelCutCutsEveryChannelColumnAndBothAxesOfVisrefmap) {
  File f = every_kind(2);
  ASSERT_TRUE(f);
  qv_hdu *vis = qv_file_table(f.get(), QV_OI_VIS, 0);
  // These are copies taken before the cut, which changes the columns themselves.
  auto amp = values(vis, "VISAMP"), map = values(vis, "VISREFMAP"), nsj = values(vis, "NS_J");
  auto nsd = values(vis, "NS_D"), sta = values(vis, "STA_INDEX");
  const qv_column *l = qv_hdu_find_column(vis, "FLAG");
  // Twelve marks: 4 rows of 3 channels. They are copied because the cut shortens the array behind
  // the pointer.
  std::vector<unsigned char> flagUndef(qv_column_undefined(l), qv_column_undefined(l) + 12);
  // Drops the middle channel, so old channels 0 and 2 become 0 and 1.
  const unsigned char keep[kNwave] = {1, 0, 1};
  int status = 0;
  ASSERT_EQ(qv_hdu_select_channels(vis, kNwave, keep, &status), 0);
  EXPECT_EQ(qv_hdu_nwave(f.get(), vis), 2);
  auto amp2 = values(vis, "VISAMP"), map2 = values(vis, "VISREFMAP"), nsj2 = values(vis, "NS_J");
  // Four rows of 2 channels, and below four rows of 2 by 2.
  ASSERT_EQ(amp2.size(), 8u);
  ASSERT_EQ(map2.size(), 16u);
  for (int r = 0; r < 4; r++) {
    EXPECT_EQ(amp2[2 * r], amp[3 * r]);
    EXPECT_EQ(amp2[2 * r + 1], amp[3 * r + 2]);
    EXPECT_EQ(nsj2[2 * r + 1], nsj[3 * r + 2]);
    const int ch[2] = {0, 2};
    // The kept channels are picked on both axes. For row 1, j = 1 and i = 0, the new element 4 + 2
    // + 0 = 6 must be the old element 9 + 3 * 2 + 0 = 15.
    for (int j = 0; j < 2; j++)
      for (int i = 0; i < 2; i++) EXPECT_EQ(map2[4 * r + 2 * j + i], map[9 * r + 3 * ch[j] + ch[i]]);
    EXPECT_EQ(qv_column_undefined(l)[2 * r + 1], flagUndef[3 * r + 2]);
  }
  // Not per-channel: STA_INDEX, strings, the 3x2 column.
  EXPECT_EQ(values(vis, "STA_INDEX"), sta);
  EXPECT_EQ(values(vis, "NS_D"), nsd);
  // The 3 is the width of the text and merely equals the number of channels.
  EXPECT_EQ(qv_column_repeat(qv_hdu_find_column(vis, "NS_3A")), 3);
  long dims[2];
  qv_column_dims(qv_hdu_find_column(vis, "VISREFMAP"), dims, 2);
  EXPECT_EQ(dims[0], 2);
  EXPECT_EQ(dims[1], 2);
  // A wrong channel count is refused.
  EXPECT_EQ(qv_hdu_select_channels(vis, kNwave, keep, &status), BAD_ELEM_NUM);
  status = 0;
  // OI_TARGET has no channels to select from, whatever count is given.
  EXPECT_EQ(qv_hdu_select_channels(qv_file_table(f.get(), QV_OI_TARGET, 0), 1, keep, &status), NOT_BTABLE);
  status = 0;
  // The other channel tables cut too; INSPOL's complex columns.
  for (int kind : {QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX, QV_OI_INSPOL}) {
    qv_hdu *t = qv_file_table(f.get(), kind, 0);
    EXPECT_EQ(qv_hdu_select_channels(t, kNwave, keep, &status), 0) << kind;
    EXPECT_EQ(qv_hdu_nwave(f.get(), t), 2) << kind;
  }
  const qv_column *jxx = qv_hdu_find_column(qv_file_table(f.get(), QV_OI_INSPOL, 0), "JXX");
  EXPECT_EQ(qv_column_repeat(jxx), 2);
  float z[2];
  // Each element of JXX is 8 bytes, so the second one kept, channel 3 as written, starts at byte
  // 8.
  memcpy(z, static_cast<const char *>(qv_column_data_const(jxx)) + 8, 8);
  EXPECT_EQ(z[0], 5.0f); // row 1, channel 3 as written: 5 + 0.5 - 0.125 * 4
  File back = write_and_check(f.get(), "cut.fits");
  ASSERT_TRUE(back);
  qv_hdu *bv = qv_file_table(back.get(), QV_OI_VIS, 0);
  EXPECT_EQ(values(bv, "VISAMP"), amp2);
  EXPECT_EQ(values(bv, "VISREFMAP"), map2);
  // Column 5 is VISAMP. Its TFORM was 3D, and the card must follow the new width.
  EXPECT_EQ(card_value_of(bv, "TFORM5"), "2D");
  qv_error_clear();
}

TEST(ModelEdit, ChannelCutFollowsTdimOrRefusesOneItCannot) {
  std::string path = fx::temp_path("tdim-cut.fits");
  fx::Shape six;
  six.nwave = 6;
  oi_fits oi;
  fx::build_dataset(&oi, six);
  int status = 0;
  // Clears away a file that an earlier run may have left under this name.
  std::remove(path.c_str());
  write_oi_fits(path.c_str(), oi, &status);
  free_oi_fits(&oi);
  File f = read_model(path);
  ASSERT_TRUE(f);
  qv_hdu *vis2 = qv_file_table(f.get(), QV_OI_VIS2, 0);
  ASSERT_EQ(qv_hdu_nwave(f.get(), vis2), 6);
  // Both shapes hold six elements, one for each channel. In (1,6) one axis is the channels, while
  // (3,2) spreads them over two axes.
  const long column[2] = {1, 6}, block[2] = {3, 2};
  ASSERT_NE(qv_hdu_add_column(vis2, "BY_CHANNEL", 'D', 6, column, 2, "", -1, &status), nullptr);
  ASSERT_NE(qv_hdu_add_column(vis2, "BLOCK", 'E', 6, block, 2, "", -1, &status), nullptr);
  // Keeps channels 0, 2, 4 and 5, four in all.
  const unsigned char keep[6] = {1, 0, 1, 0, 1, 1};
  // Which channel each cell of a 3x2 block is, the cut cannot tell.
  EXPECT_EQ(qv_hdu_select_channels(vis2, 6, keep, &status), BAD_TDIM);
  ASSERT_NE(qv_last_error(), nullptr);
  EXPECT_STREQ(qv_last_error()->message, "column BLOCK: a channel cut cannot follow TDIM (3,2)");
  // The refusal comes before anything is changed: the table still has all six channels, BY_CHANNEL
  // included.
  EXPECT_EQ(qv_hdu_nwave(f.get(), vis2), 6);
  status = 0;
  ASSERT_EQ(qv_hdu_remove_column(vis2, "BLOCK", &status), 0);
  ASSERT_EQ(qv_hdu_select_channels(vis2, 6, keep, &status), 0);
  long dims[2] = {0, 0};
  // With the block gone the cut goes through, and the channel axis alone shrinks: (1,6) becomes
  // (1,4).
  ASSERT_EQ(qv_column_dims(qv_hdu_find_column(vis2, "BY_CHANNEL"), dims, 2), 2);
  EXPECT_EQ(dims[0], 1);
  EXPECT_EQ(dims[1], 4);
  File back = write_and_check(f.get(), "tdim-cut-out.fits");
  ASSERT_TRUE(back);
  // A note on TDIM after reading back would mean that the card written does not suit the column.
  for (int i = 0; i < qv_file_nnotes(back.get()); i++)
    EXPECT_EQ(std::string(qv_file_note(back.get(), i)).find("TDIM"), std::string::npos)
        << qv_file_note(back.get(), i);
  fits_clear_errmsg();
}

TEST(ModelEdit, RowsSelectedAppendedAndResized) {
  File f = every_kind(2);
  ASSERT_TRUE(f);
  qv_hdu *vis = qv_file_table(f.get(), QV_OI_VIS, 0);
  auto mjd = values(vis, "MJD"), amp = values(vis, "VISAMP");
  // Keeps rows 1 and 3, counted from 0, which become rows 0 and 1.
  const unsigned char keep[4] = {0, 1, 0, 1};
  int status = 0;
  ASSERT_EQ(qv_hdu_select_rows(vis, keep, &status), 0);
  EXPECT_EQ(qv_hdu_nrows(vis), 2);
  EXPECT_EQ(values(vis, "MJD"), (std::vector<double>{mjd[1], mjd[3]}));
  // Three channels to a row: element 3 is the start of new row 1, and element 9 was the start of
  // old row 3.
  EXPECT_EQ(values(vis, "VISAMP")[3], amp[9]);
  // The undefined logical of row 2 (index 1) moved to row index 0.
  const unsigned char *u = qv_column_undefined(qv_hdu_find_column(vis, "NS_L"));
  ASSERT_NE(u, nullptr);
  // Two rows of four marks. The one at 5 belonged to old row 1, so it must have moved along with
  // its row to 1.
  for (int e = 0; e < 8; e++) EXPECT_EQ(u[e], e == 1) << e;
  char *s = qv_column_string(qv_hdu_find_column(vis, "NS_A"), 1, &status);
  // The text names its origin: column 22, row 4 counted from 1, which is the second row kept.
  EXPECT_STREQ(s, "S22_4");
  free(s);

  // Appending a table to itself doubles it.
  ASSERT_EQ(qv_hdu_append_rows(vis, vis, &status), 0);
  EXPECT_EQ(qv_hdu_nrows(vis), 4);
  EXPECT_EQ(values(vis, "MJD"), (std::vector<double>{mjd[1], mjd[3], mjd[1], mjd[3]}));
  // The marks are fetched again, because appending may have moved them. The copied one is at row
  // 2, element 1: 2 * 4 + 1 = 9.
  u = qv_column_undefined(qv_hdu_find_column(vis, "NS_L"));
  EXPECT_EQ(u[9], 1);
  // Tables of another kind or other columns are refused.
  EXPECT_EQ(qv_hdu_append_rows(vis, qv_file_table(f.get(), QV_OI_VIS2, 0), &status), NOT_BTABLE);
  status = 0;
  File g = every_kind(2);
  qv_hdu *other = qv_file_table(g.get(), QV_OI_VIS, 0);
  qv_hdu_remove_column(other, "NS_K", &status);
  // The other table lacks NS_K, so its rows could not fill every column. The row count checked
  // below shows that nothing was appended.
  EXPECT_EQ(qv_hdu_append_rows(vis, other, &status), COL_NOT_FOUND);
  status = 0;
  EXPECT_EQ(qv_hdu_nrows(vis), 4);

  // Resizing: new rows zero-filled, strings blank.
  ASSERT_EQ(qv_hdu_set_nrows(vis, 6, &status), 0);
  EXPECT_EQ(values(vis, "MJD")[5], 0.0);
  s = qv_column_string(qv_hdu_find_column(vis, "NS_A"), 5, &status);
  EXPECT_STREQ(s, "");
  // Row 5 of a 5A column starts at byte 25. It must hold a blank there, while numbers in new rows
  // are zero.
  EXPECT_EQ(static_cast<const char *>(qv_column_data_const(qv_hdu_find_column(vis, "NS_A")))[5 * 5], ' ');
  free(s);
  File back = write_and_check(f.get(), "rows.fits");
  ASSERT_TRUE(back);
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(back.get(), QV_OI_VIS, 0)), 6);
  // Shrinking keeps rows from the start and drops the rest.
  ASSERT_EQ(qv_hdu_set_nrows(vis, 1, &status), 0);
  EXPECT_EQ(values(vis, "MJD"), std::vector<double>{mjd[1]});
  write_and_check(f.get(), "rows1.fits");
  qv_error_clear();
}

TEST(ModelEdit, ColumnsAddedAndRemovedRenumberTheLayoutCards) {
  File f = every_kind(2);
  ASSERT_TRUE(f);
  qv_hdu *vis = qv_file_table(f.get(), QV_OI_VIS, 0);
  // Two columns are removed and two added below, so the count must come back to n, and the highest
  // column number is again n.
  int n = qv_hdu_ncols(vis), status = 0;
  auto kept = values(vis, "NS_M");
  ASSERT_EQ(qv_hdu_remove_column(vis, "ns_k", &status), 0);
  ASSERT_EQ(qv_hdu_remove_column(vis, "TIME", &status), 0);
  long dims[2] = {2, 3};
  // Position 1 makes it the second column, which is why the cards TFORM2, TDIM2 and TUNIT2 are
  // checked for it. The columns behind it are all renumbered.
  qv_column *c = qv_hdu_add_column(vis, "NS_NEW", 'E', 6, dims, 2, "m", 1, &status);
  ASSERT_NE(c, nullptr);
  float *d = static_cast<float *>(qv_column_data(c));
  // Four rows of 2 * 3 = 6 elements; the last, 0.5 * 23 = 11.5, is looked for after reading back.
  for (int i = 0; i < 24; i++) d[i] = 0.5f * i;
  qv_column *x = qv_hdu_add_column(vis, "NS_BITS", 'X', 3, nullptr, 0, nullptr, -1, &status);
  ASSERT_NE(x, nullptr);
  // Three bits take one byte to a row, so this is row 2. The top three bits of 0xa0 are 1, 0, 1,
  // and the unused ones are zero.
  static_cast<unsigned char *>(qv_column_data(x))[2] = 0xa0;
  ASSERT_EQ(status, 0);
  EXPECT_EQ(qv_hdu_ncols(vis), n);
  EXPECT_STREQ(qv_column_name(qv_hdu_column(vis, 1)), "NS_NEW");
  // The name differs from NS_NEW only in case, which does not make it a new one.
  EXPECT_EQ(qv_hdu_add_column(vis, "ns_new", 'D', 1, nullptr, 0, nullptr, -1, &status), nullptr);
  EXPECT_EQ(status, COL_NOT_UNIQUE);
  status = 0;
  // The axes give 2 * 3 = 6 elements but the column has 4, so the shape is refused.
  EXPECT_EQ(qv_hdu_add_column(vis, "NS_BAD", 'D', 4, dims, 2, nullptr, -1, &status), nullptr);
  EXPECT_EQ(status, BAD_TDIM);
  status = 0;
  EXPECT_EQ(qv_hdu_remove_column(vis, "NOPE", &status), COL_NOT_FOUND);
  status = 0;
  // The primary HDU is no table and takes no columns.
  EXPECT_EQ(qv_hdu_add_column(qv_file_hdu(f.get(), 0), "A", 'D', 1, nullptr, 0, nullptr, -1, &status), nullptr);
  EXPECT_EQ(status, NOT_BTABLE);
  status = 0;
  // The cards: one TTYPEn and TFORMn per column, numbered in order.
  const qv_header *h = qv_hdu_header_const(vis);
  for (int i = 0; i < qv_hdu_ncols(vis); i++) {
    std::string k = std::to_string(i + 1);
    EXPECT_EQ(card_value_of(vis, ("TTYPE" + k).c_str()), qv_column_name(qv_hdu_column(vis, i)));
  }
  // A card numbered past the last column would be left over from before the renumbering.
  EXPECT_EQ(qv_header_find(h, ("TTYPE" + std::to_string(n + 1)).c_str()), -1);
  EXPECT_EQ(card_value_of(vis, "TFORM2"), "6E");
  EXPECT_EQ(card_value_of(vis, "TDIM2"), "(2,3)");
  EXPECT_EQ(card_value_of(vis, "TUNIT2"), "m");
  EXPECT_EQ(values(vis, "NS_M"), kept);
  File back = write_and_check(f.get(), "cols.fits");
  ASSERT_TRUE(back);
  qv_hdu *bv = qv_file_table(back.get(), QV_OI_VIS, 0);
  EXPECT_EQ(values(bv, "NS_NEW")[23], 11.5);
  EXPECT_EQ(qv_hdu_find_column(bv, "NS_K"), nullptr);
  // Every column and every remaining keyword, TNULL and TZERO included, as before.
  EXPECT_EQ(values(bv, "NS_U16"), values(vis, "NS_U16"));
  // The null value in row 3 is still recognised, so TNULL moved along with its column.
  EXPECT_TRUE(std::isnan(values(bv, "NS_NULL")[2]));
  qv_error_clear();
}

TEST(ModelEdit, TablesAddedFromScratchAndRemoved) {
  File f(qv_file_new(2));
  int status = 0;
  qv_header_set_string(qv_hdu_header(qv_file_hdu(f.get(), 0)), "ORIGIN", "test", nullptr, &status);
  // The numbers are the revision, the rows, the channels and the position. Channels are 0 for the
  // tables without any, and -1 appends.
  qv_hdu *t = qv_file_add_table(f.get(), QV_OI_TARGET, 2, 1, 0, -1, &status);
  qv_hdu *w = qv_file_add_table(f.get(), QV_OI_WAVELENGTH, 2, 4, 0, -1, &status);
  qv_hdu *v = qv_file_add_table(f.get(), QV_OI_VIS, 2, 3, 4, -1, &status);
  // Position 1 puts this table right behind the primary HDU, so the three made before move up by
  // one.
  qv_hdu *c = qv_file_add_table(f.get(), QV_OI_CORR, 2, 2, 0, 1, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t && w && v && c);
  EXPECT_EQ(qv_file_hdu_index(f.get(), c), 1);
  EXPECT_EQ(qv_hdu_revision(v), 2);
  // A table has its own revision number: OI_CORR is at 1 in a file of revision 2.
  EXPECT_EQ(qv_hdu_revision(c), 1);
  EXPECT_EQ(qv_hdu_nrows(v), 3);
  EXPECT_EQ(qv_column_repeat(qv_hdu_find_column(v, "VISAMP")), 4);
  EXPECT_EQ(qv_column_repeat(qv_hdu_find_column(v, "STA_INDEX")), 2);
  EXPECT_EQ(qv_hdu_find_column(v, "VISREFMAP"), nullptr); // optional
  EXPECT_STREQ(qv_column_unit(qv_hdu_find_column(v, "VISPHI")), "deg");
  // Names are matched as FITS compares them: any case, trailing blanks not counted.
  EXPECT_EQ(qv_hdu_find_column(v, "visphi  "), qv_hdu_find_column(v, "VISPHI"));
  EXPECT_EQ(qv_hdu_find_column(v, "VISPH"), nullptr);
  EXPECT_EQ(qv_hdu_find_column(v, " VISPHI"), nullptr);
  EXPECT_EQ(card_value_of(v, "ARRNAME"), "");
  EXPECT_EQ(qv_hdu_nwave(f.get(), v), 4);
  qv_column_set_string(qv_hdu_find_column(t, "TARGET"), 0, "HD 1234", &status);
  // The column is 16 characters wide. A longer text is refused rather than cut, and the value set
  // before stays, as the file read back shows.
  EXPECT_EQ(qv_column_set_string(qv_hdu_find_column(t, "TARGET"), 0, std::string(17, 'x').c_str(), &status), COL_TOO_WIDE);
  status = 0;
  qv_header_set_string(qv_hdu_header(w), "INSNAME", "INS", nullptr, &status);
  qv_header_set_string(qv_hdu_header(v), "INSNAME", "INS", nullptr, &status);
  // The two tables are linked just by the equal names set above, not by position.
  EXPECT_EQ(qv_hdu_wavelength(f.get(), v), w);
  File back = write_and_check(f.get(), "scratch.fits");
  ASSERT_TRUE(back);
  EXPECT_EQ(qv_file_revision(back.get()), 2);
  qv_hdu *bt = qv_file_table(back.get(), QV_OI_TARGET, 0);
  char *s = qv_column_string(qv_hdu_find_column(bt, "TARGET"), 0, &status);
  EXPECT_STREQ(s, "HD 1234");
  free(s);
  // A revision-1 model holds no OI_FLUX; index 0 is the primary HDU's.
  EXPECT_EQ(qv_file_add_table(f.get(), QV_OI_FLUX, 1, 1, 1, -1, &status), nullptr);
  EXPECT_EQ(status, NOT_BTABLE);
  status = 0;
  // A well-formed request otherwise; position 0 alone is what makes it fail.
  EXPECT_EQ(qv_file_add_table(f.get(), QV_OI_VIS, 2, 1, 1, 0, &status), nullptr);
  EXPECT_EQ(status, BAD_HDU_NUM);
  status = 0;
  // A copy from another model, and removal.
  File g = read_model(data_file("amber-rev1.fits"));
  qv_hdu *copy = qv_file_insert_copy(f.get(), qv_file_table(g.get(), QV_OI_T3, 0), -1, &status);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(qv_file_count(f.get(), QV_OI_T3), 1);
  // The primary HDU of a model cannot be inserted as an extension of another.
  EXPECT_EQ(qv_file_insert_copy(f.get(), qv_file_hdu(g.get(), 0), -1, &status), nullptr);
  status = 0;
  int n = qv_file_nhdu(f.get());
  // Index 1 is the OI_CORR placed there above, so its count must drop to zero.
  EXPECT_EQ(qv_file_remove_hdu(f.get(), 1, &status), 0);
  EXPECT_EQ(qv_file_nhdu(f.get()), n - 1);
  EXPECT_EQ(qv_file_count(f.get(), QV_OI_CORR), 0);
  // A file cannot be without its primary HDU, so its removal is refused.
  EXPECT_EQ(qv_file_remove_hdu(f.get(), 0, &status), BAD_HDU_NUM);
  status = 0;
  write_and_check(f.get(), "scratch2.fits");
  qv_error_clear();
}

// What the lookups must give, found the long way: every HDU's place, each
// kind's tables in file order, and for each name the first table of the kind
// whose name (trailing blanks not counting) it is.
void expect_lookups_as_walked(const qv_file *f, const char *step) {
  SCOPED_TRACE(step);
  // Indexed by kind, this gives the place in keys of the keyword that names such a table, or 0 for
  // kinds looked up by no name. It must follow the order of the kind constants and grow with them.
  const int key[QV_NKINDS] = {0, 0, 1, 2, 0, 0, 0, 0, 3, 0};
  const char *const keys[] = {nullptr, "ARRNAME", "INSNAME", "CORRNAME"};
  std::vector<std::string> names = {"NOSUCH", ""};
  for (int i = 0; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    EXPECT_EQ(qv_file_hdu_index(f, h), i);
    int k = key[qv_hdu_kind(h)];
    int st = 0;
    // The long form is used because a name may run over several cards; one step below sets 100
    // characters. The string is the caller's to free.
    char *v = k ? qv_header_get_long_string(qv_hdu_header_const(h), keys[k], &st) : nullptr;
    // Each name is tried as it stands and with two blanks added, and both must find the same
    // table.
    if (v) names.push_back(v), names.push_back(std::string(v) + "  ");
    free(v);
  }
  for (int kind = 1; kind < QV_NKINDS; kind++) {
    std::vector<const qv_hdu *> walked;
    for (int i = 0; i < qv_file_nhdu(f); i++)
      if (qv_hdu_kind(qv_file_hdu(f, i)) == kind) walked.push_back(qv_file_hdu(f, i));
    // Counts must agree before the tables are compared one by one; a fatal check stops here if
    // they do not.
    ASSERT_EQ(qv_file_count(f, kind), static_cast<int>(walked.size())) << qv_kind_name(kind);
    for (size_t i = 0; i < walked.size(); i++) EXPECT_EQ(qv_file_table(f, kind, static_cast<int>(i)), walked[i]);
    EXPECT_EQ(qv_file_table(f, kind, static_cast<int>(walked.size())), nullptr);
    if (!key[kind]) continue;
    for (const std::string &name : names) {
      const qv_hdu *first = nullptr;
      for (const qv_hdu *h : walked) {
        int st = 0;
        char *v = qv_header_get_long_string(qv_hdu_header_const(h), keys[key[kind]], &st);
        std::string a = v ? v : "", b = name;
        // A table without the keyword must match no name at all, not even a blank one. Its text
        // would be empty as well, so this flag tells the two cases apart.
        bool has = v != nullptr;
        free(v);
        while (!a.empty() && a.back() == ' ') a.pop_back();
        while (!b.empty() && b.back() == ' ') b.pop_back();
        // The walk stops at the first match, so of several tables with the same name the earliest
        // in the file is expected.
        if (has && a == b) {
          first = h;
          break;
        }
      }
      EXPECT_EQ(qv_file_find(f, kind, name.c_str()), first) << qv_kind_name(kind) << " '" << name << "'";
    }
  }
}

TEST(ModelEdit, LookupsFollowEveryEdit) {
  File g = read_model(data_file("gravity-rev2.fits"));
  ASSERT_TRUE(g);
  File f(qv_file_copy(g.get()));
  expect_lookups_as_walked(f.get(), "read and copied");
  int status = 0;
  // Headers and tables are looked up anew in every step, since the steps before have moved them.
  auto header = [&](int i) { return qv_hdu_header(qv_file_hdu(f.get(), i)); };
  auto first_of = [&](int kind) { return qv_file_hdu_index(f.get(), qv_file_table(f.get(), kind, 0)); };
  // The steps run in order on one model, and each builds on those before. HDU 1 is the wavelength
  // table added first, and the later ones rename it, strip its name and name it again; the
  // removals leave it in place.
  const struct {
    const char *step;
    std::function<void()> edit;
  } steps[] = {
      {"a table added in the middle",
       [&] { qv_file_add_table(f.get(), QV_OI_WAVELENGTH, 2, 3, 0, 1, &status); }},
      {"the new table named as another, before it",
       [&] { char *v = qv_header_get_long_string(qv_hdu_header_const(qv_file_table(f.get(), QV_OI_WAVELENGTH, 1)),
                                                 "INSNAME", &status);
             // Two tables now share this name, and the lookup must turn to the one at HDU 1,
             // because it comes first.
             qv_header_set_string(header(1), "INSNAME", v, nullptr, &status);
             free(v); }},
      {"a copy of a data table appended", [&] { qv_file_insert_copy(f.get(), qv_file_table(g.get(), QV_OI_VIS2, 0), -1, &status); }},
      {"a copy inserted at 2", [&] { qv_file_insert_copy(f.get(), qv_file_table(g.get(), QV_OI_ARRAY, 0), 2, &status); }},
      {"a table renamed", [&] { qv_header_set_string(header(first_of(QV_OI_ARRAY)), "ARRNAME", "RENAMED", nullptr, &status); }},
      {"a long name on CONTINUE cards",
       [&] { qv_header_set_string(header(1), "INSNAME", std::string(100, 'L').c_str(), nullptr, &status); }},
      {"a name removed", [&] { qv_header_remove(header(1), "INSNAME"); }},
      {"a name given by a card inserted",
       [&] { qv_header_insert_card(header(1), -1, "INSNAME = 'CARD    '", &status); }},
      {"the first HDU of a kind removed", [&] { qv_file_remove_hdu(f.get(), first_of(QV_OI_VIS), &status); }},
      {"the last HDU removed", [&] { qv_file_remove_hdu(f.get(), qv_file_nhdu(f.get()) - 1, &status); }},
      {"an HDU removed from the middle", [&] { qv_file_remove_hdu(f.get(), 2, &status); }},
  };
  for (const auto &s : steps) {
    s.edit();
    ASSERT_EQ(status, 0) << s.step;
    // Checked after every single step, so a lookup left stale by one edit is not hidden by the
    // next. The step's name appears in the failure.
    expect_lookups_as_walked(f.get(), s.step);
  }
  EXPECT_NE(qv_file_find(f.get(), QV_OI_WAVELENGTH, "CARD"), nullptr);
  EXPECT_EQ(qv_file_hdu_index(f.get(), qv_file_hdu(g.get(), 1)), -1); // another file's HDU
  File c(qv_file_copy(f.get()));
  expect_lookups_as_walked(c.get(), "the edited file copied");
  // The copy has HDUs of its own, so those of the source are unknown to it.
  EXPECT_EQ(qv_file_hdu_index(c.get(), qv_file_hdu(f.get(), 1)), -1);
}

TEST(ModelEdit, HeaderEditsKeepOtherCardsAndRecomputeChecksums) {
  std::string src = data_file("wide-strings-rev2.fits");
  File f = read_model(src);
  ASSERT_TRUE(f);
  qv_hdu *t = qv_file_table(f.get(), QV_OI_TARGET, 0);
  std::vector<std::string> before;
  for (int i = 0; i < qv_header_ncards(qv_hdu_header(t)); i++) before.push_back(qv_header_card(qv_hdu_header(t), i));
  int status = 0;
  // Set, removed and set again: the removal must take exactly one card, and in the end one new
  // card stands behind the old ones.
  qv_header_set_string(qv_hdu_header(t), "NS_NOTE", "edited", "a note", &status);
  EXPECT_EQ(qv_header_remove(qv_hdu_header(t), "NS_NOTE"), 1);
  qv_header_set_string(qv_hdu_header(t), "NS_NOTE", "edited", "a note", &status);
  ASSERT_EQ(status, 0);
  // The data of OI_VIS2 changes through its column.
  qv_hdu *v2 = qv_file_table(f.get(), QV_OI_VIS2, 0);
  // This changes the data through a bare pointer, without any call that announces it. The sums of
  // this HDU must still be recomputed on writing.
  static_cast<double *>(qv_column_data(qv_hdu_find_column(v2, "VIS2DATA")))[0] = 0.123;
  std::string out = fx::temp_path("checksums.fits");
  ASSERT_EQ(qv_file_write(f.get(), out.c_str(), 0, &status), 0);
  // astropy finds every checksum true (it warns on a false one), and the edits.
  std::string py =
      "import warnings, sys\n"
      "from astropy.io import fits\n"
      "warnings.simplefilter('error')\n"
      "with fits.open(sys.argv[1], checksum=True) as h:\n"
      "    for x in h: x.data\n"
      "    print(h['OI_TARGET'].header['NS_NOTE'], h['OI_VIS2'].data['VIS2DATA'][0][0])\n";
  std::string script = fx::temp_path("ck.py");
  FILE *fp = fopen(script.c_str(), "w");
  fputs(py.c_str(), fp);
  fclose(fp);
  // The source's own sums are false; those of the edited HDUs are
  // recomputed, the others kept.
  File back = read_model(out);
  ASSERT_TRUE(back);
  // HDU 1 is the OI_TARGET whose header was edited, HDU 4 the OI_VIS2 whose data was.
  for (int i : {1, 4}) {
    char a[69], b[69];
    qv_header_get_string(qv_hdu_header(qv_file_hdu(f.get(), i)), "CHECKSUM", a, &status);
    qv_header_get_string(qv_hdu_header(qv_file_hdu(back.get(), i)), "CHECKSUM", b, &status);
    EXPECT_STRNE(a, b) << i;
  }
  for (int i : {2, 3, 5}) {
    EXPECT_EQ(std::string(qv_header_card(qv_hdu_header(qv_file_hdu(f.get(), i)), qv_header_find(qv_hdu_header(qv_file_hdu(f.get(), i)), "CHECKSUM"))),
              std::string(qv_header_card(qv_hdu_header(qv_file_hdu(back.get(), i)), qv_header_find(qv_hdu_header(qv_file_hdu(back.get(), i)), "CHECKSUM"))))
        << i;
  }
  // Every card of OI_TARGET as before, the new one added at the end.
  qv_hdu *bt = qv_file_table(back.get(), QV_OI_TARGET, 0);
  ASSERT_EQ(qv_header_ncards(qv_hdu_header(bt)), static_cast<int>(before.size()) + 1);
  for (size_t i = 0; i < before.size(); i++) {
    // A keyword fills the first eight characters of its card, blanks included, so DATASUM needs
    // one at its end to match. The two sum cards are left out because they are meant to change.
    std::string k = before[i].substr(0, 8);
    if (k == "CHECKSUM" || k == "DATASUM ") continue;
    EXPECT_EQ(qv_header_card(qv_hdu_header(bt), static_cast<int>(i)), before[i]);
  }
  // A check of the recomputed HDUs alone: a copy keeping only them.
  File only(qv_file_copy(back.get()));
  // Goes from the last HDU down, so a removal does not shift the indices still to be visited.
  for (int i = qv_file_nhdu(only.get()) - 1; i >= 1; i--)
    if (i != 1 && i != 4) qv_file_remove_hdu(only.get(), i, &status);
  std::string out2 = fx::temp_path("checksums2.fits");
  ASSERT_EQ(qv_file_write(only.get(), out2.c_str(), 0, &status), 0);
  // Warnings are turned into errors in the script, so a false sum ends it with a traceback. That
  // reaches the compared text through the redirection, and the exit code fails run() as well.
  EXPECT_EQ(run("/usr/bin/python3 " + script + " " + out2 + " 2>&1"), "edited 0.123\n");
  qv_error_clear();
}

TEST(ModelWrite, ExistingFilesRefusedUnlessAskedAndFailuresLeaveNothing) {
  File f = read_model(data_file("amber-rev1.fits"));
  ASSERT_TRUE(f);
  // CFITSIO's extended file names would take [1] as the choice of an extension. The model must
  // treat the brackets as part of the name.
  std::string path = fx::temp_path("a[1].fits");
  int status = 0;
  ASSERT_EQ(qv_file_write(f.get(), path.c_str(), 0, &status), 0);
  EXPECT_TRUE(fx::file_bytes(path) == fx::file_bytes(data_file("amber-rev1.fits")));
  EXPECT_EQ(qv_file_write(f.get(), path.c_str(), 0, &status), FILE_NOT_CREATED);
  status = 0;
  // Marks the model, so the file read back below shows whether it really replaced the old one.
  qv_header_set_string(qv_hdu_header(qv_file_hdu(f.get(), 0)), "NEWKEY", "x", nullptr, &status);
  EXPECT_EQ(qv_file_write(f.get(), path.c_str(), 1, &status), 0);
  File back = read_model(path);
  EXPECT_GE(qv_header_find(qv_hdu_header(qv_file_hdu(back.get(), 0)), "NEWKEY"), 0);
  // Names CFITSIO would parse are files; a directory is no file to replace.
  for (const char *name : {"!x.fits", "-", "mem:"}) {
    std::string p = fx::temp_path(name);
    EXPECT_EQ(qv_file_write(f.get(), p.c_str(), 0, &status), 0) << name;
    struct stat st;
    // Looks on the disk itself, so a file that exists merely inside the library would not do.
    EXPECT_EQ(stat(p.c_str(), &st), 0) << name;
    File r = read_model(p);
    EXPECT_TRUE(r) << name;
  }
  std::string dir = fx::temp_path("adir");
  mkdir(dir.c_str(), 0755);
  // Leave to replace covers files only; a directory is refused even so.
  EXPECT_EQ(qv_file_write(f.get(), dir.c_str(), 1, &status), FILE_NOT_CREATED);
  status = 0;
  // A directory that does not exist: nothing is created.
  EXPECT_NE(qv_file_write(f.get(), (dir + "/no/such.fits").c_str(), 0, &status), 0);
  status = 0;
  // The -A option lists hidden names too, so a temporary file left by the failed write would show.
  EXPECT_EQ(run("ls -A '" + dir + "'"), "");
  qv_error_clear();
}

} // namespace

namespace {

// A table of more than 32 MB of rows is decoded by several threads, each
// through its own buffer: the same columns, masks and notes as one thread
// would give, and the same bytes back.
TEST(ModelLargeTables, ReadOnSeveralThreadsAsOnOne) {
  const long nwave = 256;
  const long long nrows = 9000; // about 40 MB of rows
  File f(qv_file_new(2));
  int status = 0;
  qv_hdu *v = qv_file_add_table(f.get(), QV_OI_VIS2, 2, nrows, nwave, -1, &status);
  ASSERT_EQ(status, 0);
  double *d = static_cast<double *>(qv_column_data(qv_hdu_find_column(v, "VIS2DATA")));
  // Every cell has its own value, and all are multiples of a half, held exactly. Rows put in the
  // wrong place by a thread cannot go unnoticed.
  for (long long i = 0; i < nrows * nwave; i++) d[i] = 0.5 * static_cast<double>(i) - 7;
  int16_t *t = static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(v, "TARGET_ID")));
  for (long long r = 0; r < nrows; r++) t[r] = static_cast<int16_t>(r % 977);
  qv_column *flag = qv_hdu_find_column(v, "FLAG");
  unsigned char *fl = static_cast<unsigned char *>(qv_column_data(flag));
  for (long long i = 0; i < nrows * nwave; i++) fl[i] = i % 3 == 0;
  unsigned char *undef = qv_column_set_undefined(flag);
  // The marks lie in the first row, in row 4000 and on the very last cell. The values under them
  // are set to 0, because an undefined logical reads as false.
  for (long long i : {5LL, nrows * nwave - 1, 4000LL * nwave + 18}) undef[i] = 1, fl[i] = 0;
  std::string path = fx::temp_path("large.fits");
  ASSERT_EQ(qv_file_write(f.get(), path.c_str(), 0, &status), 0);
  // Bytes that are no logicals, in the first row, the middle and the last.
  fx::HduSpan span = fx::hdu_span(path, 2);
  auto bytes = fx::file_bytes(path);
  // FLAG comes last, after TARGET_ID, TIME, MJD, INT_TIME, VIS2DATA,
  // VIS2ERR, UCOORD, VCOORD and STA_INDEX.
  long flagAt = 2 + 8 + 8 + 8 + 8 * nwave * 2 + 8 + 8 + 4, rowBytes = 0;
  // The row length is added up from the columns: FLAG starts at 4142 and its 256 bytes bring the
  // row to 4398.
  for (int c = 0; c < qv_hdu_ncols(v); c++) {
    const qv_column *col = qv_hdu_column(v, c);
    rowBytes += static_cast<long>(qv_column_elem_size(col) * qv_column_row_elems(col));
  }
  // Puts an "x" into channel 1 of rows 0, 4500 and 8999, away from the undefined cells.
  for (long long r : {0LL, 4500LL, nrows - 1}) bytes[span.data + r * rowBytes + flagAt + 1] = 'x';
  fx::write_bytes(path, bytes);

  File back = read_model(path);
  ASSERT_TRUE(back);
  File mem(qv_file_read_memory(bytes.data(), bytes.size(), &status));
  ASSERT_TRUE(mem);
  // The two ways of reading, from a file and from memory, must give the same table.
  for (const qv_file *g : {back.get(), mem.get()}) {
    const qv_hdu *b = qv_file_hdu(g, 1);
    ASSERT_EQ(qv_hdu_nrows(b), nrows);
    for (int c = 0; c < qv_hdu_ncols(v); c++) {
      const qv_column *x = qv_hdu_column(v, c), *y = qv_hdu_column(b, c);
      size_t n = qv_column_elem_size(x) * qv_column_row_elems(x) * nrows;
      ASSERT_EQ(qv_column_row_elems(x), qv_column_row_elems(y));
      if (qv_column_type(x) == 'L') {
        const unsigned char *p = static_cast<const unsigned char *>(qv_column_data_const(y));
        for (long long r : {0LL, 4500LL, nrows - 1}) {
          EXPECT_EQ(p[r * nwave + 1], 0) << r;
          // The expected value has to follow. In row 8999 this is element 2303745, which divides
          // by 3 and was therefore set to true above.
          fl[r * nwave + 1] = 0; // 'x' reads false
        }
      }
      EXPECT_EQ(memcmp(qv_column_data_const(x), qv_column_data_const(y), n), 0) << qv_column_name(x);
    }
    ASSERT_NE(qv_column_undefined(qv_hdu_find_column(b, "FLAG")), nullptr);
    // An "x" is not an undefined value, so the marks are just those set before writing.
    EXPECT_EQ(memcmp(qv_column_undefined(qv_hdu_find_column(b, "FLAG")), undef, nrows * nwave), 0);
    int odd = 0;
    for (int i = 0; i < qv_file_nnotes(g); i++) odd += strstr(qv_file_note(g, i), "not FITS logicals") != nullptr;
    // The three odd bytes lie far apart, yet the column gets a single note, not one for each
    // thread or row.
    EXPECT_EQ(odd, 1);
    // Although they read as false, the odd bytes are written back as "x", since the data was not
    // touched through the reread model.
    EXPECT_TRUE(to_memory(g) == bytes);
  }
}

// A checksummed table of several pieces whose rows (4389 bytes) put most
// pieces off a word's bounds: the sums the threads take of their pieces add
// up to the table's. False sums as read stay while the data is as read, and
// an edit makes both true.
TEST(ModelLargeTables, ChecksummedRowsSummedOnSeveralThreads) {
  const long nwave = 255;
  const long long nrows = 2500; // about 11 MB of rows
  File f(qv_file_new(2));
  int status = 0;
  qv_hdu *v = qv_file_add_table(f.get(), QV_OI_VIS2, 2, nrows, nwave, -1, &status);
  ASSERT_EQ(status, 0);
  double *d = static_cast<double *>(qv_column_data(qv_hdu_find_column(v, "VIS2DATA")));
  for (long long i = 0; i < nrows * nwave; i++) d[i] = 1.0 / static_cast<double>(i + 3);
  unsigned char *fl = static_cast<unsigned char *>(qv_column_data(qv_hdu_find_column(v, "FLAG")));
  for (long long i = 0; i < nrows * nwave; i++) fl[i] = i % 7 == 0;
  // The values are placeholders. Having the two cards is what makes the write fill in true sums,
  // as verify shows below.
  qv_header_set_string(qv_hdu_header(v), "CHECKSUM", "0000000000000000", nullptr, &status);
  qv_header_set_string(qv_hdu_header(v), "DATASUM", "0", nullptr, &status);
  std::string path = fx::temp_path("large-sums.fits");
  ASSERT_EQ(qv_file_write(f.get(), path.c_str(), 0, &status), 0);
  // Has CFITSIO judge the sums independently: for each it gives 1 when right, 0 when the card is
  // missing and -1 when wrong. HDU 2, from 1, is the first extension.
  auto verify = [](const std::string &p, int *data, int *hdu) {
    int st = 0;
    fitsfile *fp = nullptr;
    fits_open_file(&fp, p.c_str(), READONLY, &st);
    fits_movabs_hdu(fp, 2, nullptr, &st);
    fits_verify_chksum(fp, data, hdu, &st);
    fits_close_file(fp, &st);
    return st;
  };
  int dataOk = 0, hduOk = 0;
  ASSERT_EQ(verify(path, &dataOk, &hduOk), 0);
  EXPECT_EQ(dataOk, 1);
  EXPECT_EQ(hduOk, 1);
  // A false DATASUM also spoils the HDU's CHECKSUM, which covers the header. Reading must accept
  // both, and an unedited write must leave them as they are.
  fx::set_card(path, 2, "DATASUM", "'12345'");
  auto bytes = fx::file_bytes(path);
  File back = read_model(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(to_memory(back.get()) == bytes);
  File mem(qv_file_read_memory(bytes.data(), bytes.size(), &status));
  ASSERT_TRUE(mem);
  EXPECT_TRUE(to_memory(mem.get()) == bytes);
  // One cell in the middle of the table, row 1300, channel 2, is enough to make the sums due
  // again.
  static_cast<double *>(qv_column_data(qv_hdu_find_column(qv_file_hdu(back.get(), 1), "VIS2DATA")))[nwave * 1300 + 2] = 0.25;
  std::string edited = fx::temp_path("large-sums-edited.fits");
  ASSERT_EQ(qv_file_write(back.get(), edited.c_str(), 0, &status), 0);
  dataOk = hduOk = 0;
  ASSERT_EQ(verify(edited, &dataOk, &hduOk), 0);
  EXPECT_EQ(dataOk, 1);
  EXPECT_EQ(hduOk, 1);
}

// An image of several pieces (held whole) and an odd size, its last word
// shared with the fill: copied byte for byte, and given sums that CFITSIO
// finds true once its header asks for them.
TEST(ModelLargeTables, LargeImageWrittenInPiecesWithItsSums) {
  std::string path = fx::temp_path("large-image.fits");
  // fits_create_file refuses to replace a file, so one left from an earlier run has to go.
  unlink(path.c_str());
  int st = 0;
  fitsfile *fp = nullptr;
  // The size leaves 3 when divided by 4, so the last word of the sum takes one byte from the fill.
  long axes[2] = {1001, 4999}; // 5,003,999 bytes
  std::vector<unsigned char> pixels(static_cast<size_t>(axes[0] * axes[1]));
  // Gives the bytes an irregular pattern, so a piece copied to the wrong place would show.
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  fits_create_file(&fp, path.c_str(), &st);
  // An empty primary HDU comes first, which makes the image an extension: HDU 1 in the model, 2
  // for CFITSIO.
  fits_create_img(fp, BYTE_IMG, 0, nullptr, &st);
  fits_create_img(fp, BYTE_IMG, 2, axes, &st);
  fits_write_key_str(fp, "EXTNAME", "PICTURE", nullptr, &st);
  fits_write_img(fp, TBYTE, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &st);
  fits_close_file(fp, &st);
  ASSERT_EQ(st, 0);
  File f = read_model(path);
  ASSERT_TRUE(f);
  // First without any sum cards: the image must be copied whole and none may be added.
  EXPECT_TRUE(to_memory(f.get()) == fx::file_bytes(path));
  int status = 0;
  qv_header *h = qv_hdu_header(qv_file_hdu(f.get(), 1));
  qv_header_set_string(h, "CHECKSUM", "0000000000000000", nullptr, &status);
  qv_header_set_string(h, "DATASUM", "0", nullptr, &status);
  std::string out = fx::temp_path("large-image-sums.fits");
  ASSERT_EQ(qv_file_write(f.get(), out.c_str(), 0, &status), 0);
  int dataOk = 0, hduOk = 0;
  fits_open_file(&fp, out.c_str(), READONLY, &st);
  fits_movabs_hdu(fp, 2, nullptr, &st);
  fits_verify_chksum(fp, &dataOk, &hduOk, &st);
  fits_close_file(fp, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(dataOk, 1);
  EXPECT_EQ(hduOk, 1);
}

} // namespace
