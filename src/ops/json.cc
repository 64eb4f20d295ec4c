/*
 * Turns strings and doubles into JSON text; array formats its elements through number, so NaN or
 * infinity becomes null there too.
 */
#include "json.hh"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string qvjson::string(const std::string &s) {
  char *valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = "\"";
  for (const char *p = valid; *p; p++) {
    // Unsigned, so UTF-8 bytes from 0x80 up can't turn negative and be escaped as control
    // characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  g_free(valid);
  return out + "\"";
}

std::string qvjson::number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Stops at the fewest digits that read back exactly: 0.25 fails at one, passes at two; 17
  // suffice for a double.
  for (int prec = 1; prec <= 17; prec++) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string qvjson::array(const double *v, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; i++) s += (i ? ", " : "") + number(v[i]);
  return s + "]";
}
