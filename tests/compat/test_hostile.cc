// Damaged and hostile files. Each ends in a failure with its reports, or,
// where the file is valid after all, in a correct read; never in a crash, an
// invalid access or a leak (the sanitizer and valgrind runs check those).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "free_fits.h"
#include "oifile.h"
#include "read_fits.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

enum Kind { Target, Array, Wave, Vis, Vis2, T3, nKinds };

const int kNwave = 3;
const char *const kExtname[] = {"OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH",
                                "OI_VIS",    "OI_VIS2",  "OI_T3"};
const char *const kReader[] = {"read_oi_target",   "read_next_oi_array", "read_next_oi_wavelength",
                               "read_next_oi_vis", "read_next_oi_vis2",  "read_next_oi_t3"};
const long kRows[] = {2, 3, kNwave, 2, 2, 2};

std::vector<fx::Col> standard_columns(Kind k) {
  switch (k) {
  case Target: return fx::target_columns();
  case Array: return fx::array_columns();
  case Wave: return fx::wavelength_columns();
  case Vis: return fx::vis_columns(kNwave);
  case Vis2: return fx::vis2_columns(kNwave);
  default: return fx::t3_columns(kNwave);
  }
}

// Header keywords that a table of the kind cannot do without.
std::vector<const char *> required_keys(Kind k) {
  switch (k) {
  case Target: return {"OI_REVN"};
  case Array: return {"OI_REVN", "ARRNAME", "FRAME", "ARRAYX", "ARRAYY", "ARRAYZ"};
  case Wave: return {"OI_REVN", "INSNAME"};
  default: return {"OI_REVN", "DATE-OBS", "INSNAME"};
  }
}

// What to do to one table of the file.
using Reshape = std::function<std::vector<fx::Col>(std::vector<fx::Col>)>;
using Then = std::function<void(fx::FitsBuilder &)>;
struct Damage {
  Damage(Kind k = Target, Reshape c = nullptr, Then t = nullptr, long r = -1)
      : kind(k), cols(c), then(t), rows(r) {}
  Kind kind;
  Reshape cols; // reshapes the table's columns
  Then then;    // runs after its standard keys and cells
  long rows;    // in place of the standard row count, when not negative
};

// Whether the column stands in `cols`, alone under its name and as the
// standard layout has it, so that the standard cells can be written into it.
bool standard(const std::vector<fx::Col> &cols, Kind k, const char *name) {
  int same = 0;
  for (auto &c : cols) same += g_ascii_strcasecmp(c.name.c_str(), name) == 0;
  for (auto &s : standard_columns(k))
    if (s.name == name)
      for (auto &c : cols)
        if (same == 1 && c.name == s.name && c.tform == s.tform) return true;
  return false;
}

// OI_TARGET (2 rows), OI_ARRAY (3), OI_WAVELENGTH (3 channels) and one table
// of each data kind (2 records of 3 channels), in that order: HDUs 2 to 7.
void write_file(const std::string &path, const Damage &damage = Damage()) {
  fx::FitsBuilder b(path);
  for (int k = 0; k < nKinds; k++) {
    Kind kind = static_cast<Kind>(k);
    bool hit = damage.kind == kind;
    auto cols = standard_columns(kind);
    if (hit && damage.cols) cols = damage.cols(cols);
    long rows = hit && damage.rows >= 0 ? damage.rows : kRows[k];
    b.table(kExtname[k], cols, rows);
    auto has = [&](const char *name) { return standard(cols, kind, name); };
    switch (kind) {
    case Target:
      b.key("OI_REVN", 1);
      for (int r = 1; r <= 2; r++) {
        if (has("TARGET_ID")) b.put_int("TARGET_ID", r, {r});
        if (has("TARGET")) b.put_string("TARGET", r, r == 1 ? "ALPHA" : "BETA");
      }
      break;
    case Array:
      b.array_keys("ARR");
      for (int r = 1; r <= 3; r++) {
        if (has("STA_INDEX")) b.put_int("STA_INDEX", r, {r});
        if (has("STA_NAME")) b.put_string("STA_NAME", r, ("S" + std::to_string(r)).c_str());
      }
      break;
    case Wave:
      b.wavelength_keys("INS");
      if (has("EFF_WAVE") && has("EFF_BAND")) b.channels(kNwave);
      break;
    default:
      b.data_keys("INS", "ARR");
      for (int r = 1; r <= 2; r++) {
        if (r > rows) break;
        if (has("TARGET_ID")) b.put_int("TARGET_ID", r, {r});
        if (has("MJD")) b.put("MJD", r, {60000.0 + r});
        if (has("STA_INDEX")) b.put_int("STA_INDEX", r, kind == T3 ? std::vector<int>{1, 2, 3}
                                                                   : std::vector<int>{1, 2});
        const char *first = kind == Vis ? "VISAMP" : kind == Vis2 ? "VIS2DATA" : "T3AMP";
        if (has(first)) b.put(first, r, {0.25 * r, 0.5 * r, 0.75 * r});
        if (has("FLAG")) b.put_flags("FLAG", r, {0, 1, 0});
      }
    }
    if (hit && damage.then) damage.then(b);
  }
}

struct Read {
  STATUS status = 0;
  std::string err, out;
  oi_fits oi;
  bool opened = false;
};

// Reads the file with every report captured. The caller releases r.oi when
// r.opened.
void read_file(const std::string &path, Read &r) {
  // A pattern that survives only if read_oi_fits never touched the record.
  std::memset(&r.oi, 0x5a, sizeof r.oi);
  oi_fits pattern;
  std::memset(&pattern, 0x5a, sizeof pattern);
  CaptureStderr();
  CaptureStdout();
  read_oi_fits(path.c_str(), &r.oi, &r.status);
  r.out = GetCapturedStdout();
  r.err = GetCapturedStderr();
  r.opened = std::memcmp(&r.oi, &pattern, sizeof pattern) != 0;
}

const STATUS kAnyFailure = -1; // a status of CFITSIO's own choosing

// A failed read: its status, the failing reader's report (or, with no
// reader, the report of read_oi_fits alone) followed by that of read_oi_fits,
// and a dataset that holds the tables of the kinds before the damaged one and
// none of that kind.
void expect_failure(const std::string &path, STATUS status, int damagedKind,
                    const char *says = nullptr, bool counts = true) {
  Read r;
  read_file(path, r);
  if (status == kAnyFailure)
    EXPECT_NE(r.status, 0);
  else
    EXPECT_EQ(r.status, status);
  std::string own = "CFITSIO error in read_oi_fits:\n";
  size_t at = r.err.find(own);
  EXPECT_EQ(r.err.find(own, at + 1), std::string::npos) << "reported twice:\n" << r.err;
  if (damagedKind >= 0) {
    std::string head = std::string("CFITSIO error in ") + kReader[damagedKind] + ":\n";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_TRUE(at != std::string::npos && at > 0) << r.err;
  } else {
    EXPECT_EQ(at, 0u) << r.err;
  }
  if (says) {
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  if (!r.opened) return;
  if (counts && damagedKind > Target) {
    int counts[] = {1, r.oi.numArray, r.oi.numWavelength, r.oi.numVis, r.oi.numVis2, r.oi.numT3};
    GList *lists[] = {nullptr, r.oi.arrayList, r.oi.wavelengthList, r.oi.visList, r.oi.vis2List,
                      r.oi.t3List};
    for (int k = Array; k < damagedKind; k++) EXPECT_EQ(counts[k], 1) << kExtname[k];
    EXPECT_EQ(counts[damagedKind], 0);
    EXPECT_EQ(lists[damagedKind], nullptr);
  }
  free_oi_fits(&r.oi);
}

struct Case {
  std::string name;
  Damage damage;
  STATUS status;
  const char *says = nullptr;
};

Reshape tform(const char *col, const char *value) {
  return [=](std::vector<fx::Col> c) { return fx::with_tform(c, col, value); };
}

Reshape plus(fx::Col extra) {
  return [=](std::vector<fx::Col> c) {
    c.push_back(extra);
    return c;
  };
}

} // namespace

// The file that every case below damages reads completely.
TEST(HostileFiles, UndamagedFileReads) {
  std::string path = fx::temp_path("hostile_base.fits");
  write_file(path);
  Read r;
  read_file(path, r);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.oi.targets.ntarget, 2);
  EXPECT_STREQ(r.oi.targets.targ[1].target, "BETA");
  EXPECT_EQ(r.oi.numArray, 1);
  EXPECT_EQ(r.oi.numWavelength, 1);
  ASSERT_EQ(r.oi.numT3, 1);
  const oi_t3 *t3 = static_cast<const oi_t3 *>(r.oi.t3List->data);
  EXPECT_EQ(t3->numrec, 2);
  EXPECT_EQ(t3->nwave, kNwave);
  EXPECT_EQ(t3->record[1].t3amp[2], 1.5);
  EXPECT_EQ(t3->record[1].sta_index[2], 3);
  EXPECT_EQ(t3->record[0].flag[1], 1);
  free_oi_fits(&r.oi);
}

// Every mandatory keyword and every column of every table kind, taken away in
// turn; and OI_REVN given as a string.
TEST(HostileFiles, MissingKeywordsColumnsAndMistypedRevision) {
  std::vector<Case> cases;
  for (int k = 0; k < nKinds; k++) {
    Kind kind = static_cast<Kind>(k);
    for (const char *key : required_keys(kind)) {
      std::string name = key;
      cases.push_back({std::string(kExtname[k]) + " without " + key,
                       {kind, nullptr, [name](fx::FitsBuilder &b) { b.delete_key(name.c_str()); }},
                       KEY_NO_EXIST});
    }
    for (auto &col : standard_columns(kind))
      cases.push_back({std::string(kExtname[k]) + " without column " + col.name,
                       {kind, [col](std::vector<fx::Col> c) { return fx::without(c, col.name); }},
                       COL_NOT_FOUND});
    cases.push_back({std::string(kExtname[k]) + " with OI_REVN 'one'",
                     {kind, nullptr, [](fx::FitsBuilder &b) { b.key("OI_REVN", "one"); }},
                     BAD_C2D});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path("hostile_missing.fits");
    write_file(path, c.damage);
    expect_failure(path, c.status, c.damage.kind);
  }
}

// Column formats and keywords that the reader must refuse before it sizes
// anything from them.
TEST(HostileFiles, RefusedLayouts) {
  std::vector<Case> cases = {
      {"OI_WAVELENGTH OI_REVN of 40 characters", {Wave, nullptr, [](fx::FitsBuilder &b) {
                                                     b.key("OI_REVN", std::string(38, '9').c_str());
                                                   }},
       BAD_C2I, "OI_REVN has 40 characters"},
      {"OI_ARRAY ARRAYX as a string", {Array, nullptr, [](fx::FitsBuilder &b) {
                                         b.key("ARRAYX", "east");
                                       }},
       BAD_C2D},
      {"short VISPHI", {Vis, tform("VISPHI", "2D")}, BAD_TFORM, "VISPHI"},
      {"long OI_T3 FLAG", {T3, tform("FLAG", "4L")}, BAD_TFORM, "FLAG"},
      {"VIS2DATA longer than the rest", {Vis2, tform("VIS2DATA", "4D")}, BAD_TFORM, "VIS2ERR"},
      {"zero-repeat VISAMP", {Vis, tform("VISAMP", "0D")}, BAD_TFORM, "VISAMP"},
      {"zero-repeat TIME", {Vis2, tform("TIME", "0D")}, BAD_TFORM, "TIME"},
      {"zero-repeat EFF_BAND", {Wave, tform("EFF_BAND", "0E")}, BAD_TFORM, "EFF_BAND"},
      {"OI_VIS STA_INDEX of one", {Vis, tform("STA_INDEX", "1I")}, BAD_TFORM, "STA_INDEX"},
      {"OI_T3 STA_INDEX of two", {T3, tform("STA_INDEX", "2I")}, BAD_TFORM, "STA_INDEX"},
      {"STAXYZ of two", {Array, tform("STAXYZ", "2D")}, BAD_TFORM, "STAXYZ"},
      {"variable-length T3AMP", {T3, tform("T3AMP", "PD(3)")}, BAD_TFORM, "T3AMP"},
      {"variable-length FLAG", {Vis2, tform("FLAG", "QL(3)")}, BAD_TFORM, "FLAG"},
      {"variable-length EFF_WAVE", {Wave, tform("EFF_WAVE", "PE(1)")}, BAD_TFORM, "EFF_WAVE"},
      {"duplicate VISAMP in lower case", {Vis, plus({"visamp", "3D", ""})}, COL_NOT_UNIQUE},
      {"duplicate STA_NAME in lower case", {Array, plus({"sta_name", "16A", ""})},
       COL_NOT_UNIQUE},
      {"duplicate TARGET in mixed case", {Target, plus({"Target", "16A", ""})}, COL_NOT_UNIQUE},
      {"TARGET as numbers", {Target, tform("TARGET", "J")}, BAD_TFORM, "TARGET"},
      {"TEL_NAME as numbers", {Array, tform("TEL_NAME", "16B")}, BAD_TFORM, "TEL_NAME"},
      {"TARGET as two strings a row", {Target, tform("TARGET", "32A16")}, BAD_TFORM, "TARGET"},
      {"TARGET_ID as text", {Target, tform("TARGET_ID", "8A")}, BAD_TFORM, "TARGET_ID"},
      {"FLAG as bits", {Vis, tform("FLAG", "3X")}, BAD_TFORM, "FLAG"},
      {"FLAG as bytes", {Vis, tform("FLAG", "3B")}, NOT_LOGICAL_COL},
      {"VISAMP as complex", {Vis, tform("VISAMP", "3C")}, BAD_TFORM, "VISAMP"},
      {"STAXYZ as complex", {Array, tform("STAXYZ", "3M")}, BAD_TFORM, "STAXYZ"},
      // Cells that fail once the rows are allocated: released, not leaked.
      {"OI_VIS TARGET_ID scaled beyond an int", {Vis, nullptr, [](fx::FitsBuilder &b) {
                                                    b.key("TSCAL1", 1e300);
                                                  }},
       NUM_OVERFLOW},
      {"OI_TARGET TARGET_ID scaled beyond an int", {Target, nullptr, [](fx::FitsBuilder &b) {
                                                       b.key("TSCAL1", 1e300);
                                                     }},
       NUM_OVERFLOW},
      {"OI_ARRAY STA_INDEX scaled beyond an int", {Array, nullptr, [](fx::FitsBuilder &b) {
                                                      b.key("TSCAL3", -1e300);
                                                    }},
       NUM_OVERFLOW},
      {"VISAMP of 3e9 channels", {Vis, tform("VISAMP", "3000000000D"), nullptr, 0}, BAD_TFORM,
       "unusable repeat count"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path("hostile_layout.fits");
    write_file(path, c.damage);
    expect_failure(path, c.status, c.damage.kind, c.says);
  }
}

// Damage to the bytes of a complete file: cut short, lengthened, or with
// header cards that claim more than the file holds.
TEST(HostileFiles, DamagedBytes) {
  const int vis = 5, t3 = 7; // HDU numbers
  struct RawCase {
    std::string name;
    std::function<void(const std::string &)> damage;
    STATUS status;
    int reader; // kind whose reader reports first, or -1 for none
    const char *says;
    Damage base = Damage(); // of the file before its bytes are damaged
  };
  // An empty OI_VIS2 table (the last of the file) of 10^8 channels.
  auto wide = [](std::vector<fx::Col> cols) {
    for (auto &c : cols)
      if (c.tform == "3D" || c.tform == "3L") c.tform = "100000000" + c.tform.substr(1);
    return cols;
  };
  std::vector<RawCase> cases = {
      {"gzip data claiming 4 GiB",
       [](const std::string &p) {
         // A gzip member of an empty input whose trailer says 4 GiB - 1.
         fx::write_bytes(p, {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0xff, 0xff,
                             0xff, 0xff});
       },
       FILE_NOT_OPENED, -1, "claims more than it can inflate to"},
      {"gzip data claiming 0 bytes (taken as 4 GiB)",
       [](const std::string &p) {
         fx::write_bytes(p, {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       FILE_NOT_OPENED, -1, "claims more than it can inflate to"},
      {"gzip magic and a trailer of 7 bytes in all, claiming 1.8 GB",
       [](const std::string &p) { fx::write_bytes(p, {0x1f, 0x8b, '*', '/', 'p', 'r', 'o'}); },
       FILE_NOT_OPENED, -1, "claims more than it can inflate to"},
      {"not a FITS file",
       [](const std::string &p) {
         fx::write_bytes(p, std::vector<unsigned char>(5000, 'x'));
       },
       kAnyFailure, -1, nullptr},
      {"empty file", [](const std::string &p) { fx::write_bytes(p, {}); }, kAnyFailure, -1,
       nullptr},
      {"cut inside the OI_VIS header",
       [](const std::string &p) { fx::truncate_file(p, fx::hdu_span(p, vis).header + 800); },
       kAnyFailure, Array, nullptr},
      {"cut inside the OI_TARGET data",
       [](const std::string &p) { fx::truncate_file(p, fx::hdu_span(p, 2).data + 20); },
       READ_ERROR, Target, "claims"},
      {"cut inside the OI_T3 data",
       [](const std::string &p) { fx::truncate_file(p, fx::hdu_span(p, t3).data + 30); },
       READ_ERROR, Array, "HDU 7 claims"},
      {"cut inside the OI_T3 padding",
       [](const std::string &p) { fx::truncate_file(p, fx::hdu_span(p, t3).end - 100); },
       READ_ERROR, Array, "HDU 7 claims"},
      {"bytes after the last HDU",
       [](const std::string &p) {
         auto bytes = fx::file_bytes(p);
         bytes.resize(bytes.size() + 100, ' ');
         fx::write_bytes(p, bytes);
       },
       READ_ERROR, Array, nullptr},
      // CFITSIO itself refuses these; a single NUL, newline or blank it takes
      // for the end of the file (OneTrailingByteEndsTheFile).
      {"one letter after the last HDU",
       [](const std::string &p) {
         auto bytes = fx::file_bytes(p);
         bytes.push_back('A');
         fx::write_bytes(p, bytes);
       },
       READ_ERROR, Array, nullptr},
      {"two newlines after the last HDU",
       [](const std::string &p) {
         auto bytes = fx::file_bytes(p);
         bytes.resize(bytes.size() + 2, '\n');
         fx::write_bytes(p, bytes);
       },
       READ_ERROR, Array, "incomplete HDU"},
      {"a block of zeros after the last HDU",
       [](const std::string &p) {
         auto bytes = fx::file_bytes(p);
         bytes.resize(bytes.size() + 2880, 0);
         fx::write_bytes(p, bytes);
       },
       READ_ERROR, Array, nullptr},
      {"OI_ARRAY claims 10^12 rows",
       [](const std::string &p) { fx::set_card(p, 3, "NAXIS2", "1000000000000"); }, READ_ERROR,
       Array, "claims"},
      {"OI_WAVELENGTH claims 10^12 rows",
       [](const std::string &p) { fx::set_card(p, 4, "NAXIS2", "1000000000000"); }, READ_ERROR,
       Array, "HDU 4 claims"},
      {"OI_VIS claims a heap beyond the file",
       [](const std::string &p) { fx::set_card(p, vis, "PCOUNT", "1000000000"); }, READ_ERROR,
       Array, "HDU 5 claims"},
      {"OI_VIS with a negative repeat",
       [](const std::string &p) { fx::set_card(p, vis, "TFORM5", "'-3D'"); }, kAnyFailure,
       Array, nullptr},
      {"OI_VIS with a row width that is not its columns'",
       [](const std::string &p) { fx::set_card(p, vis, "NAXIS1", "10"); }, kAnyFailure, Array,
       nullptr},
      {"OI_VIS with NAXIS2 1.5",
       [](const std::string &p) { fx::set_card(p, vis, "NAXIS2", "1.5"); }, BAD_NAXES, Target,
       "HDU 5: the value of NAXIS2 is not a count"},
      {"OI_TARGET with NAXIS1 '134'",
       [](const std::string &p) { fx::set_card(p, 2, "NAXIS1", "'134'"); }, BAD_NAXES, Target,
       "HDU 2: the value of NAXIS1 is not a count"},
      {"OI_T3 with TFIELDS 14.0",
       [](const std::string &p) { fx::set_card(p, t3, "TFIELDS", "14.0"); }, BAD_TFIELDS, Target,
       "HDU 7: the value of TFIELDS is not a count"},
      {"OI_VIS2 without its NAXIS2 card",
       [](const std::string &p) { fx::replace_card(p, 6, "NAXIS2", "COMMENT no row count"); },
       NO_NAXES, Target, "HDU 6: card 5 is not NAXIS2"},
      {"OI_ARRAY with TFIELDS before GCOUNT",
       [](const std::string &p) { fx::replace_card(p, 3, "GCOUNT", "TFIELDS =                    5"); },
       NO_GCOUNT, Target, "HDU 3: card 7 is not GCOUNT"},
      {"OI_ARRAY with an unquoted TTYPE of 70 characters",
       [](const std::string &p) { fx::set_card(p, 3, "TTYPE2", std::string(70, 'S')); },
       NO_QUOTE, Target, "HDU 3: TTYPE2 is not a quoted string"},
      {"OI_T3 with an unquoted TTYPE right after its '='",
       [](const std::string &p) {
         fx::replace_card(p, t3, "TTYPE5", "TTYPE5  =" + std::string(71, 'T'));
       },
       NO_QUOTE, Target, "HDU 7: TTYPE5 is not a quoted string"},
      {"OI_ARRAY with an unquoted TTYPE after an '=' out of place",
       [](const std::string &p) {
         fx::replace_card(p, 3, "TTYPE2", "TTYPE2 U =" + std::string(70, 'U'));
       },
       NO_QUOTE, Target, "HDU 3: TTYPE2 is not a quoted string"},
      {"OI_VIS2 with 10^10 columns",
       [](const std::string &p) { fx::set_card(p, 6, "TFIELDS", "10000000005"); }, BAD_TFIELDS,
       Target, "HDU 6: TFIELDS is 10000000005, more than 999"},
      {"OI_VIS2 whose XTENSION card lacks its '= '",
       [](const std::string &p) {
         fx::replace_card(p, 6, "XTENSION", "XTENSIONXTENSION= 'BINTABLE'");
         fx::set_card(p, 6, "NAXIS1", "! 80");
       },
       BAD_NAXES, Target, "HDU 6: the value of NAXIS1 is not a count"},
      {"OI_T3 OI_REVN of binary bytes",
       [](const std::string &p) { fx::set_card(p, t3, "OI_REVN", "\x99\x9a\x1e?\xbc"); },
       BAD_C2I, T3, "OI_REVN holds a byte that is no character"},
      {"an unquoted TTYPE in a header that the file cuts short",
       [](const std::string &p) {
         long cut = fx::hdu_span(p, 2).header + 1000; // CFITSIO cannot open it after
         fx::set_card(p, 2, "TTYPE1", std::string(70, 'U'));
         fx::truncate_file(p, cut);
       },
       NO_QUOTE, Target, "HDU 2: TTYPE1 is not a quoted string"},
      {"OI_VIS with a negative row count",
       [](const std::string &p) { fx::set_card(p, vis, "NAXIS2", "-2"); }, BAD_NAXES, Target,
       "HDU 5: the value of NAXIS2 is not a count"},
      {"OI_ARRAY with 10^20 rows",
       [](const std::string &p) { fx::set_card(p, 3, "NAXIS2", "100000000000000000000"); },
       BAD_NAXES, Target, "HDU 3: the value of NAXIS2 is not a count"},
  };
  cases.push_back({"OI_VIS2 of 10^8 channels claims rows",
                   [](const std::string &p) { fx::set_card(p, 6, "NAXIS2", "2"); }, READ_ERROR,
                   Array, "HDU 6 claims", Damage(Vis2, wide, nullptr, 0)});
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path("hostile_bytes.fits");
    write_file(path, c.base);
    c.damage(path);
    expect_failure(path, c.status, c.reader, c.says, false);
  }
}

// Valid files that look odd: strings wider than the record's fields are cut
// to them, columns stored in other numeric types are converted.
TEST(HostileFiles, OddButValidFilesRead) {
  std::string path = fx::temp_path("hostile_odd.fits");
  {
    fx::FitsBuilder b(path);
    auto targets = fx::with_tform(fx::with_tform(fx::target_columns(), "TARGET", "40A"),
                                  "VELDEF", "30A");
    b.table("OI_TARGET", fx::with_tform(targets, "TARGET_ID", "J"), 1).key("OI_REVN", 1);
    b.put_int("TARGET_ID", 1, {70000});
    b.put_string("TARGET", 1, "A_TARGET_NAME_OF_FORTY_CHARACTERS_LONG__");
    b.put_string("VELDEF", 1, "RELATIVISTIC_OPTICAL");
    b.table("OI_ARRAY", fx::with_tform(fx::array_columns(), "STA_NAME", "70A"), 1)
        .array_keys("A_SIXTY_EIGHT_CHARACTER_ARRAY_NAME_WHICH_FILLS_THE_WHOLE_VALUE_FIELD");
    b.put_string("STA_NAME", 1, "STATION_NAME_LONGER_THAN_SIXTEEN").put_int("STA_INDEX", 1, {4});
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("I").channels(2);
    b.table("OI_VIS2", fx::with_tform(fx::with_tform(fx::vis2_columns(2), "VIS2DATA", "2E"),
                                      "STA_INDEX", "2J"),
            1)
        .data_keys("I", nullptr);
    b.put("VIS2DATA", 1, {0.5, 0.25}).put_int("STA_INDEX", 1, {4, 100000});
  }
  Read r;
  read_file(path, r);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.oi.targets.targ[0].target_id, 70000);
  EXPECT_STREQ(r.oi.targets.targ[0].target, "A_TARGET_NAME_OF");
  EXPECT_STREQ(r.oi.targets.targ[0].veldef, "RELATIVI");
  const oi_array *a = static_cast<const oi_array *>(r.oi.arrayList->data);
  EXPECT_EQ(std::strlen(a->arrname), 68u);
  EXPECT_STREQ(a->elem[0].sta_name, "STATION_NAME_LON");
  const oi_vis2 *v = static_cast<const oi_vis2 *>(r.oi.vis2List->data);
  EXPECT_EQ(v->record[0].vis2data[1], 0.25);
  EXPECT_EQ(v->record[0].sta_index[1], 100000);
  free_oi_fits(&r.oi);
}

// A single NUL, newline or blank after the last block (as some public files
// end) is the end of the file, as CFITSIO and astropy take it.
TEST(HostileFiles, OneTrailingByteEndsTheFile) {
  for (unsigned char last : {'\0', '\n', ' '}) {
    SCOPED_TRACE(static_cast<int>(last));
    std::string path = fx::temp_path("hostile_trailing.fits");
    write_file(path);
    auto bytes = fx::file_bytes(path);
    bytes.push_back(last);
    fx::write_bytes(path, bytes);
    Read r;
    read_file(path, r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.oi.numT3, 1);
    free_oi_fits(&r.oi);
    // What the reader leaves on CFITSIO's message stack would head the next report.
    char msg[FLEN_ERRMSG];
    EXPECT_EQ(fits_read_errmsg(msg), 0) << msg;
  }
}

// String columns of 1 to 3 characters (as GRAVITY and PIONIER write TEL_NAME,
// STA_NAME and SPECTYP) with undefined cells between and after defined ones:
// each undefined cell reads as "NULL" and touches no other row.
TEST(HostileFiles, NarrowStringColumnsWithUndefinedCells) {
  const char *const full = "B2X";
  for (int width = 1; width <= 3; width++) {
    SCOPED_TRACE(width);
    std::string tform = std::to_string(width) + "A", value(full, width);
    auto narrow = [&](std::vector<fx::Col> cols) {
      for (auto &c : cols)
        if (c.tform.back() == 'A') c.tform = tform;
      return cols;
    };
    std::string path = fx::temp_path("hostile_narrow.fits");
    {
      // Rows 1, 3 and 5 undefined (the rows start zeroed), 2 and 4 defined.
      fx::FitsBuilder b(path);
      b.table("OI_TARGET", narrow(fx::target_columns()), 5).key("OI_REVN", 1);
      for (int r = 1; r <= 5; r++) b.put_int("TARGET_ID", r, {r});
      for (const char *col : {"TARGET", "VELTYP", "VELDEF", "SPECTYP"})
        b.put_string(col, 2, value.c_str()).put_string(col, 4, value.c_str());
      b.table("OI_ARRAY", narrow(fx::array_columns()), 5).array_keys("ARR");
      for (int r = 1; r <= 5; r++) b.put_int("STA_INDEX", r, {r});
      for (const char *col : {"TEL_NAME", "STA_NAME"})
        b.put_string(col, 2, value.c_str()).put_string(col, 4, value.c_str());
    }
    Read r;
    read_file(path, r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.oi.targets.ntarget, 5);
    ASSERT_EQ(r.oi.numArray, 1);
    const oi_array *a = static_cast<const oi_array *>(r.oi.arrayList->data);
    ASSERT_EQ(a->nelement, 5);
    for (int i = 0; i < 5; i++) {
      SCOPED_TRACE(i + 1);
      const char *want = i % 2 ? value.c_str() : "NULL";
      const target &t = r.oi.targets.targ[i];
      EXPECT_STREQ(t.target, want);
      EXPECT_STREQ(t.veltyp, want);
      EXPECT_STREQ(t.veldef, want);
      EXPECT_STREQ(t.spectyp, want);
      EXPECT_STREQ(a->elem[i].tel_name, want);
      EXPECT_STREQ(a->elem[i].sta_name, want);
    }
    free_oi_fits(&r.oi);
  }
}

// The table readers called on their own check the header they move to
// before CFITSIO parses it (CFITSIO 4.2 reads uninitialised sizes after a
// NAXISn that is no integer).
TEST(HostileFiles, ReadersCheckHeadersBeforeCfitsio) {
  std::string path = fx::temp_path("hostile_naxis.fits");
  write_file(path);
  fx::set_card(path, 6, "NAXIS2", "2,");
  fitsfile *fptr = nullptr;
  STATUS status = 0;
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  ASSERT_EQ(status, 0);
  oi_vis v{};
  oi_vis2 v2{};
  oi_wavelength w{};
  CaptureStderr();
  EXPECT_EQ(read_next_oi_vis(fptr, &v, &status), 0); // HDU 5 comes first
  EXPECT_EQ(read_next_oi_vis2(fptr, &v2, &status), BAD_NAXES);
  status = 0;
  EXPECT_EQ(read_oi_wavelength(fptr, const_cast<char *>("INS"), &w, &status), BAD_NAXES);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("CFITSIO error in read_next_oi_vis2:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("CFITSIO error in read_oi_wavelength:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("HDU 6: the value of NAXIS2 is not a count"), std::string::npos) << err;
  free_oi_vis(&v);
  free_oi_vis2(&v2);
  free_oi_wavelength(&w);
  status = 0;
  fits_close_file(fptr, &status);
}

// CFITSIO searches a header on from the card it found last: a second card
// of an integer keyword, too long for CFITSIO to convert safely, must not be
// the one converted after the first was checked.
TEST(HostileFiles, ASecondCardOfAnIntegerKeywordIsNeverConverted) {
  std::string path = fx::temp_path("hostile_second_revn.fits");
  {
    fx::FitsBuilder b(path);
    b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
    b.put_int("TARGET_ID", 1, {1}).put_string("TARGET", 1, "STAR");
    STATUS status = 0;
    fits_write_record(b.fptr(), ("OI_REVN = " + std::string(45, '7')).c_str(), &status);
    ASSERT_EQ(status, 0);
  }
  Read r;
  read_file(path, r);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.oi.targets.revision, 1);
  EXPECT_EQ(r.oi.targets.ntarget, 1);
  free_oi_fits(&r.oi);
}
