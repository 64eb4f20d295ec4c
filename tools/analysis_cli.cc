#include "analysis_cli.hh"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli.hh"
#include "oifilter.h"

namespace cli {

bool parse_smearing(const char *text, int *smearing) {
  *smearing = QV_SMEAR_SINC;
  if (text == nullptr || std::strcmp(text, "sinc") == 0) return true;
  if (std::strcmp(text, "none") == 0) *smearing = QV_SMEAR_NONE;
  else if (std::strcmp(text, "numeric") == 0) *smearing = QV_SMEAR_NUMERIC;
  else {
    complain(std::string("--smearing: '") + text + "' is none of none, sinc, numeric");
    return false;
  }
  return true;
}

int gather_inputs(gchar **files, const AnalysisSelection &sel, qv_data **data) {
  if (files == nullptr || files[0] == nullptr) {
    complain("expected at least one FILE (try --help)");
    return 2;
  }
  qv_data_options opt;
  qv_data_options_init(&opt);
  char *error = nullptr;
  if (sel.observables != nullptr && qv_obs_parse(sel.observables, &opt.observables, &error) != 0) {
    complain(std::string("--observables: ") + error);
    std::free(error);
    return 2;
  }
  if (!parse_smearing(sel.smearing, &opt.smearing)) return 2;
  for (const char *name : {sel.target, sel.insname})
    if (name != nullptr && (name[0] == '\0' || std::strlen(name) > 70)) {
      complain(std::string(name == sel.target ? "--target" : "--insname") + ": '" + name +
               "' is not a name of 1 to 70 characters");
      return 2;
    }
  qv_filter_spec spec;
  qv_filter_init(&spec);
  bool selecting = false;
  if (sel.target != nullptr) g_strlcpy(spec.target, sel.target, sizeof spec.target), selecting = true;
  if (sel.insname != nullptr) g_strlcpy(spec.oi.insname, sel.insname, sizeof spec.oi.insname), selecting = true;
  if (sel.targetId >= 0) spec.oi.target_id = sel.targetId, selecting = true;
  opt.select = selecting ? &spec : nullptr;

  std::vector<qv_file *> models;
  std::vector<const char *> names;
  int rc = 0;
  for (gchar **f = files; *f != nullptr; f++) {
    struct stat st;
    std::string why;
    qv_file *m = read_model(*f, &st, &why);
    if (m == nullptr) {
      complain(std::string(*f) + ": " + why);
      rc = 1;
      break;
    }
    models.push_back(m);
    names.push_back(*f);
  }
  if (rc == 0) {
    *data = qv_data_gather(const_cast<const qv_file *const *>(models.data()), names.data(),
                           static_cast<int>(models.size()), &opt, &error);
    if (*data == nullptr) {
      complain(error);
      std::free(error);
      rc = 1;
    }
  }
  for (qv_file *m : models) qv_file_free(m);
  return rc;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  for (int prec = 1; prec <= 17; prec++) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

} // namespace cli
