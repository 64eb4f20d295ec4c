// quorvel-companion: the search for a faint companion around a star in
// OIFITS data: chi2 map, fit map, significance and detection limits.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "analysis_cli.hh"
#include "cli.hh"
#include "json.hh"
#include "oianalysis.h"

namespace {

// Builds the object for one fitted minimum. r is read only when best is set: the best one also
// carries the single star's chi2, to compare with its own, and its errors.
std::string minimum_json(const qv_companion_minimum &m, const qv_companion_result &r, bool best) {
  std::string s = "{\"x\": " + qvjson::number(m.x) + ", \"y\": " + qvjson::number(m.y) +
                  ", \"f\": " + qvjson::number(m.f) + ", \"diam\": " + qvjson::number(m.diam) +
                  ", \"chi2_reduced\": " + qvjson::number(m.chi2_reduced);
  if (best)
    s += ", \"chi2_reduced_single\": " + qvjson::number(r.chi2_reduced_single);
  s += ", \"nsigma\": " + qvjson::number(m.nsigma);
  if (best)
    s += ", \"x_error\": " + qvjson::number(m.x_error) + ", \"y_error\": " + qvjson::number(m.y_error) +
         ", \"f_error\": " + qvjson::number(m.f_error) + ", \"diam_error\": " + qvjson::number(m.diam_error);
  return s + "}";
}

// An n below 0 is passed on as 0, giving an empty array instead of a length that would wrap round
// if converted to size_t.
std::string array_json(const double *v, int n) { return qvjson::array(v, n > 0 ? n : 0); }

// The maps (row by row, y; NaN outside the annulus) and curves, for --plot.
std::string plot_json(const qv_companion_result &r, double flux) {
  // Widened before the multiplication, so that the product is worked out in size_t and not in int.
  const size_t cells = static_cast<size_t>(r.nx) * r.ny;
  std::vector<double> x(r.nx), y(r.ny);
  // Node i lies at the origin plus i steps: with x0 = -10 and step 0.5, node 4 is at -8.
  // Multiplying, rather than adding up steps, keeps rounding errors from piling up.
  for (int i = 0; i < r.nx; i++) x[i] = r.x0 + i * r.step;
  for (int i = 0; i < r.ny; i++) y[i] = r.y0 + i * r.step;
  std::string s = "{\"flux\": " + qvjson::number(flux) + ", \"step\": " +
                  qvjson::number(r.step) + ", \"x\": " + qvjson::array(x.data(), x.size()) +
                  ", \"y\": " + qvjson::array(y.data(), y.size());
  // A map may be null, the way print_result() finds limit3_injection when there are no limits; its
  // key is still written, with null as the value.
  const std::pair<const char *, const double *> maps[] = {
      {"chi2_map", r.chi2_map},       {"limit3_injection", r.limit3_injection},
      {"limit5_injection", r.limit5_injection}, {"limit3_chi2", r.limit3_chi2},
      {"limit5_chi2", r.limit5_chi2}};
  for (const auto &m : maps)
    s += std::string(", \"") + m.first + "\": " + (m.second ? qvjson::array(m.second, cells) : "null");
  // The curves are given over the values of radius, so all five arrays are written with the same
  // length, nradius.
  const std::pair<const char *, const double *> curves[] = {
      {"radius", r.radius},           {"curve3_injection", r.curve3_injection},
      {"curve5_injection", r.curve5_injection}, {"curve3_chi2", r.curve3_chi2},
      {"curve5_chi2", r.curve5_chi2}};
  for (const auto &c : curves) s += std::string(", \"") + c.first + "\": " + array_json(c.second, r.nradius);
  s += ", \"best\": ";
  // minima[0] is taken as the best one here and in print_result(), so both rely on the order in
  // which the library gives them.
  s += r.nminima > 0 ? "{\"x\": " + qvjson::number(r.minima[0].x) +
                           ", \"y\": " + qvjson::number(r.minima[0].y) + "}"
                     : std::string("null");
  return s + "}";
}

void print_result(const qv_companion_result &result, bool json) {
  const qv_companion_result *r = &result;
  if (json) {
    std::string out = "{\"best\": ";
    out += r->nminima > 0 ? minimum_json(r->minima[0], *r, true) : "null";
    out += ", \"minima\": [";
    for (int i = 0; i < r->nminima; i++) out += (i ? ", " : "") + minimum_json(r->minima[i], *r, false);
    out += "], \"ndof\": " + std::to_string(r->ndof);
    // limit3_injection stands for all the limits: when it is null the whole key is left out, and
    // so is the table in the text form.
    if (r->limit3_injection != nullptr)
      out += ", \"limits\": {\"radius\": " + array_json(r->radius, r->nradius) +
             ", \"3sigma_injection\": " + array_json(r->curve3_injection, r->nradius) +
             ", \"5sigma_injection\": " + array_json(r->curve5_injection, r->nradius) +
             ", \"3sigma_chi2\": " + array_json(r->curve3_chi2, r->nradius) +
             ", \"5sigma_chi2\": " + array_json(r->curve5_chi2, r->nradius) + "}";
    std::puts((out + "}").c_str());
    return;
  }
  std::printf("grid: %.4g to %.4g mas, step %.4g mas (%d x %d nodes)\n", r->rmin, r->rmax,
              r->step, r->nx, r->ny);
  std::printf("single star: ud.diam %.6g +- %.3g mas, chi2_reduced %.6g\n", r->diam,
              r->diam_error, r->chi2_reduced_single);
  if (r->nminima > 0) {
    const qv_companion_minimum &b = r->minima[0];
    std::printf("best companion: x %.6g +- %.3g mas, y %.6g +- %.3g mas, f %.6g +- %.3g %%,"
                " diam %.6g +- %.3g mas, chi2_reduced %.6g, %.3g sigma\n",
                b.x, b.x_error, b.y, b.y_error, b.f, b.f_error, b.diam, b.diam_error,
                b.chi2_reduced, b.nsigma);
    std::printf("minima (%d):\n  %10s %10s %10s %10s %12s %8s %6s\n", r->nminima, "x[mas]",
                "y[mas]", "f[%]", "diam[mas]", "chi2_red", "nsigma", "starts");
    // At most 20 minima are listed, though the heading gives the full number: 35 minima show as
    // "minima (35)" with 20 rows. The JSON form lists them all.
    for (int i = 0; i < r->nminima && i < 20; i++) {
      const qv_companion_minimum &m = r->minima[i];
      std::printf("  %10.4f %10.4f %10.4g %10.4g %12.6g %8.3g %6d\n", m.x, m.y, m.f, m.diam,
                  m.chi2_reduced, m.nsigma, m.starts);
    }
  }
  if (r->limit3_injection != nullptr) {
    std::printf("detection limits (flux ratio in %% of the primary, the largest over each "
                "annulus):\n  %10s %12s %12s %12s %12s\n", "r[mas]", "3sigma_inj", "5sigma_inj",
                "3sigma_chi2", "5sigma_chi2");
    for (int i = 0; i < r->nradius; i++)
      std::printf("  %10.4f %12.4g %12.4g %12.4g %12.4g\n", r->radius[i], r->curve3_injection[i],
                  r->curve5_injection[i], r->curve3_chi2[i], r->curve5_chi2[i]);
  }
  std::printf("ndof %ld\n", r->ndof);
}

} // namespace

int main(int argc, char **argv) {
  // The library's defaults, each option parsed straight into its field.
  qv_companion_options o;
  // The defaults must be in place before parsing: GLib writes only the fields whose options were
  // given, so the others keep what this call set.
  qv_companion_options_init(&o);
  gboolean noLimits = FALSE, noFitMap = FALSE, json = FALSE;
  gboolean showVersion = FALSE;
  g_auto(GStrv) files = nullptr;
  // The table is local because it points at o and other locals, which must still exist when the
  // command line is parsed.
  const GOptionEntry entries[] = {
      {"rmin", 0, 0, G_OPTION_ARG_DOUBLE, &o.rmin, "Smallest separation searched (default: one step)", "MAS"},
      {"rmax", 0, 0, G_OPTION_ARG_DOUBLE, &o.rmax, "Largest separation searched (default: 20 steps)", "MAS"},
      {"step", 0, 0, G_OPTION_ARG_DOUBLE, &o.step,
       "Grid step (default: half the smallest fringe spacing, lambda_min / B_max / 2)", "MAS"},
      {"flux", 0, 0, G_OPTION_ARG_DOUBLE, &o.flux,
       "The companion's flux for the chi2 map and the fits' start, % of the primary (default 1)", "PERCENT"},
      {"diam", 0, 0, G_OPTION_ARG_DOUBLE, &o.diam, "The primary's starting diameter", "MAS"},
      {"no-limits", 0, 0, G_OPTION_ARG_NONE, &noLimits, "Skip the detection limits", nullptr},
      {"no-fit-map", 0, 0, G_OPTION_ARG_NONE, &noFitMap, "Skip the fit map (and the best companion)", nullptr},
      {"threads", 0, 0, G_OPTION_ARG_INT, &o.threads, "Threads to use (default: every CPU this process may use)", "N"},
      cli::json_entry(&json),
      {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContext *context = g_option_context_new("FILE...");
  g_option_context_set_summary(
      context, "Searches the OIFITS files for a point companion of a star fitted as a\n"
               "uniform disk: a chi2 map at a fixed flux ratio, a binary fit from every\n"
               "node of a grid (the minima, the best with its errors and significance),\n"
               "and the flux ratio a companion needs at each position to be found at 3 and\n"
               "5 sigma.");
  g_option_context_set_description(
      context, "Offsets are in mas, x toward East, y toward North; flux ratios in percent of\n"
               "the primary. The statistics are in quorvel-companion(1).");
  g_option_context_add_main_entries(context, entries, nullptr);
  // plot and options both take the context in their constructors, to add options of their own, so
  // they have to exist before the command line is parsed.
  cli::PlotOption plot(context,
                       "Draw the chi2 map and the detection limits into OUT (.png, .svg or .pdf)");
  cli::AnalysisOptions options(
      context, "Use these (v2, visamp, visphi, t3amp, t3phi, flux; default v2,t3phi)", "v2,t3phi");
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  // The command line has switches that turn a part off, the library has fields that turn it on;
  // they are set before the options are checked below.
  o.fit_map = !noFitMap;
  o.limits = !noLimits;
  qv_error_clear();
  if (qv_companion_options_check(&o) != 0) {
    cli::complain(cli::last_failure(0));
    return 2;
  }
  // Both checks come before the data are read, so that a wrong command line costs no search.
  // options.check() returns true to go on; plot.check() returns 0 to go on and otherwise the exit
  // status.
  if (!options.check(files)) return 2;
  if (int rc = plot.check(files)) return rc;
  g_autoptr(qv_data) data = nullptr;
  if (int rc = options.gather(files, &data)) return rc;
  qv_error_clear();
  // g_autoptr frees the result and the data when main() returns. A null result is a failure of the
  // search and ends with EXIT_FAILURE, where wrong options end with 2.
  g_autoptr(qv_companion_result) r = qv_companion(data, &o);
  if (r == nullptr) {
    cli::complain(std::string(files[0]) + ": " + cli::last_failure(0));
    return EXIT_FAILURE;
  }
  // Printed before the drawing, so that a plot that fails does not cost the user the numbers.
  print_result(*r, json);
  if (plot.wanted()) return plot.draw("companion", plot_json(*r, o.flux), files);
  return EXIT_SUCCESS;
}
