// Arbitrary bytes as an OIFITS file, held in memory and read with
// read_oi_fits. A dataset that reads is checked against the records' invariants,
// summarised, copied and written to memory, then filtered with a few filters,
// each output checked, summarised and written likewise.
// Anything that goes wrong beyond a failure status aborts, so that libFuzzer
// (or the replay of kept inputs) reports it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fitsio.h>
#include <glib.h>

#include "free_fits.h"
#include "memory_file.hh"
#include "oifile.h"
#include "quorvel.h"
#include "write_fits.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_read: %s\n", what);
  std::abort();
}

void check(bool ok, const char *what) {
  if (!ok) broken(what);
}

template <size_t N>
void check_terminated(const char (&field)[N]) {
  check(std::memchr(field, '\0', N) != nullptr, "a string field is not terminated");
}

// Reads every value of a per-channel array, so that a short one is caught.
template <typename T>
double touch(const T *values, int n) {
  double sum = 0;
  for (int i = 0; i < n; i++) sum += static_cast<double>(values[i]);
  return sum;
}

volatile double sink; // keeps the reads of touch()

template <typename Table>
void check_data_header(const oi_fits &oi, const Table &t) {
  check_terminated(t.date_obs);
  check_terminated(t.arrname);
  check_terminated(t.insname);
  check(t.numrec >= 0 && t.nwave >= 0, "negative data table size");
  check(t.numrec == 0 || t.record != nullptr, "rows without a record array");
  if (t.arrname[0]) (void)oi_fits_lookup_array(&oi, t.arrname);
  (void)oi_fits_lookup_wavelength(&oi, t.insname);
}

void check_dataset(const oi_fits &oi) {
  check(oi.numArray == static_cast<int>(g_list_length(oi.arrayList)) &&
            oi.numWavelength == static_cast<int>(g_list_length(oi.wavelengthList)) &&
            oi.numVis == static_cast<int>(g_list_length(oi.visList)) &&
            oi.numVis2 == static_cast<int>(g_list_length(oi.vis2List)) &&
            oi.numT3 == static_cast<int>(g_list_length(oi.t3List)),
        "a count differs from its list");
  const oi_target &targets = oi.targets;
  check(targets.ntarget >= 0, "negative target count");
  for (int i = 0; i < targets.ntarget; i++) {
    check_terminated(targets.targ[i].target);
    check_terminated(targets.targ[i].veltyp);
    check_terminated(targets.targ[i].veldef);
    check_terminated(targets.targ[i].spectyp);
    check(oi_fits_lookup_target(&oi, targets.targ[i].target_id) != nullptr,
          "a target is not found by its own TARGET_ID");
  }
  for (GList *l = oi.arrayList; l; l = l->next) {
    const oi_array *a = static_cast<const oi_array *>(l->data);
    check_terminated(a->arrname);
    check_terminated(a->frame);
    check(a->nelement >= 0, "negative element count");
    for (int i = 0; i < a->nelement; i++) {
      check_terminated(a->elem[i].tel_name);
      check_terminated(a->elem[i].sta_name);
      sink = touch(a->elem[i].staxyz, 3);
    }
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    const oi_wavelength *w = static_cast<const oi_wavelength *>(l->data);
    check_terminated(w->insname);
    check(w->nwave >= 0, "negative channel count");
    sink = touch(w->eff_wave, w->nwave) + touch(w->eff_band, w->nwave);
  }
  for (GList *l = oi.visList; l; l = l->next) {
    const oi_vis *t = static_cast<const oi_vis *>(l->data);
    check_data_header(oi, *t);
    for (long i = 0; i < t->numrec; i++) {
      const oi_vis_record &r = t->record[i];
      sink = touch(r.visamp, t->nwave) + touch(r.visamperr, t->nwave) +
             touch(r.visphi, t->nwave) + touch(r.visphierr, t->nwave) +
             touch(r.flag, t->nwave);
      if (t->arrname[0]) (void)oi_fits_lookup_element(&oi, t->arrname, r.sta_index[1]);
    }
  }
  for (GList *l = oi.vis2List; l; l = l->next) {
    const oi_vis2 *t = static_cast<const oi_vis2 *>(l->data);
    check_data_header(oi, *t);
    for (long i = 0; i < t->numrec; i++) {
      const oi_vis2_record &r = t->record[i];
      sink = touch(r.vis2data, t->nwave) + touch(r.vis2err, t->nwave) + touch(r.flag, t->nwave);
    }
  }
  for (GList *l = oi.t3List; l; l = l->next) {
    const oi_t3 *t = static_cast<const oi_t3 *>(l->data);
    check_data_header(oi, *t);
    for (long i = 0; i < t->numrec; i++) {
      const oi_t3_record &r = t->record[i];
      sink = touch(r.t3amp, t->nwave) + touch(r.t3amperr, t->nwave) + touch(r.t3phi, t->nwave) +
             touch(r.t3phierr, t->nwave) + touch(r.flag, t->nwave);
      if (t->arrname[0]) (void)oi_fits_lookup_element(&oi, t->arrname, r.sta_index[2]);
    }
  }
}

// Deep copies of every table, released at once.
void copy_tables(const oi_fits &oi) {
  oi_target *targets = dup_oi_target(&oi.targets);
  free_oi_target(targets);
  free(targets);
  for (GList *l = oi.arrayList; l; l = l->next) {
    oi_array *copy = dup_oi_array(static_cast<const oi_array *>(l->data));
    free_oi_array(copy);
    free(copy);
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    oi_wavelength *copy = dup_oi_wavelength(static_cast<const oi_wavelength *>(l->data));
    free_oi_wavelength(copy);
    free(copy);
  }
  for (GList *l = oi.visList; l; l = l->next) {
    oi_vis *copy = dup_oi_vis(static_cast<const oi_vis *>(l->data));
    free_oi_vis(copy);
    free(copy);
  }
  for (GList *l = oi.vis2List; l; l = l->next) {
    oi_vis2 *copy = dup_oi_vis2(static_cast<const oi_vis2 *>(l->data));
    free_oi_vis2(copy);
    free(copy);
  }
  for (GList *l = oi.t3List; l; l = l->next) {
    oi_t3 *copy = dup_oi_t3(static_cast<const oi_t3 *>(l->data));
    free_oi_t3(copy);
    free(copy);
  }
}

// The written file lives in memory and goes with the close.
void write_to_memory(const oi_fits &oi) {
  STATUS status = 0;
  write_oi_fits("mem://", oi, &status);
}

// Default, narrow and odd filters, their windows taken from the data so that
// they cut through it; each output is checked, described and written.
void filter_and_write(const oi_fits &oi) {
  oi_filter_spec filters[3];
  for (auto &f : filters) init_oi_filter(&f);

  const oi_wavelength *wave =
      oi.wavelengthList ? static_cast<const oi_wavelength *>(oi.wavelengthList->data) : nullptr;
  oi_filter_spec &narrow = filters[1];
  if (wave) {
    g_strlcpy(narrow.insname, wave->insname, sizeof narrow.insname);
    if (wave->nwave > 0) {
      narrow.wave_range[0] = wave->eff_wave[0];
      narrow.wave_range[1] = wave->eff_wave[wave->nwave / 2];
    }
  }
  if (oi.arrayList)
    g_strlcpy(narrow.arrname, static_cast<const oi_array *>(oi.arrayList->data)->arrname,
              sizeof narrow.arrname);
  if (oi.targets.ntarget > 0) narrow.target_id = oi.targets.targ[0].target_id;
  narrow.snr_range[0] = 0.5f;
  narrow.snr_range[1] = 1000.0f;
  narrow.accept_flagged = 0;
  narrow.accept_t3amp = 0;

  oi_filter_spec &odd = filters[2];
  const oi_vis2 *vis2 =
      oi.vis2List ? static_cast<const oi_vis2 *>(oi.vis2List->data) : nullptr;
  if (vis2 && vis2->numrec > 0) {
    odd.mjd_range[0] = vis2->record[0].mjd;
    odd.mjd_range[1] = vis2->record[0].mjd + 0.5;
  }
  odd.bas_range[1] = 100.0;
  odd.target_id = 0; // no target has it, yet records with it pass
  odd.accept_vis = 0;
  odd.accept_t3phi = 0;
  odd.wave_range[0] = 2.0e-6f; // often empties a wavelength table

  for (auto &f : filters) {
    (void)format_oi_filter(&f);
    oi_fits out;
    apply_oi_filter(&oi, &f, &out);
    check_dataset(out);
    (void)format_oi_fits_summary(&out);
    write_to_memory(out);
    free_oi_fits(&out);
  }
}

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    // Reports, revision warnings and GLib warnings would drown the fuzzer's own.
    oi_hush_errors = 1;
    if (!std::freopen("/dev/null", "w", stdout)) broken("cannot silence stdout");
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, quiet, nullptr);
    ready = true;
  }
  std::string path;
  const char *why = nullptr;
  int fd = memory_file("fuzz_read", data, size, path, why);
  if (fd < 0) broken(why);
  // Zeroed: a file that never opened leaves the record as it was, one that
  // opened leaves a dataset to release, whatever the status.
  oi_fits oi;
  std::memset(&oi, 0, sizeof oi);
  STATUS status = 0;
  if (read_oi_fits(path.c_str(), &oi, &status) == 0) {
    check_dataset(oi);
    (void)format_oi_fits_summary(&oi);
    copy_tables(oi);
    write_to_memory(oi);
    filter_and_write(oi);
  }
  if (oi.arrayHash != nullptr) free_oi_fits(&oi);
  close(fd);
  fits_clear_errmsg();
  return 0;
}
