// What a file holds (qv_file_describe): the data tables' walk, split over
// threads, tells what one walk of the rows in order tells.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "oimodel.h"
#include "oisummary.h"
#include "qverror.h"

namespace {

using File = std::unique_ptr<qv_file, void (*)(qv_file *)>;

std::string describe(const qv_file *f, int format) {
  std::unique_ptr<char, void (*)(void *)> s(qv_file_describe(f, format, nullptr, nullptr), std::free);
  return s ? s.get() : "";
}

// The description with this thread, and so the threads it starts, on one CPU.
std::string describe_on_one_cpu(const qv_file *f, int format) {
  cpu_set_t all, one;
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::string s = describe(f, format);
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return s;
}

qv_hdu *table(qv_file *f, int kind, long long rows, long nwave) {
  int st = 0;
  qv_hdu *h = qv_file_add_table(f, kind, 2, rows, nwave, -1, &st);
  EXPECT_EQ(st, 0) << qv_last_error()->message;
  return h;
}

// STA_INDEX replaced by a column of doubles, which can hold any index.
double *station_doubles(qv_hdu *h, long per) {
  int st = 0;
  qv_hdu_remove_column(h, "STA_INDEX", &st);
  qv_column *c = qv_hdu_add_column(h, "STA_INDEX", 'D', per, nullptr, 0, nullptr, -1, &st);
  EXPECT_EQ(st, 0);
  return static_cast<double *>(qv_column_data(c));
}

template <typename T> T *data(qv_hdu *h, const char *name) {
  return static_cast<T *>(qv_column_data(qv_hdu_find_column(h, name)));
}

// The lines of a section of the text, from its heading to the next heading.
std::vector<std::string> section(const std::string &text, const std::string &heading) {
  std::vector<std::string> lines;
  size_t at = text.find("\n  " + heading);
  if (at == std::string::npos) return lines;
  at = text.find('\n', at + 1);
  while (at != std::string::npos && text.compare(at + 1, 4, "    ") == 0) {
    size_t end = text.find('\n', at + 1);
    lines.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

// OI_VIS2 over several of the walk's pieces (about 4 MB of the columns it
// reads each): five baselines by turns, their stations either way round,
// then in the last rows indices too wide to pack, negative and undefined.
TEST(Describe, PiecesJoinedAsOneWalkInRowOrder) {
  const long long rows = 600000;
  File f(qv_file_new(2), qv_file_free);
  qv_hdu *h = table(f.get(), QV_OI_VIS2, rows, 1);
  double *sta = station_doubles(h, 2), *mjd = data<double>(h, "MJD");
  double *u = data<double>(h, "UCOORD"), *v = data<double>(h, "VCOORD");
  unsigned char *flag = data<unsigned char>(h, "FLAG");
  const double pairs[][2] = {{1, 2}, {3, 1}, {2, 3}, {4, 1}, {4, 2}};
  const double odd[][2] = {{3e6, 5}, {-5, 7}, {NAN, 3}, {5, 3e6}, {1e16, 1}};
  for (long long r = 0; r < rows; r++) {
    const double *p = r < rows - 5 ? pairs[(r / 1000) % 5] : odd[rows - 1 - r];
    const bool swap = r % 2 == 1;
    sta[2 * r] = p[swap], sta[2 * r + 1] = p[!swap];
    mjd[r] = 60000.0 + static_cast<double>(r) * 1e-4;
    u[r] = static_cast<double>(r % 97);
    v[r] = static_cast<double>(r % 89);
    flag[r] = r % 3 != 0 ? 0 : r % 2 ? 1 : 0x80; // any byte but zero is flagged
  }
  const std::string text = describe(f.get(), QV_DESCRIBE_TEXT);
  EXPECT_EQ(describe_on_one_cpu(f.get(), QV_DESCRIBE_TEXT), text);
  EXPECT_EQ(describe_on_one_cpu(f.get(), QV_DESCRIBE_JSON), describe(f.get(), QV_DESCRIBE_JSON));
  // First seen first; (4, 1) and (1, 4) one baseline; -1 for what is no index.
  const std::vector<std::string> baselines = {
      "    ? 1-2  OI_VIS2 120000", "    ? 1-3  OI_VIS2 120000", "    ? 2-3  OI_VIS2 120000",
      "    ? 1-4  OI_VIS2 120000", "    ? 2-4  OI_VIS2 119995", "    ? -1-1  OI_VIS2 1",
      "    ? 5-3000000  OI_VIS2 2", "    ? -1-3  OI_VIS2 1",     "    ? -5-7  OI_VIS2 1"};
  EXPECT_EQ(section(text, "9 baselines in the data:"), baselines) << text;
  EXPECT_NE(text.find("  MJD: 60000.000000 - 60059.999900\n"), std::string::npos) << text;
  EXPECT_NE(text.find("600000 records x 1 channels, 33.3% flagged\n"), std::string::npos) << text;
  char flagged[64];
  std::snprintf(flagged, sizeof flagged, "\"flagged\": %.17g}", 200000.0 / 600000.0);
  EXPECT_NE(describe(f.get(), QV_DESCRIBE_JSON).find(flagged), std::string::npos) << flagged;
  long long nightly = 0;
  for (const std::string &line : section(text, "61 nights:"))
    nightly += std::atoll(line.substr(line.rfind("  ") + 2).c_str());
  EXPECT_EQ(nightly, rows) << text;
}

struct BaselineCase {
  const char *what;
  std::vector<double> u, v;
};

std::string json_number(double x) {
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", x);
  return std::isfinite(x) ? s : "null";
}

// The baseline range is the least and greatest hypot of the coordinates,
// to the last bit, whichever lengths the walk needs to take.
TEST(Describe, BaselineRangeIsThatOfEveryHypot) {
  const double inf = std::numeric_limits<double>::infinity();
  const BaselineCase cases[] = {
      {"plain", {3, 30, 1, 100, 50}, {4, 40, 2, 0.5, 50}},
      {"ends a bit apart", {1, 1 + 1e-15, 1 - 1e-16, 1, 1}, {1, 1, 1 - 1e-16, 1 + 2e-16, 1}},
      {"zero lengths", {0, 5, -0.0, 7}, {0, 0, -0.0, 1}},
      {"tiny and huge", {1e-160, 3e-161, 1e200, 2e-300, 5}, {0, 1e-160, 1e200, 0, 5}},
      {"infinite and undefined", {NAN, 1, inf, 2}, {1, NAN, NAN, 3}},
      {"none defined", {NAN}, {NAN}},
  };
  for (const BaselineCase &c : cases) {
    File f(qv_file_new(2), qv_file_free);
    const long long rows = static_cast<long long>(c.u.size());
    qv_hdu *vis = table(f.get(), QV_OI_VIS, rows, 1);
    qv_hdu *t3 = table(f.get(), QV_OI_T3, rows, 1);
    double lo = inf, hi = -inf;
    auto add = [&](double x) {
      if (std::isnan(x)) return;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    };
    for (long long r = 0; r < rows; r++) {
      data<double>(vis, "UCOORD")[r] = c.u[r];
      data<double>(vis, "VCOORD")[r] = c.v[r];
      add(std::hypot(c.u[r], c.v[r]));
      // The triangle's sides: (u, v), (v, u) reversed in sign, and their sum.
      data<double>(t3, "U1COORD")[r] = c.u[r];
      data<double>(t3, "V1COORD")[r] = c.v[r];
      data<double>(t3, "U2COORD")[r] = -c.v[r];
      data<double>(t3, "V2COORD")[r] = c.u[r] * 0.5;
      add(std::hypot(c.u[r], c.v[r]));
      add(std::hypot(-c.v[r], c.u[r] * 0.5));
      add(std::hypot(c.u[r] + -c.v[r], c.v[r] + c.u[r] * 0.5));
    }
    const std::string want = lo <= hi ? "\"baseline\": [" + json_number(lo) + ", " + json_number(hi) + "]"
                                      : "\"baseline\": null";
    EXPECT_NE(describe(f.get(), QV_DESCRIBE_JSON).find(want), std::string::npos)
        << c.what << ": " << want << " in " << describe(f.get(), QV_DESCRIBE_JSON);
  }
}

// Integer columns are read as stored, TSCAL, TZERO and TNULL applied as
// qv_column_to_double applies them.
TEST(Describe, ScaledAndUndefinedIntegersAsTheModelConvertsThem) {
  File made(qv_file_new(2), qv_file_free);
  qv_hdu *h = table(made.get(), QV_OI_VIS2, 3, 1);
  int16_t *sta = data<int16_t>(h, "STA_INDEX");
  const int16_t stored[] = {1, 2, -99, 3, 4, 2};
  std::memcpy(sta, stored, sizeof stored);
  int col = 0;
  for (int i = 0; i < qv_hdu_ncols(h); i++)
    if (std::strcmp(qv_column_name(qv_hdu_column(h, i)), "STA_INDEX") == 0) col = i + 1;
  // The model edits no layout card: two placeholders, overwritten in the bytes.
  int st = 0;
  qv_header_insert_card(qv_hdu_header(h), -1, "COMMENT placeholder 1", &st);
  qv_header_insert_card(qv_hdu_header(h), -1, "COMMENT placeholder 2", &st);
  void *bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(qv_file_write_memory(made.get(), &bytes, &size, &st), 0);
  char *b = static_cast<char *>(bytes);
  for (const char *key : {"TZERO", "TNULL"}) {
    char *at = static_cast<char *>(memmem(b, size, "COMMENT placeholder", 19));
    ASSERT_NE(at, nullptr);
    std::string card = key + std::to_string(col);
    card.resize(8, ' ');
    card += std::strcmp(key, "TZERO") == 0 ? "= 10" : "= -99";
    card.resize(80, ' ');
    std::memcpy(at, card.data(), 80);
  }
  File f(qv_file_read_memory(bytes, size, &st), qv_file_free);
  std::free(bytes);
  ASSERT_EQ(st, 0) << qv_last_error()->message;
  const qv_column *c = qv_hdu_find_column(qv_file_table(f.get(), QV_OI_VIS2, 0), "STA_INDEX");
  long long tnull = 0;
  ASSERT_EQ(qv_column_zero(c), 10.0);
  ASSERT_TRUE(qv_column_tnull(c, &tnull));
  const std::string text = describe(f.get(), QV_DESCRIBE_TEXT);
  EXPECT_EQ(section(text, "3 baselines in the data:"),
            (std::vector<std::string>{"    ? 11-12  OI_VIS2 1", "    ? -1-13  OI_VIS2 1",
                                      "    ? 12-14  OI_VIS2 1"}))
      << text;
}

} // namespace
