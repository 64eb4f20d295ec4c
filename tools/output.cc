#include "output.hh"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

const char *const kAlreadyExists = "already exists (use --overwrite to replace it)";

// The temporary's name, for the signal handler.
char tempPath[4096];

extern "C" void on_fatal_signal(int sig) {
  if (tempPath[0] != '\0') unlink(tempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Fatal signals remove the temporary while it exists.
class SignalGuard {
 public:
  SignalGuard() {
    for (int i = 0; i < kNum; i++) {
      saved_[i] = signal(kSignals[i], on_fatal_signal);
      if (saved_[i] == SIG_IGN) signal(kSignals[i], SIG_IGN); // stays ignored
    }
    // Past a file-size limit the write fails (and is reported) instead.
    savedXfsz_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~SignalGuard() {
    for (int i = 0; i < kNum; i++) signal(kSignals[i], saved_[i]);
    signal(SIGXFSZ, savedXfsz_);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  static constexpr int kNum = sizeof kSignals / sizeof kSignals[0];
  sighandler_t saved_[kNum];
  sighandler_t savedXfsz_;
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string failure(const char *what) { return std::string(what) + std::strerror(errno); }

} // namespace

bool output_allowed(const char *path, bool overwrite, const struct stat *input,
                    std::string *why) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true; // the write reports a bad directory
    *why = std::strerror(errno);
    return false;
  }
  struct stat target;
  if (input != nullptr && stat(path, &target) == 0 && same_file(target, *input)) {
    *why = "is the input file; not replaced";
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

bool write_output(const char *path, bool overwrite, const struct stat *input,
                  const std::function<bool(std::FILE *, std::string *)> &write,
                  std::string *why) {
  if (!output_allowed(path, overwrite, input, why)) return false;
  std::string p = path;
  std::string::size_type slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *why = "not a file name";
    return false;
  }
  std::string temp = dir + "/." + g_get_prgname() + "-XXXXXX";
  if (temp.size() >= sizeof tempPath) {
    *why = std::strerror(ENAMETOOLONG);
    return false;
  }
  SignalGuard guard;
  std::memcpy(tempPath, temp.c_str(), temp.size() + 1);
  int fd = mkstemp(tempPath);
  if (fd < 0) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    tempPath[0] = '\0';
    return false;
  }
  // mkstemp's 0600 would hide the result from others; give what creat gives.
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  if (!ok) *why = failure("cannot write: ");
  std::FILE *f = ok ? fdopen(fd, "w") : nullptr;
  if (ok && f == nullptr) {
    *why = failure("cannot write: ");
    ok = false;
  }
  if (f == nullptr) {
    close(fd);
  } else {
    ok = write(f, why);
    if (ok && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) {
      *why = failure("cannot write: ");
      ok = false;
    }
    if (std::fclose(f) != 0 && ok) {
      *why = failure("cannot write: ");
      ok = false;
    }
  }
  if (ok) {
    // Checked again: the name may have appeared or changed meanwhile.
    struct stat st;
    if (overwrite) {
      if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *why = "not a regular file; not replaced";
        ok = false;
      } else if (rename(tempPath, path) != 0) {
        *why = failure("cannot write: ");
        ok = false;
      }
    } else if (link(tempPath, path) != 0) { // refuses an existing name atomically
      *why = errno == EEXIST ? kAlreadyExists : failure("cannot write: ");
      ok = false;
    }
  }
  unlink(tempPath); // after a rename, nothing of that name is left
  tempPath[0] = '\0';
  if (ok) {
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      fsync(d); // the new name, too, should survive a crash
      close(d);
    }
  }
  return ok;
}

} // namespace cli
