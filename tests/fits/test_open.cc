// The one way in: what every kind of input that is no readable OIFITS file
// says, gzip-compressed files, and the per-thread last error that carries it.
#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "oimodel.h"
#include "qverror.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The lambda runs on the first call only, so the file is written once and later calls just return
// its path. The language guards the initialisation of a local static, so the threads of LastError
// may call this at the same time.
std::string sample() {
  static std::string path = [] {
    std::string p = fx::temp_path("open-sample.fits");
    fx::write_sample(p);
    return p;
  }();
  return path;
}

// ASSERT_* needs a function that returns void, and a failure here leaves only this helper, not the
// test that called it.
void gzip_to(const std::string &path, const Bytes &bytes) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  // gzwrite returns the count of uncompressed bytes as an int, and 0 on error, so a match means
  // the whole input was taken, whatever size it packs to.
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  gzclose(gz);
}

// What a caller learns from one read. Equality takes in all four fields, so the right status with
// another failure's message still counts as different.
struct Outcome {
  bool read = false;
  int status = 0, kind = 0;
  std::string message;
  bool operator==(const Outcome &o) const {
    return read == o.read && status == o.status && kind == o.kind && message == o.message;
  }
};

Outcome read(const std::string &path, bool oifits = true) {
  Outcome o;
  // Clearing first means that an error found below comes from this call and not from an earlier
  // one on the same thread.
  qv_error_clear();
  qv_file *f = oifits ? qv_file_read_oifits(path.c_str(), &o.status)
                      : qv_file_read(path.c_str(), &o.status);
  o.read = f != nullptr;
  qv_file_free(f);
  // The message is copied into a string because the next read on this thread clears the error it
  // came from.
  if (const qv_error *e = qv_last_error()) {
    o.kind = e->kind;
    o.message = e->message;
  }
  return o;
}

struct Input {
  const char *name;
  std::function<void(const std::string &)> make;
  int kind;
  const char *message; // what it begins with
};

// Each maker is given the path to fill, so a test can build the same input under a name of its
// own. LastError picks its four cases by name: renaming one of them here makes its count check
// fail.
std::vector<Input> inputs() {
  return {
      {"missing", [](const std::string &) {}, QV_ERROR_NOT_FOUND, "No such file or directory"},
      {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, QV_ERROR_NOT_REGULAR,
       "Is a directory"},
      {"FIFO without a writer", [](const std::string &p) { mkfifo(p.c_str(), 0644); },
       QV_ERROR_NOT_REGULAR, "not a regular file"},
      {"empty", [](const std::string &p) { fx::write_bytes(p, {}); }, QV_ERROR_NOT_FITS,
       "empty file, not a FITS file"},
      {"text", [](const std::string &p) { fx::write_bytes(p, Bytes(4000, 'x')); },
       QV_ERROR_NOT_FITS, "not a FITS file"},
      // Files up to 4 MB are read whole as they are opened, larger ones in parts.
      {"text of more than 4 MB", [](const std::string &p) { fx::write_bytes(p, Bytes((4 << 20) + 1, 'x')); },
       QV_ERROR_NOT_FITS, "not a FITS file"},
      {"the beginning of SIMPLE only", [](const std::string &p) { fx::write_bytes(p, {'S', 'I', 'M', 'P', 'L'}); },
       QV_ERROR_NOT_FITS, "not a FITS file"},
      {"truncated", [](const std::string &p) {
         // A FITS file is a whole number of 2880-byte blocks, so half of it plus 100 never ends on
         // a block boundary: 28800 bytes become 14500, five blocks and 100 bytes.
         Bytes b = fx::file_bytes(sample());
         b.resize(b.size() / 2 + 100);
         fx::write_bytes(p, b);
       }, QV_ERROR_DAMAGED, "damaged FITS file: HDU "},
      {"an image only", [](const std::string &p) { fx::FitsBuilder(p).image(); },
       QV_ERROR_NOT_OIFITS, "not an OIFITS file (no OI_TARGET table)"},
      {"gzip of text", [](const std::string &p) { gzip_to(p, Bytes(4000, 'x')); },
       QV_ERROR_NOT_FITS, "not a FITS file (gzip-compressed)"},
      {"gzip cut short", [](const std::string &p) {
         std::string whole = p + ".whole";
         gzip_to(whole, fx::file_bytes(sample()));
         Bytes b = fx::file_bytes(whole);
         // The first half still begins with the gzip header, so the input is taken for gzip and
         // fails only where the stream stops before its end.
         b.resize(b.size() / 2);
         fx::write_bytes(p, b);
       }, QV_ERROR_DAMAGED, "damaged gzip data"},
  };
}

TEST(OpenInput, EveryKindOfUnreadableInputSaysWhatItIs) {
  std::vector<Input> cases = inputs();
  if (geteuid() != 0) // root reads anything
    cases.push_back({"unreadable", [](const std::string &p) {
                       // The bytes go in before the mode is taken away, since mode 0 would keep a
                       // non-root process from opening the file to write.
                       fx::write_bytes(p, fx::file_bytes(sample()));
                       chmod(p.c_str(), 0);
                     }, QV_ERROR_PERMISSION, "Permission denied"});
  for (const Input &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path(std::string("open-") + c.name);
    c.make(path);
    auto start = std::chrono::steady_clock::now();
    Outcome o = read(path);
    // A FIFO is refused at once, not waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(o.read);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.kind, c.kind);
    // rfind from position 0 can match only at the start, so this tests a prefix; what follows "HDU
    // " in the truncated case is left open.
    EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o.message;
  }
}

TEST(OpenInput, AGzipFileReadsAsTheFileItHolds) {
  std::string gz = fx::temp_path("open-sample.fits.gz");
  Bytes plain = fx::file_bytes(sample());
  gzip_to(gz, plain);
  // Two members one after the other, as `cat a.gz b.gz` makes, are one file.
  std::string two = fx::temp_path("open-two-members.gz");
  // Integer division rounds down to whole FITS blocks: 20160 bytes are 7 blocks, 7 / 2 gives 3,
  // and the first member holds 8640 bytes.
  size_t half = plain.size() / 2880 / 2 * 2880;
  gzip_to(two + ".1", Bytes(plain.begin(), plain.begin() + half));
  gzip_to(two + ".2", Bytes(plain.begin() + half, plain.end()));
  Bytes joined = fx::file_bytes(two + ".1"), second = fx::file_bytes(two + ".2");
  joined.insert(joined.end(), second.begin(), second.end());
  fx::write_bytes(two, joined);
  // "memory" is a marker, not a path: it sends the two-member bytes through qv_file_read_memory,
  // so joined members are tried from a file and from a buffer.
  for (const std::string &p : {gz, two, std::string("memory")}) {
    SCOPED_TRACE(p);
    int status = 0;
    Bytes packed = fx::file_bytes(two);
    qv_file *f = p == "memory" ? qv_file_read_memory(packed.data(), packed.size(), &status)
                               : qv_file_read_oifits(p.c_str(), &status);
    ASSERT_NE(f, nullptr) << qv_last_error()->message;
    void *bytes = nullptr;
    size_t size = 0;
    qv_file_write_memory(f, &bytes, &size, &status);
    EXPECT_TRUE(Bytes(static_cast<unsigned char *>(bytes), static_cast<unsigned char *>(bytes) + size) ==
                plain);
    // The buffer from qv_file_write_memory belongs to the caller and is released with free, apart
    // from the model.
    std::free(bytes);
    qv_file_free(f);
  }
}

// Two threads read damaged files over and over, each its own two: every
// failure carries its own reason, never the other thread's, never none.
TEST(LastError, EachThreadKeepsItsOwnReason) {
  std::vector<Input> all = inputs();
  std::vector<std::string> paths;
  std::vector<Outcome> expected;
  // This list fixes the order of paths and expected, whatever the order in inputs(): the first
  // thread takes indexes 0 and 1, the second 2 and 3.
  for (const char *name : {"truncated", "text", "missing", "an image only"}) {
    for (const Input &c : all)
      if (std::string(c.name) == name) {
        paths.push_back(fx::temp_path(std::string("threads-") + name));
        c.make(paths.back());
        expected.push_back(read(paths.back()));
      }
  }
  ASSERT_EQ(paths.size(), 4u);
  // If two outcomes were equal, a reason leaking from one thread into the other could pass
  // unnoticed, so every pair has to differ.
  for (size_t i = 0; i < expected.size(); i++)
    for (size_t j = i + 1; j < expected.size(); j++) ASSERT_FALSE(expected[i] == expected[j]);
  std::atomic<int> wrong{0}, done{0};
  auto work = [&](size_t first) {
    for (int n = 0; n < 1500; n++) {
      size_t k = first + n % 2;
      if (!(read(paths[k]) == expected[k])) wrong++;
      // A success in between sets no error.
      if (n % 100 == 0 && (read(sample()).read != true || qv_last_error() != nullptr)) wrong++;
      done++;
    }
  };
  std::thread a(work, 0), b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 3000);
  EXPECT_EQ(wrong.load(), 0);
  // The model's own refusals (not only reading) are the thread's as well.
  qv_file *f = qv_file_new(2);
  // Leaves the missing file's error on the main thread, where it must still stand after the other
  // thread has failed for a reason of its own.
  Outcome mine = read(paths[2]);
  std::thread c([&] {
    int st = 0;
    qv_header_set_string(qv_hdu_header(qv_file_hdu(f, 0)), "NAXIS", "x", nullptr, &st);
    EXPECT_NE(st, 0);
    ASSERT_NE(qv_last_error(), nullptr);
    EXPECT_STREQ(qv_last_error()->message, "keyword NAXIS cannot be set");
  });
  c.join();
  ASSERT_NE(qv_last_error(), nullptr);
  EXPECT_EQ(qv_last_error()->message, mine.message);
  qv_file_free(f);
}

} // namespace
