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

namespace {

gchar *observables = nullptr, *smearing = nullptr, *targetName = nullptr, *insName = nullptr;
gint targetId = -1;

} // namespace

void add_data_options(GOptionContext *context, const char *observablesHelp) {
  static const GOptionEntry proto[] = {
      {"observables", 0, 0, G_OPTION_ARG_STRING, &observables, nullptr, "LIST"},
      {"smearing", 0, 0, G_OPTION_ARG_STRING, &smearing,
       "Bandwidth smearing: none, sinc (the default) or numeric", "METHOD"},
      {"target", 0, 0, G_OPTION_ARG_STRING, &targetName,
       "Use only the target of this name (blanks, _ and case do not count)", "NAME"},
      {"target-id", 0, 0, G_OPTION_ARG_INT, &targetId, "Use only this TARGET_ID", "N"},
      {"insname", 0, 0, G_OPTION_ARG_STRING, &insName, "Use only this instrument", "NAME"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  static GOptionEntry entries[G_N_ELEMENTS(proto)];
  for (size_t i = 0; i < G_N_ELEMENTS(proto); i++) entries[i] = proto[i];
  entries[0].description = observablesHelp;
  g_option_context_add_main_entries(context, entries, nullptr);
}

AnalysisSelection data_options() {
  AnalysisSelection sel;
  sel.observables = observables;
  sel.smearing = smearing;
  sel.target = targetName;
  sel.targetId = targetId;
  sel.insname = insName;
  return sel;
}

qv_sky *parse_model_option(const char *spec) {
  char *error = nullptr;
  qv_sky *sky = qv_sky_parse(spec, &error);
  if (sky == nullptr) {
    complain(std::string("--model: ") + error);
    std::free(error);
  }
  return sky;
}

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
