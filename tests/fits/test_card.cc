// The card grammar as the model's headers use it: long strings on CONTINUE
// cards written and read (CFITSIO judging both ways), and the layout keywords.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card.hh"
#include "fixtures.h"
#include "oimodel.h"

namespace {

struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using File = std::unique_ptr<qv_file, FileDeleter>;

std::string long_string(const qv_header *h, const char *key) {
  int status = 0;
  char *v = qv_header_get_long_string(h, key, &status);
  std::string out = v ? v : "(failed)";
  free(v);
  fits_clear_errmsg();
  return out;
}

// What CFITSIO reads of a keyword in the primary header of a model's bytes.
std::string cfitsio_long_string(const qv_file *f, const char *key) {
  std::vector<unsigned char> bytes;
  int status = 0;
  fx::model_bytes(f, &bytes, &status);
  void *mem = bytes.data();
  size_t size = bytes.size();
  fitsfile *fptr = nullptr;
  fits_open_memfile(&fptr, "card.fits", READONLY, &mem, &size, 0, nullptr, &status);
  char *v = nullptr;
  fits_read_key_longstr(fptr, key, &v, nullptr, &status);
  std::string out = status == 0 && v ? v : "(failed)";
  if (v) fits_free_memory(v, &status);
  int st = 0;
  if (fptr) fits_close_file(fptr, &st);
  fits_clear_errmsg();
  return out;
}

TEST(Card, LongStringsWrittenAndReadBack) {
  std::string quotes;
  for (int i = 0; i < 60; i++) quotes += "ab'";
  struct Case {
    const char *key;
    std::string value;
    int cards;    // that it takes
    bool comment; // whether the comment fits
  } cases[] = {
      {"OBJECT", std::string(68, 'x'), 1, false},
      {"OBJECT", std::string(69, 'x'), 2, true},
      // A doubled quote never splits: 66 characters and a quote fill the first card.
      {"OBJECT", std::string(66, 'x') + "'y", 2, true},
      {"OBJECT", quotes, 4, true},
      {"OBJECT", "ends in &", 1, true},
      {"OBJECT", std::string(150, 'z') + "&", 3, true},
      {"OBJECT", "", 1, true},
      // The comment does not fit after the rest: the last character carries it.
      {"OBJECT", std::string(133, 'c'), 3, true},
      {"ESO OBS TARG NAME", std::string(100, 'n'), 2, true},
  };
  for (const Case &c : cases) {
    File f(qv_file_new(2));
    qv_header *h = qv_hdu_header(qv_file_hdu(f.get(), 0));
    int base = qv_header_ncards(h), status = 0;
    ASSERT_EQ(qv_header_set_string(h, c.key, c.value.c_str(), "the target", &status), 0) << c.value;
    EXPECT_EQ(qv_header_ncards(h) - base, c.cards) << c.value;
    for (int i = base; i < qv_header_ncards(h); i++) {
      EXPECT_EQ(strlen(qv_header_card(h, i)), 80u);
      if (i > base) {
        EXPECT_EQ(strncmp(qv_header_card(h, i), "CONTINUE  '", 11), 0) << qv_header_card(h, i);
      }
    }
    EXPECT_EQ(strstr(qv_header_card(h, qv_header_ncards(h) - 1), "/ the target") != nullptr, c.comment)
        << c.value;
    EXPECT_EQ(long_string(h, c.key), c.value);
    char first[69];
    qv_header_get_string(h, c.key, first, &status);
    EXPECT_EQ(first, c.value.substr(0, 68));
    EXPECT_EQ(cfitsio_long_string(f.get(), c.key), c.value);
    // Read again from the written bytes.
    std::vector<unsigned char> bytes;
    fx::model_bytes(f.get(), &bytes, &status);
    File back(qv_file_read_memory(bytes.data(), bytes.size(), &status));
    ASSERT_TRUE(back);
    EXPECT_EQ(long_string(qv_hdu_header_const(qv_file_hdu(back.get(), 0)), c.key), c.value);
    // A short value replaces the long one's cards; removing takes them all.
    qv_header_set_string(h, c.key, "short", nullptr, &status);
    EXPECT_EQ(qv_header_ncards(h), base + 1);
    EXPECT_EQ(strstr(qv_header_card(h, base), "/ the target") != nullptr, c.comment);
    EXPECT_EQ(qv_header_remove(h, c.key), 1);
    EXPECT_EQ(qv_header_ncards(h), base);
    EXPECT_EQ(status, 0);
  }
}

TEST(Card, ReadsLongStringsThatCfitsioWrote) {
  std::string path = fx::temp_path("longstr.fits");
  std::string value;
  for (int i = 0; i < 12; i++) value += "piece " + std::to_string(i) + " of a long name, ";
  {
    fx::FitsBuilder b(path);
    int status = 0;
    fits_write_key_longstr(b.fptr(), "OBJECT", value.c_str(), "its comment", &status);
    fits_write_key(b.fptr(), TSTRING, "AFTER", const_cast<char *>("kept"), nullptr, &status);
    ASSERT_EQ(status, 0);
  }
  int status = 0;
  File f(qv_file_read(path.c_str(), &status));
  ASSERT_TRUE(f);
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(f.get(), 0));
  while (!value.empty() && value.back() == ' ') value.pop_back();
  EXPECT_EQ(long_string(h, "OBJECT"), value);
  EXPECT_EQ(long_string(h, "AFTER"), "kept");
}

TEST(Card, ContinueCardsJoinOnlyAfterAnAmpersand) {
  struct Case {
    std::vector<const char *> cards;
    const char *want;
  } cases[] = {
      {{"OBJECT  = 'abc&'", "CONTINUE  'def&'", "CONTINUE  'ghi'"}, "abcdefghi"},
      {{"OBJECT  = 'abc'", "CONTINUE  'def'"}, "abc"},
      {{"OBJECT  = 'abc&'"}, "abc&"},
      {{"OBJECT  = 'abc&'", "COMMENT   'def'"}, "abc&"},
      {{"OBJECT  = 'abc&'", "CONTINUE= 'def'"}, "abc&"},
      {{"OBJECT  = 'it''s &'", "CONTINUE  '''here'''"}, "it's 'here'"},
      // The comment alone on the last card, as astropy writes it.
      {{"OBJECT  = 'abc&' / one", "CONTINUE  '' / two"}, "abc"},
  };
  for (const Case &c : cases) {
    File f(qv_file_new(1));
    qv_header *h = qv_hdu_header(qv_file_hdu(f.get(), 0));
    int status = 0;
    for (const char *card : c.cards) qv_header_insert_card(h, -1, card, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(long_string(h, "OBJECT"), c.want) << c.cards[0];
  }
}

TEST(Card, LayoutKeywordsAreOneList) {
  File f(qv_file_new(2));
  int status = 0;
  qv_hdu *t = qv_file_add_table(f.get(), QV_OI_WAVELENGTH, 2, 3, 0, -1, &status);
  ASSERT_NE(t, nullptr);
  qv_header *h = qv_hdu_header(t);
  struct Case {
    const char *key;
    int layout;
  } cases[] = {{"NAXIS", 1},  {"naxis2", 1}, {"TFORM1", 1},  {"TCTYP2", 1}, {"TLMAX1", 1},
               {"TTYPE9", 0}, {"TDIM1000", 0}, {"EXTNAME", 0}, {"EXTEND", 0}, {"INSNAME", 0},
               {"THEAP", 1},  {"TFIELDS", 1}};
  for (const Case &c : cases) EXPECT_EQ(qv_header_is_layout(h, c.key), c.layout) << c.key;
  // A layout card is neither removed nor set.
  qv_header_insert_card(h, -1, "TCTYP1  = 'WAVE'", &status);
  EXPECT_EQ(status, BAD_KEYCHAR);
  status = 0;
  fits_clear_errmsg();
  EXPECT_EQ(qv_header_remove(h, "TFORM1"), 0);
  EXPECT_EQ(qv_header_set_string(h, "TCTYP1", "WAVE", nullptr, &status), BAD_KEYCHAR);
  fits_clear_errmsg();
}

} // namespace

namespace {

std::string card80(std::string s) {
  s.resize(80, ' ');
  return s;
}

} // namespace

// A header as read: bytes that are no text read as '?' (only in the cards
// that hold them), keywords are found whatever their case, and the header
// says whether it had to replace any.
TEST(CardList, HeaderAsReadKeepsTextAndMarksWhatIsNone) {
  const struct {
    const char *what;
    size_t card, at; // where the odd byte goes (card 9: none)
    char byte;
  } cases[] = {
      {"all text", 9, 0, ' '},          {"a NUL in a value", 1, 20, '\0'},
      {"a control byte", 2, 79, '\x1f'}, {"DEL", 0, 11, '\x7f'},
      {"a byte above 127", 1, 0, '\x80'}, {"0xff in a keyword", 2, 3, '\xff'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> cards = {card80("SIMPLE  =                    T"), card80("date-obs= '2020-01-01'"),
                                      card80("HIERARCH ESO DET DIT = 1.0"), card80("naxis   =                    0")};
    std::string bytes;
    for (const std::string &k : cards) bytes += k;
    if (c.card < cards.size()) bytes[c.card * 80 + c.at] = c.byte;
    quorvel::card::List list;
    EXPECT_EQ(list.assign_read(bytes.data(), cards.size()), c.card >= cards.size());
    ASSERT_EQ(list.size(), cards.size());
    for (size_t i = 0; i < cards.size(); i++) {
      std::string want = cards[i];
      if (i == c.card) want[c.at] = '?';
      EXPECT_EQ(std::string(list[i]), want);
      EXPECT_EQ(list.c_str(i)[80], '\0');
    }
    EXPECT_EQ(list.find("DATE-OBS"), c.card == 1 && c.at < 8 ? -1 : 1);
    EXPECT_EQ(list.find("NAXIS"), c.card == 3 && c.at < 8 ? -1 : 3);
    EXPECT_EQ(list.find("ESO DET DIT"), c.card == 2 && c.at < 20 ? -1 : 2);
    EXPECT_EQ(list.find_exact("SIMPLE"), c.card == 0 && c.at < 8 ? -1 : 0);
    EXPECT_EQ(list.find_exact("NAXIS"), -1); // written in lower case
  }
}
