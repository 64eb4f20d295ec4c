/*
 * Turns the options shared by the analysis tools into settings, reads the input files into one
 * data set, and has a picture drawn by a Python child process. AnalysisOptions and PlotOption
 * register their members with the GLib option context when constructed, so they must stay in place
 * until the command line is parsed. After parsing, check() comes first, then gather() or draw(),
 * which rely on what it verified. Failures are reported through complain() at the point where they
 * are found, and the caller sees only false, null or a nonzero code.
 */
#include "analysis_cli.hh"

#include <gio/gio.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.hh"
#include "output.hh"
#include "qverror.h"

namespace cli {

// GLib copies the entries but keeps the pointers in them. The array may therefore be local, while
// this object and the help texts must outlive the parsing. The default observables are kept as a
// pointer too.
AnalysisOptions::AnalysisOptions(GOptionContext *context, const char *observablesHelp,
                                 const char *defaultObservables)
    : defaultObservables_(defaultObservables), select_(add_selection_group(context, nullptr)) {
  const GOptionEntry main[] = {
      {"observables", 0, 0, G_OPTION_ARG_STRING, &observables_, observablesHelp, "LIST"},
      smearing_entry(&smearing_),
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_option_context_add_main_entries(context, main, nullptr);
  qv_data_options_init(&data_);
}

// GLib allocated these strings while parsing. They are null if the option was not given, which
// g_free() accepts.
AnalysisOptions::~AnalysisOptions() {
  g_free(observables_);
  g_free(smearing_);
}

// Completes data_ from the parsed strings, so it must succeed before gather() is called. It also
// ensures that there is at least one file.
bool AnalysisOptions::check(gchar **files) {
  if (files == nullptr || files[0] == nullptr) {
    complain("expected at least one FILE (try --help)");
    return false;
  }
  qv_error_clear();
  // With neither an option nor a default, the observables stay as qv_data_options_init() left
  // them.
  const char *observables = observables_ != nullptr ? observables_ : defaultObservables_;
  if (observables != nullptr && qv_obs_parse(observables, &data_.observables) != 0) {
    complain("--observables: " + last_failure(0));
    return false;
  }
  if (!parse_smearing(smearing_, &data_.smearing)) return false;
  // No selection option given keeps everything and flags nothing.
  data_.select = select_.get();
  return true;
}

// Returns 0 or 1. *data is left untouched when a file cannot be read, and becomes null when
// gathering fails. On success it belongs to the caller.
int AnalysisOptions::gather(gchar **files, qv_data **data) const {
  std::vector<qv_file *> models;
  std::vector<const char *> names;
  int rc = 0;
  for (gchar **f = files; *f != nullptr; f++) {
    std::string why;
    qv_file *m = read_model(*f, nullptr, &why);
    // Stops at the first unreadable file. The models read before it are still freed below.
    if (m == nullptr) {
      complain(std::string(*f) + ": " + why);
      rc = 1;
      break;
    }
    models.push_back(m);
    names.push_back(*f);
  }
  if (rc == 0) {
    qv_error_clear();
    *data = qv_data_gather(const_cast<const qv_file *const *>(models.data()), names.data(),
                           static_cast<int>(models.size()), &data_);
    if (*data == nullptr) {
      complain(last_failure(0));
      rc = 1;
    }
  }
  // Freed on success as well, so the gathered data must not depend on the models.
  for (qv_file *m : models) qv_file_free(m);
  return rc;
}

// The error is cleared first so that the reason given is this call's. Null means that the
// complaint has already been made.
qv_sky *parse_model_option(const char *spec) {
  qv_error_clear();
  qv_sky *sky = qv_sky_parse(spec);
  if (sky == nullptr) complain("--model: " + last_failure(0));
  return sky;
}

GOptionEntry model_entry(gchar **spec, const char *help) {
  return {"model", 'm', 0, G_OPTION_ARG_STRING, spec, help, "SPEC"};
}

GOptionEntry smearing_entry(gchar **method) {
  return {"smearing", 0, 0, G_OPTION_ARG_STRING, method,
          "Bandwidth smearing: none, sinc (the default) or numeric", "METHOD"};
}

GOptionEntry seed_entry(gint64 *seed, const char *help) {
  return {"seed", 0, 0, G_OPTION_ARG_INT64, seed, help, "N"};
}

GOptionEntry json_entry(gboolean *json) {
  return {"json", 0, 0, G_OPTION_ARG_NONE, json, "Write the result as one JSON document", nullptr};
}

// The default is stored first, so *smearing holds a usable value even after a refusal. Case
// counts: "Sinc" is refused.
bool parse_smearing(const char *text, int *smearing) {
  *smearing = QV_SMEAR_SINC;
  if (text == nullptr || std::strcmp(text, "sinc") == 0) return true;
  if (std::strcmp(text, "none") == 0) *smearing = QV_SMEAR_NONE;
  else if (std::strcmp(text, "numeric") == 0) *smearing = QV_SMEAR_NUMERIC;
  else {
    complain(std::string("--smearing: '") + text + "' is none of none, sinc, numeric");
    return false;
  }
  return true;
}

namespace {

// What the child runs: the oidata package's renderer, told where the
// package is (the first argument), what to draw and in which format.
const char kRender[] =
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "try:\n"
    "    from oidata import fit\n"
    "except ImportError as e:\n"
    "    sys.stderr.write('the oidata package does not load: %s\\n' % e)\n"
    "    sys.exit(1)\n"
    "sys.exit(fit._render(sys.argv[2], sys.argv[3], sys.stdin.buffer, sys.stdout.buffer))\n";

// Returns a lower-case literal, so OUT.PNG gives "png", or null for any other ending.
const char *plot_format(const char *path) {
  const char *dot = std::strrchr(path, '.');
  // A '/' after the last dot means that the dot belongs to a directory, as in "out.d/plot", and
  // the file has no ending.
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) return nullptr;
  for (const char *f : {"png", "svg", "pdf"})
    if (g_ascii_strcasecmp(dot + 1, f) == 0) return f;
  return nullptr;
}

std::vector<std::string> input_list(gchar **inputs) {
  std::vector<std::string> out;
  for (gchar **f = inputs; f != nullptr && *f != nullptr; f++) out.emplace_back(*f);
  return out;
}

// The directory holding the oidata package: where the installation put it,
// else where the build did, each relative to this program's directory
// (wherever the prefix was moved). Empty with *why when neither holds it.
std::string oidata_dir(std::string *why) {
#if defined(QUORVEL_PYTHON3) && defined(QUORVEL_OIDATA_DIRS)
  // The link leads to the running program wherever it was started from. If it cannot be read,
  // relative entries are taken from the working directory.
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar *here = g_path_get_dirname(self != nullptr ? self : ".");
  g_auto(GStrv) dirs = g_strsplit(QUORVEL_OIDATA_DIRS, ":", -1);
  for (gchar **d = dirs; *d != nullptr; d++) {
    // With the program in /opt/q/bin, an entry ../lib is looked up as /opt/q/bin/../lib. The first
    // directory that holds the package wins.
    g_autofree gchar *dir = g_path_is_absolute(*d) ? g_strdup(*d) : g_build_filename(here, *d, nullptr);
    g_autofree gchar *init = g_build_filename(dir, "oidata", "__init__.py", nullptr);
    if (g_file_test(init, G_FILE_TEST_IS_REGULAR)) return dir;
  }
  *why = "the oidata package (Python 3) is not where it was installed";
#else
  *why = "built without the oidata package (Python 3 and pybind11)";
#endif
  return "";
}

// The last line the child wrote on its standard error (its one-line reason,
// or a traceback's last line).
std::string last_line(GBytes *bytes) {
  gsize n = 0;
  const char *p = bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &n)) : nullptr;
  // GBytes data has no closing null, so the length is passed along; empty data may be a null
  // pointer.
  std::string text(p ? p : "", p ? n : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

} // namespace

PlotOption::PlotOption(GOptionContext *context, const char *what) {
  const GOptionEntry entries[] = {
      {"plot", 0, 0, G_OPTION_ARG_FILENAME, &path_, what, "OUT"},
      {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite_, "Replace the plot's OUT if it exists",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_option_context_add_main_entries(context, entries, nullptr);
}

// Returns 0 when no plot is wanted or it can go ahead, 2 for a wrong ending, and 1 when the output
// or the package stands in the way.
int PlotOption::check(gchar **inputs) const {
  if (path_ == nullptr) return 0;
  const char *path = path_;
  if (plot_format(path) == nullptr) {
    complain(std::string("--plot: ") + path + ": must end in .png, .svg or .pdf");
    return 2;
  }
  std::string why;
  // The package is looked for only if the output is allowed, so why holds the reason of the test
  // that failed.
  if (!output_allowed(path, overwrite_, input_list(inputs), &why) || oidata_dir(&why).empty()) {
    complain(std::string(path) + ": " + why);
    return 1;
  }
  return 0;
}

// Call only with --plot given and check() passed, as the path is used without a test. doc goes to
// the child's standard input and the picture is held in memory until the child has succeeded, so a
// failed drawing never touches OUT. Because of -c, the child sees the package directory as
// sys.argv[1], then the kind and the format.
int PlotOption::draw(const char *kind, const std::string &doc, gchar **inputs) const {
  const char *path = path_;
#ifdef QUORVEL_PYTHON3
  std::string why;
  const std::string dir = oidata_dir(&why);
  if (dir.empty()) {
    complain(std::string(path) + ": " + why);
    return 1;
  }
  // Isolated: neither the working directory nor PYTHON* variables decide
  // what it imports.
  const gchar *argv[] = {QUORVEL_PYTHON3, "-I", "-c", kRender, dir.c_str(), kind, plot_format(path), nullptr};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(
      argv,
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (child == nullptr) {
    complain(std::string(path) + ": cannot draw: " + QUORVEL_PYTHON3 + " does not run: " +
             error->message);
    return 1;
  }
  // Not a copy: doc must stay unchanged until the exchange below is over.
  g_autoptr(GBytes) in = g_bytes_new_static(doc.data(), doc.size());
  g_autoptr(GBytes) picture = nullptr;
  g_autoptr(GBytes) said = nullptr;
  // A child that ends before it reads its input must not end this process.
  void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
  // Feeds the input and drains both outputs at the same time, so neither side blocks on a full
  // pipe.
  const bool talked = g_subprocess_communicate(child, in, nullptr, &picture, &said, &error);
  // The setting is process-wide, so the previous one is restored at once, before any return.
  std::signal(SIGPIPE, before);
  if (!talked) {
    complain(std::string(path) + ": cannot draw: " + error->message);
    return 1;
  }
  // The order matters: an exit status exists only if the child was not ended by a signal.
  if (!g_subprocess_get_if_exited(child) || g_subprocess_get_exit_status(child) != 0) {
    std::string reason = last_line(said);
    complain(std::string(path) + ": cannot draw: " +
             (reason.empty() ? std::string(QUORVEL_PYTHON3) + " failed" : reason));
    return 1;
  }
  gsize size = 0;
  const void *bytes = g_bytes_get_data(picture, &size);
  // A child may exit with 0 and still have written nothing, which must not become an empty file.
  if (size == 0) {
    complain(std::string(path) + ": cannot draw: " + QUORVEL_PYTHON3 + " gave no picture");
    return 1;
  }
  if (!write_output(path, overwrite_, input_list(inputs),
                    [&](std::FILE *f, std::string *why) {
                      // With an element size of 1 the result is a byte count, so anything below
                      // size is a failed write. errno is read before another call can change it.
                      if (std::fwrite(bytes, 1, size, f) == size) return true;
                      *why = std::string("cannot write: ") + std::strerror(errno);
                      return false;
                    },
                    &why)) {
    complain(std::string(path) + ": " + why);
    return 1;
  }
  return 0;
#else
  (void)kind, (void)doc, (void)inputs;
  std::string why;
  oidata_dir(&why);
  complain(std::string(path) + ": " + why);
  return 1;
#endif
}

} // namespace cli
