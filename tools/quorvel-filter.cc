// quorvel-filter: copies the part of an OIFITS file that the filter options
// select into a new file, losing nothing else: the complete model, filtered.
#include <fitsio.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hh"
#include "output.hh"
#include "oifilter.h"
#include "quorvel.h"
#include "summary.hh"

static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// What the library's "filter" group lacks, in a group of the tool's own.
static gchar *targetName = nullptr;
static gchar **baselines = nullptr;
static gint acceptFlux = 1;
static gboolean allowEmpty = FALSE;

static GOptionEntry selectionEntries[] = {
    {"target", 0, 0, G_OPTION_ARG_STRING, &targetName,
     "Accept only the target of this name (blanks, _ and case do not count)", "NAME"},
    {"baseline", 0, 0, G_OPTION_ARG_STRING_ARRAY, &baselines,
     "Accept only data of this station pair, either order (repeatable)", "S1-S2"},
    {"accept-flux", 0, 0, G_OPTION_ARG_INT, &acceptFlux,
     "If non-zero, accept OI_FLUX tables (default 1)", "0/1"},
    {"allow-empty", 0, 0, G_OPTION_ARG_NONE, &allowEmpty,
     "Write OUTPUT even when the selection keeps no data table", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {

// The range options of the library's group arrive as texts, which it
// converts with atof; here each must be wholly a finite number first.
struct RangeOption {
  const char *name;
  char **text;
};
const RangeOption rangeOptions[] = {
    {"--mjd-min", &mjdMinStr},   {"--mjd-max", &mjdMaxStr}, {"--wave-min", &waveMinStr},
    {"--wave-max", &waveMaxStr}, {"--bas-min", &basMinStr}, {"--bas-max", &basMaxStr},
    {"--snr-min", &snrMinStr},   {"--snr-max", &snrMaxStr},
};

bool wholly_a_number(const char *text) {
  if (text == nullptr || *text == '\0' || g_ascii_isspace(*text)) return false;
  char *end = nullptr;
  errno = 0;
  double v = g_ascii_strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(v);
}

// One line for the first option value that cannot be used, or "".
std::string bad_option(const oi_filter_spec &f) {
  for (const RangeOption &o : rangeOptions)
    if (!wholly_a_number(*o.text))
      return std::string(o.name) + ": '" + *o.text + "' is not a finite number";
  struct {
    const char *min, *max;
    double lo, hi;
  } ranges[] = {
      {"--mjd-min", "--mjd-max", f.mjd_range[0], f.mjd_range[1]},
      {"--wave-min", "--wave-max", f.wave_range[0], f.wave_range[1]},
      {"--bas-min", "--bas-max", f.bas_range[0], f.bas_range[1]},
      {"--snr-min", "--snr-max", f.snr_range[0], f.snr_range[1]},
  };
  for (size_t k = 0; k < sizeof ranges / sizeof ranges[0]; k++)
    if (ranges[k].lo > ranges[k].hi)
      return std::string(ranges[k].min) + " " + *rangeOptions[2 * k].text + " exceeds " +
             ranges[k].max + " " + *rangeOptions[2 * k + 1].text;
  if (targetName != nullptr && (targetName[0] == '\0' || std::strlen(targetName) > 70))
    return std::string("--target: '") + targetName + "' is not a name of 1 to 70 characters";
  return "";
}

// "S1-S2" into its two names; false unless there are exactly two.
bool split_pair(const char *text, std::string *s1, std::string *s2) {
  const char *dash = std::strchr(text, '-');
  if (dash == nullptr || std::strchr(dash + 1, '-') != nullptr) return false;
  *s1 = std::string(text, dash);
  *s2 = dash + 1;
  return !s1->empty() && !s2->empty();
}

// The library's filter text, and a line for each selection it does not know.
std::string filter_text(const qv_filter_spec &spec) {
  oi_filter_spec copy = spec.oi;
  std::string text = format_oi_filter(&copy);
  if (spec.target[0] != '\0') text += std::string("  TARGET='") + spec.target + "'\n";
  if (spec.nbaselines > 0) {
    text += "  Baselines:";
    for (int b = 0; b < spec.nbaselines; b++)
      text += std::string(" ") + spec.baselines[2 * b] + "-" + spec.baselines[2 * b + 1];
    text += "\n";
  }
  if (!spec.accept_flux) text += "  [OI_FLUX not accepted]\n";
  return text;
}


// The TARGET names of a file's OI_TARGET tables, and their rows.
std::vector<std::string> target_names(const qv_file *f) {
  std::vector<std::string> out;
  for (int t = 0; t < qv_file_count(f, QV_OI_TARGET); t++) {
    const qv_hdu *h = qv_file_table(f, QV_OI_TARGET, t);
    const qv_column *c = qv_hdu_find_column(h, "TARGET");
    for (long long r = 0; c && qv_column_type(c) == 'A' && r < qv_hdu_nrows(h); r++) {
      int st = 0;
      char *name = qv_column_string(c, r, &st);
      if (name) out.push_back(name);
      std::free(name);
    }
  }
  return out;
}

long long target_rows(const qv_file *f) {
  long long n = 0;
  for (int t = 0; t < qv_file_count(f, QV_OI_TARGET); t++)
    n += qv_hdu_nrows(qv_file_table(f, QV_OI_TARGET, t));
  return n;
}

int data_tables(const qv_file *f) {
  return qv_file_count(f, QV_OI_VIS) + qv_file_count(f, QV_OI_VIS2) +
         qv_file_count(f, QV_OI_T3) + qv_file_count(f, QV_OI_FLUX);
}

// The names a file gives to tables of a kind (ARRNAME, INSNAME) or targets.
std::vector<std::string> names_in(const qv_file *f, int kind, const char *keyword) {
  std::vector<std::string> out;
  for (int i = 0; i < qv_file_count(f, kind); i++) {
    const qv_hdu *h = qv_file_table(f, kind, i);
    char value[69];
    int st = 0;
    qv_header_get_string(qv_hdu_header_const(h), keyword, value, &st);
    if (st == 0 && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

std::string quoted_list(const std::vector<std::string> &names) {
  std::string s;
  for (size_t i = 0; i < names.size(); i++) s += (i ? ", '" : "'") + names[i] + "'";
  return s.empty() ? "none" : s;
}

// Why a selection may have kept nothing: a name that no table carries.
std::string empty_hint(const qv_file *in, const qv_filter_spec &spec) {
  const char *arr = spec.oi.arrname, *ins = spec.oi.insname;
  std::vector<std::string> arrays = names_in(in, QV_OI_ARRAY, "ARRNAME");
  std::vector<std::string> instruments = names_in(in, QV_OI_WAVELENGTH, "INSNAME");
  if (arr[0] && std::find(arrays.begin(), arrays.end(), arr) == arrays.end())
    return std::string(" (no OI_ARRAY is named '") + arr + "'; the file has " +
           quoted_list(arrays) + ")";
  if (ins[0] && std::find(instruments.begin(), instruments.end(), ins) == instruments.end())
    return std::string(" (no OI_WAVELENGTH is named '") + ins + "'; the file has " +
           quoted_list(instruments) + ")";
  return "";
}

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context,
      "Reads the OIFITS file INPUT, keeps what the filtering options select and\n"
      "writes it to the new file OUTPUT, with everything else the file holds that\n"
      "the selection keeps. Channels whose signal-to-noise ratio lies outside the\n"
      "SNR window are flagged rather than removed.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, baselines in metres, dates in MJD.\n"
               "INPUT is never changed; OUTPUT is only written whole, and not at all\n"
               "when the selection keeps no data table (unless --allow-empty).");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, get_oi_filter_option_group());
  cli::add_selection_group(context, selectionEntries);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  const char *input = files[0], *output = files[1];
  const std::string inputName = input;

  qv_filter_spec spec;
  qv_filter_init(&spec);
  spec.oi = *get_user_oi_filter();
  std::string bad = bad_option(spec.oi);
  std::vector<std::string> stationNames;
  for (gchar **b = baselines; bad.empty() && b != nullptr && *b != nullptr; b++) {
    std::string s1, s2;
    if (!split_pair(*b, &s1, &s2))
      bad = std::string("--baseline: '") + *b + "' is not two station names joined by '-'";
    stationNames.push_back(s1);
    stationNames.push_back(s2);
  }
  if (!bad.empty()) {
    cli::complain(bad);
    return 2;
  }
  std::vector<const char *> stationPtrs;
  for (const std::string &n : stationNames) stationPtrs.push_back(n.c_str());
  if (targetName != nullptr) g_strlcpy(spec.target, targetName, sizeof spec.target);
  spec.nbaselines = static_cast<int>(stationPtrs.size() / 2);
  spec.baselines = stationPtrs.empty() ? nullptr : stationPtrs.data();
  spec.accept_flux = acceptFlux;

  // A closed standard output is then a failed write that we report, not a
  // silent death.
  signal(SIGPIPE, SIG_IGN);

  // Our own one-line messages replace the library's multi-line reports.
  oi_hush_errors = 1;
  std::string why;
  const std::vector<std::string> inputs = {input};
  if (!cli::output_allowed(output, overwrite, inputs, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  struct stat inStat;
  qv_file *model = cli::read_model(input, &inStat, &why);
  if (model == nullptr) {
    cli::complain(inputName + ": " + why);
    return EXIT_FAILURE;
  }

  // What the empty-selection message names comes from the input.
  std::string hint = empty_hint(model, spec);
  std::vector<std::string> targets = target_names(model);
  const int firstNote = qv_file_nnotes(model);
  int status = 0;
  qv_error_clear();
  if (qv_file_filter_in_place(model, &spec, &status) != 0) {
    cli::complain(inputName + ": cannot filter: " + cli::last_failure(status));
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  // Refused, it says so in one line; else what the filter removed, a line each.
  if (data_tables(model) == 0 && !allowEmpty) {
    if (hint.empty() && spec.target[0] != '\0' && target_rows(model) == 0)
      hint = std::string(" (no target is named '") + spec.target + "'; the file has " +
             quoted_list(targets) + ")";
    cli::complain(inputName + ": the selection keeps no data table" + hint +
                  "; nothing written (--allow-empty writes it anyway)");
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  for (int i = firstNote; i < qv_file_nnotes(model); i++)
    cli::complain(inputName + ": " + qv_file_note(model, i));

  // The texts first, then the bytes; the model goes before the write.
  std::vector<std::string> warnings;
  std::string summary, noSummary;
  cli::revision1_summary(model, &summary, &warnings, &noSummary);
  std::string text = filter_text(spec) + summary;
  for (const std::string &w : warnings) cli::complain(inputName + ": " + w);
  text += cli::model_summary(model);
  // The texts go out, and must have gone out, before OUTPUT is written: a
  // full or closed standard output leaves no file behind.
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  bool written = cli::write_model(model, output, overwrite, inputs, &why);
  qv_file_free(model);
  if (!written) cli::complain(std::string(output) + ": " + why);
  g_strfreev(files);
  if (!written) return EXIT_FAILURE;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
