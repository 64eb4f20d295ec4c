// The text of a grid file, for the binning's reader and the fuzzer.
#ifndef QUORVEL_ANALYSIS_BIN_GRID_HH
#define QUORVEL_ANALYSIS_BIN_GRID_HH

#include <string>
#include <vector>

namespace quorvel::bin {

// Edges in metres from wavelengths in nm, one or more a line, '#' starting
// a comment: at least two, each above 0 and above the one before. False
// with *why (the line and word at fault) otherwise.
bool text_edges(const std::string &text, std::vector<double> *edges, std::string *why);

} // namespace quorvel::bin

#endif
