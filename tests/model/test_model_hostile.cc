// Damaged and hostile files through the complete model's reader: each ends
// in NULL, a status and a reason on CFITSIO's error stack, or, where the file
// is valid after all, in a correct read that writes back as it came; never
// in a crash, an invalid access or a leak (the sanitizer and valgrind runs
// check those). Files that break the layout rules but hold sound data keep
// their odd bytes while unchanged.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oianalysis.h"
#include "oiexport.h"
#include "oifilter.h"
#include "oimerge.h"
#include "oimodel.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Result {
  int status = 0;
  std::string reason;
  qv_file *file = nullptr;
};

Bytes write_memory(const qv_file *f);

// A file that reads, merged with itself: refused with a status, or every
// data table twice; never a crash.
void merge_with_itself(const qv_file *f) {
  int status = 0;
  const qv_file *twice[] = {f, f};
  qv_file *m = qv_merge(twice, nullptr, 2, nullptr, &status);
  if (m == nullptr) {
    EXPECT_NE(status, 0);
  } else {
    for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX})
      EXPECT_EQ(qv_file_count(m, kind), 2 * qv_file_count(f, kind));
    qv_file_free(m);
  }
  qv_error_clear();
}

// ... and filtered, with everything passing and with a narrow selection:
// refused with a status and one line of reason, or a model that writes.
void filter_it(const qv_file *f) {
  qv_filter_spec all, narrow;
  qv_filter_init(&all);
  qv_filter_init(&narrow);
  const char *pair[] = {"STA1", "STA2"};
  narrow.oi.target_id = 1;
  narrow.oi.wave_range[0] = 1.65e-6f;
  narrow.oi.snr_range[0] = 1.0f;
  narrow.oi.accept_flagged = 0;
  narrow.oi.accept_t3amp = 0;
  g_strlcpy(narrow.target, "star 1", sizeof narrow.target);
  narrow.nbaselines = 1;
  narrow.baselines = pair;
  for (const qv_filter_spec *spec : {&all, &narrow}) {
    int status = 0;
    qv_error_clear();
    qv_file *out = qv_file_filter(f, spec, &status);
    if (out == nullptr) {
      EXPECT_NE(status, 0);
      EXPECT_NE(qv_last_error(), nullptr) << "a refusal without its reason";
    } else {
      EXPECT_EQ(status, 0);
      write_memory(out);
      qv_file_free(out);
    }
    qv_error_clear();
  }
}

// ... and made into the point table and its text, everything and a narrow
// selection: refused with a reason, or every column handed over.
void export_it(const qv_file *f) {
  static const char *const narrow[][2] = {
      {"target-id", "1"}, {"wave-min", "1650"}, {"snr-min", "1"}, {"accept-flagged", "0"}};
  for (int pass = 0; pass < 2; pass++) {
    qv_selection *s = qv_selection_new();
    int status = 0;
    for (const auto &o : narrow)
      if (pass == 1) qv_selection_set(s, o[0], o[1], &status);
    ASSERT_EQ(status, 0);
    qv_error_clear();
    const char *name = "hostile";
    qv_points *p = qv_points_new(&f, &name, 1, s, nullptr, nullptr, &status);
    if (p == nullptr) {
      EXPECT_NE(status, 0);
      EXPECT_NE(qv_last_error(), nullptr) << "a refusal without its reason";
    } else {
      for (int c = 0; c < qv_points_ncolumns(); c++) std::free(qv_points_take(p, c));
      qv_points_free(p);
      std::FILE *null = std::fopen("/dev/null", "w");
      EXPECT_EQ(qv_points_write(&f, &name, 1, s, null, 0, nullptr, nullptr, &status), 0);
      std::fclose(null);
    }
    qv_selection_free(s);
    qv_error_clear();
  }
}

// ... and its observables of target 1 gathered for a binary, fitted and
// simulated: refused with one line of reason, or numbers; never a crash.
void analyse_it(const qv_file *f) {
  qv_sky *sky = qv_sky_parse("ud(diam=1) + point(f=0.1, x=2, y=1)");
  ASSERT_NE(sky, nullptr);
  qv_selection *target = qv_selection_new();
  int status = 0;
  qv_selection_set(target, "target-id", "1", &status);
  qv_selection_check(target, &status);
  ASSERT_EQ(status, 0);
  qv_data_options opt;
  qv_data_options_init(&opt);
  opt.select = target;
  const char *name = "hostile.fits";
  qv_error_clear();
  qv_data *data = qv_data_gather(&f, &name, 1, &opt);
  if (data == nullptr) {
    EXPECT_NE(qv_last_error(), nullptr) << "a refusal without its reason";
  } else {
    qv_error_clear();
    qv_fit_result *r = qv_fit(data, sky, 0, 1);
    if (r == nullptr) {
      EXPECT_NE(qv_last_error(), nullptr) << "a refusal without its reason";
    }
    qv_fit_result_free(r);
    qv_data_free(data);
  }
  qv_file *copy = qv_file_copy(f);
  qv_error_clear();
  if (qv_simulate(copy, name, sky, 1, 1, QV_SMEAR_SINC) != 0) {
    EXPECT_NE(qv_last_error(), nullptr) << "a refusal without its reason";
  }
  qv_file_free(copy);
  qv_selection_free(target);
  qv_sky_free(sky);
  qv_error_clear();
}

Result read_path(const std::string &path) {
  Result r;
  qv_error_clear();
  r.file = qv_file_read(path.c_str(), &r.status);
  if (r.file == nullptr && qv_last_error() != nullptr)
    r.reason = std::string(qv_last_error()->message) + "\n";
  if (r.file != nullptr) merge_with_itself(r.file);
  if (r.file != nullptr) filter_it(r.file);
  if (r.file != nullptr) export_it(r.file);
  if (r.file != nullptr) analyse_it(r.file);
  return r;
}

Bytes write_memory(const qv_file *f) {
  Bytes out;
  int status = 0;
  fx::model_bytes(f, &out, &status);
  EXPECT_EQ(status, 0);
  return out;
}

std::string base_file() {
  std::string path = fx::temp_path("model_hostile_base.fits");
  fx::write_sample(path);
  return path;
}

// An HDU assembled from cards and data bytes, without CFITSIO: for layouts
// that CFITSIO does not write. `headerFill` and `dataFill` pad the blocks.
Bytes hdu(const std::vector<std::string> &cards, const Bytes &data, char headerFill = ' ',
          unsigned char dataFill = 0) {
  std::string h;
  for (const std::string &c : cards) {
    std::string p = c;
    p.resize(80, ' ');
    h += p;
  }
  h += std::string("END") + std::string(77, ' ');
  h.resize((h.size() + 2879) / 2880 * 2880, headerFill);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  out.resize((out.size() + 2879) / 2880 * 2880, dataFill);
  return out;
}

std::string card(const char *key, const std::string &value) {
  std::string k = key;
  k.resize(8, ' ');
  return k + "= " + value;
}

Bytes primary() {
  return hdu({card("SIMPLE", "                   T"), card("BITPIX", "                   8"),
              card("NAXIS", "                   0"), card("EXTEND", "                   T")},
             {});
}

// A binary table OI_VIS2-named with the given columns (TTYPE, TFORM) and
// extra cards, `naxis1` bytes a row.
std::vector<std::string> table_cards(long naxis1, long nrows,
                                     const std::vector<std::pair<std::string, std::string>> &cols,
                                     long pcount = 0,
                                     const std::vector<std::string> &extra = {}) {
  std::vector<std::string> c = {card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"),
                                card("NAXIS", "2"), card("NAXIS1", std::to_string(naxis1)),
                                card("NAXIS2", std::to_string(nrows)),
                                card("PCOUNT", std::to_string(pcount)), card("GCOUNT", "1"),
                                card("TFIELDS", std::to_string(cols.size()))};
  for (size_t i = 0; i < cols.size(); i++) {
    c.push_back(card(("TTYPE" + std::to_string(i + 1)).c_str(), "'" + cols[i].first + "'"));
    c.push_back(card(("TFORM" + std::to_string(i + 1)).c_str(), "'" + cols[i].second + "'"));
  }
  c.push_back(card("EXTNAME", "'OI_VIS2'"));
  c.push_back(card("OI_REVN", "1"));
  c.insert(c.end(), extra.begin(), extra.end());
  return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char *name;
  std::function<void(const std::string &)> damage; // applied to the base file
  int status;                                      // 0: the file reads
  const char *says;                                // in the reason, or in a note
};

void append(const std::string &path, const Bytes &tail) {
  Bytes b = fx::file_bytes(path);
  b.insert(b.end(), tail.begin(), tail.end());
  fx::write_bytes(path, b);
}

std::function<void(const std::string &)> set(int h, const char *key, std::string value) {
  return [=](const std::string &p) { fx::set_card(p, h, key, value); };
}

TEST(ModelHostileFiles, DamageEndsInAReasonAndNothingHeld) {
  std::string base = base_file();
  fx::HduSpan t3 = fx::hdu_span(base, 3);
  const Case cases[] = {
      {"empty", [](const std::string &p) { fx::write_bytes(p, {}); }, NO_SIMPLE, "not a FITS file"},
      {"text", [](const std::string &p) { fx::write_bytes(p, Bytes(5000, 'x')); }, NO_SIMPLE,
       "not a FITS file"},
      {"cut in a header", [&](const std::string &p) { fx::truncate_file(p, t3.header + 1000); },
       READ_ERROR, "incomplete HDU"},
      {"cut in the data", [&](const std::string &p) { fx::truncate_file(p, t3.data + 10); },
       READ_ERROR, "more than the file holds"},
      {"cut in the fill", [&](const std::string &p) { fx::truncate_file(p, t3.end - 1); },
       READ_ERROR, "more than the file holds"},
      {"two stray bytes", [](const std::string &p) { append(p, {'\n', '\n'}); }, READ_ERROR,
       "incomplete HDU"},
      {"a block of zeros after the last HDU", [](const std::string &p) { append(p, Bytes(2880, 0)); },
       NO_XTENSION, "XTENSION"},
      {"NAXIS2 of 10^15", set(3, "NAXIS2", "1000000000000000"), READ_ERROR, "more than the file holds"},
      {"NAXIS2 of 18 nines", set(3, "NAXIS2", "999999999999999999"), READ_ERROR, "more than the file holds"},
      {"an image of 2^128 bytes", [](const std::string &p) {
         append(p, hdu({card("XTENSION", "'IMAGE'"), card("BITPIX", "8"), card("NAXIS", "2"),
                        card("NAXIS1", "1099511627776"), card("NAXIS2", "1099511627776"),
                        card("PCOUNT", "0"), card("GCOUNT", "281474976710656")}, {}));
       },
       READ_ERROR, "more than the file holds"},
      {"NAXIS2 of 19 digits", set(3, "NAXIS2", "1000000000000000000"), BAD_NAXES, "not a count"},
      {"NAXIS2 of 21 digits", set(3, "NAXIS2", "100000000000000000000"), BAD_NAXES, "not a count"},
      {"NAXIS2 negative", set(3, "NAXIS2", "-1"), BAD_NAXES, "not a count"},
      {"NAXIS1 as a string", set(3, "NAXIS1", "'12'"), BAD_NAXES, "not a count"},
      {"NAXIS1 too small for the columns", set(3, "NAXIS1", "4"), BAD_TFORM, "NAXIS1"},
      {"10^17 rows of no bytes", [](const std::string &p) {
         fx::write_bytes(p, cat({primary(), hdu(table_cards(0, 100000000000000000L, {{"VIS2DATA", "0D"}}), {})}));
       },
       READ_ERROR, "rows of no bytes"},
      {"NAXIS of 1000", set(3, "NAXIS", "1000"), BAD_NAXIS, "more than 999"},
      {"TFIELDS of 1000", set(3, "TFIELDS", "1000"), BAD_TFIELDS, "more than 999"},
      {"BITPIX of 7", set(3, "BITPIX", "7"), BAD_BITPIX, "BITPIX"},
      {"TFORM1 no format", set(3, "TFORM1", "'Z'"), BAD_TFORM, "TFORM1"},
      {"TFORM1 of 2^41 cells", set(3, "TFORM1", "'2199023255552D'"), BAD_TFORM, "TFORM1"},
      {"TFORM1 missing", [](const std::string &p) { fx::replace_card(p, 3, "TFORM1", "COMMENT gone"); },
       BAD_TFORM, "TFORM1"},
      {"PCOUNT missing", [](const std::string &p) { fx::replace_card(p, 3, "PCOUNT", "COMMENT gone"); },
       NO_PCOUNT, "PCOUNT"},
      {"XTENSION missing", [](const std::string &p) { fx::replace_card(p, 3, "XTENSION", "COMMENT gone"); },
       NO_XTENSION, "XTENSION"},
      // Files that read after all.
      {"one newline after the last block", [](const std::string &p) { append(p, {'\n'}); }, 0,
       "one byte after"},
      {"one NUL after the last block", [](const std::string &p) { append(p, {0}); }, 0, "one byte after"},
      {"one blank after the last block", [](const std::string &p) { append(p, {' '}); }, 0, "one byte after"},
      {"TTYPE1 unquoted, 70 characters", set(3, "TTYPE1", std::string(70, 'T')), 0, ""},
      {"three rows of no bytes", [](const std::string &p) {
         fx::write_bytes(p, cat({primary(), hdu(table_cards(0, 3, {{"VIS2DATA", "0D"}}), {})}));
       },
       0, ""},
      {"TFORM1 replaced by a TDIM1", [](const std::string &p) { fx::replace_card(p, 3, "TFORM1", "TDIM1   = '(3)'"); },
       BAD_TFORM, "TFORM1"},
      {"NAXIS2 0 under wide rows", [&](const std::string &p) {
         fx::set_card(p, 3, "NAXIS2", "0");
         fx::set_card(p, 3, "NAXIS1", "100000000000000000");
         // What the rows held is gone: the file ends with this HDU's header.
         fx::truncate_file(p, t3.data);
       },
       0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path("model_hostile.fits");
    fx::write_bytes(path, fx::file_bytes(base));
    c.damage(path);
    Result r = read_path(path);
    if (c.status) {
      EXPECT_EQ(r.file, nullptr);
      EXPECT_EQ(r.status, c.status) << r.reason;
      EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
      // The same from memory.
      Bytes b = fx::file_bytes(path);
      int status = 0;
      EXPECT_EQ(qv_file_read_memory(b.data(), b.size(), &status), nullptr);
      EXPECT_EQ(status, c.status);
      qv_error_clear();
      continue;
    }
    ASSERT_NE(r.file, nullptr) << r.reason;
    std::string notes;
    for (int i = 0; i < qv_file_nnotes(r.file); i++) notes += std::string(qv_file_note(r.file, i)) + "\n";
    EXPECT_NE(notes.find(c.says), std::string::npos) << notes;
    // It writes back as it came, without the stray byte.
    Bytes in = fx::file_bytes(path), out = write_memory(r.file);
    in.resize(in.size() / 2880 * 2880);
    EXPECT_TRUE(in == out);
    qv_file_free(r.file);
  }
  // Names that are no readable file.
  Result missing = read_path(fx::temp_path("no-such-file.fits"));
  EXPECT_EQ(missing.file, nullptr);
  EXPECT_EQ(missing.status, FILE_NOT_OPENED);
  std::string dir = fx::temp_path("model_hostile_dir");
  mkdir(dir.c_str(), 0755);
  Result isdir = read_path(dir);
  EXPECT_EQ(isdir.status, FILE_NOT_OPENED);
  EXPECT_NE(isdir.reason.find("Is a directory"), std::string::npos);
  int status = 0;
  EXPECT_EQ(qv_file_read_memory(nullptr, 0, &status), nullptr);
  EXPECT_EQ(status, NO_SIMPLE);
  qv_error_clear();
}

// CONTINUE cards of every odd shape: a continuation that follows no '&', a
// piece whose quote never closes, a string that goes on past the header's
// last card, and a chain of hundreds of cards. Each reads, parses within its
// header and comes back byte for byte.
TEST(ModelHostileFiles, ContinueCardsOfAnyShape) {
  std::vector<std::string> extra = {"CONTINUE  'follows nothing'", card("INSNAME", "'INS&'"),
                                    "CONTINUE  'unclosed", card("OBJECT", "'many &'")};
  for (int i = 0; i < 300; i++) extra.push_back("CONTINUE  'x&' / piece " + std::to_string(i));
  extra.push_back(card("ARRNAME", "'A&'"));
  extra.push_back("CONTINUE  'B&'");
  Bytes rows(2 * 8, 0);
  Bytes file = cat({primary(), hdu(table_cards(8, 2, {{"VIS2DATA", "1D"}}, 0, extra), rows)});
  std::string path = fx::temp_path("continue_cards.fits");
  fx::write_bytes(path, file);
  Result r = read_path(path);
  ASSERT_NE(r.file, nullptr) << r.reason;
  EXPECT_TRUE(write_memory(r.file) == file);
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(r.file, 1));
  auto whole = [&](const char *key) {
    int status = 0;
    char *v = qv_header_get_long_string(h, key, &status);
    std::string out = v ? v : "(none)";
    free(v);
    return out;
  };
  EXPECT_EQ(whole("INSNAME"), "INSunclosed");
  EXPECT_EQ(whole("OBJECT"), "many " + std::string(300, 'x') + "&");
  EXPECT_EQ(whole("ARRNAME"), "AB&");
  int n = qv_header_ncards(h), keys = 0;
  for (int i = 0; i < n; keys++) {
    qv_card c;
    int status = 0;
    ASSERT_EQ(qv_header_parse_card(h, i, &c, &status), 0);
    ASSERT_GE(c.ncards, 1);
    ASSERT_LE(i + c.ncards, n);
    i += c.ncards;
    qv_card_clear(&c);
  }
  EXPECT_EQ(keys, n - 300 - 2);
  qv_file_free(r.file);
}

// Layouts CFITSIO does not write: bytes of a row that no column covers, a
// heap that no column uses, logicals that are neither T, F nor NUL, fill
// that is not zeros or blanks. Unchanged, each comes back byte for byte; once
// edited, the rows and fill are written as the rules say.
TEST(ModelHostileFiles, OddLayoutsKeptWhileUnchanged) {
  // 2 rows: VIS2DATA 1D, FLAG 2L, then 3 bytes no column covers.
  Bytes rows = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 'T', 'x', 1, 2, 3,
                0x40, 0x00, 0, 0, 0, 0, 0, 0, 0,   'F', 4, 5, 6};
  Bytes heap = {9, 8, 7, 6, 5};
  Bytes data = rows;
  data.insert(data.end(), heap.begin(), heap.end());
  Bytes file = cat({primary(), hdu(table_cards(13, 2, {{"VIS2DATA", "1D"}, {"FLAG", "2L"}}, 5,
                                           {"HISTORY odd", card("NS_X", "1"), card("TDIM2", "'(2,'"),
                                            card("TSCAL1", "'abc'")}),
                                 data, 'Z', 0x77)});
  std::string path = fx::temp_path("odd_layout.fits");
  fx::write_bytes(path, file);
  Result r = read_path(path);
  ASSERT_NE(r.file, nullptr) << r.reason;
  EXPECT_TRUE(write_memory(r.file) == file);
  qv_hdu *t = qv_file_hdu(r.file, 1);
  ASSERT_EQ(qv_hdu_kind(t), QV_OI_VIS2);
  qv_column *flag = qv_hdu_find_column(t, "FLAG");
  const unsigned char *f = static_cast<const unsigned char *>(qv_column_data_const(flag));
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[1], 0); // 'x' reads false
  EXPECT_EQ(qv_column_undefined(flag)[2], 1);
  EXPECT_EQ(f[3], 0);
  bool noted = false;
  for (int i = 0; i < qv_file_nnotes(r.file); i++)
    noted = noted || strstr(qv_file_note(r.file, i), "HDU 1 (OI_VIS2): column FLAG holds bytes") != nullptr;
  EXPECT_TRUE(noted);
  std::string notes;
  for (int i = 0; i < qv_file_nnotes(r.file); i++) notes += std::string(qv_file_note(r.file, i)) + "\n";
  EXPECT_NE(notes.find("TDIM2 '(2,' is not a list of axes"), std::string::npos) << notes;
  EXPECT_NE(notes.find("TSCAL1 is not a number"), std::string::npos) << notes;
  EXPECT_EQ(qv_column_dims(flag, nullptr, 0), 0);
  double *v = nullptr;
  int status = 0;
  v = qv_column_to_double(qv_hdu_find_column(t, "VIS2DATA"), &status);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.0);
  free(v);
  // A header edit: the cards rewritten with blank fill, the rows as they were.
  qv_header_set_long(qv_hdu_header(t), "NS_X", 2, nullptr, &status);
  Bytes edited = write_memory(r.file);
  ASSERT_EQ(edited.size(), file.size());
  EXPECT_EQ(edited[2880 + 2880 - 1], ' ');
  EXPECT_TRUE(std::equal(file.begin() + 5760, file.begin() + 5760 + 31, edited.begin() + 5760));
  // Rows selected: the gap bytes follow their rows, the heap goes, the fill is zeros.
  const unsigned char keep[2] = {0, 1};
  qv_hdu_select_rows(t, keep, &status);
  ASSERT_EQ(status, 0);
  Bytes cut = write_memory(r.file);
  Result back;
  std::string out = fx::temp_path("odd_layout_cut.fits");
  fx::write_bytes(out, cut);
  back = read_path(out);
  ASSERT_NE(back.file, nullptr) << back.reason;
  qv_hdu *bt = qv_file_hdu(back.file, 1);
  EXPECT_EQ(qv_hdu_nrows(bt), 1);
  const unsigned char row[13] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 'F', 4, 5, 6};
  EXPECT_EQ(memcmp(&cut[5760], row, 13), 0);
  EXPECT_EQ(cut[5760 + 13], 0);
  EXPECT_EQ(cut.back(), 0);
  char s[69];
  qv_header_get_string(qv_hdu_header(bt), "PCOUNT", s, &status);
  EXPECT_STREQ(s, "0");
  qv_file_free(back.file);
  qv_file_free(r.file);
  qv_error_clear();
}

// A header comes back as read while unchanged, whether its cards alone give
// it back or not: a byte that is no text in a card, text after END in its
// card or in the fill. Headers of several blocks, in a small file (read
// whole) and in one of more than 4 MB (read from the descriptor, a few
// blocks at a time). Once edited, a header is its cards and blank fill.
TEST(ModelHostileFiles, HeadersComeBackAsReadWhileUnchanged) {
  struct Case {
    const char *name;
    int hdu;              // whose header is damaged
    long fromEnd;         // where: bytes after the END card's start (< 0: before it)
    unsigned char byte;
  };
  const Case cases[] = {
      {"as CFITSIO writes it", 1, 0, 0},
      {"a control byte in a card of the second block", 1, -80 + 30, 0x01},
      {"a byte above '~' in the primary header", 0, -5 * 80 + 40, 0xe9},
      {"text after END in its card", 1, 40, 'x'},
      {"text in the fill after END", 1, 80 + 5, 'y'},
  };
  std::vector<std::string> primaryCards = {card("SIMPLE", "                   T"), card("BITPIX", "8"),
                                           card("NAXIS", "0"), card("EXTEND", "T")};
  std::vector<std::string> history;
  for (int i = 0; i < 100; i++) primaryCards.push_back("HISTORY step " + std::to_string(i));
  for (int i = 0; i < 40; i++) history.push_back("HISTORY table step " + std::to_string(i));
  Bytes rows = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  Bytes image = hdu({card("XTENSION", "'IMAGE   '"), card("BITPIX", "8"), card("NAXIS", "1"),
                     card("NAXIS1", std::to_string(4 << 20)), card("PCOUNT", "0"), card("GCOUNT", "1")},
                    Bytes(4 << 20, 7));
  for (bool large : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (large ? ", a large file" : ""));
      std::vector<Bytes> parts = {hdu(primaryCards, {}), hdu(table_cards(8, 1, {{"VIS2DATA", "1D"}}, 0, history), rows)};
      if (c.byte) {
        Bytes &h = parts[static_cast<size_t>(c.hdu)];
        size_t end = 0;
        while (memcmp(&h[end], "END     ", 8) != 0) end += 80;
        h[static_cast<size_t>(static_cast<long>(end) + c.fromEnd)] = c.byte;
      }
      Bytes file = cat({parts[0], parts[1]});
      if (large) file.insert(file.end(), image.begin(), image.end());
      std::string path = fx::temp_path("header_as_read.fits");
      fx::write_bytes(path, file);
      int status = 0;
      qv_file *f = qv_file_read(path.c_str(), &status);
      ASSERT_NE(f, nullptr) << status;
      EXPECT_TRUE(write_memory(f) == file);
      qv_header *h = qv_hdu_header(qv_file_hdu(f, c.hdu));
      ASSERT_EQ(qv_header_set_long(h, "NS_X", 1, nullptr, &status), 0);
      Bytes edited = write_memory(f);
      qv_file_free(f);
      // The edited header: its cards, NS_X, END, then blanks to its block's end.
      size_t at = c.hdu == 0 ? 0 : parts[0].size();
      std::string text(edited.begin() + static_cast<long>(at), edited.begin() + static_cast<long>(at + parts[c.hdu].size()));
      size_t end = text.find("END     ");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(text.compare(end - 80, 8, "NS_X    "), 0);
      size_t blocks = (end + 80 + 2879) / 2880 * 2880;
      EXPECT_EQ(text.find_first_not_of(' ', end + 3), blocks == text.size() ? std::string::npos : blocks);
      if (c.byte && c.fromEnd < 0) {
        EXPECT_EQ(text[end - 80 + c.fromEnd], '?');
      }
    }
  qv_error_clear();
}

// Tables held whole: variable-length arrays, and an ASCII table named OI_T3.
TEST(ModelHostileFiles, TablesThatCannotBeColumnsAreHeldWhole) {
  Bytes heapRows = {0, 0, 0, 2, 0, 0, 0, 0, 0x3f, 0x80, 0, 0, 0x40, 0, 0, 0};
  std::vector<std::string> vcards = table_cards(8, 1, {{"VIS2DATA", "1PE(2)"}}, 8);
  Bytes file = cat({primary(), hdu(vcards, heapRows),
                    hdu({card("XTENSION", "'TABLE   '"), card("BITPIX", "8"), card("NAXIS", "2"),
                         card("NAXIS1", "4"), card("NAXIS2", "1"), card("PCOUNT", "0"),
                         card("GCOUNT", "1"), card("TFIELDS", "1"), card("TFORM1", "'A4'"),
                         card("TBCOL1", "1"), card("EXTNAME", "'OI_T3'")},
                        {'a', 'b', 'c', 'd'}, ' ', ' ')});
  std::string path = fx::temp_path("whole.fits");
  fx::write_bytes(path, file);
  Result r = read_path(path);
  ASSERT_NE(r.file, nullptr) << r.reason;
  EXPECT_EQ(qv_hdu_kind(qv_file_hdu(r.file, 1)), QV_OTHER);
  EXPECT_EQ(qv_hdu_kind(qv_file_hdu(r.file, 2)), QV_OTHER);
  EXPECT_EQ(qv_file_count(r.file, QV_OI_VIS2), 0);
  size_t n = 0;
  const void *raw = qv_hdu_raw_data(qv_file_hdu(r.file, 1), &n);
  ASSERT_EQ(n, heapRows.size());
  EXPECT_EQ(memcmp(raw, heapRows.data(), n), 0);
  EXPECT_TRUE(write_memory(r.file) == file);
  qv_file_free(r.file);
}

} // namespace
