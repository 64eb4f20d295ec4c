// The model against the records: model -> records is what read_oi_fits
// gives, records -> model writes what write_oi_fits writes; and the
// revision-1 form of a revision-2 file.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oiconvert.h"
#include "oifile.h"
#include "tables.hh"

namespace {

// Paths are relative to the source tree. When QUORVEL_SOURCE_DIR is unset the root is "..", so
// "examples/sample.fits" becomes "../examples/sample.fits" and the tests must run one directory
// below the root.
std::string source(const std::string &rel) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : "..") + "/" + rel;
}

// Zeros where CFITSIO reads before it writes, as in a new disk file.
void *zeroing_realloc(void *old, size_t bytes) {
  // The old block's size has to be read before realloc, which may release that block. Bytes past
  // that size are then cleared; a request no larger than it clears nothing.
  size_t had = old ? malloc_usable_size(old) : 0;
  char *p = static_cast<char *>(realloc(old, bytes));
  if (bytes > had) memset(p + had, 0, bytes - had);
  return p;
}

// The bytes write_oi_fits gives for a dataset: equal bytes, equal records.
std::vector<unsigned char> dataset_bytes(const oi_fits &oi) {
  // FITS files are made of 2880-byte blocks: the buffer starts as one block and is asked to grow
  // by 16 of them, 46080 bytes, at a time.
  size_t size = 2880;
  void *mem = calloc(1, size);
  fitsfile *fptr = nullptr;
  int status = 0;
  // CFITSIO keeps the addresses of mem and size and updates both as the buffer grows, so the two
  // variables must outlive the open file and are read after it is closed.
  fits_create_memfile(&fptr, &mem, &size, 2880 * 16, zeroing_realloc, &status);
  quorvel::write_open_oi_fits(fptr, oi, &status);
  fits_close_file(fptr, &status);
  // One check is enough for the three calls above, because a CFITSIO-style status stays set once a
  // step has failed.
  EXPECT_EQ(status, 0);
  std::vector<unsigned char> out(static_cast<unsigned char *>(mem),
                                 static_cast<unsigned char *>(mem) + size);
  // The buffer of a memory file belongs to the caller, not to CFITSIO, so closing the file leaves
  // it to be freed here.
  free(mem);
  return out;
}

// Frees the model when the scope ends, also when a failed ASSERT returns early. A handle must sit
// in one Model, since the destructor frees it.
struct Model {
  qv_file *f = nullptr;
  explicit Model(qv_file *file) : f(file) {}
  ~Model() { qv_file_free(f); }
};

// Files read_oi_fits reads: the model's records are the same, value for value.
std::vector<std::string> readable_files() {
  std::vector<std::string> files = {source("examples/sample.fits"),
                                    source("tests/data/amber-rev1.fits"),
                                    source("tests/data/gravity-rev2.fits"),
                                    source("tests/data/wide-strings-rev2.fits")};
  std::string small = fx::temp_path("small.fits");
  fx::write_sample(small);
  files.push_back(small);
  // Odd layouts: reordered and lower-case columns, an image and a table of
  // another name between the tables.
  std::string odd = fx::temp_path("odd.fits");
  {
    fx::FitsBuilder b(odd);
    b.image().table("OI_TARGET", fx::reversed(fx::target_columns()), 2);
    b.put_int("TARGET_ID", 1, {1}).put_int("TARGET_ID", 2, {2});
    b.put_string("TARGET", 1, "A").put_string("TARGET", 2, "B").key("OI_REVN", 1);
    // CALIB has the columns of an OI_ARRAY under another name, so a reader that went by columns
    // instead of EXTNAME would count one array too many.
    b.table("CALIB", fx::array_columns(), 1).key("OI_REVN", 1);
    b.table("OI_WAVELENGTH", fx::lower_case(fx::wavelength_columns()), 4)
        .wavelength_keys("INS")
        .channels(4);
    b.table("OI_VIS2", fx::reversed(fx::vis2_columns(4)), 3).data_keys("INS", nullptr);
    b.put("VIS2DATA", 2, {0.5, 0.25, 0.125, -1.0}).put_int("TARGET_ID", 3, {2});
    // The file has to be complete on disk before its path is handed to the readers.
    b.close();
  }
  files.push_back(odd);
  return files;
}

TEST(ModelToRecords, TheDatasetThatReadOiFitsGives) {
  // The flag is global, so it is set back to 0 at the end for the tests that follow.
  oi_hush_errors = 1;
  for (const std::string &path : readable_files()) {
    SCOPED_TRACE(path);
    oi_fits direct, viaModel;
    int status = 0;
    ASSERT_EQ(read_oi_fits(path.c_str(), &direct, &status), 0);
    Model m(qv_file_read(path.c_str(), &status));
    ASSERT_NE(m.f, nullptr);
    ASSERT_EQ(qv_file_to_oi_fits(m.f, &viaModel, &status), 0);
    EXPECT_EQ(viaModel.numArray, direct.numArray);
    EXPECT_EQ(viaModel.numWavelength, direct.numWavelength);
    EXPECT_EQ(viaModel.numVis + viaModel.numVis2 + viaModel.numT3,
              direct.numVis + direct.numVis2 + direct.numT3);
    EXPECT_EQ(viaModel.targets.revision, direct.targets.revision);
    // The counts above can agree while values differ; writing both datasets through the same
    // writer compares the whole content. EXPECT_TRUE keeps a mismatch from printing two complete
    // files.
    EXPECT_TRUE(dataset_bytes(viaModel) == dataset_bytes(direct));
    free_oi_fits(&viaModel);
    free_oi_fits(&direct);
  }
  oi_hush_errors = 0;
}

TEST(ModelToRecords, TheFailureThatReadOiFitsGives) {
  oi_hush_errors = 1;
  // build is a plain function pointer, so the lambdas below cannot capture; what a case needs
  // comes through the builder.
  struct Case {
    const char *name;
    void (*build)(fx::FitsBuilder &);
  };
  const Case cases[] = {
      {"a table without EXTNAME",
       [](fx::FitsBuilder &b) {
         b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
         b.table("", fx::array_columns(), 1).key("OI_REVN", 1);
       }},
      {"no OI_TARGET",
       [](fx::FitsBuilder &b) {
         b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS");
       }},
      {"data table without FLAG",
       [](fx::FitsBuilder &b) {
         b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
         b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS");
         b.table("OI_VIS2", fx::without(fx::vis2_columns(2), "FLAG"), 1).data_keys("INS", "");
       }},
      {"per-channel columns of other widths",
       [](fx::FitsBuilder &b) {
         b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
         b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS");
         // The table has two channels but VIS2ERR is declared "3D", three values per row, which
         // the records cannot hold with one nwave.
         b.table("OI_VIS2", fx::with_tform(fx::vis2_columns(2), "VIS2ERR", "3D"), 1)
             .data_keys("INS", "");
       }},
      {"OI_REVN as a string",
       [](fx::FitsBuilder &b) {
         b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", "one");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path(std::string(c.name) + ".fits");
    {
      fx::FitsBuilder b(path);
      c.build(b);
      b.close();
    }
    oi_fits direct, viaModel;
    int directStatus = 0, status = 0;
    read_oi_fits(path.c_str(), &direct, &directStatus);
    // The case is meaningful only if the direct reader fails; its status is then what the model
    // route has to return.
    ASSERT_NE(directStatus, 0);
    Model m(qv_file_read(path.c_str(), &status));
    ASSERT_NE(m.f, nullptr) << "the model reads what the records cannot hold";
    // The failure must come from this step and not from qv_file_read, which has just accepted the
    // same file.
    EXPECT_EQ(qv_file_to_oi_fits(m.f, &viaModel, &status), directStatus);
    qv_error_clear();
    free_oi_fits(&direct);
    free_oi_fits(&viaModel);
  }
  oi_hush_errors = 0;
}

TEST(RecordsToModel, WritesWhatWriteOiFitsWrites) {
  oi_fits oi;
  fx::Shape shape;
  shape.nwave = 5;
  shape.numrec = 7;
  fx::build_dataset(&oi, shape);
  std::string path = fx::temp_path("records.fits");
  int status = 0;
  ASSERT_EQ(write_oi_fits(path.c_str(), oi, &status), 0);
  // Both routes start from the same records: one goes straight to disk, the other through the
  // model into memory, and the bytes are compared.
  Model m(qv_file_from_oi_fits(&oi, &status));
  ASSERT_NE(m.f, nullptr);
  std::vector<unsigned char> fromModel;
  ASSERT_EQ(fx::model_bytes(m.f, &fromModel, &status), 0);
  EXPECT_TRUE(fromModel == fx::file_bytes(path));
  EXPECT_EQ(qv_file_count(m.f, QV_OI_VIS2), oi.numVis2);
  free_oi_fits(&oi);
}

// Every column of the model as bytes, keyed by HDU and name.
std::vector<std::pair<std::string, std::vector<unsigned char>>> columns_of(const qv_file *f) {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> out;
  // HDU 0 is the primary header and has no columns, so the walk starts at 1.
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    qv_hdu *h = qv_file_hdu(f, i);
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      const qv_column *col = qv_hdu_column(h, c);
      // Size in bytes is rows times elements per row times element size: 6 rows of 5 doubles give
      // 6 * 5 * 8 = 240.
      size_t n = static_cast<size_t>(qv_hdu_nrows(h)) * qv_column_row_elems(col) *
                 qv_column_elem_size(col);
      const unsigned char *p = static_cast<const unsigned char *>(qv_column_data_const(col));
      // The bytes are copied, so a list taken before a conversion still holds the old values after
      // the model has changed.
      out.push_back({std::string(qv_hdu_extname(h)) + "#" + std::to_string(i) + "." +
                         qv_column_name(col),
                     std::vector<unsigned char>(p, p + n)});
    }
  }
  return out;
}

TEST(Revision1, DropsWhatRevisionOneLacksAndKeepsTheRest) {
  int status = 0;
  Model m(qv_file_read(source("tests/data/gravity-rev2.fits").c_str(), &status));
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(qv_file_revision(m.f), 2);
  ASSERT_GT(qv_file_count(m.f, QV_OI_FLUX), 0);
  // Columns, note count and number of other HDUs are taken first, because qv_file_convert changes
  // the model in place.
  auto before = columns_of(m.f);
  int notes = qv_file_nnotes(m.f);
  int others = 0;
  for (int i = 1; i < qv_file_nhdu(m.f); i++) others += qv_hdu_kind(qv_file_hdu(m.f, i)) == QV_OTHER;

  ASSERT_EQ(qv_file_convert(m.f, 1, &status), 0);
  EXPECT_EQ(qv_file_revision(m.f), 1);
  EXPECT_EQ(qv_file_count(m.f, QV_OI_FLUX), 0);
  EXPECT_EQ(qv_file_count(m.f, QV_OI_CORR) + qv_file_count(m.f, QV_OI_INSPOL), 0);
  int othersAfter = 0;
  for (int i = 1; i < qv_file_nhdu(m.f); i++) {
    qv_hdu *h = qv_file_hdu(m.f, i);
    if (qv_hdu_kind(h) == QV_OTHER) {
      othersAfter++;
      continue;
    }
    EXPECT_EQ(qv_hdu_revision(h), 1) << qv_hdu_extname(h);
  }
  EXPECT_EQ(othersAfter, others);
  // One note per kind of thing removed, naming it.
  ASSERT_GT(qv_file_nnotes(m.f), notes);
  bool fluxNoted = false;
  // Starting at the old count skips the notes that were there before the conversion.
  for (int i = notes; i < qv_file_nnotes(m.f); i++)
    fluxNoted = fluxNoted || strstr(qv_file_note(m.f, i), "OI_FLUX table") != nullptr;
  EXPECT_TRUE(fluxNoted);
  // Every column that is left holds exactly what it held (non-standard ones too).
  auto after = columns_of(m.f);
  size_t kept = 0;
  // Names are compared from the dot on, since removing tables shifts the HDU number in the key:
  // "OI_VIS2#6.MJD" can become "OI_VIS2#5.MJD". The break counts a column once even if several old
  // ones match, so kept equals after.size() only when none is left unmatched.
  for (const auto &col : after)
    for (const auto &old : before)
      if (old.first.substr(old.first.find('.')) == col.first.substr(col.first.find('.')) &&
          old.second == col.second) {
        kept++;
        break;
      }
  EXPECT_EQ(kept, after.size());
  bool extra = false;
  for (const auto &col : after) extra = extra || col.first.find(".VISDATA") != std::string::npos;
  EXPECT_TRUE(extra) << "non-standard columns are kept";

  // The records see the same data before and after.
  oi_hush_errors = 1;
  oi_fits converted, original;
  ASSERT_EQ(qv_file_to_oi_fits(m.f, &converted, &status), 0);
  ASSERT_EQ(read_oi_fits(source("tests/data/gravity-rev2.fits").c_str(), &original, &status), 0);
  EXPECT_EQ(converted.numVis2, original.numVis2);
  EXPECT_EQ(converted.numT3, original.numT3);
  EXPECT_EQ(converted.targets.revision, 1);
  free_oi_fits(&converted);
  free_oi_fits(&original);
  oi_hush_errors = 0;
}

TEST(Revision1, ARevisionOneFileStaysByteForByte) {
  int status = 0;
  std::string path = source("examples/sample.fits");
  Model m(qv_file_read(path.c_str(), &status));
  ASSERT_NE(m.f, nullptr);
  int notes = qv_file_nnotes(m.f);
  // Converting to the revision the file already has must add no note and leave the written bytes
  // equal to those on disk.
  ASSERT_EQ(qv_file_convert(m.f, 1, &status), 0);
  EXPECT_EQ(qv_file_nnotes(m.f), notes);
  std::vector<unsigned char> out;
  ASSERT_EQ(fx::model_bytes(m.f, &out, &status), 0);
  EXPECT_TRUE(out == fx::file_bytes(path));
}

TEST(Revision, AnUnknownRevisionIsRefused) {
  int status = 0;
  Model m(qv_file_new(1));
  // Revision 3 is neither of the two the tests convert or build, and the refusal is reported as
  // CFITSIO's BAD_OPTION.
  EXPECT_EQ(qv_file_convert(m.f, 3, &status), BAD_OPTION);
  qv_error_clear();
}

} // namespace
