// How an output reaches its name. Every writer of the library, the tools and
// the Python package comes through here, so that the rules of qvpublish.h
// hold the same for all.
#include "publish.hh"

#include <fcntl.h>
#include <fitsio.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "error.hh"

using quorvel::set_error;
using quorvel::publish::FileId;

namespace {

// ---- Fatal signals ------------------------------------------------------

constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGUSR1,
                            SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];

// The hidden names that exist, for the handler: a slot is 0 (free), 2
// (being filled) or 1 (a name to remove). Outputs beyond the slots still
// work; only a signal could strand their temporary.
constexpr int kSlots = 32;
char slotPath[kSlots][PATH_MAX];
std::atomic<int> slotState[kSlots];

std::mutex guardLock;
int guardCount = 0;
bool installed[kNumSignals];
bool xfszIgnored = false;

// Internal linkage: a tool may have a handler of the same name.
void on_fatal_signal(int sig) {
  for (int i = 0; i < kSlots; i++)
    if (slotState[i].load() == 1) unlink(slotPath[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool is_default(int sig) {
  struct sigaction old;
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
         old.sa_handler == SIG_DFL;
}

void guard_on() {
  std::lock_guard<std::mutex> hold(guardLock);
  if (guardCount++ > 0) return;
  for (int i = 0; i < kNumSignals; i++) {
    installed[i] = false;
    if (!is_default(kSignals[i])) continue; // the program's own, or ignored
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    installed[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
  }
  xfszIgnored = is_default(SIGXFSZ) && signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

void guard_off() {
  std::lock_guard<std::mutex> hold(guardLock);
  if (--guardCount > 0) return;
  for (int i = 0; i < kNumSignals; i++) {
    struct sigaction now;
    // Put back only what is still ours.
    if (installed[i] && sigaction(kSignals[i], nullptr, &now) == 0 &&
        now.sa_handler == on_fatal_signal)
      signal(kSignals[i], SIG_DFL);
    installed[i] = false;
  }
  if (xfszIgnored) signal(SIGXFSZ, SIG_DFL);
  xfszIgnored = false;
}

int claim_slot(const std::string &path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; i++) {
    int expected = 0;
    if (!slotState[i].compare_exchange_strong(expected, 2)) continue;
    std::memcpy(slotPath[i], path.c_str(), path.size() + 1);
    slotState[i].store(1);
    return i;
  }
  return -1;
}

void release_slot(int &slot) {
  if (slot >= 0) slotState[slot].store(0);
  slot = -1;
}

// ---- Names --------------------------------------------------------------

void split(const std::string &p, std::string *dir, std::string *base) {
  std::string::size_type slash = p.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

bool same(const struct stat &st, const FileId &id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

// Where the output goes and what it replaces.
struct Place {
  std::string dir, base;
  bool exists = false;
  struct stat old;
};

void refuse(int kind, int err, const char *text) { set_error(kind, err, "%s", text); }

// The rules of qvpublish.h for the name `path` as it is now.
bool examine(const char *path, int flags, const std::vector<FileId> &inputs, Place *place) {
  if (path == nullptr || *path == '\0') {
    refuse(QV_ERROR_INVALID, 0, "no file name");
    return false;
  }
  split(path, &place->dir, &place->base);
  if (place->base.empty() || place->base == "." || place->base == "..") {
    refuse(QV_ERROR_INVALID, 0, "not a file name");
    return false;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    // A missing directory is reported when the file is made, with its name.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    refuse(quorvel::error_kind_of_errno(errno, QV_ERROR_WRITE), errno, std::strerror(errno));
    return false;
  }
  struct stat to;
  bool resolves = stat(path, &to) == 0;
  for (const FileId &id : inputs)
    if (resolves && same(to, id)) {
      refuse(QV_ERROR_IS_INPUT, 0, "is an input file; not replaced");
      return false;
    }
  if (!(flags & QV_OUTPUT_OVERWRITE)) {
    refuse(QV_ERROR_EXISTS, EEXIST, "already exists");
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!resolves) {
      refuse(QV_ERROR_NOT_REGULAR, 0, "a symbolic link to no file; not replaced");
      return false;
    }
    char *real = realpath(path, nullptr);
    if (real == nullptr) {
      refuse(quorvel::error_kind_of_errno(errno, QV_ERROR_WRITE), errno, std::strerror(errno));
      return false;
    }
    split(real, &place->dir, &place->base);
    std::free(real);
    st = to;
  }
  if (S_ISDIR(st.st_mode)) {
    refuse(QV_ERROR_NOT_REGULAR, EISDIR, std::strerror(EISDIR));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(QV_ERROR_NOT_REGULAR, 0, "not a regular file; not replaced");
    return false;
  }
  place->exists = true;
  place->old = st;
  return true;
}

std::string random_suffix() {
  static std::mutex lock;
  static std::random_device device;
  static std::mt19937_64 bits(device());
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::lock_guard<std::mutex> hold(lock);
  std::string s;
  for (int i = 0; i < 8; i++) s += digits[bits() % 36];
  return s;
}

bool no_hard_links(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

} // namespace

struct qv_output {
  std::string path;
  int flags = 0;
  std::vector<FileId> inputs;
  Place place;
  std::string absDir; // for the signal handler, which has no descriptor
  int dirFd = -1;
  bool dirSyncable = false;
  int fd = -1;
  bool unnamed = false;
  std::string temp; // the hidden name, relative to dirFd, while it exists
  int slot = -1;
  bool guarded = false;

  ~qv_output() {
    if (fd >= 0) close(fd);
    if (!temp.empty()) unlinkat(dirFd, temp.c_str(), 0);
    release_slot(slot);
    if (dirFd >= 0) close(dirFd);
    if (guarded) guard_off();
  }

  // A new hidden name in the directory, opened as `flags` says.
  int make_named(int mode) {
    for (int attempt = 0; attempt < 100; attempt++) {
      std::string name = "." + place.base.substr(0, 200) + "." + random_suffix();
      // Claimed before the file exists, so that a signal cannot strand it.
      slot = claim_slot(absDir + "/" + name);
      int f = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (f >= 0) {
        temp = name;
        return f;
      }
      int e = errno;
      release_slot(slot);
      errno = e;
      if (e != EEXIST) break;
    }
    return -1;
  }

  // Links the unnamed file in under a new hidden name.
  bool link_hidden() {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; attempt++) {
      std::string name = "." + place.base.substr(0, 200) + "." + random_suffix();
      slot = claim_slot(absDir + "/" + name);
      if (linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp = name;
        return true;
      }
      int e = errno;
      release_slot(slot);
      errno = e;
      if (e != EEXIST) break;
    }
    return false;
  }

  // The unnamed file's bytes into a hidden named one, where the file system
  // cannot link an unnamed file in.
  bool copy_to_named() {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    int to = make_named(0600);
    if (to < 0) return false;
    bool ok = fchmod(to, st.st_mode & 07777) == 0;
    std::vector<char> buf(1 << 20);
    off_t off = 0;
    while (ok) {
      ssize_t n = pread(fd, buf.data(), buf.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = write(to, buf.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += w;
      }
      off += n;
    }
    ok = ok && fsync(to) == 0;
    int e = errno;
    close(fd);
    fd = to;
    unnamed = false;
    errno = e;
    return ok;
  }
};

namespace {

bool fail_write(const char *what, int e) {
  set_error(quorvel::error_kind_of_errno(e, QV_ERROR_WRITE), e, "%s%s", what, std::strerror(e));
  return false;
}

// Opens the file that will take the name; false with the error set.
bool start(qv_output *out) {
  const Place &pl = out->place;
  std::string in = "cannot write in " + pl.dir + ": ";
  out->dirFd = open(pl.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  out->dirSyncable = out->dirFd >= 0;
#ifdef O_PATH
  if (out->dirFd < 0 && errno == EACCES) // a directory we may write but not list
    out->dirFd = open(pl.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (out->dirFd < 0) return fail_write(in.c_str(), errno);
  if (pl.dir[0] == '/') {
    out->absDir = pl.dir;
  } else {
    char *cwd = getcwd(nullptr, 0);
    out->absDir = cwd ? std::string(cwd) + "/" + pl.dir : pl.dir;
    std::free(cwd);
  }
  guard_on();
  out->guarded = true;
  int mode = pl.exists ? 0600 : 0666; // a replaced file's mode is set below
#ifdef O_TMPFILE
  out->fd = openat(out->dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (out->fd >= 0) {
    // It takes its name through /proc; where that does not lead to this
    // very file, a hidden name does the work.
    std::string proc = "/proc/self/fd/" + std::to_string(out->fd);
    struct stat a, b;
    if (fstat(out->fd, &a) == 0 && stat(proc.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      out->unnamed = true;
    } else {
      close(out->fd);
      out->fd = -1;
    }
  }
#endif
  if (out->fd < 0) out->fd = out->make_named(mode);
  if (out->fd < 0) return fail_write(in.c_str(), errno);
  if (pl.exists) {
    // The new file is what the old one was to its readers: owner, group
    // (each where allowed) and mode.
    if (fchown(out->fd, pl.old.st_uid, pl.old.st_gid) != 0 &&
        fchown(out->fd, static_cast<uid_t>(-1), pl.old.st_gid) != 0) {
    }
    struct stat now;
    mode_t keep = pl.old.st_mode & 07777;
    if (fstat(out->fd, &now) == 0 && (now.st_uid != pl.old.st_uid || now.st_gid != pl.old.st_gid))
      keep &= 01777; // no set-id bits for an owner the file no longer has
    if (fchmod(out->fd, keep) != 0) return fail_write("cannot write: ", errno);
  }
  return true;
}

// Gives the complete file its name; false with the error set.
bool name_it(qv_output *out) {
  const Place &pl = out->place;
  const char *base = pl.base.c_str();
  bool overwrite = out->flags & QV_OUTPUT_OVERWRITE;
  if (out->unnamed) {
    std::string proc = "/proc/self/fd/" + std::to_string(out->fd);
    if (!overwrite) {
      if (linkat(AT_FDCWD, proc.c_str(), out->dirFd, base, AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno == EEXIST) {
        refuse(QV_ERROR_EXISTS, EEXIST, "already exists");
        return false;
      }
      if (!no_hard_links(errno)) return fail_write("cannot write: ", errno);
      if (!out->copy_to_named()) return fail_write("cannot write: ", errno);
    } else if (!out->link_hidden()) {
      if (!no_hard_links(errno)) return fail_write("cannot write: ", errno);
      if (!out->copy_to_named()) return fail_write("cannot write: ", errno);
    }
  }
  if (out->fd >= 0) {
    int closed = close(out->fd);
    out->fd = -1;
    if (closed != 0) return fail_write("cannot write: ", errno);
  }
  const char *temp = out->temp.c_str();
  if (overwrite) {
    if (renameat(out->dirFd, temp, out->dirFd, base) != 0)
      return fail_write("cannot write: ", errno);
    out->temp.clear();
    return true;
  }
#ifdef RENAME_NOREPLACE
  if (renameat2(out->dirFd, temp, out->dirFd, base, RENAME_NOREPLACE) == 0) {
    out->temp.clear();
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    if (errno == EEXIST) refuse(QV_ERROR_EXISTS, EEXIST, "already exists");
    else fail_write("cannot write: ", errno);
    return false;
  }
#endif
  // A hard link refuses an existing name as atomically.
  if (linkat(out->dirFd, temp, out->dirFd, base, 0) == 0) return true; // the hidden name goes
  if (errno == EEXIST) {
    refuse(QV_ERROR_EXISTS, EEXIST, "already exists");
    return false;
  }
  if (!no_hard_links(errno)) return fail_write("cannot write: ", errno);
  // Neither: only a look before the rename.
  struct stat st;
  if (fstatat(out->dirFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    refuse(QV_ERROR_EXISTS, EEXIST, "already exists");
    return false;
  }
  if (renameat(out->dirFd, temp, out->dirFd, base) != 0)
    return fail_write("cannot write: ", errno);
  out->temp.clear();
  return true;
}

} // namespace

namespace quorvel::publish {

std::vector<FileId> ids_of(const char *const *inputs, int ninputs) {
  std::vector<FileId> ids;
  for (int i = 0; inputs != nullptr && i < ninputs; i++) {
    struct stat st;
    if (inputs[i] != nullptr && stat(inputs[i], &st) == 0) ids.push_back({st.st_dev, st.st_ino});
  }
  return ids;
}

int check(const char *path, int flags, const std::vector<FileId> &inputs, int *status) {
  if (*status) return *status;
  Place place;
  if (!examine(path, flags, inputs, &place)) *status = FILE_NOT_CREATED;
  return *status;
}

qv_output *begin(const char *path, int flags, const std::vector<FileId> &inputs, int *status) {
  if (*status) return nullptr;
  std::unique_ptr<qv_output> out(new qv_output);
  if (!examine(path, flags, inputs, &out->place)) {
    *status = FILE_NOT_CREATED;
    return nullptr;
  }
  out->path = path;
  out->flags = flags;
  out->inputs = inputs;
  if (!start(out.get())) {
    *status = FILE_NOT_CREATED;
    return nullptr;
  }
  return out.release();
}

} // namespace quorvel::publish

extern "C" {

int qv_output_check(const char *path, int flags, const char *const *inputs, int ninputs,
                    int *status) {
  return quorvel::publish::check(path, flags, quorvel::publish::ids_of(inputs, ninputs), status);
}

qv_output *qv_output_begin(const char *path, int flags, const char *const *inputs,
                           int ninputs, int *status) {
  return quorvel::publish::begin(path, flags, quorvel::publish::ids_of(inputs, ninputs), status);
}

int qv_output_fd(const qv_output *out) { return out ? out->fd : -1; }

int qv_output_commit(qv_output *out, int *status) {
  std::unique_ptr<qv_output> own(out);
  if (*status) return *status;
  if (out == nullptr) {
    refuse(QV_ERROR_INVALID, 0, "no output");
    return *status = WRITE_ERROR;
  }
  if (fsync(out->fd) != 0) {
    fail_write("cannot write: ", errno);
    return *status = WRITE_ERROR;
  }
  // Checked again: the name may have appeared or changed meanwhile.
  Place now;
  if (!examine(out->path.c_str(), out->flags, out->inputs, &now)) return *status = FILE_NOT_CREATED;
  if (now.dir != out->place.dir || now.base != out->place.base) {
    refuse(QV_ERROR_WRITE, 0, "changed while being written; not replaced");
    return *status = WRITE_ERROR;
  }
  if (!name_it(out)) return *status = WRITE_ERROR;
  // The new name, too, should survive a crash.
  if (out->dirSyncable) fsync(out->dirFd);
  return 0;
}

void qv_output_discard(qv_output *out) { delete out; }

} // extern "C"
