// Writes the fuzz target's seed corpus from the test fixtures:
//   fuzz_make_corpus DIR
// Small files, each showing the fuzzer another path through the reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "write_fits.h"

namespace {

std::string dir;
std::string seed(const char *name) { return dir + "/" + name; }

void data_rows(fx::FitsBuilder &b, const char *first, int nwave, int nstations, long nrows) {
  for (long r = 1; r <= nrows; r++) {
    std::vector<double> values(nwave), errors(nwave, 0.01);
    std::vector<char> flags(nwave, 0);
    for (int c = 0; c < nwave; c++) values[c] = 0.1 * r + 0.01 * c;
    flags[0] = 1;
    b.put_int("TARGET_ID", r, {static_cast<int>(r)}).put("MJD", r, {60000.0 + r});
    bool t3 = std::strcmp(first, "T3AMP") == 0;
    b.put(t3 ? "U1COORD" : "UCOORD", r, {3.0 * r}).put(t3 ? "V1COORD" : "VCOORD", r, {4.0});
    b.put(first, r, values).put_flags("FLAG", r, flags);
    std::vector<int> stations;
    for (int s = 1; s <= nstations; s++) stations.push_back(s);
    b.put_int("STA_INDEX", r, stations);
  }
}

void target_rows(fx::FitsBuilder &b, int n) {
  for (int i = 1; i <= n; i++) {
    b.put_int("TARGET_ID", i, {i});
    b.put_string("TARGET", i, i == 1 ? "ALPHA" : "BETA");
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  dir = argv[1];

  // Every table kind, as the library writes it.
  fx::write_sample(seed("sample.fits"));

  // The least that reads: a target table alone.
  {
    fx::FitsBuilder b(seed("targets_only.fits"));
    b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
    target_rows(b, 1);
  }

  // Long strings on CONTINUE cards: one as CFITSIO writes it in the primary
  // header, one with its comment alone on its last card (as astropy writes
  // it) and a continuation that follows no '&' in the target table.
  {
    fx::FitsBuilder b(seed("long_strings.fits"));
    int status = 0;
    std::string object;
    for (int i = 0; i < 6; i++) object += "a long 'target' name, part " + std::to_string(i) + "; ";
    fits_write_key_longstr(b.fptr(), "OBJECT", object.c_str(), "the targets", &status);
    b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
    fits_write_record(b.fptr(), "ORIGIN  = 'somewhere&'", &status);
    fits_write_record(b.fptr(), "CONTINUE  '' / who wrote it", &status);
    fits_write_record(b.fptr(), "CONTINUE  'orphan'", &status);
    target_rows(b, 1);
  }

  // Tables out of order, among an image, with columns reversed and in lower
  // case, revision 2, a data table before the tables it names.
  {
    fx::FitsBuilder b(seed("reordered.fits"));
    b.table("OI_VIS2", fx::lower_case(fx::vis2_columns(2)), 2).data_keys("INS", "ARR", 2);
    data_rows(b, "VIS2DATA", 2, 2, 2);
    b.image();
    b.table("OI_ARRAY", fx::reversed(fx::array_columns()), 2).array_keys("ARR");
    b.put_int("STA_INDEX", 1, {1}).put_int("STA_INDEX", 2, {2});
    b.table("OI_TARGET", fx::reversed(fx::target_columns()), 2).key("OI_REVN", 1);
    target_rows(b, 2);
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
  }

  // Data tables that name missing tables, have more channels than their
  // wavelength table, no rows, or no ARRNAME.
  {
    fx::FitsBuilder b(seed("mismatched.fits"));
    b.table("OI_TARGET", fx::target_columns(), 2).key("OI_REVN", 1);
    target_rows(b, 2);
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
    b.table("OI_VIS", fx::vis_columns(4), 2).data_keys("INS", "NO_SUCH_ARRAY");
    data_rows(b, "VISAMP", 4, 2, 2);
    b.table("OI_T3", fx::t3_columns(2), 0).data_keys("NO_SUCH_INS", nullptr);
    b.table("OI_T3", fx::t3_columns(2), 1).data_keys("INS", nullptr);
    data_rows(b, "T3AMP", 2, 3, 1);
  }

  // Strings wider than the record's fields, numbers in other types.
  {
    fx::FitsBuilder b(seed("wide.fits"));
    auto targets = fx::with_tform(fx::with_tform(fx::target_columns(), "TARGET", "40A"),
                                  "TARGET_ID", "J");
    b.table("OI_TARGET", targets, 1).key("OI_REVN", 1);
    b.put_int("TARGET_ID", 1, {7}).put_string("TARGET", 1, "A_TARGET_NAME_OF_FORTY_CHARACTERS");
    b.table("OI_ARRAY", fx::with_tform(fx::array_columns(), "TEL_NAME", "32A"), 1)
        .array_keys("ARR");
    b.put_string("TEL_NAME", 1, "TELESCOPE_NAME_LONGER_THAN_16");
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 1).wavelength_keys("INS").channels(1);
    b.table("OI_VIS2", fx::with_tform(fx::vis2_columns(1), "VIS2DATA", "1E"), 1)
        .data_keys("INS", "ARR");
    data_rows(b, "VIS2DATA", 1, 2, 1);
  }

  // Narrow strings as GRAVITY and PIONIER write them (TEL_NAME 3A, STA_NAME
  // 2A, SPECTYP 1A), some cells undefined, among extra columns, revision 2,
  // and ending in a single newline after the last block.
  {
    std::string path = seed("narrow.fits");
    {
      fx::FitsBuilder b(path);
      auto targets = fx::with_tform(
          fx::with_tform(fx::with_tform(fx::target_columns(), "TARGET", "8A"), "VELTYP", "7A"),
          "SPECTYP", "1A");
      b.table("OI_TARGET", targets, 3).key("OI_REVN", 2);
      target_rows(b, 3);
      b.put_string("SPECTYP", 1, "K").put_undefined_string("TARGET", 2);
      auto array = fx::with_tform(fx::with_tform(fx::array_columns(), "TEL_NAME", "3A"),
                                  "STA_NAME", "2A");
      array.push_back({"MNTSTA", "1J", ""});
      b.table("OI_ARRAY", array, 4).array_keys("GRAVITY", 2);
      for (int r = 1; r <= 4; r++) {
        b.put_int("STA_INDEX", r, {r});
        if (r != 2) b.put_string("STA_NAME", r, ("B" + std::to_string(r)).c_str());
        if (r != 4) b.put_string("TEL_NAME", r, ("UT" + std::to_string(r)).c_str());
      }
      b.table("OI_WAVELENGTH", fx::wavelength_columns(), 3).wavelength_keys("SC", 2).channels(3);
      auto vis2 = fx::vis2_columns(3);
      vis2.push_back({"NDIT", "1J", ""});
      b.table("OI_VIS2", vis2, 2).data_keys("SC", "GRAVITY", 2);
      data_rows(b, "VIS2DATA", 3, 2, 2);
    }
    FILE *f = std::fopen(path.c_str(), "ab");
    if (f == nullptr || std::fputc('\n', f) == EOF || std::fclose(f) != 0) {
      std::fprintf(stderr, "fuzz_make_corpus: cannot extend %s\n", path.c_str());
      return 1;
    }
  }

  bool failed = testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
  return failed ? 1 : 0;
}
