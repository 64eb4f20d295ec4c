// quorvel-fit: least-squares fit of a sky model to the observables of one or
// more OIFITS files.
#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_cli.hh"
#include "cli.hh"
#include "json.hh"
#include "oianalysis.h"

namespace {


// The observables fitted beside the solution's values of them, for --plot.
std::string observables_json(const qv_data *data, const qv_sky *solution) {
  // Sizes every array below: qv_data_arrays gets bare pointers and no length, so each must have
  // room for one entry per point.
  const size_t n = qv_data_count(data);
  std::vector<int> type(n);
  std::vector<double> value(n), error(n), freq(n), wave(n), model(n);
  // Fills the arrays in parallel: index i is the same point in each, an order the JSON lists keep.
  qv_data_arrays(data, solution, type.data(), value.data(), error.data(), freq.data(), wave.data(),
                 model.data());
  std::string out = "{\"type\": [";
  // The comma goes before each name but the first, so no trailing comma arises; with no points the
  // list is simply empty.
  for (size_t i = 0; i < n; i++)
    out += std::string(i ? ", \"" : "\"") + qv_obs_name(type[i]) + "\"";
  return out + "], \"value\": " + qvjson::array(value.data(), n) +
         ", \"error\": " + qvjson::array(error.data(), n) +
         ", \"spatial_frequency\": " + qvjson::array(freq.data(), n) +
         ", \"wavelength\": " + qvjson::array(wave.data(), n) +
         ", \"model\": " + qvjson::array(model.data(), n) + "}";
}

// Prints either one line of JSON or a table for reading. The JSON holds the free parameters only;
// the table adds the fixed ones and the correlations.
void print_result(const qv_fit_result *r, bool json) {
  // With a bootstrap its spread is the error; the covariance's otherwise.
  const double *err = r->boot_error ? r->boot_error : r->error;
  if (json) {
    std::string out = "{\"parameters\": {";
    bool first = true;
    for (int i = 0; i < r->nparams; i++) {
      // Fixed parameters are skipped, so the comma depends on first rather than on i: parameter 0
      // may itself be fixed.
      if (!r->is_free[i]) continue;
      out += std::string(first ? "" : ", ") + qvjson::string(r->names[i]) + ": {\"value\": " +
             qvjson::number(r->value[i]) + ", \"error\": " + qvjson::number(err[i]) + "}";
      first = false;
    }
    out += "}, \"chi2_reduced\": " + qvjson::number(r->chi2_reduced) +
           ", \"ndof\": " + std::to_string(r->ndof) + "}";
    std::puts(out.c_str());
    return;
  }
  // Maps a row of the correlation matrix to its parameter. With parameters 0, 1 and 2 and number 1
  // fixed it holds 0 and 2, so row 1 is parameter 2.
  std::vector<int> freeIdx;
  for (int i = 0; i < r->nparams; i++)
    if (r->is_free[i]) freeIdx.push_back(i);
  for (int i : freeIdx) {
    std::printf("%-14s %14.8g +- %-12.4g", r->names[i], r->value[i], err[i]);
    // The error just printed was then the bootstrap's spread, so the covariance's is shown beside
    // it for comparison.
    if (r->boot_error) std::printf(" (covariance: %.4g)", r->error[i]);
    std::printf("\n");
  }
  for (int i = 0; i < r->nparams; i++)
    if (!r->is_free[i]) std::printf("%-14s %14.8g (fixed)\n", r->names[i], r->value[i]);
  std::printf("chi2_reduced   %14.8g\nndof           %14ld\n", r->chi2_reduced, r->ndof);
  // A single free parameter correlates only with itself, so there is no table to show.
  if (r->nfree > 1) {
    std::printf("correlations:\n%-14s", "");
    // Names are cut at nine characters to keep the columns in line with the %9.3f figures below.
    for (int i : freeIdx) std::printf(" %9.9s", r->names[i]);
    std::printf("\n");
    for (int a = 0; a < r->nfree; a++) {
      std::printf("%-14s", r->names[freeIdx[a]]);
      // The matrix is stored row by row with nfree entries each: with nfree 3, row 1 and column 2
      // are element 5.
      for (int b = 0; b < r->nfree; b++) std::printf(" %9.3f", r->correlation[a * r->nfree + b]);
      std::printf("\n");
    }
  }
}

} // namespace

// Checks what can be checked without the data first: options, model, --fix names, observables and
// plot. Only then does it gather the data, fit and print. The g_auto variables are released on
// every return.
int main(int argc, char **argv) {
  g_autofree gchar *modelSpec = nullptr;
  g_auto(GStrv) fixNames = nullptr;
  gint bootstrap = 0;
  gint64 seed = 1;
  gboolean json = FALSE, showVersion = FALSE;
  g_auto(GStrv) files = nullptr;
  const GOptionEntry entries[] = {
      cli::model_entry(
          &modelSpec,
          "The sky model and starting values, e.g. \"ud(diam=0.8) + point(f=0.01, x=6, y=-28)\""),
      {"fix", 0, 0, G_OPTION_ARG_STRING_ARRAY, &fixNames,
       "Keep these parameters (comma-separated, e.g. point.x,point.y) at their values", "NAMES"},
      {"bootstrap", 0, 0, G_OPTION_ARG_INT, &bootstrap,
       "Errors from N refits to records drawn with replacement", "N"},
      cli::seed_entry(&seed, "Seed of the bootstrap (default 1)"),
      cli::json_entry(&json),
      {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContext *context = g_option_context_new("--model SPEC FILE...");
  g_option_context_set_summary(
      context, "Fits the free parameters of the sky model SPEC (those it gives values) to\n"
               "the observables of the OIFITS files by least squares with bounds, and\n"
               "prints each with its error, their correlations, the reduced chi2 and the\n"
               "degrees of freedom.");
  g_option_context_set_description(
      context, "Flagged points never count; OI_CORR's correlations do. The model grammar\n"
               "and the statistics are in quorvel-fit(1).");
  g_option_context_add_main_entries(context, entries, nullptr);
  // Both objects are given the context before the command line is parsed, so that their options
  // are known by then.
  cli::PlotOption plot(
      context, "Draw the data against the model, with the residuals, into OUT (.png, .svg or .pdf)");
  cli::AnalysisOptions options(
      context, "Fit these (v2, visamp, visphi, t3amp, t3phi, flux; default all but flux)");
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (modelSpec == nullptr) {
    cli::complain("expected --model SPEC (try --help)");
    return 2;
  }
  if (bootstrap < 0) {
    cli::complain("--bootstrap: " + std::to_string(bootstrap) + " is not a count");
    return 2;
  }
  g_autoptr(qv_sky) sky = cli::parse_model_option(modelSpec);
  if (sky == nullptr) return 2;
  // --fix may be repeated and each use may hold several names: "--fix a,b --fix c" fixes all
  // three.
  for (gchar **f = fixNames; f != nullptr && *f != nullptr; f++) {
    g_auto(GStrv) names = g_strsplit(*f, ",", -1);
    for (gchar **n = names; *n != nullptr; n++) {
      // g_strstrip trims the name within its own buffer, so "a, b" finds b, and the message below
      // shows the trimmed name.
      int i = qv_sky_find(sky, g_strstrip(*n));
      if (i < 0) {
        cli::complain(std::string("--fix: the model has no parameter '") + *n + "'");
        return 2;
      }
      // Must come before qv_fit, which reads from the sky which parameters are free.
      qv_sky_set_free(sky, i, 0);
    }
  }
  if (!options.check(files)) return 2;
  // A nonzero result is the exit code to leave with, here and for gather below.
  if (int rc = plot.check(files)) return rc;
  g_autoptr(qv_data) data = nullptr;
  if (int rc = options.gather(files, &data)) return rc;
  qv_error_clear();
  // The cast wraps a negative seed modulo 2^64: -1 becomes 18446744073709551615.
  g_autoptr(qv_fit_result) r =
      qv_fit(data, sky, bootstrap, static_cast<unsigned long long>(seed));
  if (r == nullptr) {
    cli::complain(std::string(files[0]) + ": " + cli::last_failure(0));
    return EXIT_FAILURE;
  }
  // The result is printed even when the fit did not converge or is degenerate; the warnings below
  // accompany it and leave the exit code alone.
  print_result(r, json);
  if (!r->converged)
    cli::complain(std::string(files[0]) + ": the fit stopped before converging");
  if (r->degenerate)
    cli::complain(std::string(files[0]) +
                  ": some parameters are degenerate; their errors come from a pseudo-inverse");
  // Comes after the fit because sky is passed on as the solution whose values are drawn.
  if (plot.wanted()) return plot.draw("fit", observables_json(data, sky), files);
  return EXIT_SUCCESS;
}
