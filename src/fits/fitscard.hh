// Checks of header cards that the readers share.
#ifndef QUORVEL_FITSCARD_HH
#define QUORVEL_FITSCARD_HH

namespace quorvel {

// Whether an 80-character card's value (before any comment) is an integer
// that a 64-bit count holds; `negative` allows a sign. The value goes to
// *value when one is given.
inline bool integer_value(const char *card, bool negative, long long *value = nullptr) {
  const char *p = card + 10, *end = card + 80;
  while (p < end && *p == ' ') p++;
  bool minus = false;
  if (p < end && (*p == '+' || (negative && *p == '-'))) minus = *p++ == '-';
  const char *digits = p;
  while (p < end && *p >= '0' && *p <= '9') p++;
  if (p == digits || p - digits > 18) return false;
  const char *last = p;
  while (p < end && *p == ' ') p++;
  if (p != end && *p != '/') return false;
  long long v = 0;
  for (const char *d = digits; d < last; d++) v = v * 10 + (*d - '0');
  if (value) *value = minus ? -v : v;
  return true;
}

} // namespace quorvel

#endif
