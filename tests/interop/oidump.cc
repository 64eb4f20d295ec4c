// Prints every value of an OIFITS file as the library reads it, in a text
// form that the astropy side of the interoperability test prints too.
// `oidump FILE` dumps; `oidump --copy IN OUT` reads IN and writes OUT.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "oifile.h"

namespace {

// 17 significant digits identify a double exactly. NaN is spelled out because printf may add a
// sign to it.
void num(double v) {
  if (std::isnan(v))
    std::printf(" nan");
  else
    std::printf(" %.17g", v);
}

// Converts each element to double, so integers and floats share one format: a float 0.1 prints as
// 0.10000000149011612, showing the stored value rather than the rounded one.
template <typename T>
void nums(const char *name, const T *v, long n) {
  std::printf("  %s", name);
  for (long i = 0; i < n; i++) num(static_cast<double>(v[i]));
  std::printf("\n");
}

void flags(const BOOL *f, long n) {
  std::printf("  FLAG");
  // Reduces any nonzero flag to 1, so the output does not depend on which byte stands for true.
  for (long i = 0; i < n; i++) std::printf(" %d", f[i] ? 1 : 0);
  std::printf("\n");
}

void head(const char *kind, int revision, const char *date, const char *arr, const char *ins,
          long numrec, int nwave) {
  // The brackets make empty strings and trailing blanks visible in a comparison.
  std::printf("%s rev=%d date=[%s] arrname=[%s] insname=[%s] numrec=%ld nwave=%d\n", kind,
              revision, date, arr, ins, numrec, nwave);
}

void common(int target_id, double time, double mjd, double int_time) {
  std::printf(" row target_id=%d\n", target_id);
  // The address of a parameter serves as an array of one, which keeps scalars in the same line
  // format as vectors.
  nums("TIME", &time, 1);
  nums("MJD", &mjd, 1);
  nums("INT_TIME", &int_time, 1);
}

// The data tables share their header and their leading and trailing columns.
template <typename Table, typename Middle>
void dump_data(GList *list, const char *kind, Middle middle) {
  // An empty list is a null pointer and prints nothing. `middle` prints the columns that differ
  // between the table kinds.
  for (GList *l = list; l; l = l->next) {
    const Table *v = static_cast<const Table *>(l->data);
    head(kind, v->revision, v->date_obs, v->arrname, v->insname, v->numrec, v->nwave);
    for (long r = 0; r < v->numrec; r++) {
      const auto &R = v->record[r];
      common(R.target_id, R.time, R.mjd, R.int_time);
      middle(R, v->nwave);
      flags(R.flag, v->nwave);
    }
  }
}

// Prints targets, arrays, wavelengths and then the data tables, each list in its own order.
// Changing the order or a label breaks the match with the other side's text.
void dump(const oi_fits &oi) {
  std::printf("OI_TARGET rev=%d ntarget=%d\n", oi.targets.revision, oi.targets.ntarget);
  for (int i = 0; i < oi.targets.ntarget; i++) {
    const target &t = oi.targets.targ[i];
    std::printf(" row target_id=%d target=[%s] veltyp=[%s] veldef=[%s] spectyp=[%s]\n", t.target_id,
                t.target, t.veltyp, t.veldef, t.spectyp);
    // Gathers float and double fields into one array; widening a float loses nothing. The count
    // passed below must equal the number of entries.
    double d[] = {t.raep0, t.decep0, t.equinox, t.ra_err, t.dec_err, t.sysvel, t.pmra,
                  t.pmdec, t.pmra_err, t.pmdec_err, t.parallax, t.para_err};
    nums("VALUES", d, 12);
  }
  for (GList *l = oi.arrayList; l; l = l->next) {
    const oi_array *a = static_cast<const oi_array *>(l->data);
    std::printf("OI_ARRAY rev=%d arrname=[%s] frame=[%s] nelement=%d\n", a->revision, a->arrname,
                a->frame, a->nelement);
    double c[] = {a->arrayx, a->arrayy, a->arrayz};
    nums("CENTRE", c, 3);
    for (int i = 0; i < a->nelement; i++) {
      const element &e = a->elem[i];
      std::printf(" row tel_name=[%s] sta_name=[%s] sta_index=%d\n", e.tel_name, e.sta_name,
                  e.sta_index);
      nums("DIAMETER", &e.diameter, 1);
      nums("STAXYZ", e.staxyz, 3);
    }
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    const oi_wavelength *w = static_cast<const oi_wavelength *>(l->data);
    std::printf("OI_WAVELENGTH rev=%d insname=[%s] nwave=%d\n", w->revision, w->insname, w->nwave);
    nums("EFF_WAVE", w->eff_wave, w->nwave);
    nums("EFF_BAND", w->eff_band, w->nwave);
  }
  dump_data<oi_vis>(oi.visList, "OI_VIS", [](const oi_vis_record &R, int nw) {
    nums("VISAMP", R.visamp, nw);
    nums("VISAMPERR", R.visamperr, nw);
    nums("VISPHI", R.visphi, nw);
    nums("VISPHIERR", R.visphierr, nw);
    // The coordinates are separate fields of the record, so they are collected here to print as
    // one line.
    double uv[] = {R.ucoord, R.vcoord};
    nums("UV", uv, 2);
    nums("STA_INDEX", R.sta_index, 2);
  });
  dump_data<oi_vis2>(oi.vis2List, "OI_VIS2", [](const oi_vis2_record &R, int nw) {
    nums("VIS2DATA", R.vis2data, nw);
    nums("VIS2ERR", R.vis2err, nw);
    double uv[] = {R.ucoord, R.vcoord};
    nums("UV", uv, 2);
    nums("STA_INDEX", R.sta_index, 2);
  });
  dump_data<oi_t3>(oi.t3List, "OI_T3", [](const oi_t3_record &R, int nw) {
    nums("T3AMP", R.t3amp, nw);
    nums("T3AMPERR", R.t3amperr, nw);
    nums("T3PHI", R.t3phi, nw);
    nums("T3PHIERR", R.t3phierr, nw);
    double uv[] = {R.u1coord, R.v1coord, R.u2coord, R.v2coord};
    nums("UV", uv, 4);
    nums("STA_INDEX", R.sta_index, 3);
  });
}

} // namespace

int main(int argc, char **argv) {
  // Needs exactly two paths after the option; `oidump --copy` alone has argc 2 and is taken as a
  // file of that name.
  bool copy = argc == 4 && std::strcmp(argv[1], "--copy") == 0;
  if (!(argc == 2 || copy)) {
    std::fprintf(stderr, "usage: oidump FILE | oidump --copy IN OUT\n");
    // Wrong usage exits with 2, while a failed read or write exits with 1.
    return 2;
  }
  oi_fits oi;
  STATUS status = 0;
  if (read_oi_fits(argv[copy ? 2 : 1], &oi, &status)) return 1;
  if (copy)
    write_oi_fits(argv[3], oi, &status);
  else
    dump(oi);
  free_oi_fits(&oi);
  // In copy mode this carries the writer's status; dump() does not change it.
  return status ? 1 : 0;
}
