// quorvel-filter: copies the part of an OIFITS file that the filter options
// select into a new file, losing nothing else: the complete model, filtered.
#include <fcntl.h>
#include <fitsio.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "oifilter.h"
#include "quorvel.h"
#include "qverror.h"
#include "summary.hh"

static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// The tool's own beside the selection's.
static gboolean allowEmpty = FALSE;

static GOptionEntry selectionEntries[] = {
    {"allow-empty", 0, 0, G_OPTION_ARG_NONE, &allowEmpty,
     "Write OUTPUT even when the selection keeps no data table", nullptr},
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
// The model's writer puts the file beside OUTPUT under this name (a path, not
// relative to OUTPUT's directory) before it is renamed over OUTPUT.
char besideFile[4096];

void remove_temporaries() {
  if (tempFile[0] != '\0') unlink(tempFile);
  if (tempDir[0] != '\0') rmdir(tempDir);
  tempFile[0] = tempDir[0] = '\0';
}

extern "C" void on_fatal_signal(int sig) {
  if (besideFile[0] != '\0') unlink(besideFile);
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

// The output file's bytes, as the model writer gives them.
struct Bytes {
  const unsigned char *data;
  size_t size;
};

bool write_all(int fd, const Bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size) {
    ssize_t n = write(fd, bytes.data + done, bytes.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the system cannot make unnamed files here, as opposed to failing.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS ||
         error == ENOENT;
}

enum class Unnamed { Done, Failed, Unavailable };

// Writes the bytes to an unnamed file in the current directory and, once
// `ready` agrees, links it in as `base`.
Unnamed write_unnamed(const Bytes &bytes, const std::string &dir, const char *base,
                      const Ready &ready, std::string *why) {
#ifdef O_TMPFILE
  int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (no_unnamed_files(errno)) return Unnamed::Unavailable;
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    return Unnamed::Failed;
  }
  // The link reaches the file through /proc/self/fd, where that leads to
  // this very file.
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  struct stat viaFd, st;
  if (fstat(fd, &st) != 0 || stat(name.c_str(), &viaFd) != 0 || viaFd.st_dev != st.st_dev ||
      viaFd.st_ino != st.st_ino) {
    close(fd);
    return Unnamed::Unavailable;
  }
  Unnamed result = Unnamed::Failed;
  if (!write_all(fd, bytes) || fsync(fd) != 0) {
    *why = std::string("cannot write: ") + std::strerror(errno);
  } else if (ready(why)) {
    auto place = [&](const char *to) {
      return linkat(AT_FDCWD, name.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
    };
    if (publish(base, place, nullptr, why)) result = Unnamed::Done;
  }
  close(fd);
  return result;
#else
  (void)bytes, (void)dir, (void)base, (void)ready, (void)why;
  return Unnamed::Unavailable;
#endif
}

// Writes the bytes under a private directory in the current directory and,
// once `ready` agrees, renames it to `base`.
bool write_named(const Bytes &bytes, const std::string &dir, const char *base, const Ready &ready,
                 std::string *why) {
  std::snprintf(tempDir, sizeof tempDir, ".quorvel-filter-XXXXXX");
  if (mkdtemp(tempDir) == nullptr) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    tempDir[0] = '\0';
    return false;
  }
  bool ok = false;
  // Set before the file is created, so that a signal cannot strand it.
  std::snprintf(tempFile, sizeof tempFile, "%s/output.fits", tempDir);
  char named[sizeof tempFile];
  std::memcpy(named, tempFile, sizeof named);
  int fd = open(named, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool written = fd >= 0 && write_all(fd, bytes) && fsync(fd) == 0;
  int saved = errno;
  if (fd >= 0 && close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written)
    *why = std::string("cannot write: ") + std::strerror(saved);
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

// Writes the bytes to `path` (exactly that path) or leaves no file behind.
// `ready` runs once the file is complete, before it takes its name, and may
// still refuse it.
bool write_bytes(const Bytes &bytes, const char *path, const Ready &ready, std::string *why) {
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
    Unnamed unnamed = write_unnamed(bytes, dir, base.c_str(), ready, why);
    ok = unnamed == Unnamed::Done ||
         (unnamed == Unnamed::Unavailable && write_named(bytes, dir, base.c_str(), ready, why));
    if (ok) sync_file("."); // the new name, too, should survive a crash
    guard_signals(false);
  }
  // Nothing after this uses a relative path; a failed return changes nothing.
  if (fchdir(cwd) != 0) {
  }
  close(cwd);
  return ok;
}

std::string first_message(int status);

enum class Direct { Done, Failed, Unavailable };

// The model's own writer: an unnamed file in OUTPUT's directory, linked into
// place when complete (with --overwrite, linked beside OUTPUT and renamed
// over it, so that a link is replaced rather than the file it points to).
// Unavailable where the directory cannot hold unnamed files.
Direct write_direct(const qv_file *model, const char *path, std::string *why) {
  std::string p = path;
  std::string::size_type slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *why = "not a file name";
    return Direct::Failed;
  }
#ifdef O_TMPFILE
  int probe = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  int probe = -1;
  errno = EOPNOTSUPP;
#endif
  if (probe < 0) {
    if (no_unnamed_files(errno) && errno != ENOENT) return Direct::Unavailable;
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    return Direct::Failed;
  }
  close(probe);
  if (dir.size() + 32 >= sizeof besideFile) return Direct::Unavailable;
  guard_signals(true);
  int status = 0;
  bool ok = true;
  fits_clear_errmsg();
  if (!overwrite) {
    qv_file_write(model, path, 0, &status);
  } else {
    for (int attempt = 0; attempt < 100; attempt++) {
      {
        SignalsHeld held;
        std::snprintf(besideFile, sizeof besideFile, "%s/.quorvel-filter-%08x", dir.c_str(),
                      g_random_int());
      }
      struct stat st;
      if (lstat(besideFile, &st) != 0) break;
    }
    qv_file_write(model, besideFile, 0, &status);
    struct stat st;
    if (status == 0 && lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      *why = "not a regular file; not replaced";
      ok = false;
    } else if (status == 0 && rename(besideFile, path) != 0) {
      *why = std::string("cannot write: ") + std::strerror(errno);
      ok = false;
    }
    if (!ok) unlink(besideFile);
    SignalsHeld held;
    besideFile[0] = '\0';
  }
  if (status != 0) {
    std::string reason = first_message(status);
    *why = reason.find(" exists") != std::string::npos ? kAlreadyExists
                                                        : "cannot write: " + reason;
    ok = false;
  }
  if (ok) {
    sync_file(path);
    sync_file(dir.c_str()); // the new name, too, should survive a crash
  }
  guard_signals(false);
  return ok ? Direct::Done : Direct::Failed;
}

// The model's one line of reason for a failure, else CFITSIO's text.
std::string first_message(int status) {
  char msg[FLEN_ERRMSG] = "";
  std::string out;
  if (fits_read_errmsg(msg)) out = msg;
  fits_clear_errmsg();
  if (out.empty()) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    out = text;
  }
  return out;
}

int data_tables(const qv_file *f) {
  return qv_file_count(f, QV_OI_VIS) + qv_file_count(f, QV_OI_VIS2) +
         qv_file_count(f, QV_OI_T3) + qv_file_count(f, QV_OI_FLUX);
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
  std::unique_ptr<qv_selection, void (*)(qv_selection *)> selection(qv_selection_new(),
                                                                    qv_selection_free);
  cli::add_selection_group(context, selection.get(), selectionEntries);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  const char *input = files[0], *output = files[1];
  const std::string inputName = input;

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
  struct stat inStat;
  qv_file *model = cli::read_model(input, &inStat, &why);
  if (model == nullptr) {
    cli::complain(inputName + ": " + why);
    return EXIT_FAILURE;
  }
  // Replacing the input's own name would lose it (also through a link).
  struct stat outStat;
  if (stat(output, &outStat) == 0 && outStat.st_dev == inStat.st_dev &&
      outStat.st_ino == inStat.st_ino) {
    cli::complain(std::string(output) + ": is the input file; not replaced");
    qv_file_free(model);
    return EXIT_FAILURE;
  }

  const int firstNote = qv_file_nnotes(model);
  int status = 0;
  fits_clear_errmsg();
  if (qv_file_select_in_place(model, selection.get(), &status) != 0) {
    // A name the file lacks is said as it is; a broken table as such.
    const qv_error *e = qv_last_error();
    std::string reason = e != nullptr ? e->message : first_message(status);
    fits_clear_errmsg();
    cli::complain(inputName + ": " + (status == BAD_OPTION ? "" : "cannot filter: ") + reason);
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  // Refused, it says so in one line; else what the filter removed, a line each.
  if (data_tables(model) == 0 && !allowEmpty) {
    cli::complain(inputName + ": the selection keeps no data table; nothing written "
                  "(--allow-empty writes it anyway)");
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  for (int i = firstNote; i < qv_file_nnotes(model); i++)
    cli::complain(inputName + ": " + qv_file_note(model, i));

  // The texts first, then the bytes; the model goes before the write.
  std::vector<std::string> warnings;
  std::unique_ptr<char, void (*)(void *)> said(qv_selection_text(selection.get()), std::free);
  std::string text = said.get() + cli::revision1_summary_of_headers(model, &warnings);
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
  Direct direct = write_direct(model, output, &why);
  bool written = direct == Direct::Done;
  if (direct == Direct::Unavailable) {
    // Where the model cannot write an unnamed file itself: its bytes, through
    // a private directory beside OUTPUT.
    void *bytes = nullptr;
    size_t size = 0;
    qv_file_write_memory(model, &bytes, &size, &status);
    if (status != 0) {
      why = "cannot write: " + first_message(status);
    } else {
      auto ready = [](std::string *) { return true; };
      written = write_bytes(Bytes{static_cast<const unsigned char *>(bytes), size}, output,
                            ready, &why);
    }
    std::free(bytes);
  }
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
