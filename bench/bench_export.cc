// Times quorvel-export against the least its work can cost: reading the file
// with the model plus writing the same text with a plain loop straight over
// the columns, both measured in one run. The loop writes exactly what the
// tool writes for the whole file, so that their outputs can be compared.
#include <fcntl.h>
#include <fitsio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.hh"
#include "oimodel.h"

extern char **environ;

namespace {

using bench::median_high;
using bench::now;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "quorvel-bench-export: %s\n", what.c_str());
  std::exit(1);
}

void usage() {
  std::fprintf(stderr, "usage: quorvel-bench-export --input FILE --export TOOL [--reps N] "
                       "[--output FILE] [--compare] [--markdown]\n"
                       "(make FILE with: quorvel-bench --shape 1m --write FILE)\n");
  std::exit(2);
}

// to_chars writes the shortest text that reads back to the same value of type T, whatever the
// locale. The type therefore matters: a float widened to double first would print more digits. No
// number used here needs 40 characters, so the error code is not looked at.
template <typename T>
void num(std::string &s, T x) {
  char tmp[40];
  s.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, x).ptr);
}

const qv_column *col(const qv_hdu *h, const char *name) {
  const qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr) die(std::string("no column ") + name);
  return c;
}

// The column data comes untyped, so the type is checked before the cast; a column of another type
// would be read as garbage.
const double *dcol(const qv_hdu *h, const char *name) {
  const qv_column *c = col(h, name);
  if (qv_column_type(c) != 'D') die(std::string("not a D column: ") + name);
  return static_cast<const double *>(qv_column_data_const(c));
}

// A keyword that is absent leaves the empty string v starts with. The status stays local and the
// FITS message stack is cleared, so an optional keyword does not count as a failure.
std::string keyword(const qv_hdu *h, const char *key) {
  char v[69] = "";
  int status = 0;
  qv_header_get_string(qv_hdu_header_const(h), key, v, &status);
  fits_clear_errmsg();
  return v;
}

// The returned string belongs to the caller and is freed here once copied. A null one becomes an
// empty cell.
std::string cell(const qv_column *c, long long row) {
  int status = 0;
  char *s = qv_column_string(c, row, &status);
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// The plain loop: standard columns of standard types, the whole file.
void plain_export(const qv_file *f, const char *path, std::FILE *out) {
  std::string buf;
  // Two heading lines, the names and then the units. Their order fixes the order of the appends
  // below: rec covers file to v2, the channel loop covers channel to flag, and tail covers the
  // rest.
  buf += "file,extname,insname,arrname,target_id,target,mjd,stations,u,v,u2,v2,"
         "channel,wavelength,bandwidth,sf_u,sf_v,sf,quantity,unit,"
         "value,error,flag,amptyp,phityp,baseline_length,position_angle,hour_angle,night\n"
         ",,,,,,d,,m,m,m,m,,m,m,1/rad,1/rad,1/rad,,,,,,,,m,deg,h,d\n";
  // Looked up by TARGET_ID for each record. emplace keeps the first row when an id occurs twice.
  std::unordered_map<long long, std::string> targets;
  std::unordered_map<long long, double> ras;
  const qv_hdu *tt = qv_file_table(f, QV_OI_TARGET, 0);
  for (long long r = 0; r < qv_hdu_nrows(tt); r++) {
    const long long id =
        static_cast<const int16_t *>(qv_column_data_const(col(tt, "TARGET_ID")))[r];
    targets.emplace(id, cell(col(tt, "TARGET"), r));
    ras.emplace(id, dcol(tt, "RAEP0")[r]);
  }
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    int kind = qv_hdu_kind(h);
    if (kind != QV_OI_VIS && kind != QV_OI_VIS2 && kind != QV_OI_T3) continue;
    const bool t3 = kind == QV_OI_T3;
    // names, val, err and units run in parallel, and q indexes all four in the channel loop. Their
    // order is also the order of the lines within one channel.
    std::vector<const char *> names;
    if (kind == QV_OI_VIS) names = {"VISAMP", "VISPHI"};
    if (kind == QV_OI_VIS2) names = {"VIS2DATA"};
    if (t3) names = {"T3AMP", "T3PHI"};
    std::vector<const double *> val, err;
    std::vector<std::string> units;
    for (const char *n : names) {
      val.push_back(dcol(h, n));
      // The error column is the name with ERR added, as in T3PHI and T3PHIERR, except that
      // VIS2DATA pairs with VIS2ERR.
      err.push_back(dcol(h, (std::string(n == std::string("VIS2DATA") ? "VIS2" : n) + "ERR").c_str()));
      units.push_back(qv_column_unit(col(h, n)));
    }
    const long nw = qv_hdu_nwave(f, h);
    const long long nr = qv_hdu_nrows(h);
    const qv_hdu *w = qv_hdu_wavelength(f, h);
    const float *wave = static_cast<const float *>(qv_column_data_const(col(w, "EFF_WAVE")));
    const float *band = static_cast<const float *>(qv_column_data_const(col(w, "EFF_BAND")));
    const double *mjd = dcol(h, "MJD");
    const double *u = dcol(h, t3 ? "U1COORD" : "UCOORD"), *v = dcol(h, t3 ? "V1COORD" : "VCOORD");
    const double *u2 = t3 ? dcol(h, "U2COORD") : nullptr, *v2 = t3 ? dcol(h, "V2COORD") : nullptr;
    const int16_t *tid = static_cast<const int16_t *>(qv_column_data_const(col(h, "TARGET_ID")));
    const int16_t *sta = static_cast<const int16_t *>(qv_column_data_const(col(h, "STA_INDEX")));
    const int nsta = t3 ? 3 : 2;
    const unsigned char *flag =
        static_cast<const unsigned char *>(qv_column_data_const(col(h, "FLAG")));
    // Built anew for each data table, since the station numbers have a meaning only within the
    // array that table refers to.
    std::unordered_map<long long, std::string> stations;
    const qv_hdu *a = qv_hdu_array(f, h);
    for (long long r = 0; r < qv_hdu_nrows(a); r++)
      stations.emplace(static_cast<const int16_t *>(qv_column_data_const(col(a, "STA_INDEX")))[r],
                       cell(col(a, "STA_NAME"), r));
    const std::string prefix = std::string(path) + "," + qv_hdu_extname(h) + "," +
                               keyword(h, "INSNAME") + "," + keyword(h, "ARRNAME") + ",";
    // Only OI_VIS has its two type keywords read; the other kinds leave both fields empty but keep
    // their commas, so later columns stay in place.
    const std::string types = kind == QV_OI_VIS
                                  ? keyword(h, "AMPTYP") + "," + keyword(h, "PHITYP") + ","
                                  : std::string(",,");
    const double longitude = qv_hdu_east_longitude(f, h), nightLongitude = qv_hdu_longitude(f, h);
    // Whatever does not change with the channel is formatted once per record, into rec before the
    // channel fields and tail after them, and then copied to each line.
    for (long long r = 0; r < nr; r++) {
      std::string rec = prefix;
      num(rec, tid[r]);
      rec += ',';
      rec += targets[tid[r]];
      rec += ',';
      num(rec, mjd[r]);
      rec += ',';
      // STA_INDEX holds nsta numbers per record, one record after another. The names are joined by
      // hyphens, so a triangle reads like A-B-C.
      for (int s = 0; s < nsta; s++) {
        if (s > 0) rec += '-';
        rec += stations[sta[r * nsta + s]];
      }
      rec += ',';
      num(rec, u[r]);
      rec += ',';
      num(rec, v[r]);
      rec += ',';
      if (t3) num(rec, u2[r]);
      rec += ',';
      if (t3) num(rec, v2[r]);
      rec += ',';
      double su = u[r], sv = v[r];
      // A triangle is represented by its longest side, the third being the sum of the first two.
      // Sides (30, 0) and (0, 40) give a third of (30, 40), lengths 30, 40 and 50, so the third is
      // taken. On a tie the earlier side wins, which is why the comparisons mix > and >=.
      if (t3) {
        double b1 = std::sqrt(u[r] * u[r] + v[r] * v[r]);
        double b2 = std::sqrt(u2[r] * u2[r] + v2[r] * v2[r]);
        double u3 = u[r] + u2[r], v3 = v[r] + v2[r];
        double b3 = std::sqrt(u3 * u3 + v3 * v3);
        if (b2 > b1 && b2 >= b3) {
          su = u2[r];
          sv = v2[r];
        } else if (b3 > b1 && b3 > b2) {
          su = u3;
          sv = v3;
        }
      }
      // The first comma closes the flag field, and types brings its own closing comma.
      std::string tail = ",";
      tail += types;
      num(tail, std::sqrt(su * su + sv * sv));
      tail += ',';
      // u comes first in atan2, so the angle is counted from the v axis towards u: u = 10, v = 0
      // gives 90 degrees.
      num(tail, std::atan2(su, sv) * (180.0 / 3.14159265358979323846));
      tail += ',';
      const double ha = qv_hour_angle(mjd[r], longitude, ras[tid[r]]);
      // A hour angle that is not a number is written as an empty field.
      if (!std::isnan(ha)) num(tail, ha);
      tail += ',';
      num(tail, qv_night(mjd[r], nightLongitude));
      tail += '\n';
      for (long k = 0; k < nw; k++) {
        // The division is done in double, while the wavelength itself is printed from the float
        // below. For example, 66 m at 1.65e-6 m gives 4e7 per radian.
        double lam = wave[k];
        double fu = su / lam, fv = sv / lam;
        for (std::size_t q = 0; q < names.size(); q++) {
          buf += rec;
          num(buf, k + 1);
          buf += ',';
          num(buf, wave[k]);
          buf += ',';
          num(buf, band[k]);
          buf += ',';
          num(buf, fu);
          buf += ',';
          num(buf, fv);
          buf += ',';
          num(buf, std::sqrt(fu * fu + fv * fv));
          buf += ',';
          buf += names[q];
          buf += ',';
          buf += units[q];
          buf += ',';
          // Values lie record by record with nw channels each: with 6 channels, record 2 and k = 3
          // is element 15. The errors and flags use the same index, while the printed channel
          // counts from 1.
          num(buf, val[q][r * nw + k]);
          buf += ',';
          num(buf, err[q][r * nw + k]);
          buf += ',';
          buf += flag[r * nw + k] ? "true" : "false";
          buf += tail;
        }
      }
      // Tested once per record, so the buffer passes 1 MiB by at most about one record's text, and
      // memory does not grow with the file.
      if (buf.size() > (1u << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), out);
        buf.clear();
      }
    }
  }
  // Writes what is left, including the headings when no data table was found.
  std::fwrite(buf.data(), 1, buf.size(), out);
}

double run_tool(const std::string &tool, const std::string &input, const std::string &output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is the tool's standard output. O_TRUNC drops what the plain loop left in the same
  // file.
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char *argv[] = {tool.c_str(), input.c_str(), nullptr};
  double t0 = now();
  pid_t pid;
  if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) != 0)
    die("cannot run " + tool);
  int st;
  // The clock stops after the wait, so the time covers starting the process, its reading and
  // writing, and its exit.
  waitpid(pid, &st, 0);
  double t = now() - t0;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die(tool + " failed");
  return t;
}

// Whether two files hold the same bytes, read a block at a time.
bool same_bytes(const std::string &a, const std::string &b) {
  std::FILE *fa = std::fopen(a.c_str(), "rb"), *fb = std::fopen(b.c_str(), "rb");
  if (fa == nullptr || fb == nullptr) die("cannot read " + a + " or " + b);
  std::vector<char> x(1 << 16), y(1 << 16);
  bool same = true;
  for (;;) {
    // memcmp runs only when both counts agree. Files of 70000 and 65536 bytes with an equal start
    // differ in the second round, 4464 against 0; two counts of 0 mean both ended together.
    size_t n = std::fread(x.data(), 1, x.size(), fa), m = std::fread(y.data(), 1, y.size(), fb);
    if (n != m || std::memcmp(x.data(), y.data(), n) != 0) {
      same = false;
      break;
    }
    if (n == 0) break;
  }
  std::fclose(fa);
  std::fclose(fb);
  return same;
}

} // namespace

int main(int argc, char **argv) {
  std::string input, tool, output = "/dev/null";
  int reps = 3;
  bool markdown = false, compare = false;
  bench::each_option(argc, argv, usage, [&](const std::string &a, auto &value) {
    if (a == "--input") input = value();
    else if (a == "--export") tool = value();
    else if (a == "--reps") reps = std::atoi(value().c_str());
    else if (a == "--output") output = value();
    else if (a == "--compare") compare = true;
    else if (a == "--markdown") markdown = true;
    else return false;
    return true;
  });
  if (input.empty() || tool.empty() || reps < 1) usage();

  std::vector<double> tRead, tPlain, tTool;
  for (int rep = 0; rep < reps; rep++) {
    int status = 0;
    double t0 = now();
    qv_file *f = qv_file_read(input.c_str(), &status);
    tRead.push_back(now() - t0);
    if (f == nullptr) die("cannot read " + input);
    std::FILE *out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) die("cannot write " + output);
    t0 = now();
    plain_export(f, input.c_str(), out);
    // Closing is inside the timing because it flushes the text still held by stdio.
    std::fclose(out);
    tPlain.push_back(now() - t0);
    qv_file_free(f);
    // This has to come before the timed run below, which overwrites the plain loop's output. The
    // tool's copy is removed before a difference ends the program.
    if (compare && rep == 0) {
      run_tool(tool, input, output + ".tool");
      bool same = same_bytes(output, output + ".tool");
      std::remove((output + ".tool").c_str());
      if (!same) die("quorvel-export and the plain loop write different text");
    }
    tTool.push_back(run_tool(tool, input, output));
  }
  double read = median_high(tRead), plain = median_high(tPlain), exported = median_high(tTool);
  // The tool has to read and write, so it is set against the sum of both: 1.5 s against 0.4 s +
  // 0.6 s gives 1.50. A missed target changes the markdown text, not the exit status.
  double ratio = exported / (read + plain);
  if (markdown) {
    std::printf("| file | read s | plain text s | quorvel-export s | ratio | target |\n"
                "|---|---|---|---|---|---|\n| %s | %.3f | %.3f | %.3f | %.2f | %s |\n",
                input.c_str(), read, plain, exported, ratio, ratio <= 2.0 ? "met (<= 2)" : "MISSED");
  } else {
    std::printf("read %.3f s, plain text %.3f s, quorvel-export %.3f s: %.2f x read + text%s\n",
                read, plain, exported, ratio, compare ? " (same text)" : "");
  }
  return 0;
}
