// What quorvel-summary and quorvel-filter say about a model: the revision-1
// summary text and its warnings, then what a user needs to choose a
// selection (as text or JSON).
#ifndef QUORVEL_TOOLS_SUMMARY_HH
#define QUORVEL_TOOLS_SUMMARY_HH

#include <string>
#include <vector>

#include "oimodel.h"

namespace cli {

// The summary of the file's revision-1 content (format_oi_fits_summary's
// text, from the model: qv_file_summary), or false with *why (no OI_TARGET).
// What reading the records would warn of goes to *warnings, one line each.
bool revision1_summary(const qv_file *file, std::string *text,
                       std::vector<std::string> *warnings, std::string *why);

// The rest: revision, targets, MJD and baseline ranges, every data table
// with its records, channels and flagged fraction, OI_CORR, OI_INSPOL and
// the other HDUs.
std::string model_summary(const qv_file *file);

// Both as one JSON object (no trailing newline); `name` is the file's.
std::string model_summary_json(const qv_file *file, const std::string &name,
                               const std::string &revision1);

} // namespace cli

#endif
