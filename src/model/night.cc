// Nights of observation: the summary's list of nights and binning's records
// of one night are the same nights.
#include <fitsio.h>

#include <climits>
#include <cmath>

#include "error.hh"
#include "oimodel.h"

extern "C" {

double qv_hdu_east_longitude(const qv_file *file, const qv_hdu *table) {
  const qv_hdu *arr = file && table ? qv_hdu_array(file, table) : nullptr;
  if (arr == nullptr) return NAN;
  quorvel::ErrorSaved saved;
  auto get = [arr](const char *key) {
    double v = 0;
    int st = 0;
    qv_header_get_double(qv_hdu_header_const(arr), key, &v, &st);
    return st ? NAN : v;
  };
  // Half a position is none: ARRAYY alone would put every array at 90 W.
  const double x = get("ARRAYX"), y = get("ARRAYY");
  if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return NAN;
  return std::atan2(y, x) * 180.0 / 3.14159265358979323846;
}

double qv_hdu_longitude(const qv_file *file, const qv_hdu *table) {
  const double east = qv_hdu_east_longitude(file, table);
  return std::isnan(east) ? 0.0 : east;
}

double qv_hour_angle(double mjd, double longitude, double ra) {
  // Greenwich mean sidereal time of the UT date (IAU 1982, as Meeus writes
  // it), in degrees; no precession of RA: a few seconds of time per year
  // from the equinox, nothing a plot against hour angle shows.
  const double d = mjd - 51544.5, t = d / 36525.0;
  const double gmst = 280.46061837 + 360.98564736629 * d + 0.000387933 * t * t -
                      t * t * t / 38710000.0;
  double h = std::fmod(gmst + longitude - ra, 360.0);
  if (h < -180.0) h += 360.0;
  else if (h >= 180.0) h -= 360.0;
  return h / 15.0;
}

long long qv_night(double mjd, double longitude) {
  // Local noon to local noon: a night never straddles two.
  double n = std::floor(mjd + longitude / 360.0 - 0.5);
  return std::isfinite(n) && std::fabs(n) < 9e15 ? static_cast<long long>(n) : LLONG_MIN;
}

} // extern "C"
