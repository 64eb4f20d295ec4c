// What a file says of the primary keywords that revision 2 requires: shared
// by merging and by the conversion to revision 2.
#ifndef QUORVEL_OIPRIMARY_HH
#define QUORVEL_OIPRIMARY_HH

#include <set>
#include <string>

#include "oimodel.h"

namespace quorvel::primary {

// The keywords that revision 2's primary header requires (ORIGIN, DATE-OBS,
// TELESCOP, INSTRUME, OBSERVER, OBJECT, INSMODE), then those it wants MULTI
// in when present (REFERENC, PROG_ID, PROCSOFT, OBSTECH); nullptr-terminated.
extern const char *const kKeywords[];
// How many of kKeywords are mandatory.
constexpr int kMandatory = 7;

// The file's value for one of kKeywords: its primary header's where it has
// one, else what its data say (DATE-OBS from the earliest MJD; OBJECT from a
// single target, else MULTI; INSTRUME and TELESCOP from the INSNAMEs and
// ARRNAMEs that the data tables name, one or MULTI), else "".
// `present`, when given, holds the keywords of the primary header (as
// keywords() gives them), so that absent ones are not looked for.
std::string value(const qv_file *file, const char *keyword,
                  const std::set<std::string> *present = nullptr);
// The keywords of a header's cards, upper case.
std::set<std::string> keywords(const qv_header *header);

// 'YYYY-MM-DDThh:mm:ss' of an MJD (seconds truncated); "" if not finite.
std::string iso_date(double mjd);
// The current UTC time in that form.
std::string now();

// A string keyword's value, or "" (and false) when absent or not a string;
// leaves CFITSIO's error stack as it was.
bool get_string(const qv_header *header, const char *keyword, std::string *value);

} // namespace quorvel::primary

#endif
