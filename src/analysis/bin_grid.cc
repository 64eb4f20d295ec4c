// The grid file of the binning: another file's channels, or edges as text.
#include <fitsio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bin_grid.hh"
#include "error.hh"
#include "oibin.h"
#include "open.hh"
#include "select.hh"

namespace {

// Lets a unique_ptr own a buffer that must go back through free(), where the default deleter would
// call delete.
struct Free {
  void operator()(unsigned char *p) const { std::free(p); }
};

} // namespace

// Appends to *edges without clearing it, so the caller passes an empty vector; after a failure it
// may still hold the edges read so far.
bool quorvel::bin::text_edges(const std::string &text, std::vector<double> *edges, std::string *why) {
  std::istringstream lines(text);
  std::string line;
  // Blank and comment lines count too, so n matches the line in the file.
  for (long n = 1; std::getline(lines, line); n++) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      double v = 0;
      // In metres above 0 too: 1e-320 nm is no wavelength.
      if (!sel::is_decimal(word, &v) || !(v * 1.0e-9 > 0)) {
        *why = "line " + std::to_string(n) + ": '" + word + "' is not a wavelength in nm";
        return false;
      }
      // Nanometres to metres: 650 is stored as 6.5e-7.
      edges->push_back(v * 1.0e-9);
    }
  }
  if (edges->size() < 2) {
    *why = "a grid needs at least two edges";
    return false;
  }
  // The reader below hands the count back as an int.
  if (edges->size() > INT_MAX) {
    *why = "more edges than a grid can hold";
    return false;
  }
  // Equal neighbours fail too: "500 500" stops at edge 2.
  for (std::size_t i = 1; i < edges->size(); i++)
    if (!((*edges)[i] > (*edges)[i - 1])) {
      *why = "edges must increase (edge " + std::to_string(i + 1) + ")";
      return false;
    }
  return true;
}

// On success one of *grid and *edges is set; both are cleared before the status check, so an early
// return leaves them null.
extern "C" int qv_bin_read_grid(const char *path, qv_file **grid, double **edges, int *nedges,
                                int *status) {
  *grid = nullptr;
  *edges = nullptr;
  *nedges = 0;
  if (*status) return *status;
  try {
    quorvel::open::Input in;
    if (!quorvel::open::open_regular(path, &in, status)) return *status;
    unsigned char head[9] = {0};
    ssize_t n = pread(in.fd, head, sizeof head, 0);
    // The gzip test needs two bytes and the FITS one all nine, so a shorter text file goes on to
    // the edge parser.
    const bool fits = (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) ||
                      (n == 9 && std::memcmp(head, "SIMPLE  =", 9) == 0);
    if (fits) {
      *grid = qv_file_read_oifits(path, status);
      return *status;
    }
    size_t size = 0;
    std::unique_ptr<unsigned char, Free> bytes(quorvel::open::read_whole(in, &size));
    // A partial read could end inside a number and still parse, 650 as 65.
    if (size != static_cast<size_t>(in.st.st_size)) {
      quorvel::set_error(QV_ERROR_DAMAGED, 0, "the file could not be read whole");
      return *status = READ_ERROR;
    }
    std::vector<double> found;
    std::string why;
    if (!quorvel::bin::text_edges(std::string(reinterpret_cast<const char *>(bytes.get()), size), &found, &why)) {
      quorvel::set_error(QV_ERROR_INVALID, 0, "%s", why.c_str());
      return *status = BAD_OPTION;
    }
    *edges = static_cast<double *>(qv_xmalloc(found.size() * sizeof(double)));
    // The vector dies with this block, so the caller gets its own copy.
    std::memcpy(*edges, found.data(), found.size() * sizeof(double));
    *nedges = static_cast<int>(found.size());
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return *status;
}
