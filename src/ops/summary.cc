// The records' summary text from the model: the records that the summary
// reads (names, counts, channels) filled from headers and column sizes, with
// nothing behind their row pointers, and format_oi_fits_summary over them.
#include "oisummary.h"

#include <fitsio.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error.hh"
#include "oifile.h"
#include "oischema.hh"
#include "tables.hh"

using namespace quorvel;

namespace {

// Returns the string value of a keyword, or an empty string when the read leaves a nonzero status.
// An absent keyword thus never stops the summary. The buffer fits the 68 characters a FITS header
// string can hold, plus the terminator.
std::string header_string(const qv_hdu *h, const char *key) {
  char value[69];
  int st = 0;
  ErrorSaved saved;
  qv_header_get_string(qv_hdu_header_const(h), key, value, &st);
  return st == 0 ? value : "";
}

// Fills an oi_fits from the model, formats it, then takes it apart again. It reads target table 0
// without a check, so the caller must first make sure that one exists. Warnings gather in table
// order, one per line; a null pointer drops them.
std::string summary(const qv_file *file, std::string *warnings) {
  oi_fits oi;
  init_oi_fits(&oi);
  // The vectors own the records and get their full size before any address is taken. Growing one
  // later would leave the list entries dangling.
  std::vector<oi_array> arrays(qv_file_count(file, QV_OI_ARRAY));
  std::vector<oi_wavelength> waves(qv_file_count(file, QV_OI_WAVELENGTH));
  std::vector<std::vector<float>> channels(waves.size());
  std::vector<oi_vis> data[3];
  const int dataKinds[3] = {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3};
  const char *firstColumn[3] = {"VISAMP", "VIS2DATA", "T3AMP"};
  GList **lists[3] = {&oi.visList, &oi.vis2List, &oi.t3List};
  int *counts[3] = {&oi.numVis, &oi.numVis2, &oi.numT3};
  const int revision = qv_file_revision(file);
  auto warn = [&](const std::string &line) {
    if (warnings) *warnings += line + "\n";
  };
  // The records' own warning where the table's revision is not the file's.
  auto revn = [&](const qv_hdu *h, const char *table) {
    // The file's revision indexes the schema's list of expected OI_REVN values. If OI_VIS should
    // have 2 but has 1, the line ends "in OI_VIS table. Got 1".
    int want = schema::table(qv_hdu_kind(h))->revn[revision], got = qv_hdu_revision(h);
    if (got != want)
      warn("WARNING! Expecting value " + std::to_string(want) + " for OI_REVN keyword in " + table +
           " table. Got " + std::to_string(got));
  };
  revn(qv_file_table(file, QV_OI_TARGET, 0), "OI_TARGETS");
  for (size_t i = 0; i < arrays.size(); i++) {
    const qv_hdu *h = qv_file_table(file, QV_OI_ARRAY, static_cast<int>(i));
    revn(h, "OI_ARRAY");
    // Zeroing leaves the row pointers null, so the formatter may use only what is filled in below.
    memset(&arrays[i], 0, sizeof arrays[i]);
    g_strlcpy(arrays[i].arrname, header_string(h, "ARRNAME").c_str(), sizeof arrays[i].arrname);
    arrays[i].nelement = static_cast<int>(qv_hdu_nrows(h));
    oi.arrayList = g_list_append(oi.arrayList, &arrays[i]);
    oi.numArray++;
  }
  for (size_t i = 0; i < waves.size(); i++) {
    const qv_hdu *h = qv_file_table(file, QV_OI_WAVELENGTH, static_cast<int>(i));
    revn(h, "OI_WAVELENGTH");
    memset(&waves[i], 0, sizeof waves[i]);
    g_strlcpy(waves[i].insname, header_string(h, "INSNAME").c_str(), sizeof waves[i].insname);
    const qv_column *c = qv_hdu_find_column(h, "EFF_WAVE");
    if (c && qv_column_type(c) != 'A' && qv_column_type(c) != 'X') {
      int st = 0;
      double *w = qv_column_to_double(c, &st);
      // Total values over all rows: 8 rows of one element give 8 channels.
      long long n = qv_hdu_nrows(h) * qv_column_row_elems(c);
      for (long long k = 0; w && k < n; k++) channels[i].push_back(static_cast<float>(w[k]));
      free(w);
    }
    // A missing, text or bit column leaves the vector empty, so nwave is 0.
    waves[i].nwave = static_cast<int>(channels[i].size());
    // Taken only after the last push_back, which could have moved the buffer. The memory stays
    // with channels.
    waves[i].eff_wave = channels[i].data();
    oi.wavelengthList = g_list_append(oi.wavelengthList, &waves[i]);
    oi.numWavelength++;
  }
  const char *kindNames[3] = {"OI_VIS", "OI_VIS2", "OI_T3"};
  for (int k = 0; k < 3; k++) {
    data[k].resize(qv_file_count(file, dataKinds[k]));
    for (size_t i = 0; i < data[k].size(); i++) {
      const qv_hdu *h = qv_file_table(file, dataKinds[k], static_cast<int>(i));
      revn(h, kindNames[k]);
      oi_vis &t = data[k][i];
      memset(&t, 0, sizeof t);
      g_strlcpy(t.insname, header_string(h, "INSNAME").c_str(), sizeof t.insname);
      g_strlcpy(t.arrname, header_string(h, "ARRNAME").c_str(), sizeof t.arrname);
      g_strlcpy(t.date_obs, header_string(h, "DATE-OBS").c_str(), sizeof t.date_obs);
      t.numrec = static_cast<long>(qv_hdu_nrows(h));
      const qv_column *c = qv_hdu_find_column(h, firstColumn[k]);
      // The data column's repeat count is the number of channels per row: a VISAMP column of
      // repeat 16 gives nwave 16.
      t.nwave = c ? static_cast<int>(qv_column_repeat(c)) : 0;
      // An empty ARRNAME means that the table names no array, so nothing is missing. INSNAME has
      // no such exemption below.
      if (t.arrname[0] != '\0' && qv_file_find(file, QV_OI_ARRAY, t.arrname) == nullptr)
        warn(std::string("Missing OI_ARRAY with ARRNAME=") + t.arrname);
      if (qv_file_find(file, QV_OI_WAVELENGTH, t.insname) == nullptr)
        warn(std::string("Missing OI_WAVELENGTH with INSNAME=") + t.insname);
      // The three share their header layout: the summary reads no more.
      *lists[k] = g_list_append(*lists[k], &t);
      ++*counts[k];
    }
  }
  // Must run while the vectors live and before the lists are freed, since the records are reached
  // through both.
  std::string text = format_oi_fits_summary(&oi);
  // Frees the list links only; the records go with their vectors.
  for (GList **l : {&oi.arrayList, &oi.wavelengthList, &oi.visList, &oi.vis2List, &oi.t3List})
    g_list_free(*l);
  g_hash_table_destroy(oi.arrayHash);
  g_hash_table_destroy(oi.wavelengthHash);
  return text;
}

} // namespace

extern "C" {

// Returns a new copy of the text, or null with *status set. A nonzero status on entry returns at
// once, leaving *warnings untouched.
char *qv_file_summary(const qv_file *file, char **warnings, int *status) {
  if (*status) return nullptr;
  // Cleared before the checks, so that every later failure leaves it null.
  if (warnings) *warnings = nullptr;
  if (!file || qv_file_count(file, QV_OI_TARGET) == 0) {
    set_error(QV_ERROR_NOT_OIFITS, 0, "not an OIFITS file (no OI_TARGET table)");
    *status = BAD_HDU_NUM;
    return nullptr;
  }
  // What the records' reader would refuse, the summary refuses too.
  const std::pair<int, const TableDesc *> kinds[] = {
      {QV_OI_TARGET, &targetDesc}, {QV_OI_ARRAY, &arrayDesc}, {QV_OI_WAVELENGTH, &wavelengthDesc},
      {QV_OI_VIS, &visDesc},       {QV_OI_VIS2, &vis2Desc},   {QV_OI_T3, &t3Desc}};
  for (const auto &[kind, desc] : kinds)
    for (int i = 0; i < (kind == QV_OI_TARGET ? 1 : qv_file_count(file, kind)); i++) {
      std::string why;
      int st = model_table_readable(file, qv_file_table(file, kind, i), *desc, &why);
      if (st != 0) {
        // The reason goes through "%s" so that a percent sign in it isn't taken as a format.
        set_error(QV_ERROR_INVALID, 0, "%s", why.c_str());
        *status = st;
        return nullptr;
      }
    }
  std::string said;
  std::string text = summary(file, warnings ? &said : nullptr);
  // With nothing to warn about, the caller gets an empty string, not null.
  if (warnings) *warnings = qv_xstrdup(said);
  return qv_xstrdup(text);
}

} // extern "C"
