// Arbitrary bytes read as the text of a grid file (whose edges, when it
// gives any, must be increasing wavelengths), and into the complete model
// and binned: by one channel (which must give every column back as it was),
// by three, by resolution, by the file's own channels as a grid, and over
// time. Each result that bins
// is written to memory and read again. Anything beyond a failure status
// aborts, so that libFuzzer (or the replay of kept inputs) reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

#include "bin_grid.hh"
#include "oibin.h"
#include "oimodel.h"
#include "qverror.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_bin: %s\n", what);
  std::abort();
}

void same_columns(const qv_file *a, const qv_file *b) {
  if (qv_file_nhdu(a) != qv_file_nhdu(b)) broken("binning by one changed the HDUs");
  for (int i = 1; i < qv_file_nhdu(a); i++) {
    const qv_hdu *x = qv_file_hdu(a, i), *y = qv_file_hdu(b, i);
    if (qv_hdu_kind(x) == QV_OTHER) continue;
    if (qv_hdu_nrows(x) != qv_hdu_nrows(y) || qv_hdu_ncols(x) != qv_hdu_ncols(y))
      broken("binning by one changed a table's shape");
    for (int c = 0; c < qv_hdu_ncols(x); c++) {
      const qv_column *p = qv_hdu_column(x, c), *q = qv_hdu_column(y, c);
      const size_t bytes = static_cast<size_t>(qv_hdu_nrows(x)) * qv_column_row_elems(p) *
                           qv_column_elem_size(p);
      if (qv_column_row_elems(p) != qv_column_row_elems(q) ||
          std::memcmp(qv_column_data_const(p), qv_column_data_const(q), bytes) != 0)
        broken("binning by one changed a column");
    }
  }
}

void round_trip(const qv_file *f) {
  void *bytes = nullptr;
  size_t size = 0;
  int status = 0;
  if (qv_file_write_memory(f, &bytes, &size, &status) != 0) {
    qv_error_clear();
    std::free(bytes);
    return;
  }
  qv_file *again = qv_file_read_memory(bytes, size, &status);
  std::free(bytes);
  if (again == nullptr) broken("a binned model's bytes do not read");
  qv_file_free(again);
}

void text_grid(const uint8_t *data, size_t size) {
  std::vector<double> edges;
  std::string why;
  if (!quorvel::bin::text_edges(std::string(reinterpret_cast<const char *>(data), size), &edges,
                                &why)) {
    if (why.empty()) broken("a text grid refused without a reason");
    return;
  }
  if (edges.size() < 2) broken("a text grid of fewer than two edges");
  for (size_t i = 0; i < edges.size(); i++)
    if (!std::isfinite(edges[i]) || !(edges[i] > 0) || (i > 0 && !(edges[i] > edges[i - 1])))
      broken("a text grid's edges do not increase");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  text_grid(data, size);
  int status = 0;
  qv_file *f = qv_file_read_memory(data, size, &status);
  qv_error_clear();
  if (f == nullptr) return 0;
  for (int how = 0; how < 5; how++) {
    qv_bin_spec spec;
    qv_bin_init(&spec);
    switch (how) {
    case 0: spec.mode = QV_BIN_CHANNELS, spec.channels = 1; break;
    case 1: spec.mode = QV_BIN_CHANNELS, spec.channels = 3, spec.errors_max = 1; break;
    case 2: spec.mode = QV_BIN_RESOLUTION, spec.resolution = 30; break;
    case 3: spec.mode = QV_BIN_GRID, spec.grid = f; break;
    default: spec.time = 600, spec.per_night = 1; break;
    }
    status = 0;
    qv_file *out = qv_file_bin(f, &spec, &status);
    qv_error_clear();
    if (out == nullptr) {
      if (status == 0) broken("no model and no status");
      continue;
    }
    if (how == 0) same_columns(f, out);
    round_trip(out);
    qv_file_free(out);
  }
  qv_file_free(f);
  return 0;
}
