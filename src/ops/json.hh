#ifndef QUORVEL_OPS_JSON_HH
#define QUORVEL_OPS_JSON_HH
// The one JSON string and number writer of the library and its tools.
#include <cstddef>
#include <string>

namespace qvjson {
// A JSON string: valid UTF-8 (invalid bytes become U+FFFD), quoted and
// escaped, control characters and DEL as \uXXXX.
std::string string(const std::string &s);
// A JSON number: the shortest %g text that reads back the same, null when
// not finite.
std::string number(double v);
// n numbers as a JSON array.
std::string array(const double *v, std::size_t n);
} // namespace qvjson

#endif
