// The point table: its columns and its text say the same points, a failing
// input writes nothing, and what it hands over is the caller's to free.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oiexport.h"
#include "oiselect.h"
#include "qverror.h"

namespace {

using Model = std::unique_ptr<qv_file, decltype(&qv_file_free)>;
using Selection = std::unique_ptr<qv_selection, decltype(&qv_selection_free)>;
using Points = std::unique_ptr<qv_points, decltype(&qv_points_free)>;

// Resolves rel against QUORVEL_SOURCE_DIR. Without that variable the path starts from "..", so the
// tests then have to run one directory below the source root.
std::string source(const std::string &rel) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : "..") + "/" + rel;
}

// A failed read is recorded with its relative path but does not end the test, since EXPECT goes
// on; the returned Model frees the file when it leaves scope.
Model read(const std::string &rel) {
  int status = 0;
  Model m(qv_file_read(source(rel).c_str(), &status), qv_file_free);
  EXPECT_EQ(status, 0) << rel;
  return m;
}

// Applies the pairs in the order given, with one status shared by the calls and checked once after
// the loop. An empty list leaves the selection as qv_selection_new makes it.
Selection selection(const std::vector<std::pair<const char *, const char *>> &options) {
  Selection s(qv_selection_new(), qv_selection_free);
  int status = 0;
  for (const auto &o : options) qv_selection_set(s.get(), o.first, o.second, &status);
  EXPECT_EQ(status, 0);
  return s;
}

// Compares names exactly, case included, and gives the zero-based column index, or -1 when no
// column has the name.
int column(const char *name) {
  for (int c = 0; c < qv_points_ncolumns(); c++)
    if (std::strcmp(qv_points_column_name(c), name) == 0) return c;
  return -1;
}

// The text qv_points_write makes, and its status.
std::string text(const std::vector<const qv_file *> &files, const std::vector<const char *> &names,
                 const qv_selection *sel, int *status) {
  char *buf = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&buf, &size);
  qv_points_write(files.data(), names.data(), static_cast<int>(files.size()), sel, out, 0,
                  nullptr, nullptr, status);
  // open_memstream brings buf and size up to date on a flush or close, so the stream is closed
  // before they are read. The buffer is then this function's to free, once copied.
  std::fclose(out);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

TEST(PointTable, ColumnsAndTextSayTheSamePoints) {
  Model a = read("examples/sample.fits"), b = read("tests/data/gravity-rev2.fits");
  const std::vector<const qv_file *> files = {a.get(), b.get()};
  const std::vector<const char *> names = {"a.fits", "b.fits"};
  Selection sel = selection({{"wave-max", "2200"}});
  int status = 0;
  Points p(qv_points_new(files.data(), names.data(), 2, sel.get(), nullptr, nullptr, &status),
           qv_points_free);
  ASSERT_NE(p, nullptr) << qv_last_error()->message;
  const std::string t = text(files, names, sel.get(), &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> lines;
  // A piece counts as a line only if a newline ends it; text after the last newline is dropped and
  // would make the count below fall short.
  for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(t.substr(at, nl - at));
  const long long n = qv_points_nrows(p.get());
  ASSERT_GT(n, 0);
  // Two lines stand before the points, hence n + 2 here and the offset of 2 when a row's line is
  // looked up.
  ASSERT_EQ(static_cast<long long>(lines.size()), n + 2);

  // Each line's file, quantity, channel and flag are its row's.
  const int cFile = column("file"), cQuantity = column("quantity"), cChannel = column("channel"),
            cFlag = column("flag");
  // The array comes back as a void pointer, so each cast has to name the column's own element
  // type: int codes for file and quantity, long long for channel, unsigned char for flag.
  std::unique_ptr<int, decltype(&std::free)> file(static_cast<int *>(qv_points_take(p.get(), cFile)),
                                                  std::free);
  std::unique_ptr<int, decltype(&std::free)> quantity(
      static_cast<int *>(qv_points_take(p.get(), cQuantity)), std::free);
  std::unique_ptr<long long, decltype(&std::free)> channel(
      static_cast<long long *>(qv_points_take(p.get(), cChannel)), std::free);
  std::unique_ptr<unsigned char, decltype(&std::free)> flag(
      static_cast<unsigned char *>(qv_points_take(p.get(), cFlag)), std::free);
  ASSERT_TRUE(file && quantity && channel && flag);
  EXPECT_EQ(qv_points_take(p.get(), cFile), nullptr);  // handed over once
  std::set<std::string> files_seen;
  for (long long i = 0; i < n; i++) {
    std::vector<std::string> f;
    const std::string &l = lines[static_cast<size_t>(i) + 2];
    // Splits at each comma and keeps empty fields, so "a,,b" gives three. Quotes are not
    // understood: a comma inside a field would raise the field count checked below.
    for (size_t at = 0;;) {
      size_t comma = l.find(',', at);
      f.push_back(l.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    ASSERT_EQ(static_cast<int>(f.size()), qv_points_ncolumns()) << l;
    ASSERT_EQ(f[cFile], qv_points_text(p.get(), cFile, file.get()[i])) << l;
    ASSERT_EQ(f[cQuantity], qv_points_text(p.get(), cQuantity, quantity.get()[i])) << l;
    ASSERT_EQ(f[cChannel], std::to_string(channel.get()[i])) << l;
    ASSERT_EQ(f[cFlag], flag.get()[i] ? "true" : "false") << l;
    files_seen.insert(f[cFile]);
  }
  // Both names have to turn up, so a table that left out one file fails even where its rows and
  // its text agree.
  EXPECT_EQ(files_seen, (std::set<std::string>{"a.fits", "b.fits"}));
}

TEST(PointTable, OnlyTheColumnsAndQuantitiesAsked) {
  Model a = read("examples/sample.fits");
  const qv_file *files[] = {a.get()};
  const char *names[] = {"a"};
  Selection sel = selection({});
  const char *columns[] = {"value", "hour_angle", nullptr};
  const char *quantities[] = {"T3PHI", nullptr};
  int status = 0;
  Points p(qv_points_new(files, names, 1, sel.get(), quantities, columns, &status),
           qv_points_free);
  ASSERT_NE(p, nullptr);
  for (int c = 0; c < qv_points_ncolumns(); c++) {
    void *v = qv_points_take(p.get(), c);
    EXPECT_EQ(v != nullptr, c == column("value") || c == column("hour_angle"))
        << qv_points_column_name(c);
    std::free(v);
  }
  Points all(qv_points_new(files, names, 1, sel.get(), nullptr, nullptr, &status), qv_points_free);
  std::unique_ptr<int, decltype(&std::free)> q(
      static_cast<int *>(qv_points_take(all.get(), column("quantity"))), std::free);
  long long t3phi = 0;
  for (long long i = 0; i < qv_points_nrows(all.get()); i++)
    t3phi += std::strcmp(qv_points_text(all.get(), column("quantity"), q.get()[i]), "T3PHI") == 0;
  // Without this, a sample that holds no T3PHI points could pass the comparison below as 0 equal
  // to 0.
  EXPECT_GT(t3phi, 0);
  EXPECT_EQ(qv_points_nrows(p.get()), t3phi);
}

TEST(PointTable, RefusalsSayWhyAndWriteNothing) {
  Model a = read("examples/sample.fits"), b = read("tests/data/amber-rev1.fits");
  const std::vector<const qv_file *> files = {a.get(), b.get()};
  const std::vector<const char *> names = {"sample.fits", "amber.fits"};
  // A name the second file lacks: nothing of the first is written either.
  Selection sel = selection({{"insname", "SYNTH_H6"}});
  int status = 0;
  EXPECT_EQ(text(files, names, sel.get(), &status), "");
  EXPECT_NE(status, 0);
  // rfind with position 0 can match only at the start, so this asks that the message begin with
  // the name passed in for the second file.
  EXPECT_EQ(std::string(qv_last_error()->message).rfind("amber.fits: ", 0), 0u)
      << qv_last_error()->message;
  // Cleared because a status already set makes the next call do nothing, and its null result would
  // then say nothing about the selection.
  status = 0;
  EXPECT_EQ(qv_points_new(files.data(), names.data(), 2, sel.get(), nullptr, nullptr, &status),
            nullptr);
  EXPECT_NE(status, 0);

  Selection all = selection({});
  const char *bad[] = {"mjd", "no_such", nullptr};
  status = 0;
  EXPECT_EQ(qv_points_new(files.data(), names.data(), 2, all.get(), nullptr, bad, &status),
            nullptr);
  EXPECT_EQ(status, BAD_OPTION);
  EXPECT_STREQ(qv_last_error()->message, "no column 'no_such' in the point table");
  // A status already set: nothing done.
  EXPECT_EQ(qv_points_new(files.data(), names.data(), 2, all.get(), nullptr, nullptr, &status),
            nullptr);
  EXPECT_EQ(status, BAD_OPTION);

  // Writes to /dev/full fail with ENOSPC, but stdio buffers them. The status is settled before
  // fclose runs, so the failure has to come out inside qv_points_write.
  std::FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  status = 0;
  qv_points_write(files.data(), names.data(), 2, all.get(), full, 0, nullptr, nullptr, &status);
  std::fclose(full);
  EXPECT_EQ(status, WRITE_ERROR);
  EXPECT_EQ(qv_last_error()->kind, QV_ERROR_WRITE);
  EXPECT_EQ(qv_last_error()->sys_errno, ENOSPC);
}

TEST(PointTable, HourAngle) {
  // The unknown cases are NaN, infinity and a date of 1e300, which is finite but useless. The last
  // case shows that a negative date and a right ascension of -720 still give a finite angle.
  struct Case {
    double mjd, longitude, ra;
    bool known;
  } cases[] = {{58902.04, -70.4, 150.25, true}, {1e300, 0, 0, false}, {NAN, 10, 10, false},
               {58902.04, NAN, 10, false},      {58902.04, 0, INFINITY, false},
               {-1e6, 359.9, -720, true}};
  for (const Case &c : cases) {
    // The result is in hours, wrapped into the range from -12 up to but not including 12; an input
    // it cannot use gives a value that is not finite.
    const double h = qv_hour_angle(c.mjd, c.longitude, c.ra);
    EXPECT_EQ(std::isfinite(h), c.known) << c.mjd;
    if (c.known) {
      EXPECT_GE(h, -12.0);
      EXPECT_LT(h, 12.0);
      // A sidereal day later (less a tick) the same hour angle.
      EXPECT_NEAR(qv_hour_angle(c.mjd + 0.99726956633, c.longitude, c.ra), h, 1e-5);
    }
  }
}

} // namespace
