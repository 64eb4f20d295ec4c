// Benchmark of the complete model: reading a file into the model against the
// least it can cost (the file's bytes read into one buffer and swapped to
// native order), writing it against plain CFITSIO column-block writes of
// the same columns and cards, and the peak memory of a read against the
// model's own data. The files are those of quorvel-bench (--write).
#include <fcntl.h>
#include <fitsio.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oimodel.h"

namespace {

using bench::median;
using bench::now;
using bench::seconds_of;

[[noreturn]] void die(const char *what) {
  char msg[FLEN_ERRMSG] = "";
  fits_read_errmsg(msg);
  fprintf(stderr, "quorvel-bench-model: %s %s\n", what, msg);
  exit(2);
}

// The heap kept between reads, as quorvel-bench keeps it for its warm reads.
void keep_heap() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 2147483647);
}

qv_file *read_model(const char *path) {
  int status = 0;
  qv_file *f = qv_file_read(path, &status);
  if (!f) die("cannot read");
  return f;
}

// The floor of a read: every byte of the file into one buffer, in blocks of
// 4 MB, and swapped in place as 8-byte words.
volatile uint64_t sink;
void floor_read(const char *path) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("cannot open");
  size_t size = static_cast<size_t>(st.st_size);
  unsigned char *buf = static_cast<unsigned char *>(malloc(size + 8));
  for (size_t off = 0; off < size;) {
    ssize_t n = pread(fd, buf + off, std::min<size_t>(4u << 20, size - off), static_cast<off_t>(off));
    if (n <= 0) die("cannot read");
    off += static_cast<size_t>(n);
  }
  close(fd);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v;
    memcpy(&v, buf + i, 8);
    v = __builtin_bswap64(v);
    memcpy(buf + i, &v, 8);
  }
  sink = buf[size / 2];
  free(buf);
}

double read_once(const std::string &how, const char *path) {
  if (how == "model") {
    qv_file *f = nullptr;
    double t = seconds_of([&] { f = read_model(path); });
    qv_file_free(f);
    return t;
  }
  return seconds_of([&] { floor_read(path); });
}

// The model's own data: column buffers, masks, raw data and header bytes.
size_t model_bytes(const qv_file *f) {
  size_t n = 0;
  for (int i = 0; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    size_t raw = 0;
    qv_hdu_raw_data(h, &raw);
    n += raw + 80 * static_cast<size_t>(qv_header_ncards(qv_hdu_header_const(h)));
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      const qv_column *col = qv_hdu_column(h, c);
      size_t cells = static_cast<size_t>(qv_column_row_elems(col)) * static_cast<size_t>(qv_hdu_nrows(h));
      n += cells * qv_column_elem_size(col) + (qv_column_undefined(col) ? cells : 0);
    }
  }
  return n;
}

long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  size_t k = strlen(key);
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, k) == 0 && line[k] == ':') v = atol(line + k + 1);
  if (f) fclose(f);
  return v;
}

// A plain CFITSIO writer of a model's tables: the same columns and cards,
// each column written with fits_write_col over blocks of rows from the
// model's native buffers. Everything it needs is prepared before timing.
struct PlainCol {
  int datatype;
  std::vector<char *> strings; // 'A': one pointer per row
  std::vector<std::vector<char>> text;
};
struct PlainHdu {
  const qv_hdu *h;
  std::vector<std::string> ttype, tform, cards;
  std::vector<PlainCol> cols;
};

bool layout(const char *card) {
  static const char *const keys[] = {"XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "TFIELDS",
                                     "TTYPE",    "TFORM",  "SIMPLE", "EXTEND", "EXTNAME"};
  for (const char *k : keys)
    if (strncmp(card, k, strlen(k)) == 0) return true;
  return false;
}

std::vector<PlainHdu> plain_plan(const qv_file *f) {
  std::vector<PlainHdu> out;
  for (int i = 0; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    PlainHdu p{h, {}, {}, {}, {}};
    const qv_header *hd = qv_hdu_header_const(h);
    for (int c = 0; c < qv_header_ncards(hd); c++)
      if (!layout(qv_header_card(hd, c))) p.cards.push_back(qv_header_card(hd, c));
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      const qv_column *col = qv_hdu_column(h, c);
      p.ttype.push_back(qv_column_name(col));
      p.tform.push_back(std::to_string(qv_column_repeat(col)) + qv_column_type(col));
      PlainCol pc{};
      switch (qv_column_type(col)) {
      case 'A': pc.datatype = TSTRING; break;
      case 'L': pc.datatype = TLOGICAL; break;
      case 'B': pc.datatype = TBYTE; break;
      case 'I': pc.datatype = TSHORT; break;
      case 'J': pc.datatype = TINT; break;
      case 'K': pc.datatype = TLONGLONG; break;
      case 'E': pc.datatype = TFLOAT; break;
      case 'D': pc.datatype = TDOUBLE; break;
      default: die("the plain writer takes A, L, B, I, J, K, E and D columns");
      }
      if (pc.datatype == TSTRING) {
        long w = qv_column_repeat(col);
        const char *d = static_cast<const char *>(qv_column_data_const(col));
        for (long long r = 0; r < qv_hdu_nrows(h); r++) {
          pc.text.emplace_back(d + r * w, d + r * w + w);
          pc.text.back().push_back('\0');
        }
        for (auto &t : pc.text) pc.strings.push_back(t.data());
      }
      p.cols.push_back(std::move(pc));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void plain_write(const std::string &path, std::vector<PlainHdu> &plan) {
  int status = 0;
  fitsfile *fp = nullptr;
  fits_create_diskfile(&fp, path.c_str(), &status);
  for (PlainHdu &p : plan) {
    if (qv_hdu_kind(p.h) == QV_OTHER) {
      long naxes[1] = {0};
      fits_create_img(fp, 8, 0, naxes, &status);
    } else {
      std::vector<char *> tt, tf;
      for (auto &s : p.ttype) tt.push_back(&s[0]);
      for (auto &s : p.tform) tf.push_back(&s[0]);
      fits_create_tbl(fp, BINARY_TBL, 0, static_cast<int>(tt.size()), tt.data(), tf.data(), nullptr,
                      const_cast<char *>(qv_hdu_extname(p.h)), &status);
    }
    for (auto &c : p.cards) fits_write_record(fp, c.c_str(), &status);
    if (qv_hdu_kind(p.h) == QV_OTHER) continue;
    long long nrows = qv_hdu_nrows(p.h);
    long block = 1;
    fits_get_rowsize(fp, &block, &status);
    block = std::max(1L, block);
    for (long long first = 1; first <= nrows; first += block) {
      long n = static_cast<long>(std::min<long long>(block, nrows - first + 1));
      for (size_t c = 0; c < p.cols.size(); c++) {
        const qv_column *col = qv_hdu_column(p.h, static_cast<int>(c));
        int colnum = static_cast<int>(c + 1);
        if (p.cols[c].datatype == TSTRING) {
          fits_write_col(fp, TSTRING, colnum, first, 1, n, &p.cols[c].strings[first - 1], &status);
        } else {
          long per = qv_column_row_elems(col);
          const char *d = static_cast<const char *>(qv_column_data_const(col));
          fits_write_col(fp, p.cols[c].datatype, colnum, first, 1, n * per,
                         const_cast<char *>(d + (first - 1) * per * qv_column_elem_size(col)), &status);
        }
      }
    }
  }
  fits_close_file(fp, &status);
  if (status) die("the plain write failed");
}

std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string s = buf;
  return s.substr(0, s.rfind('/'));
}

// Runs a program and returns what it printed.
std::string run(const std::vector<std::string> &args) {
  std::string out;
  int ws = bench::capture(args[0].c_str(), args, out);
  if (ws < 0) die("pipe");
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die(("the child " + args[0] + " failed").c_str());
  return out;
}

struct Result {
  std::string shape;
  double mb = 0, readModel = NAN, readFloor = NAN, warmModel = NAN, warmFloor = NAN;
  double writeModel = NAN, writeFloor = NAN;
  double peakMB = NAN, dataMB = NAN;
};

int usage(FILE *out, int code) {
  fprintf(out,
          "usage: quorvel-bench-model [--shape NAME[,NAME...]] [--reps N] [--dir DIR] [--markdown]\n"
          "       quorvel-bench-model --time-read model|floor FILE [--warm N]\n"
          "       quorvel-bench-model --peak FILE\n"
          "shapes are those of quorvel-bench (1m, 100k, 20k, wide, tables, tiny);\n"
          "default: tiny\n");
  return code;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--time-read") {
    int warm = args.size() == 5 && args[3] == "--warm" ? atoi(args[4].c_str()) : 0;
    if (warm > 0) keep_heap();
    double first = read_once(args[1], args[2].c_str());
    std::vector<double> again;
    for (int i = 0; i < warm; i++) again.push_back(read_once(args[1], args[2].c_str()));
    printf("%.6f", first);
    if (warm > 0) printf(" %.6f", median(again));
    printf("\n");
    return 0;
  }
  if (args.size() == 2 && args[0] == "--peak") {
    long before = status_kb("VmHWM");
    qv_file *f = read_model(args[1].c_str());
    long after = status_kb("VmHWM");
    printf("%ld %zu\n", (after - before) * 1024, model_bytes(f));
    qv_file_free(f);
    return 0;
  }
  std::string shapes = "tiny", dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  int reps = 5;
  bool markdown = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--shape" && i + 1 < args.size()) shapes = args[++i];
    else if (args[i] == "--reps" && i + 1 < args.size()) reps = std::max(1, atoi(args[++i].c_str()));
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--markdown") markdown = true;
    else if (args[i] == "--help") return usage(stdout, 0);
    else return usage(stderr, 2);
  }
  std::string bench = self_dir() + "/quorvel-bench", self = self_dir() + "/quorvel-bench-model";
  std::vector<Result> results;
  for (size_t at = 0; at <= shapes.size();) {
    size_t comma = shapes.find(',', at);
    if (comma == std::string::npos) comma = shapes.size();
    Result r;
    r.shape = shapes.substr(at, comma - at);
    at = comma + 1;
    std::string path = dir + "/quorvel-model-" + r.shape + ".fits";
    std::string out = dir + "/quorvel-model-" + r.shape + "-out.fits";
    unlink(path.c_str());
    run({bench, "--write", path, "--shape", r.shape});
    struct stat st;
    stat(path.c_str(), &st);
    r.mb = st.st_size / 1e6;
    // What is timed is the same work: the model reads and writes the file
    // back byte for byte.
    {
      qv_file *f = read_model(path.c_str());
      int status = 0;
      unlink(out.c_str());
      if (qv_file_write(f, out.c_str(), 0, &status)) die("cannot write");
      std::string cmp = "cmp -s '" + path + "' '" + out + "'";
      if (system(cmp.c_str()) != 0) die("the model's copy differs from its input");
      qv_file_free(f);
    }
    std::vector<double> rm, rf, wm, wf;
    for (int i = 0; i < reps; i++) {
      rf.push_back(strtod(run({self, "--time-read", "floor", path}).c_str(), nullptr));
      rm.push_back(strtod(run({self, "--time-read", "model", path}).c_str(), nullptr));
    }
    r.readModel = median(rm);
    r.readFloor = median(rf);
    {
      std::string a = run({self, "--time-read", "floor", path, "--warm", std::to_string(reps)});
      std::string b = run({self, "--time-read", "model", path, "--warm", std::to_string(reps)});
      double x;
      sscanf(a.c_str(), "%lf %lf", &x, &r.warmFloor);
      sscanf(b.c_str(), "%lf %lf", &x, &r.warmModel);
    }
    qv_file *f = read_model(path.c_str());
    std::vector<PlainHdu> plan = plain_plan(f);
    for (int i = 0; i < reps; i++) {
      unlink(out.c_str());
      wf.push_back(seconds_of([&] { plain_write(out, plan); }));
      unlink(out.c_str());
      int status = 0;
      wm.push_back(seconds_of([&] { qv_file_write(f, out.c_str(), 0, &status); }));
      if (status) die("cannot write");
    }
    unlink(out.c_str());
    qv_file_free(f);
    plan.clear();
    malloc_trim(0);
    r.writeModel = median(wm);
    r.writeFloor = median(wf);
    size_t peak = 0, data = 0;
    sscanf(run({self, "--peak", path}).c_str(), "%zu %zu", &peak, &data);
    r.peakMB = peak / 1e6;
    r.dataMB = data / 1e6;
    unlink(path.c_str());
    results.push_back(r);
    printf("shape %s: file %.1f MB\n", r.shape.c_str(), r.mb);
    printf("  read: model %.4f s, floor %.4f s, ratio %.2f (<= 1.3); warm: %.4f s, %.4f s, %.2f\n",
           r.readModel, r.readFloor, r.readModel / r.readFloor, r.warmModel, r.warmFloor,
           r.warmModel / r.warmFloor);
    printf("  write: model %.4f s, CFITSIO blocks %.4f s, ratio %.2f (<= 1.2)\n", r.writeModel,
           r.writeFloor, r.writeModel / r.writeFloor);
    printf("  memory: peak of a read %.1f MB, model data %.1f MB, ratio %.3f (<= 1.1)\n", r.peakMB,
           r.dataMB, r.peakMB / r.dataMB);
    fflush(stdout);
  }
  if (markdown) {
    printf("\n| shape | file MB | read: model s | read: floor s | ratio (<= 1.3) | warm: model s "
           "| warm: floor s | warm ratio | write: model s | write: CFITSIO blocks s | ratio (<= 1.2) "
           "| peak of a read MB | model data MB | ratio (<= 1.1) |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
      printf("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f | %.1f | %.1f | %.3f |\n",
             r.shape.c_str(), r.mb, r.readModel, r.readFloor, r.readModel / r.readFloor, r.warmModel,
             r.warmFloor, r.warmModel / r.warmFloor, r.writeModel, r.writeFloor,
             r.writeModel / r.writeFloor, r.peakMB, r.dataMB, r.peakMB / r.dataMB);
  }
  return 0;
}
