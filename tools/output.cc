/*
 * Writes a tool's result through the library's qv_output calls and turns their failures into text
 * for the user. write_output() hands a stdio stream to a caller's function, while write_model()
 * has the library write a whole model to the descriptor; both begin an output, fill it and commit
 * it. output_allowed() asks beforehand whether the path would be accepted, without beginning one.
 * On failure the reason goes to *why.
 */
#include "output.hh"

#include <fitsio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qverror.h"
#include "qvpublish.h"

namespace cli {

namespace {

std::vector<const char *> pointers(const std::vector<std::string> &inputs) {
  std::vector<const char *> out;
  for (const std::string &s : inputs) out.push_back(s.c_str());
  return out;
}

int flags(bool overwrite) { return overwrite ? QV_OUTPUT_OVERWRITE : 0; }

} // namespace

std::string output_failure() {
  const qv_error *e = qv_last_error();
  if (e == nullptr) return "cannot write";
  if (e->kind == QV_ERROR_EXISTS) return "already exists (use --overwrite to replace it)";
  return e->message;
}

bool output_allowed(const char *path, bool overwrite, const std::vector<std::string> &inputs,
                    std::string *why) {
  int status = 0;
  std::vector<const char *> in = pointers(inputs);
  if (qv_output_check(path, flags(overwrite), in.data(), static_cast<int>(in.size()), &status) ==
      0)
    return true;
  *why = output_failure();
  return false;
}

bool write_output(const char *path, bool overwrite, const std::vector<std::string> &inputs,
                  const std::function<bool(std::FILE *, std::string *)> &write,
                  std::string *why) {
  int status = 0;
  std::vector<const char *> in = pointers(inputs);
  qv_output *out =
      qv_output_begin(path, flags(overwrite), in.data(), static_cast<int>(in.size()), &status);
  if (out == nullptr) {
    *why = output_failure();
    return false;
  }
  // fclose() closes the descriptor its stream owns, so the stream gets a duplicate and the
  // output's own descriptor stays open for the commit.
  int fd = dup(qv_output_fd(out));
  std::FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  bool ok = f != nullptr && write(f, why);
  if (f == nullptr) {
    *why = std::string("cannot write: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
  } else if (std::fclose(f) != 0 && ok) {
    *why = std::string("cannot write: ") + std::strerror(errno);
    // fclose() flushes what is still buffered, so a full disk may first show here; had the writer
    // failed already, its own message would stand.
    ok = false;
  }
  // The commit runs after a failure too, told of it by a nonzero status.
  if (!ok) status = WRITE_ERROR;
  if (qv_output_commit(out, &status) == 0) return true;
  if (ok) *why = output_failure();
  return false;
}

bool write_model(const qv_file *model, const char *path, bool overwrite,
                 const std::vector<std::string> &inputs, std::string *why) {
  int status = 0;
  std::vector<const char *> in = pointers(inputs);
  qv_output *out =
      qv_output_begin(path, flags(overwrite), in.data(), static_cast<int>(in.size()), &status);
  if (out != nullptr) {
    qv_file_write_fd(model, qv_output_fd(out), &status);
    qv_output_commit(out, &status);
  }
  if (status == 0) return true;
  *why = output_failure();
  return false;
}

} // namespace cli
