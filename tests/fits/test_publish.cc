// The publisher: what every kind of existing name becomes, for a raw output
// and for the model's writer, and what is left after a failure.
#include <dirent.h>
#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "oifilter.h"
#include "oimerge.h"
#include "oimodel.h"
#include "qverror.h"
#include "qvpublish.h"

namespace {

// Without QUORVEL_SOURCE_DIR the path is relative, so the test then has to run from the directory
// that holds tests/data.
std::string data_file(const char *name) {
  const char *src = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/data/" + name;
}

void put(const std::string &path, const std::string &text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // open applies the umask to the mode and ignores it for a file that exists, so chmod sets it
  // exactly: under umask 077, 0644 would otherwise come out as 0600.
  chmod(path.c_str(), mode);
}

std::string contents(const std::string &path) {
  std::vector<unsigned char> b = fx::file_bytes(path);
  return std::string(b.begin(), b.end());
}

// Every name in a directory, hidden ones included.
std::vector<std::string> names_in(const std::string &dir) {
  // A directory that cannot be opened gives an empty list, the same as one with no entries.
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  for (dirent *e; d && (e = readdir(d));)
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
  if (d) closedir(d);
  // readdir promises no order; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh directory holding one input file, "in.fits".
struct Scene {
  // dir is set in the initialiser list and input in the body, after mkdir, because the input file
  // can only be created once its directory exists.
  std::string dir, input;
  explicit Scene(const std::string &name) : dir(fx::temp_path(name)) {
    mkdir(dir.c_str(), 0755);
    input = dir + "/in.fits";
    put(input, "input\n");
  }
  std::string at(const char *name) const { return dir + "/" + name; }
};

// Writes `text` through the publisher; the status it ends with.
int publish(const std::string &path, int flags, const std::string &input,
            const std::string &text) {
  int status = 0;
  const char *inputs[] = {input.c_str()};
  qv_output *out = qv_output_begin(path.c_str(), flags, inputs, 1, &status);
  // A refused name gives no output object, so there is nothing to write, commit or discard, and
  // the status already holds the reason.
  if (out == nullptr) return status;
  if (write(qv_output_fd(out), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    status = WRITE_ERROR;
  // Commit is called even after a short write: it ends the output, and a status that is already
  // set makes it keep the old file and return that status.
  return qv_output_commit(out, &status);
}

// One existing name and what publishing over it must give. kind selects the branch in the test:
// with QV_ERROR_NONE readBack is used, otherwise message is and readBack stays null.
struct NameCase {
  const char *what;
  std::function<void(const Scene &)> make; // makes "out" in the scene
  int flags;
  int kind;              // QV_ERROR_NONE: written
  const char *message;   // the error's message, when refused
  const char *readBack;  // where the new text is then found ("out" or a link's file)
};

// The makers run after Scene has written in.fits, so links to the input have something to point
// at. A relative link target is resolved from the link's own directory, here the scene. The hard
// link is a second name for the same inode, so comparing paths alone would not show that it is the
// input.
const NameCase kNameCases[] = {
    {"absent", [](const Scene &) {}, 0, QV_ERROR_NONE, "", "out"},
    {"existing", [](const Scene &s) { put(s.at("out"), "old\n"); }, 0, QV_ERROR_EXISTS,
     "already exists", nullptr},
    {"existing, overwrite", [](const Scene &s) { put(s.at("out"), "old\n"); },
     QV_OUTPUT_OVERWRITE, QV_ERROR_NONE, "", "out"},
    {"link to a file", [](const Scene &s) {
       put(s.at("other"), "old\n");
       symlink("other", s.at("out").c_str());
     }, 0, QV_ERROR_EXISTS, "already exists", nullptr},
    {"link to a file, overwrite", [](const Scene &s) {
       // The target lies in a subdirectory, so the new text has to land there and not beside the
       // link.
       mkdir(s.at("sub").c_str(), 0755);
       put(s.at("sub/other"), "old\n");
       symlink("sub/other", s.at("out").c_str());
     }, QV_OUTPUT_OVERWRITE, QV_ERROR_NONE, "", "sub/other"},
    {"link to no file, overwrite", [](const Scene &s) { symlink("none", s.at("out").c_str()); },
     QV_OUTPUT_OVERWRITE, QV_ERROR_NOT_REGULAR, "a symbolic link to no file; not replaced",
     nullptr},
    {"link to a directory, overwrite", [](const Scene &s) {
       mkdir(s.at("d").c_str(), 0755);
       symlink("d", s.at("out").c_str());
     }, QV_OUTPUT_OVERWRITE, QV_ERROR_NOT_REGULAR, "Is a directory", nullptr},
    {"hard link to the input, overwrite",
     [](const Scene &s) { link(s.input.c_str(), s.at("out").c_str()); }, QV_OUTPUT_OVERWRITE,
     QV_ERROR_IS_INPUT, "is an input file; not replaced", nullptr},
    {"link to the input, overwrite", [](const Scene &s) { symlink("in.fits", s.at("out").c_str()); },
     QV_OUTPUT_OVERWRITE, QV_ERROR_IS_INPUT, "is an input file; not replaced", nullptr},
    {"link to the input", [](const Scene &s) { symlink("in.fits", s.at("out").c_str()); }, 0,
     QV_ERROR_IS_INPUT, "is an input file; not replaced", nullptr},
    {"directory, overwrite", [](const Scene &s) { mkdir(s.at("out").c_str(), 0755); },
     QV_OUTPUT_OVERWRITE, QV_ERROR_NOT_REGULAR, "Is a directory", nullptr},
    {"FIFO, overwrite", [](const Scene &s) { mkfifo(s.at("out").c_str(), 0644); },
     QV_OUTPUT_OVERWRITE, QV_ERROR_NOT_REGULAR, "not a regular file; not replaced", nullptr},
};

// Runs each case through publish() in a directory of its own and compares names, inode and text
// from before and after. In every case the input must keep its text, also when "out" leads to it.
TEST(Publish, EveryKindOfNameByTheSameRules) {
  for (const NameCase &c : kNameCases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the entry's index, so the third case works in "names-2" and no
    // case sees another's files.
    Scene s(std::string("names-") + std::to_string(&c - kNameCases));
    c.make(s);
    // Listed after the maker has run, so that whatever it created belongs to the state to be kept.
    std::vector<std::string> before = names_in(s.dir);
    struct stat old;
    // lstat looks at the link itself where stat would follow it, and it also succeeds for a link
    // to no file.
    bool existed = lstat(s.at("out").c_str(), &old) == 0;
    // Only a regular file is read here: opening a FIFO with no writer would block.
    std::string oldText = existed && S_ISREG(old.st_mode) ? contents(s.at("out")) : "";
    qv_error_clear();
    int status = publish(s.at("out"), c.flags, s.input, "new\n");
    EXPECT_EQ(contents(s.input), "input\n");
    if (c.kind == QV_ERROR_NONE) {
      EXPECT_EQ(status, 0) << (qv_last_error() ? qv_last_error()->message : "");
      EXPECT_EQ(contents(s.at(c.readBack)), "new\n");
      // A link stays a link, to the same file.
      struct stat now;
      ASSERT_EQ(lstat(s.at("out").c_str(), &now), 0);
      // For the absent name the first lstat failed and old was never filled in, so there is no
      // earlier type to compare.
      if (existed) {
        EXPECT_EQ(S_ISLNK(now.st_mode), S_ISLNK(old.st_mode));
      }
    } else {
      // All refusals share this one CFITSIO status; the kind and message are what tell them apart.
      EXPECT_EQ(status, FILE_NOT_CREATED);
      ASSERT_NE(qv_last_error(), nullptr);
      EXPECT_EQ(qv_last_error()->kind, c.kind);
      EXPECT_STREQ(qv_last_error()->message, c.message);
      // Refused: nothing changed, nothing added.
      EXPECT_EQ(names_in(s.dir), before);
      struct stat now;
      ASSERT_EQ(lstat(s.at("out").c_str(), &now), 0);
      // The same inode shows that the name was not swapped for a new file, even one of the same
      // type. Each refused case creates "out", so old is filled in here.
      EXPECT_EQ(now.st_ino, old.st_ino);
      if (S_ISREG(now.st_mode)) {
        EXPECT_EQ(contents(s.at("out")), oldText);
      }
    }
    if (c.kind == QV_ERROR_NONE) {
      // "out" is new only in the absent case. Elsewhere it is listed already, and unique drops the
      // second one: in.fits, out, out becomes in.fits, out.
      before.push_back("out");
      std::sort(before.begin(), before.end());
      before.erase(std::unique(before.begin(), before.end()), before.end());
      EXPECT_EQ(names_in(s.dir), before); // no temporary left
    }
  }
}

TEST(Publish, AReplacedFileKeepsItsModeAndANewOneHasTheUmasks) {
  Scene s("modes");
  put(s.at("private"), "old\n", 0600);
  // Mode 0444 forbids opening the file for writing, yet with overwrite it has to be replaced and
  // still end up 0444.
  put(s.at("readonly"), "old\n", 0444);
  ASSERT_EQ(publish(s.at("private"), QV_OUTPUT_OVERWRITE, s.input, "new\n"), 0);
  ASSERT_EQ(publish(s.at("readonly"), QV_OUTPUT_OVERWRITE, s.input, "new\n"), 0);
  // The umask belongs to the whole process, so it is put back right after the one call that needs
  // it. With 022 a new file asked for as 0666 gets 0644.
  mode_t mask = umask(022);
  ASSERT_EQ(publish(s.at("fresh"), 0, s.input, "new\n"), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(s.at("private").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(s.at("readonly").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(contents(s.at("readonly")), "new\n");
  ASSERT_EQ(stat(s.at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Publish, PlacesThatCannotBeWrittenSayWhyAndLeaveNothing) {
  Scene s("places");
  // A regular file standing where a path needs a directory, which gives "Not a directory" in place
  // of "No such file or directory".
  put(s.at("plain"), "x");
  struct Case {
    std::string path;
    int kind;
    std::string message;
  } cases[] = {
      {s.at("no/out.fits"), QV_ERROR_NOT_FOUND,
       "cannot write in " + s.at("no") + ": No such file or directory"},
      {s.at("plain/out.fits"), QV_ERROR_NOT_FOUND,
       "cannot write in " + s.at("plain") + ": Not a directory"},
      {s.at("out/"), QV_ERROR_INVALID, "not a file name"},
      {"", QV_ERROR_INVALID, "no file name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(publish(c.path, 0, s.input, "new\n"), FILE_NOT_CREATED);
    ASSERT_NE(qv_last_error(), nullptr);
    EXPECT_EQ(qv_last_error()->kind, c.kind);
    EXPECT_EQ(qv_last_error()->message, c.message);
  }
  if (geteuid() != 0) { // root writes anywhere
    mkdir(s.at("locked").c_str(), 0555);
    EXPECT_EQ(publish(s.at("locked/out.fits"), 0, s.input, "new\n"), FILE_NOT_CREATED);
    EXPECT_EQ(qv_last_error()->kind, QV_ERROR_PERMISSION);
    EXPECT_EQ(names_in(s.at("locked")), std::vector<std::string>{});
  }
  EXPECT_EQ(names_in(s.dir), (std::vector<std::string>{"in.fits", "plain"}));
}

TEST(Publish, AFailedOrDiscardedWriteLeavesTheOldFileAndNoTemporary) {
  Scene s("failures");
  put(s.at("out"), "old\n");
  int status = 0;
  qv_output *out = qv_output_begin(s.at("out").c_str(), QV_OUTPUT_OVERWRITE, nullptr, 0, &status);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(write(qv_output_fd(out), "new\n", 4), 4);
  // Discarding ends this output, so the pointer is not used again until the next begin assigns it.
  qv_output_discard(out);
  EXPECT_EQ(contents(s.at("out")), "old\n");
  // A failed write on the caller's side: commit with its status discards.
  out = qv_output_begin(s.at("out").c_str(), QV_OUTPUT_OVERWRITE, nullptr, 0, &status);
  ASSERT_NE(out, nullptr);
  status = WRITE_ERROR;
  EXPECT_EQ(qv_output_commit(out, &status), WRITE_ERROR);
  EXPECT_EQ(contents(s.at("out")), "old\n");
  // The file a size limit stops part way (a full disk to the writer).
  status = 0;
  qv_file *model = qv_file_read(data_file("amber-rev1.fits").c_str(), &status);
  ASSERT_NE(model, nullptr);
  // 4000 bytes let the first 2880-byte block through and stop the write 1120 bytes into the
  // second, so it fails with part of the file written.
  struct rlimit saved, small = {4000, 4000};
  getrlimit(RLIMIT_FSIZE, &saved);
  // The hard limit stays as it was: an unprivileged process that lowers it cannot raise it again,
  // and the restore below would fail.
  small.rlim_max = saved.rlim_max;
  setrlimit(RLIMIT_FSIZE, &small);
  status = 0;
  int got = qv_file_write(model, s.at("out").c_str(), 1, &status);
  // The second write has a status of its own, so the failure of the first is not carried into it.
  // One write replaces a file, the other makes a new one.
  int fresh = 0;
  qv_file_write(model, s.at("new.fits").c_str(), 0, &fresh);
  // The limit holds for every file the process writes, so it is lifted before the checks, which
  // may print.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(got, WRITE_ERROR);
  EXPECT_EQ(fresh, WRITE_ERROR);
  ASSERT_NE(qv_last_error(), nullptr);
  EXPECT_EQ(qv_last_error()->kind, QV_ERROR_WRITE);
  EXPECT_STREQ(qv_last_error()->message, "cannot write: File too large");
  EXPECT_EQ(contents(s.at("out")), "old\n");
  EXPECT_EQ(names_in(s.dir), (std::vector<std::string>{"in.fits", "out"}));
  qv_file_free(model);
}

TEST(Publish, TheModelNeverReplacesTheFileItWasReadFrom) {
  Scene s("source");
  std::vector<unsigned char> bytes = fx::file_bytes(data_file("amber-rev1.fits"));
  std::string src = s.at("src.fits");
  put(src, std::string(bytes.begin(), bytes.end()));
  // The hard link shares the inode of src.fits and the symbolic link leads to it, so all three
  // names below reach the same file.
  link(src.c_str(), s.at("hard.fits").c_str());
  symlink("src.fits", s.at("soft.fits").c_str());
  int status = 0;
  qv_file *model = qv_file_read(src.c_str(), &status);
  ASSERT_NE(model, nullptr);
  for (const char *name : {"src.fits", "hard.fits", "soft.fits"}) {
    status = 0;
    // Overwrite is on, so the refusal comes from the file being the model's source and not merely
    // from the name existing.
    EXPECT_EQ(qv_file_write(model, s.at(name).c_str(), 1, &status), FILE_NOT_CREATED) << name;
    EXPECT_EQ(qv_last_error()->kind, QV_ERROR_IS_INPUT) << name;
  }
  // Nor do its copies, filters and merges.
  qv_filter_spec all;
  qv_filter_init(&all);
  const qv_file *both[] = {model, model};
  const char *names[] = {"a", "b"};
  status = 0;
  // None of the three was read from a path itself, so each has to carry the source over from the
  // model it was made from.
  qv_file *copy = qv_file_copy(model), *cut = qv_file_filter(model, &all, &status),
          *merged = qv_merge(both, names, 2, nullptr, &status);
  ASSERT_EQ(status, 0);
  // Each derived model is freed in its turn; the one they came from stays alive for the last
  // write.
  for (qv_file *m : {copy, cut, merged}) {
    status = 0;
    EXPECT_EQ(qv_file_write(m, s.at("soft.fits").c_str(), 1, &status), FILE_NOT_CREATED);
    EXPECT_EQ(qv_last_error()->kind, QV_ERROR_IS_INPUT);
    qv_file_free(m);
  }
  // A copy written elsewhere is byte for byte the file.
  status = 0;
  EXPECT_EQ(qv_file_write(model, s.at("copy.fits").c_str(), 0, &status), 0);
  EXPECT_TRUE(fx::file_bytes(s.at("copy.fits")) == bytes);
  // After six refused writes through its three names, the source must still hold the bytes it
  // started with.
  EXPECT_TRUE(fx::file_bytes(src) == bytes);
  qv_file_free(model);
}

} // namespace
