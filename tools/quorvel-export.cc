// quorvel-export: every data point of an OIFITS file as one line of text
// (CSV or TSV), for spreadsheets, pandas and plotting programs.
#include <fitsio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "export.hh"
#include "oimodel.h"
#include "output.hh"
#include "quorvel.h"

static gboolean csv = FALSE;
static gboolean tsv = FALSE;
static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;
static gchar *targetName = nullptr;
static gchar **baselines = nullptr;
static gint acceptFlux = 1;

static GOptionEntry entries[] = {
    {"csv", 0, 0, G_OPTION_ARG_NONE, &csv, "Comma-separated values (the default)", nullptr},
    {"tsv", 0, 0, G_OPTION_ARG_NONE, &tsv, "Tab-separated values", nullptr},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// The model filter's selections beyond the filter group, named and worded as
// quorvel-filter has them.
static GOptionEntry selectionEntries[] = {
    {"target", 0, 0, G_OPTION_ARG_STRING, &targetName,
     "Accept only the target of this name (blanks, _ and case do not count)", "NAME"},
    {"baseline", 0, 0, G_OPTION_ARG_STRING_ARRAY, &baselines,
     "Accept only data of this station pair, either order (repeatable)", "S1-S2"},
    {"accept-flux", 0, 0, G_OPTION_ARG_INT, &acceptFlux,
     "If non-zero, accept OI_FLUX tables (default 1)", "0/1"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr, }};

namespace {

// The option texts that the filter group reads with atof: each must be a
// whole finite number, and no window may end before it begins.
std::string bad_window(const oi_filter_spec &f) {
  struct {
    const char *min, *max;
    const char *lo, *hi;
    double a, b;
  } windows[] = {{"--mjd-min", "--mjd-max", mjdMinStr, mjdMaxStr, f.mjd_range[0], f.mjd_range[1]},
                 {"--wave-min", "--wave-max", waveMinStr, waveMaxStr, f.wave_range[0],
                  f.wave_range[1]},
                 {"--bas-min", "--bas-max", basMinStr, basMaxStr, f.bas_range[0], f.bas_range[1]},
                 {"--snr-min", "--snr-max", snrMinStr, snrMaxStr, f.snr_range[0], f.snr_range[1]}};
  for (const auto &w : windows) {
    for (const char *const *t : {&w.lo, &w.hi}) {
      char *end = nullptr;
      double x = *t != nullptr ? g_ascii_strtod(*t, &end) : 0.0;
      if (*t != nullptr && (end == *t || *end != '\0' || !std::isfinite(x)))
        return std::string(t == &w.lo ? w.min : w.max) + ": '" + *t + "' is not a finite number";
    }
    if (w.a > w.b)
      return std::string(w.min) + " " + w.lo + " exceeds " + w.max + " " + w.hi;
  }
  return "";
}

struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT [OUTPUT]");
  g_option_context_set_summary(
      context,
      "Writes every data point of the OIFITS file INPUT (each channel of each\n"
      "record of OI_VIS, OI_VIS2, OI_T3 and OI_FLUX tables, one line per\n"
      "quantity) that the filtering options select, as CSV or TSV text, to\n"
      "OUTPUT or the standard output.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, baselines in metres, dates in MJD (see\n"
               "--help-filter). Flags are the file's; with an SNR window, points outside\n"
               "it are flagged too. INPUT is never changed; OUTPUT is only written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, get_oi_filter_option_group());
  cli::add_selection_group(context, selectionEntries);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  guint nfiles = files == nullptr ? 0 : g_strv_length(files);
  if (nfiles < 1 || nfiles > 2) {
    cli::complain("expected INPUT and at most one OUTPUT (try --help)");
    return 2;
  }
  if (csv && tsv) {
    cli::complain("--csv and --tsv exclude each other");
    return 2;
  }
  const char *input = files[0], *output = nfiles == 2 ? files[1] : nullptr;

  qv_filter_spec spec;
  qv_filter_init(&spec);
  spec.oi = *get_user_oi_filter();
  std::string bad = bad_window(spec.oi);
  if (bad.empty() && targetName != nullptr &&
      (targetName[0] == '\0' || std::strlen(targetName) > 70))
    bad = std::string("--target: '") + targetName + "' is not a name of 1 to 70 characters";
  std::vector<std::string> stationNames;
  for (gchar **b = baselines; bad.empty() && b != nullptr && *b != nullptr; b++) {
    const char *dash = std::strchr(*b, '-');
    if (dash == nullptr || dash == *b || dash[1] == '\0' || std::strchr(dash + 1, '-') != nullptr)
      bad = std::string("--baseline: '") + *b + "' is not two station names joined by '-'";
    else {
      stationNames.emplace_back(static_cast<const char *>(*b), dash);
      stationNames.emplace_back(dash + 1);
    }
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

  std::string why;
  const std::vector<std::string> inputs = {input};
  if (output != nullptr && !cli::output_allowed(output, overwrite, inputs, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  struct stat inStat;
  std::unique_ptr<qv_file, FileDeleter> file(cli::read_model(input, &inStat, &why));
  if (file == nullptr) {
    cli::complain(std::string(input) + ": " + why);
    return EXIT_FAILURE;
  }
  auto write = [&](std::FILE *out, std::string *whyNot) {
    auto note = [](const std::string &text) { cli::complain(text); };
    if (cli::export_points(file.get(), input, spec, tsv, out, note)) return true;
    *whyNot = std::string("cannot write: ") + std::strerror(errno);
    return false;
  };
  if (output == nullptr) {
    if (!write(stdout, &why) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
      cli::complain(std::string("standard output: ") + std::strerror(errno));
      return EXIT_FAILURE;
    }
  } else if (!cli::write_output(output, overwrite, inputs, write, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  g_strfreev(files);
  return EXIT_SUCCESS;
}
