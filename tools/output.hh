// A tool's result file, through the library's one publisher (qvpublish.h):
// written whole before it takes its name, never over an input, and nothing
// left behind after a failure or a fatal signal.
#ifndef QUORVEL_TOOLS_OUTPUT_HH
#define QUORVEL_TOOLS_OUTPUT_HH

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "oimodel.h"

namespace cli {

// The calling thread's last failure of an output, in the tools' words.
std::string output_failure();

// Whether `path` may be written, given the input files `inputs`. Tools ask
// before any work, so that a refusal costs nothing.
bool output_allowed(const char *path, bool overwrite, const std::vector<std::string> &inputs,
                    std::string *why);

// Lets `write` fill the output (returning false with *why set on failure)
// and gives it the name `path`.
bool write_output(const char *path, bool overwrite, const std::vector<std::string> &inputs,
                  const std::function<bool(std::FILE *, std::string *)> &write,
                  std::string *why);

// The model written to `path` the same way.
bool write_model(const qv_file *model, const char *path, bool overwrite,
                 const std::vector<std::string> &inputs, std::string *why);

} // namespace cli

#endif
