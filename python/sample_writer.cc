// Writes the test fixtures' small sample OIFITS file to the path given, for
// the Python tests: sample_writer PATH.
#include <cstdio>

#include "fixtures.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  fx::write_sample(argv[1]);
  // The fixture reports a failed write without stopping; reading it back
  // tells success.
  oi_fits oi;
  STATUS status = 0;
  if (read_oi_fits(argv[1], &oi, &status)) return 1;
  free_oi_fits(&oi);
  return 0;
}
