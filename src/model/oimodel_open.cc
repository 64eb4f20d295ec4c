// The model's entries over the one way in (src/fits/open): the fits layer
// opens, inflates and names the kind of failure; this builds the model.
#include <fitsio.h>

#include <cstdlib>
#include <memory>

#include "error.hh"
#include "oimodel.hh"
#include "open.hh"

using quorvel::set_error;

namespace {

qv_file *read_maybe_gzip(const unsigned char *bytes, size_t size, int *status) {
  quorvel::open::Plain plain;
  if (!quorvel::open::plain_fits(bytes, size, &plain, status)) return nullptr;
  return quorvel::model::read_bytes(plain.bytes, plain.size, status);
}

} // namespace

extern "C" {

qv_file *qv_file_read(const char *path, int *status) {
  if (*status) return nullptr;
  quorvel::open::Input in;
  unsigned char *whole = nullptr;
  size_t size = 0;
  if (!quorvel::open::open_input_whole(path, &in, quorvel::model::kReadWhole, &whole, &size, status))
    return nullptr;
  qv_file *f = nullptr;
  std::unique_ptr<unsigned char, decltype(&std::free)> held(whole, &std::free);
  if (whole && size == static_cast<size_t>(in.st.st_size)) {
    // A small file, read whole as it was opened.
    f = in.gzip ? read_maybe_gzip(whole, size, status) : quorvel::model::read_bytes(whole, size, status);
  } else if (in.gzip) {
    // Compressed files are small beside what they hold: read whole.
    size_t done = 0;
    unsigned char *bytes = quorvel::open::read_whole(in, &done);
    f = read_maybe_gzip(bytes, done, status);
    std::free(bytes);
  } else {
    f = quorvel::model::read_descriptor(in.fd, static_cast<unsigned long long>(in.st.st_size),
                                        status);
  }
  if (f == nullptr) {
    quorvel::open::reader_failed(*status);
    return nullptr;
  }
  f->sources.push_back({in.st.st_dev, in.st.st_ino});
  return f;
}

qv_file *qv_file_read_memory(const void *bytes, size_t size, int *status) {
  if (*status) return nullptr;
  static const unsigned char none = 0;
  const unsigned char *p = bytes ? static_cast<const unsigned char *>(bytes) : &none;
  qv_file *f = read_maybe_gzip(p, bytes ? size : 0, status);
  if (f == nullptr) quorvel::open::reader_failed(*status);
  return f;
}

int qv_file_is_oifits(const qv_file *file) {
  return file != nullptr && qv_file_count(file, QV_OI_TARGET) > 0;
}

qv_file *qv_file_read_oifits(const char *path, int *status) {
  qv_file *f = qv_file_read(path, status);
  if (f == nullptr || qv_file_is_oifits(f)) return f;
  qv_file_free(f);
  set_error(QV_ERROR_NOT_OIFITS, 0, "not an OIFITS file (no OI_TARGET table)");
  *status = BAD_HDU_NUM;
  return nullptr;
}

} // extern "C"
