// Nights of observation: the summary's list of nights and binning's records
// of one night are the same nights.
#include <fitsio.h>

#include <climits>
#include <cmath>

#include "error.hh"
#include "oimodel.h"

extern "C" {

double qv_hdu_longitude(const qv_file *file, const qv_hdu *table) {
  const qv_hdu *arr = file && table ? qv_hdu_array(file, table) : nullptr;
  if (arr == nullptr) return 0.0;
  quorvel::ErrorSaved saved;
  auto get = [arr](const char *key) {
    double v = 0;
    int st = 0;
    qv_header_get_double(qv_hdu_header_const(arr), key, &v, &st);
    return st ? 0.0 : v;
  };
  const double x = get("ARRAYX"), y = get("ARRAYY");
  if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return 0.0;
  return std::atan2(y, x) * 180.0 / 3.14159265358979323846;
}

long long qv_night(double mjd, double longitude) {
  // Local noon to local noon: a night never straddles two.
  double n = std::floor(mjd + longitude / 360.0 - 0.5);
  return std::isfinite(n) && std::fabs(n) < 9e15 ? static_cast<long long>(n) : LLONG_MIN;
}

} // extern "C"
