// quorvel-filter: copies the part of an OIFITS file that the filter options
// select into a new file.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.hh"
#include "quorvel.h"

static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {

const char *const kAlreadyExists = "already exists (use --overwrite to replace it)";

// The output is written under a private directory next to it and renamed
// into place, so that OUTPUT never holds a partial file. These names are
// relative to OUTPUT's directory, where we stand while writing; the signal
// handler removes them if the user interrupts us.
char tempDir[64];
char tempFile[96];

void remove_temporaries() {
  if (tempFile[0] != '\0') unlink(tempFile);
  if (tempDir[0] != '\0') rmdir(tempDir);
  tempFile[0] = tempDir[0] = '\0';
}

extern "C" void on_fatal_signal(int sig) {
  if (tempFile[0] != '\0') unlink(tempFile);
  if (tempDir[0] != '\0') rmdir(tempDir);
  signal(sig, SIG_DFL);
  raise(sig);
}

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kNumSignals = sizeof(kCleanupSignals) / sizeof(kCleanupSignals[0]);
sighandler_t savedHandlers[kNumSignals + 1];

void guard_signals(bool on) {
  for (int i = 0; i < kNumSignals; i++) {
    if (on) {
      savedHandlers[i] = signal(kCleanupSignals[i], on_fatal_signal);
      // An ignored signal stays ignored, as the caller wanted.
      if (savedHandlers[i] == SIG_IGN) signal(kCleanupSignals[i], SIG_IGN);
    } else {
      signal(kCleanupSignals[i], savedHandlers[i]);
    }
  }
  // Past a file-size limit, let the write fail (and be reported) rather
  // than the process die with its temporaries on disk.
  if (on)
    savedHandlers[kNumSignals] = signal(SIGXFSZ, SIG_IGN);
  else
    signal(SIGXFSZ, savedHandlers[kNumSignals]);
}

// Existing OUTPUT, before any work: refused, unless --overwrite allows a
// regular file (or a symbolic link, which the result then replaces).
bool check_output(const char *path, std::string *why) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true; // the write reports a bad directory
    *why = std::strerror(errno);
    return false;
  }
  if (!overwrite) {
    *why = kAlreadyExists;
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file; not replaced";
    return false;
  }
  return true;
}

// Moves the finished temporary file to `base` in the current directory.
bool publish(const char *base, std::string *why) {
  if (overwrite) {
    struct stat st;
    if (lstat(base, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      *why = "not a regular file; not replaced";
      return false;
    }
    if (rename(tempFile, base) == 0) return true;
    *why = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, tempFile, AT_FDCWD, base, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    *why = kAlreadyExists;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    *why = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
#endif
  // A hard link refuses an existing name as atomically as the above.
  if (link(tempFile, base) == 0) return true;
  *why = errno == EEXIST ? kAlreadyExists : std::string("cannot write: ") + std::strerror(errno);
  return false;
}

bool sync_file(const char *name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Writes the dataset to `path` (exactly that path) or leaves no file behind.
bool write_dataset(const oi_fits &oi, const char *path, std::string *why) {
  std::string p = path;
  std::string::size_type slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *why = "not a file name";
    return false;
  }
#ifdef O_PATH
  int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); // needs no read permission
#else
  int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (cwd < 0) {
    *why = std::string("cannot use the working directory: ") + std::strerror(errno);
    return false;
  }
  bool ok = false;
  if (chdir(dir.c_str()) != 0) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
  } else {
    guard_signals(true);
    std::snprintf(tempDir, sizeof tempDir, ".quorvel-filter-XXXXXX");
    if (mkdtemp(tempDir) == nullptr) {
      *why = "cannot write in " + dir + ": " + std::strerror(errno);
      tempDir[0] = '\0';
    } else {
      // Set before CFITSIO creates it, so that a signal cannot strand it.
      std::snprintf(tempFile, sizeof tempFile, "%s/output.fits", tempDir);
      STATUS status = 0;
      if (write_oi_fits(tempFile, oi, &status) != 0)
        *why = "cannot write: " + cli::cfitsio_failure(status, tempDir);
      else if (!sync_file(tempFile))
        *why = std::string("cannot write: ") + std::strerror(errno);
      else if (publish(base.c_str(), why))
        ok = true;
      remove_temporaries();
      if (ok) sync_file("."); // the new name, too, should survive a crash
    }
    guard_signals(false);
  }
  // Nothing after this uses a relative path; a failed return changes nothing.
  if (fchdir(cwd) != 0) {
  }
  close(cwd);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context,
      "Reads the OIFITS file INPUT, keeps what the filtering options select and\n"
      "writes it to the new file OUTPUT. Channels whose signal-to-noise ratio\n"
      "lies outside the SNR window are flagged rather than removed.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, baselines in metres, dates in MJD.\n"
               "INPUT is never changed; OUTPUT is only written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, get_oi_filter_option_group());
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  const char *input = files[0], *output = files[1];

  // Our own one-line messages replace the library's multi-line reports.
  oi_hush_errors = 1;
  std::string why;
  if (!check_output(output, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  oi_fits in;
  struct stat inStat;
  if (!cli::read_dataset(input, &in, &inStat, &why)) {
    cli::complain(std::string(input) + ": " + why);
    return EXIT_FAILURE;
  }
  // Replacing the input's own name would lose it (also through a link).
  struct stat outStat;
  if (stat(output, &outStat) == 0 && outStat.st_dev == inStat.st_dev &&
      outStat.st_ino == inStat.st_ino) {
    cli::complain(std::string(output) + ": is the input file; not replaced");
    free_oi_fits(&in);
    return EXIT_FAILURE;
  }

  print_oi_filter(get_user_oi_filter());
  oi_fits out;
  apply_user_oi_filter(&in, &out);
  free_oi_fits(&in);
  bool written = write_dataset(out, output, &why);
  if (written) print_oi_fits_summary(&out);
  free_oi_fits(&out);
  if (!written) cli::complain(std::string(output) + ": " + why);
  g_strfreev(files);
  if (!written) return EXIT_FAILURE;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
