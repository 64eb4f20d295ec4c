// Benchmarks of the analysis layer against the targets it was built for:
// model observables for a million points on one core, a binary's fit map on
// a PIONIER-like night on two cores, and an 80 x 80 chi2 map on one core.
// Each line gives the median time, the target and their ratio. The program
// pins itself to that many CPUs for each (the first of those it may use, or
// --cpus), and the analysis sizes its thread pool from that affinity.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oianalysis.h"
#include "oimodel.h"

namespace {

int reps = 5;
bool smoke = false;
std::vector<int> cpus; // those this program may use, or --cpus

void usage() {
  std::fprintf(stderr,
               "usage: quorvel-bench-analysis [--reps N] [--smoke] [--markdown] [--cpus LIST]\n"
               "  [--only observables,fitmap,chi2map,allcpus]\n");
  std::exit(2);
}

// Runs on the first n CPUs of `cpus`; false when there are fewer.
bool pin(int n) {
  if (static_cast<int>(cpus.size()) < n) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < n; i++) CPU_SET(cpus[i], &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string first_line(const char *path, const char *prefix) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string out = "?";
  while (std::fgets(line, sizeof line, f))
    if (prefix == nullptr || std::strncmp(line, prefix, std::strlen(prefix)) == 0) {
      out = line;
      if (prefix != nullptr) out = out.substr(out.find(':') + 2);
      break;
    }
  std::fclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "0-3,6": the first n CPUs of `cpus`, runs of consecutive ones joined.
std::string cpu_list(int n) {
  std::string s;
  n = std::min(n, static_cast<int>(cpus.size()));
  for (int i = 0; i < n;) {
    int j = i;
    while (j + 1 < n && cpus[j + 1] == cpus[j] + 1) j++;
    s += (s.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) s += (j == i + 1 ? "," : "-") + std::to_string(cpus[j]);
    i = j + 1;
  }
  return s;
}

// The 1, 5 and 15 minute load averages.
std::string load_average() {
  std::string l = first_line("/proc/loadavg", nullptr);
  size_t at = 0;
  for (int k = 0; k < 3 && at != std::string::npos; k++) at = l.find(' ', at + 1);
  return at == std::string::npos ? l : l.substr(0, at);
}


void check(int status, const char *what) {
  if (status != 0) {
    std::fprintf(stderr, "quorvel-bench-analysis: %s failed (%d)\n", what, status);
    std::exit(1);
  }
}

double *dcol(qv_hdu *h, const char *name) {
  return static_cast<double *>(qv_column_data(qv_hdu_find_column(h, name)));
}

// Four telescopes over `nrec` records (the sky turning 0.05 rad each), V2 of
// six baselines and closure phases of four triangles over `nwave` channels
// of the H band; the values are the model's, noiseless, from simulate.
qv_file *night(int nrec, int nwave, bool t3) {
  int st = 0;
  qv_file *f = qv_file_new(2);
  qv_hdu *tg = qv_file_add_table(f, QV_OI_TARGET, 2, 1, 0, -1, &st);
  static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(tg, "TARGET_ID")))[0] = 1;
  qv_hdu *wl = qv_file_add_table(f, QV_OI_WAVELENGTH, 2, nwave, 0, -1, &st);
  qv_header_set_string(qv_hdu_header(wl), "INSNAME", "BENCH", nullptr, &st);
  auto *w = static_cast<float *>(qv_column_data(qv_hdu_find_column(wl, "EFF_WAVE")));
  auto *b = static_cast<float *>(qv_column_data(qv_hdu_find_column(wl, "EFF_BAND")));
  for (int k = 0; k < nwave; k++) {
    w[k] = static_cast<float>(1.5e-6 + 0.3e-6 * k / std::max(nwave - 1, 1));
    b[k] = static_cast<float>(0.3e-6 / std::max(nwave, 1));
  }
  const double st4[4][2] = {{0, 0}, {32, 12}, {-20, 58}, {70, 96}};
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const int tri[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  auto bl = [&](int a, int c, int r, double *u, double *v) {
    double du = st4[c][0] - st4[a][0], dv = st4[c][1] - st4[a][1], h = 0.05 * r;
    *u = du * std::cos(h) - dv * std::sin(h);
    *v = 0.8 * (du * std::sin(h) + dv * std::cos(h));
  };
  auto name = [&](qv_hdu *h) {
    qv_header_set_string(qv_hdu_header(h), "INSNAME", "BENCH", nullptr, &st);
    qv_header_set_string(qv_hdu_header(h), "ARRNAME", "BENCH", nullptr, &st);
    qv_header_set_string(qv_hdu_header(h), "DATE-OBS", "2020-01-01", nullptr, &st);
    auto *id = static_cast<int16_t *>(qv_column_data(qv_hdu_find_column(h, "TARGET_ID")));
    for (long long r = 0; r < qv_hdu_nrows(h); r++) id[r] = 1;
  };
  qv_hdu *v2 = qv_file_add_table(f, QV_OI_VIS2, 2, 6LL * nrec, nwave, -1, &st);
  name(v2);
  double *u = dcol(v2, "UCOORD"), *v = dcol(v2, "VCOORD"), *e = dcol(v2, "VIS2ERR");
  for (int r = 0; r < nrec; r++)
    for (int p = 0; p < 6; p++) bl(pairs[p][0], pairs[p][1], r, &u[r * 6 + p], &v[r * 6 + p]);
  for (long long i = 0; i < 6LL * nrec * nwave; i++) e[i] = 0.02;
  if (t3) {
    qv_hdu *h = qv_file_add_table(f, QV_OI_T3, 2, 4LL * nrec, nwave, -1, &st);
    name(h);
    double *u1 = dcol(h, "U1COORD"), *v1 = dcol(h, "V1COORD"), *u2 = dcol(h, "U2COORD"),
           *v2c = dcol(h, "V2COORD"), *pe = dcol(h, "T3PHIERR"), *ae = dcol(h, "T3AMPERR");
    for (int r = 0; r < nrec; r++)
      for (int t = 0; t < 4; t++) {
        bl(tri[t][0], tri[t][1], r, &u1[r * 4 + t], &v1[r * 4 + t]);
        bl(tri[t][1], tri[t][2], r, &u2[r * 4 + t], &v2c[r * 4 + t]);
      }
    for (long long i = 0; i < 4LL * nrec * nwave; i++) pe[i] = 1.0, ae[i] = 0.05;
  }
  check(st, "building the file");
  return f;
}

qv_sky *sky(const char *spec) {
  qv_sky *s = qv_sky_parse(spec);
  if (s == nullptr) {
    std::fprintf(stderr, "quorvel-bench-analysis: %s\n", qv_last_error()->message);
    std::exit(1);
  }
  return s;
}

qv_data *gather(qv_file *f, unsigned mask) {
  qv_data_options o;
  qv_data_options_init(&o);
  o.observables = mask;
  const qv_file *files[] = {f};
  const char *names[] = {"bench"};
  qv_data *d = qv_data_gather(files, names, 1, &o);
  if (d == nullptr) {
    std::fprintf(stderr, "quorvel-bench-analysis: %s\n", qv_last_error()->message);
    std::exit(1);
  }
  return d;
}

const char *kBinary = "ud(diam=0.9) + point(f=0.04, x=6.3, y=-4.1)";

void report(bool markdown, const char *what, int ncpu, double t, double target) {
  const std::string on = cpu_list(ncpu);
  if (markdown)
    std::printf("| %s | %s | %.3f s | %.2f s | %.2f |\n", what, on.c_str(), t, target, t / target);
  else
    std::printf("%-62s CPUs %-8s %8.3f s  (target %.2f s, ratio %.2f)\n", what, on.c_str(), t,
                target, t / target);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  bool markdown = false;
  std::string only = "observables,fitmap,chi2map,allcpus";
  bench::each_option(argc, argv, usage, [&](const std::string &a, auto value) {
    if (a == "--reps") reps = std::atoi(value().c_str());
    else if (a == "--smoke") smoke = true;
    else if (a == "--markdown") markdown = true;
    else if (a == "--only") only = value();
    else if (a == "--cpus") {
      std::string l = value();
      for (size_t b = 0; b < l.size();) {
        size_t e = l.find(',', b);
        if (e == std::string::npos) e = l.size();
        cpus.push_back(std::atoi(l.substr(b, e - b).c_str()));
        b = e + 1;
      }
    } else return false;
    return true;
  });
  if (reps < 1) usage();
  auto wanted = [&](const char *w) { return ("," + only + ",").find("," + std::string(w) + ",") != std::string::npos; };
  if (cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  const int all = static_cast<int>(cpus.size());
  const std::string model = first_line("/proc/cpuinfo", "model name");
  const std::string load0 = load_average();
  std::printf("%s%d CPUs usable (%s), %s; load average at start: %s; median of %d\n",
              markdown ? "\n" : "", all, cpu_list(all).c_str(), model.c_str(), load0.c_str(), reps);
  if (markdown)
    std::printf("\n| measurement | CPUs pinned | median | target | ratio |\n|---|---|---|---|---|\n");
  qv_sky *binary = sky(kBinary);
  auto pinned = [&](int n) {
    if (pin(n)) return true;
    std::printf("(skipped: needs %d CPUs)\n", n);
    return false;
  };

  // 1. Observables of a model at a million points (V2), with chi2, one core.
  if (wanted("observables") && pinned(1)) {
    qv_file *f = night(smoke ? 10 : 10000 / 6 + 1, smoke ? 10 : 100, false);
    check(qv_simulate(f, "bench", binary, 0, 1, QV_SMEAR_SINC), "simulate");
    qv_data *d = gather(f, 1u << QV_OBS_V2);
    std::vector<double> t;
    double chi2 = 0;
    for (int i = 0; i < reps; i++) t.push_back(bench::seconds_of([&] { chi2 = qv_data_chi2(d, binary); }));
    if (!(chi2 < 1e-12)) check(1, "the model's own chi2");
    char what[96];
    std::snprintf(what, sizeof what, "model observables and chi2, %zu V2 points, 1 core",
                  qv_data_count(d));
    report(markdown, what, 1, bench::median(t), 0.1 * qv_data_count(d) / 1e6);
    qv_data_free(d);
    qv_file_free(f);
  }

  // A PIONIER-like night: 6 baselines x 6 channels x 40 records of V2 and
  // the closure phases, noiseless.
  qv_file *f = night(smoke ? 8 : 40, 6, true);
  check(qv_simulate(f, "bench", binary, 0, 1, QV_SMEAR_SINC), "simulate");
  qv_data *d = gather(f, (1u << QV_OBS_V2) | (1u << QV_OBS_T3PHI));

  // 2. The fit map with the default grid on two CPUs, then on all of them:
  // its pool takes as many threads as the process may use CPUs.
  std::vector<int> counts;
  if (wanted("fitmap")) counts.push_back(2);
  if (wanted("allcpus") && all != 2) counts.push_back(all);
  for (int ncpu : counts) {
    if (!pinned(ncpu)) continue;
    qv_companion_options o;
    qv_companion_options_init(&o);
    o.limits = 0;
    o.threads = 0;
    if (smoke) o.rmax = 6;
    std::vector<double> t;
    qv_companion_result *r = nullptr;
    for (int i = 0; i < reps; i++) {
      qv_companion_result_free(r);
      t.push_back(bench::seconds_of([&] { r = qv_companion(d, &o); }));
      if (r == nullptr) check(1, "the fit map");
    }
    if (r->nminima == 0 || std::hypot(r->minima[0].x - 6.3, r->minima[0].y + 4.1) > 0.05)
      check(1, "finding the companion");
    char what[128];
    std::snprintf(what, sizeof what, "fit map, %zu observables, %d x %d grid, %d threads",
                  qv_data_count(d), r->nx, r->ny, ncpu);
    // On every CPU the target is the two-CPU one shared out.
    report(markdown, what, ncpu, bench::median(t), 2.0 / ncpu);
    qv_companion_result_free(r);
  }

  // 3. The chi2 map of 81 x 81 positions, one thread.
  if (wanted("chi2map") && pinned(1)) {
    qv_companion_options o;
    qv_companion_options_init(&o);
    o.fit_map = o.limits = 0;
    o.threads = 1;
    o.step = 0.5;
    o.rmax = smoke ? 5 : 20;
    std::vector<double> t;
    qv_companion_result *r = nullptr;
    for (int i = 0; i < reps; i++) {
      qv_companion_result_free(r);
      t.push_back(bench::seconds_of([&] { r = qv_companion(d, &o); }));
      if (r == nullptr) check(1, "the chi2 map");
    }
    char what[128];
    std::snprintf(what, sizeof what, "chi2 map, %zu observables, %d x %d positions, 1 thread",
                  qv_data_count(d), r->nx, r->ny);
    report(markdown, what, 1, bench::median(t), 0.5);
    qv_companion_result_free(r);
  }
  qv_data_free(d);
  qv_file_free(f);
  qv_sky_free(binary);
  pin(all);
  std::printf("%sload average at the end: %s\n", markdown ? "\n" : "",
              load_average().c_str());
  return 0;
}
