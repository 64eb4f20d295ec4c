// Arbitrary bytes read as the complete model, made into the point table
// (every column taken and freed, as oidata's to_table() does) and written as
// quorvel-export's text (the file twice over, as two inputs), with everything, with a selection that cuts channels, flags by SNR,
// windows dates and baselines and drops flagged records and OI_FLUX, and
// with options whose texts are the input's last bytes (the selection's
// option parser sees them whether the model reads or not), and each table's
// spatial frequencies. A crash, a leak or a failed
// write aborts, so that libFuzzer (or the replay of kept inputs) reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fitsio.h>

#include "memory_file.hh"
#include "oimodel.h"
#include "oiexport.h"
#include "oifilter.h"
#include "oiselect.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_export: %s\n", what);
  std::abort();
}

// Options made of the input's last bytes: an option's index, then its text
// up to a NUL, and so on; the option parser sees whatever they hold.
void from_bytes(qv_selection *s, const uint8_t *data, size_t size, int *status) {
  const size_t n = size < 96 ? size : 96;
  const uint8_t *p = data + size - n, *end = data + size;
  while (p < end && *status == 0) {
    const qv_selection_option *o = qv_selection_option_at(*p++ % qv_selection_noptions());
    const uint8_t *text = p;
    while (p < end && *p != 0) p++;
    std::string value(reinterpret_cast<const char *>(text), static_cast<size_t>(p - text));
    if (p < end) p++;
    qv_selection_set(s, o->name, value.c_str(), status);
  }
  qv_selection_check(s, status);
  char *said = qv_selection_describe(s);
  std::free(said);
  said = qv_selection_text(s);
  std::free(said);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::FILE *null = std::fopen("/dev/null", "w");
  if (null == nullptr) broken("cannot open /dev/null");
  std::string path;
  const char *why = nullptr;
  int fd = memory_file("fuzz_export", data, size, path, why);
  if (fd < 0) broken(why);
  int status = 0;
  {
    qv_selection *s = qv_selection_new();
    from_bytes(s, data, size, &status);
    qv_selection_free(s);
    status = 0;
  }
  if (qv_file *model = qv_file_read(path.c_str(), &status)) {
    // Everything, and a selection of each kind of test.
    static const char *const some[][2] = {{"snr-min", "5"},      {"accept-flagged", "0"},
                                          {"wave-min", "2000"},  {"bas-max", "100"},
                                          {"mjd-min", "58902.1"}, {"accept-flux", "0"}};
    for (int pass = 0; pass < 3; pass++) {
      qv_selection *s = qv_selection_new();
      for (const auto &o : some)
        if (pass == 1) qv_selection_set(s, o[0], o[1], &status);
      if (pass == 2) from_bytes(s, data, size, &status);
      const qv_file *files[] = {model, model};
      const char *names[] = {"fuzz", "=again"};
      qv_points_write(files, names, pass == 0 ? 1 : 2, s, null,
                      (pass != 0 ? QV_POINTS_TSV : 0) | (pass == 0 ? QV_POINTS_RAW : 0), nullptr,
                      nullptr, &status);
      if (status == WRITE_ERROR) broken("export failed to write to /dev/null");
      status = 0;
      if (qv_points *points = qv_points_new(files, names, 1, s, nullptr, nullptr, &status)) {
        const long long n = qv_points_nrows(points);
        for (int c = 0; c < qv_points_ncolumns(); c++) {
          void *values = qv_points_take(points, c);
          if (values == nullptr) broken("a column of the point table was not filled");
          // Every code names one of the column's texts.
          if (qv_points_column_type(c) == QV_POINTS_TEXT)
            for (long long i = 0; i < n; i++)
              if (qv_points_text(points, c, static_cast<int *>(values)[i]) == nullptr)
                broken("a text code beyond the column's texts");
          std::free(values);
        }
        qv_points_free(points);
      }
      qv_selection_free(s);
      status = 0;
    }
    // Each table's spatial frequencies, into buffers of exactly its size.
    for (int i = 1; i < qv_file_nhdu(model); i++) {
      const qv_hdu *h = qv_file_hdu(model, i);
      const size_t cells = static_cast<size_t>(qv_hdu_nrows(h)) *
                           static_cast<size_t>(qv_hdu_nwave(model, h));
      if (cells > (size_t{1} << 24)) continue; // rows of no bytes claim any count
      std::vector<double> u(cells), v(cells), r(cells);
      qv_hdu_spatial_frequency(model, h, u.data(), v.data(), r.data(), &status);
      status = 0;
    }
    qv_file_free(model);
  }
  close(fd);
  fits_clear_errmsg();
  return 0;
}
