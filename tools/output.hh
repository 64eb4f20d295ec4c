// A tool's result file: written whole under a temporary name beside it and
// renamed into place, so that the name never holds a partial file.
#ifndef QUORVEL_TOOLS_OUTPUT_HH
#define QUORVEL_TOOLS_OUTPUT_HH

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

namespace cli {

// Whether `path` may be written: absent, or (with `overwrite`) a regular
// file or symbolic link that is not the input file `input` (null: none).
// Tools call this before any work, so that a refusal costs nothing.
bool output_allowed(const char *path, bool overwrite, const struct stat *input,
                    std::string *why);

// Creates the temporary file, lets `write` fill it (returning false with
// *why set on failure), syncs it and gives it the name `path`. After any
// failure, or a fatal signal meanwhile, nothing is left behind.
bool write_output(const char *path, bool overwrite, const struct stat *input,
                  const std::function<bool(std::FILE *, std::string *)> &write,
                  std::string *why);

} // namespace cli

#endif
