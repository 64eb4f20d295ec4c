// quorvel-check: whether each file keeps the OIFITS standard of its revision.
#include <fcntl.h>
#include <fitsio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hh"
#include "json.hh"
#include "output.hh"
#include "oicheck.h"
#include "qverror.h"

static gboolean showVersion = FALSE, json = FALSE, strict = FALSE, listRules = FALSE;
static gboolean fix = FALSE, overwrite = FALSE;
static gint revision = 0;
static gchar **files = nullptr, **ignores = nullptr;
static gchar *severityName = nullptr, *output = nullptr;

static GOptionEntry entries[] = {
    {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Write one JSON document", nullptr},
    {"revision", 0, 0, G_OPTION_ARG_INT, &revision,
     "Check against revision 1 or 2, whatever the files say", "1|2"},
    {"ignore", 0, 0, G_OPTION_ARG_STRING_ARRAY, &ignores,
     "Leave out the findings of these rules (repeatable)", "RULE[,RULE...]"},
    {"severity", 0, 0, G_OPTION_ARG_STRING, &severityName,
     "Report findings of this severity or worse (default info)", "error|warning|info"},
    {"strict", 0, 0, G_OPTION_ARG_NONE, &strict,
     "Fail on the warnings that remain after --ignore and --severity too", nullptr},
    {"fix", 0, 0, G_OPTION_ARG_NONE, &fix,
     "Write INPUT with its mechanical repairs to OUTPUT (with -o)", nullptr},
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "The repaired file (with --fix)", "OUTPUT"},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite,
     "With --fix: replace OUTPUT if it exists", nullptr},
    {"list-rules", 0, 0, G_OPTION_ARG_NONE, &listRules, "List the rules and exit", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {


// Prints one element of the "files" array that main() opens and closes; `first` leaves out the
// comma before it. Rule and severity names go out as they are, the other texts through
// qvjson::string(), which adds the quotes itself.
void print_json(const char *path, int rev, const qv_finding *f, size_t n, bool first) {
  // Each file is one element of "files".
  std::printf("%s\n    {\"file\": %s, \"revision\": ", first ? "" : ",", qvjson::string(path).c_str());
  // main() leaves the revision at 0 for a file it could not read, which becomes null.
  if (rev > 0)
    std::printf("%d", rev);
  else
    std::printf("null");
  std::printf(", \"findings\": [");
  for (size_t i = 0; i < n; i++) {
    std::printf("%s\n      {\"severity\": \"%s\", \"rule\": \"%s\", \"hdu\": ", i ? "," : "",
                qv_check_severity_name(f[i].severity), f[i].rule);
    // HDU 0 is the primary header and thus a real number here, while a channel of 0 below means
    // none.
    if (f[i].hdu >= 0)
      std::printf("%d", f[i].hdu);
    else
      std::printf("null");
    std::printf(", \"extname\": %s, \"item\": %s, \"rows\": [", qvjson::string(f[i].extname).c_str(),
                qvjson::string(f[i].item).c_str());
    // Only nrows row numbers are held; the count written further on is the full number and may be
    // larger.
    for (int r = 0; r < f[i].nrows; r++) std::printf("%s%lld", r ? ", " : "", f[i].rows[r]);
    std::printf("], \"channel\": ");
    if (f[i].channel > 0)
      std::printf("%ld", f[i].channel);
    else
      std::printf("null");
    std::printf(", \"count\": %lld, \"message\": %s}", f[i].count, qvjson::string(f[i].message).c_str());
  }
  // The newline and indent go only after findings, so that an empty list is closed as [].
  std::printf("%s]}", n ? "\n    " : "");
}

std::string plural(long long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the errors are, in a few words: " (COLUMN_MISSING FLUXDATA in
// OI_FLUX #8, #12; ...)", the first three kinds.
std::string error_summary(const qv_finding *f, size_t n) {
  // Errors with equal rule, item and place share one Kind. The vector keeps them in the order
  // first met, which decides the three that are shown.
  struct Kind {
    std::string what, where;
    std::vector<int> hdus;
  };
  std::vector<Kind> kinds;
  for (size_t i = 0; i < n; i++) {
    if (f[i].severity != QV_CHECK_ERROR) continue;
    std::string what = std::string(f[i].rule) + (f[i].item[0] ? " " + std::string(f[i].item) : "");
    // An error of the file as a whole has a negative HDU and gets an empty place, which is left
    // out of the text.
    std::string where = f[i].hdu < 0 ? "" : f[i].hdu == 0 ? "the primary header" : f[i].extname;
    auto it = std::find_if(kinds.begin(), kinds.end(),
                           [&](const Kind &k) { return k.what == what && k.where == where; });
    if (it == kinds.end()) it = kinds.insert(kinds.end(), Kind{what, where, {}});
    // Compares with the last number only: errors in HDUs 8, 8 and 12 give 8 and 12. The primary
    // header is named by its place and gets no number.
    if (f[i].hdu > 0 && (it->hdus.empty() || it->hdus.back() != f[i].hdu))
      it->hdus.push_back(f[i].hdu);
  }
  if (kinds.empty()) return "";
  std::string s = " (";
  for (size_t i = 0; i < kinds.size() && i < 3; i++) {
    s += (i ? "; " : "") + kinds[i].what;
    if (!kinds[i].where.empty()) s += " in " + kinds[i].where;
    for (size_t j = 0; j < kinds[i].hdus.size(); j++)
      s += (j ? ", #" : " #") + std::to_string(kinds[i].hdus[j]);
  }
  if (kinds.size() > 3) s += "; ...";
  return s + ")";
}

void print_text(const char *path, int rev, const qv_finding *f, size_t n) {
  // Indexed by severity: 0 info, 1 warning, 2 error, as the printf below reads them. The range
  // test keeps another value from writing outside the array.
  long long counts[3] = {0, 0, 0};
  for (size_t i = 0; i < n; i++)
    if (f[i].severity >= 0 && f[i].severity <= 2) counts[f[i].severity]++;
  std::string head = rev > 0 ? "revision " + std::to_string(rev) : "not checked";
  if (n == 0)
    std::printf("%s: %s: no findings\n", path, head.c_str());
  else
    std::printf("%s: %s: %s%s, %s, %s\n", path, head.c_str(),
                plural(counts[2], "error", "errors").c_str(), error_summary(f, n).c_str(),
                plural(counts[1], "warning", "warnings").c_str(),
                plural(counts[0], "info", "infos").c_str());
  // -2 is neither 0 nor -1, so a first finding about the primary header or the file as a whole
  // still gets its heading. A new heading comes when the number changes, so findings of one HDU
  // share a heading only if they are adjacent.
  int hdu = -2;
  for (size_t i = 0; i < n; i++) {
    if (f[i].hdu != hdu) {
      hdu = f[i].hdu;
      if (hdu < 0)
        std::printf("%s: the file:\n", path);
      else if (hdu == 0)
        std::printf("%s: HDU 0 (primary):\n", path);
      else
        std::printf("%s: HDU %d (%s):\n", path, hdu, f[i].extname);
    }
    std::string where;
    if (f[i].item[0] != '\0') where = f[i].item;
    // With item VIS2DATA, count 12, rows 1, 2, 3 and channel 4 this builds "VIS2DATA; 12 cells in
    // rows 1, 2, 3, ...; first at channel 4"; without a channel, "VIS2DATA; 12 rows: 1, 2, 3,
    // ...".
    if (f[i].nrows > 0) {
      if (!where.empty()) where += "; ";
      where += f[i].channel > 0 ? plural(f[i].count, "cell", "cells") + " in rows "
                                : plural(f[i].count, "row", "rows") + ": ";
      for (int r = 0; r < f[i].nrows; r++) where += (r ? ", " : "") + std::to_string(f[i].rows[r]);
      if (f[i].count > f[i].nrows) where += ", ...";
      if (f[i].channel > 0) where += "; first at channel " + std::to_string(f[i].channel);
    }
    std::printf("  %s %s: %s%s\n", qv_check_severity_name(f[i].severity), f[i].rule,
                f[i].message, where.empty() ? "" : (" [" + where + "]").c_str());
  }
}

// --fix: INPUT's repairs written to OUTPUT the way quorvel-convert writes
// its output. Nothing to repair is a note and no OUTPUT.
int fix_file(const std::string &input, const std::string &out) {
  std::string why;
  const std::vector<std::string> inputs = {input};
  if (!cli::output_allowed(out.c_str(), overwrite, inputs, &why)) {
    cli::complain(out + ": " + why);
    return EXIT_FAILURE;
  }
  qv_file *file = cli::read_fits(input.c_str(), &why);
  if (file == nullptr) {
    cli::complain(input + ": " + why);
    return EXIT_FAILURE;
  }
  // The notes are counted after reading and before qv_fix(), so that the loop below prints those
  // of the repairs and not those of the reading.
  int status = 0, nfixed = 0, firstNote = qv_file_nnotes(file);
  if (qv_fix(file, &nfixed, &status) != 0) {
    cli::complain(input + ": cannot repair: " + cli::last_failure(status));
    qv_file_free(file);
    return EXIT_FAILURE;
  }
  // This counts as success, so a caller cannot take exit status 0 as a sign that OUTPUT was
  // written.
  if (nfixed == 0) {
    cli::complain(input + ": nothing to repair; " + out + " not written");
    qv_file_free(file);
    return EXIT_SUCCESS;
  }
  for (int i = firstNote; i < qv_file_nnotes(file); i++)
    cli::complain(input + ": " + qv_file_note(file, i));
  bool written = cli::write_model(file, out.c_str(), overwrite, inputs, &why);
  qv_file_free(file);
  if (!written) {
    cli::complain(out + ": " + why);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("FILE...");
  g_option_context_set_summary(context,
                               "Checks each OIFITS file against the standard of its revision "
                               "(CONTENT and OI_REVN)\nand reports what breaks it (errors), "
                               "what is non-standard or suspicious\n(warnings) and what is worth "
                               "knowing (info). Exit status 0 when no file has\nan error, 1 when "
                               "one has, 2 when a file cannot be read or the command line\nis "
                               "wrong.\n\nquorvel-check --fix -o OUTPUT INPUT writes INPUT with "
                               "its mechanical repairs\n(names, widths, unit spellings, "
                               "CONTENT, blanks, NAXIS) to the new file OUTPUT.");
  g_option_context_add_main_entries(context, entries, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (listRules) {
    const char *name, *description;
    int severity;
    // qv_check_rule() returns 0 for an index past the last rule, which ends the loop.
    for (int i = 0; qv_check_rule(i, &name, &severity, &description); i++)
      std::printf("%-24s %-7s %s\n", name, qv_check_severity_name(severity), description);
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  // 0 stands for no --revision and lets the file's own revision decide.
  if (revision != 0 && revision != 1 && revision != 2) {
    cli::complain("--revision must be 1 or 2");
    return 2;
  }
  guint nfiles = files != nullptr ? g_strv_length(files) : 0;
  // -o without --fix comes here too and is refused, rather than being ignored while a check runs.
  if (fix || output != nullptr) {
    if (!fix || output == nullptr || nfiles != 1) {
      cli::complain("--fix takes -o OUTPUT and one INPUT (try --help)");
      return 2;
    }
    if (json || strict || ignores || severityName || revision) {
      cli::complain("--fix takes no --json, --strict, --ignore, --severity or --revision");
      return 2;
    }
    int rc = fix_file(files[0], output);
    g_strfreev(files);
    g_free(output);
    return rc;
  }
  if (overwrite) {
    cli::complain("--overwrite: only with --fix");
    return 2;
  }
  if (nfiles == 0) {
    cli::complain("no FILE given (try --help)");
    return 2;
  }
  int minSeverity = QV_CHECK_INFO;
  if (severityName != nullptr && (minSeverity = qv_check_severity_of(severityName)) < 0) {
    cli::complain(std::string("--severity: ") + severityName + " is none of error, warning, info");
    return 2;
  }
  // The rules left out, checked once before any file is read.
  std::string ignore;
  std::vector<std::string> ignored;
  // --ignore A,B --ignore C becomes "A,B,C,". The comma after the last name is what lets the
  // splitting loop below find an end for it.
  for (gchar **p = ignores; p != nullptr && *p != nullptr; p++) ignore += std::string(*p) + ",";
  {
    int status = 0;
    // A null list of 0 findings leaves nothing to filter, so the call serves to check the rule
    // names.
    size_t none = 0;
    if (qv_findings_select(nullptr, &none, ignore.c_str(), minSeverity, &status) != 0) {
      const qv_error *e = qv_last_error();
      cli::complain(std::string("--ignore: ") + (e ? e->message : "no such rule"));
      return 2;
    }
    // "A, B," gives "A" from 0, then " B" from 2, trimmed to "B", and stops at 5, the length. A
    // name of blanks alone is emptied by the first erase; npos + 1 then wraps to 0 in the second,
    // and the empty name is dropped.
    for (size_t at = 0; at < ignore.size();) {
      size_t end = ignore.find(',', at);
      std::string name = ignore.substr(at, end - at);
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (!name.empty() && std::find(ignored.begin(), ignored.end(), name) == ignored.end())
        ignored.push_back(name);
      at = end + 1;
    }
  }

  int exitStatus = EXIT_SUCCESS;
  if (json) {
    std::printf("{\"ignored\": [");
    for (size_t i = 0; i < ignored.size(); i++)
      std::printf("%s%s", i ? ", " : "", qvjson::string(ignored[i].c_str()).c_str());
    std::printf("], \"severity\": \"%s\", \"files\": [", qv_check_severity_name(minSeverity));
  }
  for (guint i = 0; i < nfiles; i++) {
    std::string why;
    qv_file *file = cli::read_fits(files[i], &why);
    qv_finding *findings = nullptr;
    size_t n = 0;
    int rev = 0;
    // An unreadable file still gets its entry in the output, with the load failure as a finding,
    // and the loop goes on to the next file.
    if (file == nullptr) {
      cli::complain(std::string(files[i]) + ": " + why);
      qv_findings_add_load_failure(&findings, &n, why.c_str());
      exitStatus = 2;
    } else {
      int status = 0;
      // rev is the number that gets printed; qv_check() is given the option itself, where 0 means
      // that none was asked for.
      rev = revision != 0 ? revision : qv_check_revision(file);
      qv_check(file, revision, &findings, &n, &status);
      qv_findings_select(findings, &n, ignore.c_str(), minSeverity, &status);
      qv_file_free(file);
      // Taken after the filtering, so findings dropped by --ignore or --severity do not count for
      // the exit status: with --severity error, --strict has no warnings left to fail on.
      int worst = qv_findings_worst(findings, n);
      // The test for 0 keeps a 2 from an unreadable file from falling to 1; a later unreadable
      // file still raises 1 to 2.
      if ((worst == QV_CHECK_ERROR || (strict && worst == QV_CHECK_WARNING)) && exitStatus == 0)
        exitStatus = EXIT_FAILURE;
    }
    if (json)
      print_json(files[i], rev, findings, n, i == 0);
    else
      print_text(files[i], rev, findings, n);
    qv_findings_free(findings, n);
  }
  if (json) std::printf("\n]}\n");
  g_strfreev(files);
  g_strfreev(ignores);
  g_free(severityName);
  // Output may sit in the buffer until here, so a full disk can first show at this flush; ferror()
  // catches a write that failed earlier. A status of 2 is kept over the 1 for this failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return exitStatus == 2 ? 2 : EXIT_FAILURE;
  }
  return exitStatus;
}
