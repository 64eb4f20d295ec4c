// quorvel-filter: copies the part of an OIFITS file that the filter options
// select into a new file.
#include <fcntl.h>
#include <fitsio.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cli.hh"
#include "quorvel.h"
#include "write_fits.h"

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

// The output is written to an unnamed file in OUTPUT's directory (O_TMPFILE)
// and linked into place when complete, so that not even SIGKILL can leave a
// partial file. Where the system has no unnamed files, it is written under a
// private directory next to OUTPUT and renamed into place. Temporary names are
// relative to OUTPUT's directory, where we stand while writing; the signal
// handler removes them if a signal ends us.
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

// Every catchable signal whose default action ends the process, but SIGPIPE
// (ignored throughout, so that a closed standard output is an error we
// report) and SIGXFSZ (below).
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                               SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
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

// Holds the cleanup signals back while a temporary name and the record of it
// disagree.
struct SignalsHeld {
  sigset_t old;
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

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

// Puts the finished file under `base` in the current directory. `place`
// gives it a new name and fails with EEXIST where that name exists. An
// existing name is replaced only with --overwrite, by a rename from `current`,
// the name the file has, or for an unnamed file from a temporary name that
// `place` gives it first.
bool publish(const char *base, const std::function<int(const char *)> &place,
             const char *current, std::string *why) {
  if (!overwrite) {
    if (place(base) == 0) return true;
    *why = errno == EEXIST ? kAlreadyExists : std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(base, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    *why = "not a regular file; not replaced";
    return false;
  }
  if (current != nullptr) {
    if (rename(current, base) == 0) return true;
    *why = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  // Only a SIGKILL between the link and the rename leaves the name behind.
  SignalsHeld held;
  int placed = -1;
  for (int attempt = 0; attempt < 100 && placed != 0; attempt++) {
    std::snprintf(tempFile, sizeof tempFile, ".quorvel-filter-%08x", g_random_int());
    placed = place(tempFile);
    if (placed != 0) tempFile[0] = '\0';
    if (placed != 0 && errno != EEXIST) break;
  }
  bool ok = placed == 0 && rename(tempFile, base) == 0;
  if (ok) tempFile[0] = '\0';
  else *why = std::string("cannot write: ") + std::strerror(errno);
  remove_temporaries();
  return ok;
}

bool sync_file(const char *name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Runs once the output is complete, before it takes its name; false (with
// the reason) refuses it.
using Ready = std::function<bool(std::string *)>;

// The tables of the dataset after the primary HDU, as write_oi_fits writes them.
void write_tables(fitsfile *fptr, const oi_fits &oi, STATUS *pStatus) {
  write_oi_target(fptr, oi.targets, pStatus);
  int extver = 1;
  for (GList *l = oi.arrayList; l; l = l->next)
    write_oi_array(fptr, *static_cast<oi_array *>(l->data), extver++, pStatus);
  extver = 1;
  for (GList *l = oi.wavelengthList; l; l = l->next)
    write_oi_wavelength(fptr, *static_cast<oi_wavelength *>(l->data), extver++, pStatus);
  extver = 1;
  for (GList *l = oi.visList; l; l = l->next)
    write_oi_vis(fptr, *static_cast<oi_vis *>(l->data), extver++, pStatus);
  extver = 1;
  for (GList *l = oi.vis2List; l; l = l->next)
    write_oi_vis2(fptr, *static_cast<oi_vis2 *>(l->data), extver++, pStatus);
  extver = 1;
  for (GList *l = oi.t3List; l; l = l->next)
    write_oi_t3(fptr, *static_cast<oi_t3 *>(l->data), extver++, pStatus);
}

// The primary HDU that CFITSIO puts before the first table of a new file.
bool write_primary(int fd) {
  void *memory = nullptr;
  size_t size = 0;
  fitsfile *mem = nullptr;
  STATUS status = 0;
  LONGLONG head, data, end = 0;
  fits_create_memfile(&mem, &memory, &size, 0, realloc, &status);
  fits_create_img(mem, SHORT_IMG, 0, nullptr, &status);
  fits_flush_file(mem, &status);
  fits_get_hduaddrll(mem, &head, &data, &end, &status);
  bool ok = status == 0 && end > 0 && static_cast<size_t>(end) <= size &&
            write(fd, memory, end) == static_cast<ssize_t>(end);
  int saved = errno;
  fits_close_file(mem, &status);
  free(memory);
  errno = saved;
  return ok;
}

// Whether the system cannot make unnamed files here, as opposed to failing.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS ||
         error == ENOENT;
}

enum class Unnamed { Done, Failed, Unavailable };

// Writes the dataset to an unnamed file in the current directory and, once
// `ready` agrees, links it in as `base`.
Unnamed write_unnamed(const oi_fits &oi, const std::string &dir, const char *base,
                      const Ready &ready, std::string *why) {
#ifdef O_TMPFILE
  int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (no_unnamed_files(errno)) return Unnamed::Unavailable;
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    return Unnamed::Failed;
  }
  // CFITSIO and the link reach the file through /proc/self/fd, where that
  // leads to this very file.
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  struct stat viaFd, st;
  if (fstat(fd, &st) != 0 || stat(name.c_str(), &viaFd) != 0 || viaFd.st_dev != st.st_dev ||
      viaFd.st_ino != st.st_ino) {
    close(fd);
    return Unnamed::Unavailable;
  }
  Unnamed result = Unnamed::Failed;
  STATUS status = 0;
  fitsfile *fptr = nullptr;
  if (!write_primary(fd)) {
    *why = std::string("cannot write: ") + std::strerror(errno);
  } else {
    fits_open_file(&fptr, name.c_str(), READWRITE, &status);
    write_tables(fptr, oi, &status);
    STATUS closeStatus = 0;
    if (fptr) fits_close_file(fptr, &closeStatus);
    if (status == 0) status = closeStatus;
    if (status != 0) {
      *why = "cannot write: " + cli::cfitsio_failure(status, name);
    } else if (fsync(fd) != 0) {
      *why = std::string("cannot write: ") + std::strerror(errno);
    } else if (ready(why)) {
      auto place = [&](const char *to) {
        return linkat(AT_FDCWD, name.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
      };
      if (publish(base, place, nullptr, why)) result = Unnamed::Done;
    }
  }
  close(fd);
  return result;
#else
  (void)oi, (void)dir, (void)base, (void)ready, (void)why;
  return Unnamed::Unavailable;
#endif
}

// Writes the dataset under a private directory in the current directory and,
// once `ready` agrees, renames it to `base`.
bool write_named(const oi_fits &oi, const std::string &dir, const char *base, const Ready &ready,
                 std::string *why) {
  std::snprintf(tempDir, sizeof tempDir, ".quorvel-filter-XXXXXX");
  if (mkdtemp(tempDir) == nullptr) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    tempDir[0] = '\0';
    return false;
  }
  bool ok = false;
  // Set before CFITSIO creates it, so that a signal cannot strand it.
  std::snprintf(tempFile, sizeof tempFile, "%s/output.fits", tempDir);
  char named[sizeof tempFile];
  std::memcpy(named, tempFile, sizeof named);
  STATUS status = 0;
  if (write_oi_fits(named, oi, &status) != 0)
    *why = "cannot write: " + cli::cfitsio_failure(status, tempDir);
  else if (!sync_file(named))
    *why = std::string("cannot write: ") + std::strerror(errno);
  else if (ready(why)) {
    auto place = [&](const char *to) {
#ifdef RENAME_NOREPLACE
      if (renameat2(AT_FDCWD, named, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
      // A hard link refuses an existing name as atomically as the above.
      return link(named, to);
    };
    ok = publish(base, place, named, why);
  }
  remove_temporaries();
  return ok;
}

// Writes the dataset to `path` (exactly that path) or leaves no file behind.
// `ready` runs once the file is complete, before it takes its name, and may
// still refuse it.
bool write_dataset(const oi_fits &oi, const char *path, const Ready &ready, std::string *why) {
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
    Unnamed unnamed = write_unnamed(oi, dir, base.c_str(), ready, why);
    ok = unnamed == Unnamed::Done ||
         (unnamed == Unnamed::Unavailable && write_named(oi, dir, base.c_str(), ready, why));
    if (ok) sync_file("."); // the new name, too, should survive a crash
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
  // A closed standard output is then a failed write that we report, not a
  // silent death.
  signal(SIGPIPE, SIG_IGN);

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
  // The summary goes out, and must have gone out, before OUTPUT takes its
  // name: a failure leaves no file behind.
  bool stdoutFailed = false;
  auto ready = [&](std::string *reason) {
    print_oi_fits_summary(&out);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    *reason = std::string("standard output: ") + std::strerror(errno);
    stdoutFailed = true;
    return false;
  };
  bool written = write_dataset(out, output, ready, &why);
  free_oi_fits(&out);
  if (!written) cli::complain(stdoutFailed ? why : std::string(output) + ": " + why);
  g_strfreev(files);
  if (!written) return EXIT_FAILURE;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
