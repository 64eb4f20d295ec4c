// Merging models and the conversion to revision 2: targets matched and
// renumbered, names kept, shared or renamed with every reference following,
// broken inputs refused, and data values never changed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oicheck.h"
#include "oiconvert.h"
#include "oimerge.h"

namespace {

using Model = std::unique_ptr<qv_file, decltype(&qv_file_free)>;

// QUORVEL_SOURCE_DIR names the source tree. Without it the path is taken relative to the parent of
// the working directory, so the tests must then run from a directory directly below the tree.
std::string source(const std::string &rel) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : "..") + "/" + rel;
}

// The returned pointer owns the model and frees it with qv_file_free. A failed read is recorded
// with EXPECT, which does not stop the caller, so a test goes on with whatever qv_file_read
// returned.
Model read_model(const std::string &path) {
  int status = 0;
  Model m(qv_file_read(path.c_str(), &status), qv_file_free);
  EXPECT_EQ(status, 0) << path;
  return m;
}

// The sample dataset of the fixtures, changed by `change`, written and read.
Model sample(const std::function<void(oi_fits &)> &change = nullptr,
             const fx::Shape &shape = fx::Shape()) {
  // Each call writes to a path of its own, so a test can hold several samples at once. The count
  // restarts at 0 with each process, hence the removal of a leftover file before writing.
  static int serial = 0;
  std::string path = fx::temp_path("merge-" + std::to_string(serial++) + ".fits");
  oi_fits oi;
  fx::build_dataset(&oi, shape);
  // The change is made on the structures before they are written, so a test can put in broken
  // references that the file then really contains.
  if (change) change(oi);
  int status = 0;
  std::remove(path.c_str());
  write_oi_fits(path.c_str(), oi, &status);
  EXPECT_EQ(status, 0);
  // The model comes from the written file alone, so the structures can go before it is read.
  free_oi_fits(&oi);
  return read_model(path);
}

// The list must hold at least one element, because its head is dereferenced unchecked. T must be
// the element's real type, as the cast from the list's untyped pointer is not verified.
template <class T> T *first(GList *list) { return static_cast<T *>(list->data); }

std::string key(const qv_hdu *hdu, const char *keyword) {
  char value[FLEN_VALUE] = "";
  int status = 0;
  if (qv_header_get_string(qv_hdu_header_const(hdu), keyword, value, &status)) {
    return "<none>";
  }
  return value;
}

// HDU 0 is the primary HDU, where the keywords that describe the whole file stand.
std::string primary_key(const qv_file *f, const char *keyword) {
  return key(qv_file_hdu(f, 0), keyword);
}

// Values come back flattened, row after row: a column with 2 elements per row and 3 rows gives 6
// values, row r starting at 2 * r. A missing or unconvertible column fails the test and gives an
// empty vector, so check the size before indexing.
std::vector<long long> longs(const qv_hdu *hdu, const char *column) {
  const qv_column *c = qv_hdu_find_column(hdu, column);
  EXPECT_NE(c, nullptr) << column;
  if (c == nullptr) return {};
  int status = 0;
  long long *v = qv_column_to_long(c, &status);
  EXPECT_NE(v, nullptr) << column;
  if (v == nullptr) return {};
  std::vector<long long> out(v, v + qv_hdu_nrows(hdu) * qv_column_row_elems(c));
  // The converted array belongs to the caller and is released with free, after its values have
  // been copied out.
  free(v);
  return out;
}

// Like longs(), but a missing column and a failed conversion share one failure, since both leave
// the pointer null.
std::vector<double> doubles(const qv_hdu *hdu, const char *column) {
  const qv_column *c = qv_hdu_find_column(hdu, column);
  int status = 0;
  double *v = c ? qv_column_to_double(c, &status) : nullptr;
  EXPECT_NE(v, nullptr) << column;
  if (v == nullptr) return {};
  std::vector<double> out(v, v + qv_hdu_nrows(hdu) * qv_column_row_elems(c));
  free(v);
  return out;
}

// Unlike longs() and doubles(), a missing column is no failure here: the result is just empty, and
// the comparison in the calling test has to catch it. A null cell becomes an empty string.
std::vector<std::string> strings(const qv_hdu *hdu, const char *column) {
  std::vector<std::string> out;
  const qv_column *c = qv_hdu_find_column(hdu, column);
  for (long long r = 0; c && r < qv_hdu_nrows(hdu); r++) {
    int status = 0;
    char *s = qv_column_string(c, r, &status);
    out.emplace_back(s ? s : "");
    free(s);
  }
  return out;
}

// Names are listed in table order, so a test can compare both the names and the order in which
// they were given out. A kind other than OI_ARRAY and OI_CORR is read by its INSNAME.
std::vector<std::string> names(const qv_file *f, int kind) {
  std::vector<std::string> out;
  const char *k = kind == QV_OI_ARRAY ? "ARRNAME" : kind == QV_OI_CORR ? "CORRNAME" : "INSNAME";
  for (int i = 0; i < qv_file_count(f, kind); i++) out.push_back(key(qv_file_table(f, kind, i), k));
  return out;
}

std::vector<std::string> notes(const qv_file *f) {
  std::vector<std::string> out;
  for (int i = 0; i < qv_file_nnotes(f); i++) out.emplace_back(qv_file_note(f, i));
  return out;
}

// Counts lines, not occurrences: a note that holds the text twice adds one.
int count_containing(const std::vector<std::string> &lines, const std::string &text) {
  int n = 0;
  for (auto &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// Every column of `b` holds what the same column of `a` holds, except those named in `skip`.
void expect_same_columns(const qv_hdu *a, const qv_hdu *b,
                         const std::vector<std::string> &skip = {}) {
  // The ASSERTs leave only this function, not the test that called it; the test is marked failed
  // and carries on.
  ASSERT_EQ(qv_hdu_nrows(a), qv_hdu_nrows(b)) << qv_hdu_extname(a);
  // The counts must agree even when columns are skipped, so a skipped column may differ in content
  // but may not be dropped.
  ASSERT_EQ(qv_hdu_ncols(a), qv_hdu_ncols(b)) << qv_hdu_extname(a);
  for (int i = 0; i < qv_hdu_ncols(a); i++) {
    const qv_column *ca = qv_hdu_column(a, i);
    std::string name = qv_column_name(ca);
    bool skipped = false;
    for (auto &s : skip) skipped = skipped || s == name;
    if (skipped) continue;
    // Matching is by name, so the two tables may hold their columns in different orders.
    const qv_column *cb = qv_hdu_find_column(b, name.c_str());
    ASSERT_NE(cb, nullptr) << name;
    ASSERT_EQ(qv_column_type(ca), qv_column_type(cb)) << name;
    ASSERT_EQ(qv_column_repeat(ca), qv_column_repeat(cb)) << name;
    // The stored bytes are compared, not numbers: NaN equals an identical NaN, which == would
    // deny, and 0.0 differs from -0.0. Type and repeat were checked above, so both buffers have at
    // least this length.
    size_t bytes = qv_hdu_nrows(a) * qv_column_row_elems(ca) * qv_column_elem_size(ca);
    EXPECT_EQ(std::memcmp(qv_column_data_const(ca), qv_column_data_const(cb), bytes), 0)
        << qv_hdu_extname(a) << " " << name;
  }
}

// The outcome of one merge. The model needs its explicit null and deleter because a unique_ptr
// with a function pointer as deleter has no default constructor.
struct Merged {
  Model model{nullptr, qv_file_free};
  int status = 0;
  std::string reason;
};

// Labels stand for file names in notes and error messages. By default they follow the position:
// a.fits, b.fits, c.fits, and d.fits for the fourth and any later input. Tests rely on them when
// they look for texts such as "b.fits: ".
Merged merge(const std::vector<const qv_file *> &files, const qv_merge_options *opt = nullptr,
             std::vector<const char *> labels = {}) {
  if (labels.empty())
    for (size_t i = 0; i < files.size(); i++)
      labels.push_back(i == 0 ? "a.fits" : i == 1 ? "b.fits" : i == 2 ? "c.fits" : "d.fits");
  Merged m;
  m.model.reset(qv_merge(files.data(), labels.data(), static_cast<int>(files.size()), opt,
                         &m.status));
  // The message is copied into the result at once, so it outlives a later qv_error_clear or
  // another call that sets an error.
  if (m.model == nullptr && qv_last_error() != nullptr) m.reason = qv_last_error()->message;
  return m;
}

// The model written and read again: what a user of the output gets.
Model round_trip(const qv_file *f) {
  // Going through bytes in memory needs no temporary file, yet still exercises both the writer and
  // the reader.
  std::vector<unsigned char> bytes;
  int status = 0;
  fx::model_bytes(f, &bytes, &status);
  EXPECT_EQ(status, 0);
  Model back(qv_file_read_memory(bytes.data(), bytes.size(), &status), qv_file_free);
  EXPECT_EQ(status, 0);
  return back;
}

// What the checker finds wrong with a file: one line per error.
std::vector<std::string> errors(const qv_file *f) {
  // Only findings of error severity are returned, so warnings do not fail a test. Comparing the
  // list with an empty vector makes a failing test print the rule and message of each error.
  qv_finding *found = nullptr;
  size_t n = 0;
  int status = 0;
  qv_check(f, 0, &found, &n, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++)
    if (found[i].severity == QV_CHECK_ERROR)
      out.push_back(std::string(found[i].rule) + ": " + found[i].message);
  qv_findings_free(found, n);
  return out;
}

// The errors of a merged file that none of its inputs has already (the
// tables' numbers aside): GRAVITY's OI_FLUX, say, names FLUXDATA "FLUX".
std::vector<std::string> new_errors(const qv_file *out, std::vector<const qv_file *> inputs) {
  // Drops table numbers, since merging gives the same table another number: "T #12: bad" becomes
  // "T : bad". The erase starts at the '#' and keeps the space before it, and the search resumes
  // behind that space, so several numbers in one message are all removed.
  auto unnumbered = [](std::string e) {
    size_t at = e.find(" #");
    while (at != std::string::npos) {
      size_t end = at + 2;
      while (end < e.size() && std::isdigit(static_cast<unsigned char>(e[end]))) end++;
      e.erase(at + 1, end - at - 1);
      at = e.find(" #", at + 1);
    }
    return e;
  };
  // The set holds each distinct message once. An error some input already has is therefore
  // accepted in the output however many tables show it; only a new kind of message is reported.
  std::set<std::string> known;
  for (const qv_file *in : inputs)
    for (auto &e : errors(in)) known.insert(unnumbered(e));
  std::vector<std::string> out_;
  for (auto &e : errors(out))
    if (!known.count(unnumbered(e))) out_.push_back(e);
  return out_;
}

// ------------------------------------------------------------------ merging

TEST(Merge, FileWithItselfKeepsOneOfEachNamedTableAndEveryDataTable) {
  // The same pointer is given twice, which qv_merge accepts because it takes its inputs as const
  // and copies from them.
  Model a = sample();
  Merged m = merge({a.get(), a.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  Model out = round_trip(m.model.get());
  EXPECT_EQ(errors(out.get()), std::vector<std::string>{});
  EXPECT_EQ(qv_file_count(out.get(), QV_OI_TARGET), 1);
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(out.get(), QV_OI_TARGET, 0)), 2);
  EXPECT_EQ(names(out.get(), QV_OI_ARRAY), (std::vector<std::string>{"ARR"}));
  EXPECT_EQ(names(out.get(), QV_OI_WAVELENGTH), (std::vector<std::string>{"INS_A"}));
  // Data tables are not deduplicated, even when identical: one per input remains, and both must
  // equal the original.
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3}) {
    ASSERT_EQ(qv_file_count(out.get(), kind), 2);
    for (int i = 0; i < 2; i++)
      expect_same_columns(qv_file_table(a.get(), kind, 0), qv_file_table(out.get(), kind, i));
  }
  expect_same_columns(qv_file_table(a.get(), QV_OI_TARGET, 0),
                      qv_file_table(out.get(), QV_OI_TARGET, 0));
  auto lines = notes(m.model.get());
  // One note for each of the second input's two targets, both found among those of the first.
  // Nothing is renamed, because tables of equal name and equal content are shared.
  EXPECT_EQ(count_containing(lines, "is target"), 2);
  EXPECT_EQ(count_containing(lines, "renamed"), 0);
  // Both inputs are of revision 1, so the result stays there and gets no CONTENT, which conversion
  // to revision 2 writes.
  EXPECT_EQ(qv_file_revision(out.get()), 1);
  EXPECT_EQ(primary_key(out.get(), "CONTENT"), "<none>");
  // HISTORY may repeat, so the cards are counted one by one instead of being looked up by keyword.
  int history = 0;
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(out.get(), 0));
  for (int i = 0; i < qv_header_ncards(h); i++)
    history += std::strncmp(qv_header_card(h, i), "HISTORY", 7) == 0;
  EXPECT_EQ(history, 2);
}

// Four inputs use the same names for different content. The first keeps its names, later ones get
// the next free suffix, and an input whose table equals one already renamed shares that name.
TEST(Merge, ClashingNamesAreRenamedInOrderAndReferencesFollow) {
  Model a = sample();
  // The inner lambda captures the shift by value, because it runs inside sample(), after the outer
  // call and its parameter are gone.
  auto shifted = [](float by) {
    return [by](oi_fits &oi) {
      oi_wavelength *w = first<oi_wavelength>(oi.wavelengthList);
      for (int i = 0; i < w->nwave; i++) w->eff_wave[i] += by;
    };
  };
  Model b = sample(shifted(1e-8f));
  Model c = sample(shifted(1e-8f)); // as b: shares b's new name
  // The fourth file differs in both tables: its wavelengths match neither INS_A nor INS_A_1, so
  // they become INS_A_2, while its array is only the second distinct one and becomes ARR_1.
  Model d = sample([&](oi_fits &oi) {
    shifted(2e-8f)(oi);
    first<oi_array>(oi.arrayList)->arrayx += 1.0; // another array of the same name
  });
  Merged m = merge({a.get(), b.get(), c.get(), d.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  Model out = round_trip(m.model.get());
  EXPECT_EQ(errors(out.get()), std::vector<std::string>{});
  EXPECT_EQ(names(out.get(), QV_OI_WAVELENGTH),
            (std::vector<std::string>{"INS_A", "INS_A_1", "INS_A_2"}));
  EXPECT_EQ(names(out.get(), QV_OI_ARRAY), (std::vector<std::string>{"ARR", "ARR_1"}));
  // Expected names by input. Each input has one table of each data kind, so table i of a kind
  // comes from input i.
  const char *ins[] = {"INS_A", "INS_A_1", "INS_A_1", "INS_A_2"};
  const char *arr[] = {"ARR", "ARR", "ARR", "ARR_1"};
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3}) {
    ASSERT_EQ(qv_file_count(out.get(), kind), 4);
    for (int i = 0; i < 4; i++) {
      const qv_hdu *t = qv_file_table(out.get(), kind, i);
      EXPECT_EQ(key(t, "INSNAME"), ins[i]) << qv_kind_name(kind) << " " << i;
      EXPECT_EQ(key(t, "ARRNAME"), arr[i]) << qv_kind_name(kind) << " " << i;
      // The named tables resolve to the content the data were taken with.
      const qv_hdu *w = qv_hdu_wavelength(out.get(), t);
      ASSERT_NE(w, nullptr);
      const qv_file *in[] = {a.get(), b.get(), c.get(), d.get()};
      // A correct name alone would not show that it leads to the right table, so the wavelengths
      // found through it are compared with those of the input.
      expect_same_columns(qv_file_table(in[i], QV_OI_WAVELENGTH, 0), w);
    }
  }
  auto lines = notes(m.model.get());
  EXPECT_EQ(count_containing(lines, "renamed 'INS_A_1'"), 1);
  EXPECT_EQ(count_containing(lines, "renamed 'INS_A_2'"), 1);
  EXPECT_EQ(count_containing(lines, "renamed 'ARR_1'"), 1);
  // Sharing a renamed table is noted too, since c's data now carry a name that c.fits itself does
  // not use.
  EXPECT_EQ(count_containing(lines, "'INS_A' of c.fits is 'INS_A_1' of b.fits"), 1);
}

// Both files hold two targets, so the merged count tells how many matched: 2 rows when both did, 3
// when one did, 4 when none did.
TEST(Merge, TargetsMatchByCoordinatesOrByName) {
  // One way of matching: separation is the limit in arcsec, byName switches to comparing names,
  // and targets is the number of rows expected in the merged OI_TARGET.
  struct Case {
    const char *what;
    double offset;   // arcsec added to DECEP0 in the second file
    double separation;
    int byName;
    const char *name1; // the second file's name for its first target
    int targets;
  };
  // In the fourth case the targets lie 3600 arcsec, one degree, apart and still match, so names
  // alone decide. In the last the positions are equal, but OTHER matches no name; only STAR_2 is
  // shared, which leaves 3 rows.
  const Case cases[] = {
      {"within the separation", 0.5, 1.0, 0, "STAR_1", 2},
      {"beyond it", 10.0, 1.0, 0, "STAR_1", 4},
      {"within a wider one", 10.0, 20.0, 0, "STAR_1", 2},
      {"by name, blanks and case not counting", 3600.0, 1.0, 1, " star _1", 2},
      {"by name, names differ", 0.0, 1.0, 1, "OTHER", 3},
  };
  Model a = sample();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The second file lists its targets the other way round.
    Model b = sample([&](oi_fits &oi) {
      target *t = oi.targets.targ;
      // The rows change places and are numbered afresh, while the data records keep their numbers.
      // So data with TARGET_ID 1 now mean STAR_2, and a merge that copied the numbers unchanged
      // would attach them to STAR_1.
      std::swap(t[0], t[1]);
      t[0].target_id = 1;
      t[1].target_id = 2;
      // DECEP0 is in degrees, so arcseconds are divided by 3600.
      for (int i = 0; i < 2; i++) t[i].decep0 += k.offset / 3600.0;
      // After the swap the original first target sits in t[1], so that is the one to receive the
      // case's name.
      std::strcpy(t[1].target, k.name1);
      std::strcpy(t[0].target, "STAR_2");
    });
    qv_merge_options opt;
    // The defaults are filled in first, so that only the two options under test differ from them.
    qv_merge_options_init(&opt);
    opt.separation = k.separation;
    opt.match_by_name = k.byName;
    Merged m = merge({a.get(), b.get()}, &opt);
    ASSERT_EQ(m.status, 0) << m.reason;
    const qv_hdu *targets = qv_file_table(m.model.get(), QV_OI_TARGET, 0);
    ASSERT_EQ(qv_hdu_nrows(targets), k.targets);
    std::vector<long long> ids = longs(targets, "TARGET_ID");
    // Merged numbers run from 1 without gaps, which is what lets the name of a number be found at
    // index number - 1 below.
    for (int i = 0; i < k.targets; i++) EXPECT_EQ(ids[i], i + 1);
    // b's TARGET_ID 1 is STAR_2, its 2 STAR_1: wherever they went, the data follow.
    std::vector<std::string> tnames = strings(targets, "TARGET");
    for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3}) {
      std::vector<long long> before = longs(qv_file_table(b.get(), kind, 0), "TARGET_ID");
      std::vector<long long> after = longs(qv_file_table(m.model.get(), kind, 1), "TARGET_ID");
      ASSERT_EQ(before.size(), after.size());
      for (size_t r = 0; r < before.size(); r++) {
        // Using at() turns a TARGET_ID outside the merged list into an exception instead of a read
        // out of bounds.
        const std::string &merged = tnames.at(after[r] - 1);
        // A matched target goes by the first file's name, so " star _1" ends as STAR_1; an
        // unmatched one keeps the name from its own file. STAR_2 is called the same in both files,
        // so it needs no such distinction.
        if (before[r] == 1) EXPECT_EQ(merged, "STAR_2");
        else if (k.targets == 2 || (k.byName && std::string(k.name1) != "OTHER"))
          EXPECT_EQ(merged, "STAR_1");
        else
          EXPECT_EQ(merged, k.name1);
      }
    }
    // Each match saves one of the 4 input rows and leaves one note: 3 rows mean 1 match.
    int matched = 4 - k.targets;
    EXPECT_EQ(count_containing(notes(m.model.get()), "is target"), matched);
  }
}

// Revision 2's references: CORRNAME of data tables to OI_CORR, and the
// INSNAME column of OI_INSPOL, follow renamed tables too.
TEST(Merge, CorrnameAndInspolInsnamesFollow) {
  // Builds a revision 2 file with one OI_CORR and one OI_INSPOL table. The two parameters change
  // the correlation value and the wavelengths, so that CORR and INS_A can each be made to clash.
  auto file = [](double corr, float shift) {
    Model f = sample([&](oi_fits &oi) {
      oi_wavelength *w = first<oi_wavelength>(oi.wavelengthList);
      for (int i = 0; i < w->nwave; i++) w->eff_wave[i] += shift;
    });
    int status = 0;
    // The conversion comes before the new tables are added, because OI_CORR and OI_INSPOL belong
    // to revision 2.
    qv_file_convert(f.get(), 2, &status);
    qv_hdu *c = qv_file_add_table(f.get(), QV_OI_CORR, 2, 1, 0, -1, &status);
    qv_header_set_string(qv_hdu_header(c), "CORRNAME", "CORR", nullptr, &status);
    qv_header_set_long(qv_hdu_header(c), "NDATA", 3, nullptr, &status);
    // Values are written straight into the column's storage, so each cast must name the stored
    // type: int32 for the indices, double for CORR, int16 for TARGET_ID and STA_INDEX below.
    static_cast<int32_t *>(qv_column_data(qv_hdu_find_column(c, "IINDX")))[0] = 1;
    static_cast<int32_t *>(qv_column_data(qv_hdu_find_column(c, "JINDX")))[0] = 2;
    static_cast<double *>(qv_column_data(qv_hdu_find_column(c, "CORR")))[0] = corr;
    qv_hdu *v2 = qv_file_table(f.get(), QV_OI_VIS2, 0);
    qv_header_set_string(qv_hdu_header(v2), "CORRNAME", "CORR", nullptr, &status);
    qv_hdu *p = qv_file_add_table(f.get(), QV_OI_INSPOL, 2, 2, 3, -1, &status);
    qv_header *h = qv_hdu_header(p);
    qv_header_set_string(h, "ARRNAME", "ARR", nullptr, &status);
    qv_header_set_long(h, "NPOL", 1, nullptr, &status);
    qv_header_set_string(h, "ORIENT", "NORTH", nullptr, &status);
    qv_header_set_string(h, "MODEL", "none", nullptr, &status);
    for (int r = 0; r < 2; r++) {
      // In OI_INSPOL the instrument name is a column with one value per row, not a header keyword,
      // so renaming a wavelength table has to rewrite cells here.
      qv_column_set_string(qv_hdu_find_column(p, "INSNAME"), r, "INS_A", &status);
      static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(p, "TARGET_ID")))[r] = 2;
      static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(p, "STA_INDEX")))[r] = 1;
    }
    // One check after all the steps, as they share the same status variable.
    EXPECT_EQ(status, 0);
    return f;
  };
  Model a = file(0.5, 0), b = file(0.25, 1e-8f);
  Merged m = merge({a.get(), b.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  Model out = round_trip(m.model.get());
  EXPECT_EQ(new_errors(out.get(), {a.get(), b.get()}), std::vector<std::string>{});
  EXPECT_EQ(names(out.get(), QV_OI_CORR), (std::vector<std::string>{"CORR", "CORR_1"}));
  EXPECT_EQ(key(qv_file_table(out.get(), QV_OI_VIS2, 0), "CORRNAME"), "CORR");
  // Only the second file's reference changes; the first file's table still points to the CORR it
  // came with.
  EXPECT_EQ(key(qv_file_table(out.get(), QV_OI_VIS2, 1), "CORRNAME"), "CORR_1");
  ASSERT_EQ(qv_file_count(out.get(), QV_OI_INSPOL), 2);
  EXPECT_EQ(strings(qv_file_table(out.get(), QV_OI_INSPOL, 0), "INSNAME"),
            (std::vector<std::string>{"INS_A", "INS_A"}));
  EXPECT_EQ(strings(qv_file_table(out.get(), QV_OI_INSPOL, 1), "INSNAME"),
            (std::vector<std::string>{"INS_A_1", "INS_A_1"}));
  // The number stays 2 because both files list the same targets in the same order.
  EXPECT_EQ(longs(qv_file_table(out.get(), QV_OI_INSPOL, 1), "TARGET_ID"),
            (std::vector<long long>{2, 2}));
  EXPECT_EQ(count_containing(notes(m.model.get()), "renamed 'CORR_1'"), 1);
}

// Positions given for different equinoxes must be brought to a common one before they are
// compared, or a single star would look like two.
TEST(Merge, SeparationPrecessesAcrossEquinoxes) {
  // theta Persei (Meeus, Astronomical Algorithms, example 21.b): the J2000
  // position with its proper motion to 2028 Nov 13.19, and the mean position
  // of that epoch.
  double ra0 = (2 + 44 / 60.0 + (11.986 + 0.03425 * 28.867) / 3600.0) * 15.0;
  // Declination in degrees with 28.867 years of proper motion: 42.48 - 0.0895 * 28.867 is about
  // 39.90 arcsec. Right ascension is built in hours and multiplied by 15.
  double dec0 = 49 + 13 / 60.0 + (42.48 - 0.0895 * 28.867) / 3600.0;
  double ra1 = (2 + 46 / 60.0 + 11.331 / 3600.0) * 15.0;
  double dec1 = 49 + 20 / 60.0 + 54.54 / 3600.0;
  // With the true equinoxes the two positions agree to 0.05 arcsec. Calling both J2000 in the next
  // check leaves precession in, and they lie more than 100 arcsec apart.
  EXPECT_LT(qv_target_separation(ra0, dec0, 2000.0, ra1, dec1, 2028.867), 0.05);
  EXPECT_GT(qv_target_separation(ra0, dec0, 2000.0, ra1, dec1, 2000.0), 100.0);
  // The offset is in declination only, so no cosine factor enters and one arcsecond must come out
  // as 1. Identical positions must give exactly 0, without rounding residue.
  EXPECT_NEAR(qv_target_separation(10.0, -30.0, 2000, 10.0, -30.0 + 1 / 3600.0, 2000), 1.0,
              1e-6);
  EXPECT_EQ(qv_target_separation(10.0, -30.0, 2000, 10.0, -30.0, 2000), 0.0);
}

// A single input of revision 2 is enough to raise the whole result to 2, including the tables of
// the revision 1 file. Asking for revision 1 reverses that, at the cost of the tables which only
// revision 2 has.
TEST(Merge, MixedRevisionsGiveRevisionTwoUnlessAsked) {
  Model a = sample();
  Model g = read_model(source("tests/data/gravity-rev2.fits"));
  Merged m = merge({a.get(), g.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  Model out = round_trip(m.model.get());
  EXPECT_EQ(new_errors(out.get(), {a.get(), g.get()}), std::vector<std::string>{});
  EXPECT_EQ(qv_file_revision(out.get()), 2);
  // The loop starts at 1 to pass over the primary HDU, which is no table.
  for (int i = 1; i < qv_file_nhdu(out.get()); i++) {
    const qv_hdu *h = qv_file_hdu(out.get(), i);
    int kind = qv_hdu_kind(h);
    if (kind == QV_OTHER) continue;
    // Table kinds that first appeared with revision 2 of the format carry their own revision
    // number 1; the older kinds carry 2.
    bool rev2Only = kind == QV_OI_FLUX || kind == QV_OI_CORR || kind == QV_OI_INSPOL;
    EXPECT_EQ(qv_hdu_revision(h), rev2Only ? 1 : 2) << i;
  }
  // MULTI stands where the inputs disagree, while a keyword given by one input alone keeps its
  // value, as ORIGIN does.
  EXPECT_EQ(primary_key(out.get(), "INSTRUME"), "MULTI");
  EXPECT_EQ(primary_key(out.get(), "TELESCOP"), "MULTI");
  EXPECT_EQ(primary_key(out.get(), "OBJECT"), "MULTI");
  EXPECT_EQ(primary_key(out.get(), "ORIGIN"), "ESO-PARANAL"); // only GRAVITY says one
  // The earlier of the two dates is kept: the sample's data are at MJD 60000.5, in February 2023.
  EXPECT_EQ(primary_key(out.get(), "DATE-OBS"), "2016-09-11T09:56:34");
  // Only the length of DATE is checked: 19 characters, as in 2016-09-11T09:56:34.
  EXPECT_EQ(primary_key(out.get(), "DATE").size(), 19u);
  // The sample's two targets and one from GRAVITY, none of them matched.
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(out.get(), QV_OI_TARGET, 0)), 3);
  EXPECT_EQ(qv_file_count(out.get(), QV_OI_FLUX), qv_file_count(g.get(), QV_OI_FLUX));

  qv_merge_options opt;
  qv_merge_options_init(&opt);
  opt.revision = 1;
  Merged one = merge({a.get(), g.get()}, &opt);
  ASSERT_EQ(one.status, 0) << one.reason;
  EXPECT_EQ(qv_file_revision(one.model.get()), 1);
  // Revision 1 has no OI_FLUX, so those tables are left out, while the OI_VIS2 tables of both
  // inputs remain.
  EXPECT_EQ(qv_file_count(one.model.get(), QV_OI_FLUX), 0);
  EXPECT_EQ(qv_file_count(one.model.get(), QV_OI_VIS2), 1 + qv_file_count(g.get(), QV_OI_VIS2));
}

TEST(Merge, RealFilesOfOneArrayNameAndWiderTargetNames) {
  Model amber = read_model(source("tests/data/amber-rev1.fits"));
  Model gravity = read_model(source("tests/data/gravity-rev2.fits"));
  Model wide = read_model(source("tests/data/wide-strings-rev2.fits"));
  // GRAVITY comes first and so keeps the name VLTI; the other two arrays are renamed in input
  // order.
  Merged m = merge({gravity.get(), amber.get(), wide.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  Model out = round_trip(m.model.get());
  EXPECT_EQ(new_errors(out.get(), {gravity.get(), amber.get(), wide.get()}),
            std::vector<std::string>{});
  // Three arrays called VLTI, each of other stations.
  EXPECT_EQ(names(out.get(), QV_OI_ARRAY), (std::vector<std::string>{"VLTI", "VLTI_1", "VLTI_2"}));
  for (int i = 0; i < qv_file_count(out.get(), QV_OI_VIS2); i++)
    EXPECT_NE(qv_hdu_array(out.get(), qv_file_table(out.get(), QV_OI_VIS2, i)), nullptr);
  const qv_hdu *targets = qv_file_table(out.get(), QV_OI_TARGET, 0);
  EXPECT_EQ(strings(targets, "TARGET"),
            (std::vector<std::string>{"CO_Ori_A", "T Tau", "LAMBDA_SCO"}));
  // The merged column must be as wide as the widest input's, or longer target names would be cut.
  EXPECT_EQ(qv_column_repeat(qv_hdu_find_column(targets, "TARGET")), 32);
  // Columns that only some inputs have are kept for all.
  EXPECT_NE(qv_hdu_find_column(targets, "SPECTYP"), nullptr);
  // Tables follow input order, so the last OI_T3 is looked at to see a renumbered reference: 3 is
  // LAMBDA_SCO in the list above.
  EXPECT_EQ(longs(qv_file_table(out.get(), QV_OI_T3, qv_file_count(out.get(), QV_OI_T3) - 1),
                  "TARGET_ID")[0], 3);
  // Every data table is the input's, in input order, TARGET_ID aside.
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX}) {
    // The output index runs on across the inputs without a reset, which checks the order. Its
    // final value must equal the table count, so that no extra table slips in.
    int k = 0;
    for (const qv_file *in : {gravity.get(), amber.get(), wide.get()})
      for (int i = 0; i < qv_file_count(in, kind); i++)
        expect_same_columns(qv_file_table(in, kind, i), qv_file_table(out.get(), kind, k++),
                            {"TARGET_ID"});
    EXPECT_EQ(qv_file_count(out.get(), kind), k);
  }
}

// qv_merge_consume must give what qv_merge gives, but takes the tables out of its inputs. The
// copying merge runs first, to have a result to compare with.
TEST(Merge, ConsumingGivesTheSameFileAndEmptiesTheInputs) {
  Model g = read_model(source("tests/data/gravity-rev2.fits"));
  Model s = sample();
  Merged copied = merge({g.get(), s.get()});
  ASSERT_EQ(copied.status, 0) << copied.reason;
  // Copies are consumed, because s is needed again below and g and s must stay whole.
  Model gc(qv_file_copy(g.get()), qv_file_free), sc(qv_file_copy(s.get()), qv_file_free);
  qv_file *files[] = {gc.get(), sc.get()};
  const char *labels[] = {"a.fits", "b.fits"};
  int status = 0;
  Model moved(qv_merge_consume(files, labels, 2, nullptr, &status), qv_file_free);
  ASSERT_EQ(status, 0);
  // The inputs are emptied, not freed: each keeps its primary HDU, and its Model still owns and
  // releases it.
  EXPECT_EQ(qv_file_nhdu(gc.get()), 1);
  EXPECT_EQ(qv_file_nhdu(sc.get()), 1);
  ASSERT_EQ(qv_file_nhdu(moved.get()), qv_file_nhdu(copied.model.get()));
  for (int i = 1; i < qv_file_nhdu(moved.get()); i++) {
    const qv_hdu *a = qv_file_hdu(copied.model.get(), i), *b = qv_file_hdu(moved.get(), i);
    EXPECT_STREQ(qv_hdu_extname(a), qv_hdu_extname(b));
    if (qv_hdu_kind(a) != QV_OTHER) expect_same_columns(a, b);
  }
  EXPECT_EQ(notes(moved.get()), notes(copied.model.get()));
  // One file twice would be freed under itself; a refusal leaves the inputs whole.
  qv_file *twice[] = {sc.get(), sc.get()};
  // status is set back to 0 before each call, so that the value seen afterwards comes from that
  // call.
  status = 0;
  EXPECT_EQ(qv_merge_consume(twice, labels, 2, nullptr, &status), nullptr);
  EXPECT_EQ(status, BAD_OPTION);
  qv_error_clear();
  // The sample has only targets 1 and 2, so TARGET_ID 5 makes this file one that must be refused.
  Model bad = sample([](oi_fits &oi) { first<oi_vis>(oi.visList)->record[0].target_id = 5; });
  // A fresh copy is needed because sc has already been emptied.
  Model good(qv_file_copy(s.get()), qv_file_free);
  int before = qv_file_nhdu(good.get());
  // The sound file stands first, so the test would notice if its tables were moved before the
  // second file had been checked.
  qv_file *refused[] = {good.get(), bad.get()};
  status = 0;
  EXPECT_EQ(qv_merge_consume(refused, labels, 2, nullptr, &status), nullptr);
  qv_error_clear();
  EXPECT_EQ(qv_file_nhdu(good.get()), before);
}

// A file whose references do not resolve is refused, naming it and the reason.
// The sample with its OI_TARGET's RAEP0 stored with TSCAL 2 and TARGET_ID
// with TZERO 10, the same physical values; its targets `offset` arcsec north.
Model scaled_targets(double offset) {
  static int serial = 0;
  std::string path = fx::temp_path("merge-scaled-" + std::to_string(serial++) + ".fits");
  oi_fits oi;
  fx::build_dataset(&oi);
  for (int i = 0; i < oi.targets.ntarget; i++) oi.targets.targ[i].decep0 += offset / 3600.0;
  int status = 0;
  std::remove(path.c_str());
  write_oi_fits(path.c_str(), oi, &status);
  free_oi_fits(&oi);
  // A second pass with CFITSIO adds the scaling, after the sample has been written with plain
  // columns.
  fitsfile *f = nullptr;
  int ra = 0, id = 0;
  long long n = 0;
  std::vector<double> raep0, ids;
  fits_open_file(&f, path.c_str(), READWRITE, &status);
  fits_movnam_hdu(f, BINARY_TBL, const_cast<char *>("OI_TARGET"), 0, &status);
  fits_get_num_rowsll(f, &n, &status);
  fits_get_colnum(f, CASEINSEN, const_cast<char *>("RAEP0"), &ra, &status);
  fits_get_colnum(f, CASEINSEN, const_cast<char *>("TARGET_ID"), &id, &status);
  raep0.resize(n), ids.resize(n);
  // The physical values are read before the scaling keywords exist, to be written back through the
  // new scaling afterwards.
  fits_read_col(f, TDOUBLE, ra, 1, 1, n, nullptr, raep0.data(), nullptr, &status);
  fits_read_col(f, TDOUBLE, id, 1, 1, n, nullptr, ids.data(), nullptr, &status);
  // A stored value is (physical - TZERO) / TSCAL: TARGET_ID 1 is stored as -9, and a RAEP0 of 10
  // as 5.
  fits_write_key_dbl(f, ("TSCAL" + std::to_string(ra)).c_str(), 2.0, -15, nullptr, &status);
  fits_write_key_lng(f, ("TZERO" + std::to_string(id)).c_str(), 10, nullptr, &status);
  // CFITSIO keeps the column scaling from when it last parsed the header. Without this call the
  // writes below would store unscaled numbers, and reading would then yield other physical values.
  fits_set_hdustruc(f, &status);
  fits_write_col(f, TDOUBLE, ra, 1, 1, n, raep0.data(), &status);
  fits_write_col(f, TDOUBLE, id, 1, 1, n, ids.data(), &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0);
  return read_model(path);
}

// The merged OI_TARGET takes rows from a scaled and from an unscaled column. Both input orders are
// tried, so that each kind gets to come first.
TEST(Merge, ScaledTargetColumnsKeepTheirValues) {
  Model plain = sample();
  for (bool scaledFirst : {false, true}) {
    SCOPED_TRACE(scaledFirst ? "the scaled file first" : "the scaled file second");
    // At 10 arcsec from the plain sample none of the targets match, so all 4 rows remain and can
    // be compared.
    Model scaled = scaled_targets(10.0);
    const qv_hdu *st = qv_file_table(scaled.get(), QV_OI_TARGET, 0);
    // Makes sure that the file really is scaled; otherwise the test would pass without testing
    // anything.
    ASSERT_EQ(qv_column_scale(qv_hdu_find_column(st, "RAEP0")), 2.0);
    ASSERT_EQ(longs(st, "TARGET_ID"), (std::vector<long long>{1, 2}));
    std::vector<const qv_file *> in = {plain.get(), scaled.get()};
    if (scaledFirst) std::swap(in[0], in[1]);
    Merged m = merge(in);
    ASSERT_EQ(m.status, 0) << m.reason;
    Model back = round_trip(m.model.get());
    // The model is checked in memory and again after writing and reading, since either step could
    // apply the scaling wrongly.
    for (const qv_file *f : {m.model.get(), back.get()}) {
      const qv_hdu *t = qv_file_table(f, QV_OI_TARGET, 0);
      ASSERT_EQ(qv_hdu_nrows(t), 4);
      EXPECT_EQ(longs(t, "TARGET_ID"), (std::vector<long long>{1, 2, 3, 4}));
      std::vector<double> ra = doubles(t, "RAEP0"), want;
      for (const qv_file *g : in)
        for (double v : doubles(qv_file_table(g, QV_OI_TARGET, 0), "RAEP0")) want.push_back(v);
      // Exact equality is fair here: scaling by 2, a power of two, changes only the exponent of a
      // double and loses no digits.
      EXPECT_EQ(ra, want);
      // The scaled file's data name its own targets, now 1 and 2 or 3 and 4.
      std::vector<long long> ids = longs(qv_file_table(f, QV_OI_VIS2, scaledFirst ? 0 : 1), "TARGET_ID");
      std::vector<long long> before = longs(qv_file_table(scaled.get(), QV_OI_VIS2, 0), "TARGET_ID");
      ASSERT_EQ(ids.size(), before.size());
      // The first file's numbers stay as they are, and the second's move up by the first's 2
      // targets: 1 becomes 3 and 2 becomes 4.
      for (size_t r = 0; r < ids.size(); r++) EXPECT_EQ(ids[r], before[r] + (scaledFirst ? 0 : 2));
    }
  }
}

// Each case breaks one thing in an otherwise sound sample, so the refusal can come only from that
// change.
TEST(Merge, RefusesInputsThatBreakReferences) {
  struct Case {
    const char *what;
    std::function<void(oi_fits &)> change;
    const char *reason;
  };
  const Case cases[] = {
      {"INSNAME with no table",
       [](oi_fits &oi) { std::strcpy(first<oi_vis2>(oi.vis2List)->insname, "NOPE"); },
       "INSNAME 'NOPE' names no OI_WAVELENGTH table"},
      {"ARRNAME with no table",
       [](oi_fits &oi) { std::strcpy(first<oi_t3>(oi.t3List)->arrname, "NOWHERE"); },
       "ARRNAME 'NOWHERE' names no OI_ARRAY table"},
      {"TARGET_ID with no target",
       [](oi_fits &oi) { first<oi_vis>(oi.visList)->record[1].target_id = 7; },
       "TARGET_ID 7 is no target"},
      {"station missing from its array",
       [](oi_fits &oi) { first<oi_vis2>(oi.vis2List)->record[0].sta_index[1] = 9; },
       "STA_INDEX 9 is no station"},
      {"two tables of one name",
       [](oi_fits &oi) {
         // The list head is assigned again, as GLib may return a new one, and the separate table
         // count is raised with it to keep the two in step.
         oi.wavelengthList = g_list_append(oi.wavelengthList,
                                           dup_oi_wavelength(first<oi_wavelength>(oi.wavelengthList)));
         oi.numWavelength++;
       },
       "two OI_WAVELENGTH tables named 'INS_A'"},
      {"a repeated TARGET_ID",
       [](oi_fits &oi) { oi.targets.targ[1].target_id = 1; },
       "TARGET_ID 1 twice in OI_TARGET"},
  };
  // The sound file is given first, so the message has to name the second, b.fits, and not simply
  // the first input.
  Model good = sample();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Model bad = sample(k.change);
    Merged m = merge({good.get(), bad.get()});
    EXPECT_EQ(m.model, nullptr);
    EXPECT_NE(m.status, 0);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the label.
    EXPECT_EQ(m.reason.rfind("b.fits: ", 0), 0u) << m.reason;
    EXPECT_NE(m.reason.find(k.reason), std::string::npos) << m.reason;
  }
  std::string noTarget = fx::temp_path("no-target.fits");
  {
    // The inner block ends the builder's life before the file is read.
    fx::FitsBuilder b(noTarget);
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
  }
  Model none = read_model(noTarget);
  // A single input is checked as well: the missing OI_TARGET is refused although there is nothing
  // to merge it with.
  Merged m = merge({none.get()});
  EXPECT_EQ(m.model, nullptr);
  EXPECT_NE(m.reason.find("a.fits: no OI_TARGET table"), std::string::npos) << m.reason;
}

// HDUs that are not OIFITS tables are carried over with their bytes unchanged, and copies with the
// same EXTNAME are told apart by EXTVER.
TEST(Merge, RepeatedExtnameOfOtherHdusGetsNewExtver) {
  std::string path = fx::temp_path("with-extra.fits");
  std::remove(path.c_str());
  fx::write_sample(path);
  {
    fitsfile *f = nullptr;
    int status = 0;
    long axes[2] = {2, 2};
    fits_open_file(&f, path.c_str(), READWRITE, &status);
    // A small image appended as the last HDU, without an EXTVER, plays the part of foreign
    // content.
    fits_create_img(f, SHORT_IMG, 2, axes, &status);
    fits_write_key_str(f, "EXTNAME", "CALIB", nullptr, &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  Model a = read_model(path);
  Merged m = merge({a.get(), a.get(), a.get()});
  ASSERT_EQ(m.status, 0) << m.reason;
  std::vector<long long> vers;
  for (int i = 1; i < qv_file_nhdu(m.model.get()); i++) {
    const qv_hdu *h = qv_file_hdu(m.model.get(), i);
    if (std::string(qv_hdu_extname(h)) != "CALIB") continue;
    // An HDU without EXTVER counts as version 1 in FITS, so that is the default when the keyword
    // is not found. The error such a lookup may leave is cleared afterwards.
    long long v = 1;
    int status = 0;
    qv_header_get_long(qv_hdu_header_const(h), "EXTVER", &v, &status);
    qv_error_clear();
    vers.push_back(v);
    size_t size = 0, orig = 0;
    const void *data = qv_hdu_raw_data(h, &size);
    // The image was appended last, so the input's last HDU is the one to compare with.
    const void *in = qv_hdu_raw_data(qv_file_hdu(a.get(), qv_file_nhdu(a.get()) - 1), &orig);
    ASSERT_EQ(size, orig);
    EXPECT_EQ(std::memcmp(data, in, size), 0);
  }
  EXPECT_EQ(vers, (std::vector<long long>{1, 2, 3}));
  // The first copy keeps version 1; the other two find it taken.
  EXPECT_EQ(count_containing(notes(m.model.get()), "EXTVER 1 is taken"), 2);
  // The OIFITS tables too, so that FITS readers tell every HDU apart.
  std::set<std::pair<std::string, long long>> seen;
  for (int i = 1; i < qv_file_nhdu(m.model.get()); i++) {
    const qv_hdu *h = qv_file_hdu(m.model.get(), i);
    long long v = 1;
    int status = 0;
    qv_header_get_long(qv_hdu_header_const(h), "EXTVER", &v, &status);
    // emplace reports false when the pair is already in the set, that is, when two HDUs share both
    // name and version.
    EXPECT_TRUE(seen.emplace(qv_hdu_extname(h), v).second) << qv_hdu_extname(h) << " " << v;
  }
  EXPECT_EQ(count_containing(notes(m.model.get()), "OIFITS tables of b.fits renumbered"), 1);
}

// ------------------------------------------------------------------ conversion

// A copy of each HDU's columns, to compare after converting.
TEST(Convert, ToRevisionTwoAndBackKeepsEveryValue) {
  // An empty path stands for the generated sample, so the same steps run on it and on a real file.
  for (std::string path : {std::string(), source("tests/data/amber-rev1.fits")}) {
    SCOPED_TRACE(path.empty() ? "sample" : path);
    Model orig = path.empty() ? sample() : read_model(path);
    // The conversion works in place, so a copy is converted and the original kept for comparison.
    Model f(qv_file_copy(orig.get()), qv_file_free);
    int status = 0;
    ASSERT_EQ(qv_file_convert(f.get(), 2, &status), 0);
    Model two = round_trip(f.get());
    EXPECT_EQ(errors(two.get()), std::vector<std::string>{});
    EXPECT_EQ(qv_file_revision(two.get()), 2);
    for (int i = 1; i < qv_file_nhdu(two.get()); i++) {
      const qv_hdu *h = qv_file_hdu(two.get(), i);
      if (qv_hdu_kind(h) == QV_OTHER) continue;
      EXPECT_EQ(qv_hdu_revision(h), 2);
      // Converting keeps the order of the HDUs, so index i means the same table in both files. It
      // also adds and drops no columns, or the column counts would differ.
      expect_same_columns(qv_file_hdu(orig.get(), i), h);
    }
    for (const char *k : {"DATE", "DATE-OBS", "TELESCOP", "INSTRUME", "OBSERVER", "OBJECT",
                          "INSMODE", "ORIGIN"})
      EXPECT_NE(primary_key(two.get(), k), "<none>") << k;
    // Without the flag that zeroes it, TIME keeps its values, and a note says so.
    EXPECT_EQ(count_containing(notes(f.get()), "TIME kept"), 1);
    // The way back starts from the converted model in memory, not from the one read back.
    ASSERT_EQ(qv_file_convert(f.get(), 1, &status), 0);
    Model one = round_trip(f.get());
    EXPECT_EQ(errors(one.get()), std::vector<std::string>{});
    EXPECT_EQ(qv_file_revision(one.get()), 1);
    ASSERT_EQ(qv_file_nhdu(one.get()), qv_file_nhdu(orig.get()));
    for (int i = 1; i < qv_file_nhdu(one.get()); i++)
      if (qv_hdu_kind(qv_file_hdu(one.get(), i)) != QV_OTHER)
        expect_same_columns(qv_file_hdu(orig.get(), i), qv_file_hdu(one.get(), i));
  }
}

// A value already in the header wins; otherwise it is derived from the tables, and where they
// offer nothing it becomes UNKNOWN.
TEST(Convert, PrimaryKeywordsFromTheDataOrTheHeader) {
  Model f = sample();
  int status = 0;
  qv_header_set_string(qv_hdu_header(qv_file_hdu(f.get(), 0)), "OBSERVER", "Someone", nullptr,
                       &status);
  ASSERT_EQ(qv_file_convert(f.get(), 2, &status), 0);
  EXPECT_EQ(primary_key(f.get(), "CONTENT"), "OIFITS2");
  EXPECT_EQ(primary_key(f.get(), "OBSERVER"), "Someone");
  EXPECT_EQ(primary_key(f.get(), "OBJECT"), "MULTI");       // two targets
  EXPECT_EQ(primary_key(f.get(), "INSTRUME"), "INS_A");     // one instrument
  EXPECT_EQ(primary_key(f.get(), "TELESCOP"), "ARR");
  EXPECT_EQ(primary_key(f.get(), "DATE-OBS"), "2023-02-25T12:00:00"); // MJD 60000.5
  EXPECT_EQ(primary_key(f.get(), "ORIGIN"), "UNKNOWN");
  EXPECT_EQ(count_containing(notes(f.get()), "set to UNKNOWN"), 1);

  fx::Shape one;
  // With one target OBJECT can name it, where two give MULTI.
  one.ntarget = 1;
  Model single = sample(nullptr, one);
  ASSERT_EQ(qv_file_convert(single.get(), 2, &status), 0);
  EXPECT_EQ(primary_key(single.get(), "OBJECT"), "STAR_1");
}

// TIME may be zeroed only when the flag asks for it and MJD already holds the same instants,
// because otherwise its information would be lost.
TEST(Convert, TimeZeroedOnlyWhereMjdHoldsTheInstants) {
  struct Case {
    const char *what;
    double offset; // seconds between TIME and MJD's time of day
    bool zeroed;
  };
  const Case cases[] = {{"same instants", 0.0, true},
                        {"TIME to the second", 0.4, true},
                        {"other instants", 30.0, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Sets TIME from MJD for the day of date_obs, 2023-02-25, which is MJD 60000: an MJD of
    // 60000.5 gives 43200 s, plus the case's offset.
    auto times = [&](oi_fits &oi) {
      oi_vis2 *v = first<oi_vis2>(oi.vis2List);
      std::strcpy(v->date_obs, "2023-02-25");
      for (long r = 0; r < v->numrec; r++)
        v->record[r].time = (v->record[r].mjd - 60000.0) * 86400.0 + k.offset;
    };
    Model f = sample(times);
    // Without the flag TIME must stay even where the instants agree. Each run converts a fresh
    // copy, so the first cannot affect the second.
    for (unsigned flags : {0u, QV_CONVERT_ZERO_TIME}) {
      Model g(qv_file_copy(f.get()), qv_file_free);
      int status = 0;
      ASSERT_EQ(qv_file_convert_ex(g.get(), 2, flags, &status), 0);
      std::vector<double> t = doubles(qv_file_table(g.get(), QV_OI_VIS2, 0), "TIME");
      // An empty column does not count as zeroed, or a missing TIME would pass for success.
      bool zero = !t.empty();
      for (double v : t) zero = zero && v == 0;
      EXPECT_EQ(zero, flags && k.zeroed);
      // Whether or not TIME is zeroed, the other columns must keep their bytes.
      expect_same_columns(qv_file_table(f.get(), QV_OI_VIS2, 0),
                          qv_file_table(g.get(), QV_OI_VIS2, 0), {"TIME"});
    }
  }
}

// Revision 2 expects an ARRNAME in OI_VIS2, but the conversion must not make one up: it leaves the
// keyword out and adds a note.
TEST(Convert, MissingArrnameIsNotInvented) {
  std::string path = fx::temp_path("no-arrname.fits");
  {
    fx::FitsBuilder b(path);
    b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
    b.put_int("TARGET_ID", 1, {1}).put_string("TARGET", 1, "ALPHA");
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
    // The null argument leaves ARRNAME out of the table.
    b.table("OI_VIS2", fx::vis2_columns(2), 1).data_keys("INS", nullptr);
    b.put_int("TARGET_ID", 1, {1}).put("MJD", 1, {60000.25});
  }
  Model f = read_model(path);
  int status = 0;
  ASSERT_EQ(qv_file_convert(f.get(), 2, &status), 0);
  EXPECT_EQ(key(qv_file_table(f.get(), QV_OI_VIS2, 0), "ARRNAME"), "<none>");
  EXPECT_EQ(count_containing(notes(f.get()), "no ARRNAME"), 1);
  // What the checker reports, as the note says it will.
  EXPECT_EQ(count_containing(errors(f.get()), "ARRNAME"), 1);
  // The only target gives OBJECT its name, while TELESCOP has no array to take one from and
  // becomes UNKNOWN.
  EXPECT_EQ(primary_key(f.get(), "OBJECT"), "ALPHA");
  EXPECT_EQ(primary_key(f.get(), "TELESCOP"), "UNKNOWN");
}

} // namespace
