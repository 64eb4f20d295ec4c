// What quorvel-summary and quorvel-filter say about a model: the revision-1
// summary text, with the revision-1 reader's warnings taken off standard
// output, then what a user needs to choose a selection (as text or JSON).
#ifndef QUORVEL_TOOLS_SUMMARY_HH
#define QUORVEL_TOOLS_SUMMARY_HH

#include <string>
#include <vector>

#include "oimodel.h"

namespace cli {

// The summary of the file's revision-1 content (format_oi_fits_summary's
// text), or false with *why. What the revision-1 reader warns (on standard
// output and through GLib) goes to *warnings instead, one line each.
bool revision1_summary(const qv_file *file, std::string *text,
                       std::vector<std::string> *warnings, std::string *why);

// The same text from the tables' headers and sizes alone, without reading
// the records (as fast as the file is large): for a file whose revision-1
// content reads, such as the filter's output. The warnings are those the
// revision-1 reader gives: OI_REVN other than 1, missing OI_ARRAY or
// OI_WAVELENGTH of a data table.
std::string revision1_summary_of_headers(const qv_file *file, std::vector<std::string> *warnings);

// The rest: revision, targets, MJD and baseline ranges, every data table
// with its records, channels and flagged fraction, OI_CORR, OI_INSPOL and
// the other HDUs.
std::string model_summary(const qv_file *file);

// Both as one JSON object (no trailing newline); `name` is the file's.
std::string model_summary_json(const qv_file *file, const std::string &name,
                               const std::string &revision1);

} // namespace cli

#endif
