#ifndef QUORVEL_OPS_JSON_HH
#define QUORVEL_OPS_JSON_HH
// The one JSON string writer of the library and its tools.
#include <string>

namespace qvjson {
// A JSON string: valid UTF-8 (invalid bytes become U+FFFD), quoted and
// escaped, control characters and DEL as \uXXXX.
std::string string(const std::string &s);
} // namespace qvjson

#endif
