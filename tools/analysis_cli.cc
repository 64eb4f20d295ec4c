#include "analysis_cli.hh"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli.hh"
#include "oiselect.h"
#include "qverror.h"

namespace cli {

namespace {

gchar *observables = nullptr, *smearing = nullptr;
// The selection's options: a text (numbers, switches) or texts each.
std::vector<gchar **> selectionTexts;
std::vector<gchar *> selectionText;

} // namespace

void add_data_options(GOptionContext *context, const char *observablesHelp) {
  static const GOptionEntry proto[] = {
      {"observables", 0, 0, G_OPTION_ARG_STRING, &observables, nullptr, "LIST"},
      {"smearing", 0, 0, G_OPTION_ARG_STRING, &smearing,
       "Bandwidth smearing: none, sinc (the default) or numeric", "METHOD"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  static GOptionEntry entries[G_N_ELEMENTS(proto)];
  for (size_t i = 0; i < G_N_ELEMENTS(proto); i++) entries[i] = proto[i];
  entries[0].description = observablesHelp;
  g_option_context_add_main_entries(context, entries, nullptr);

  // The selection's own table of options, in its two help groups.
  const int n = qv_selection_noptions();
  selectionTexts.assign(n, nullptr);
  selectionText.assign(n, nullptr);
  static std::vector<GOptionEntry> groups[2];
  for (int i = 0; i < n; i++) {
    const qv_selection_option *o = qv_selection_option_at(i);
    const bool one = o->kind == QV_OPTION_NUMBER || o->kind == QV_OPTION_SWITCH;
    GOptionEntry e = {o->name, 0, 0, one ? G_OPTION_ARG_STRING : G_OPTION_ARG_STRING_ARRAY,
                      one ? static_cast<gpointer>(&selectionText[i])
                          : static_cast<gpointer>(&selectionTexts[i]),
                      o->help, o->metavar};
    groups[o->group == 0 ? 0 : 1].push_back(e);
  }
  const char *names[2][3] = {{"filter", "Filtering options:", "Show help for the filtering options"},
                             {"selection", "More selection options:",
                              "Show help for the selection options of this program"}};
  for (int g = 0; g < 2; g++) {
    groups[g].push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
    GOptionGroup *group = g_option_group_new(names[g][0], names[g][1], names[g][2], nullptr, nullptr);
    g_option_group_add_entries(group, groups[g].data());
    g_option_context_add_group(context, group);
  }
}

bool data_options(AnalysisSelection *sel) {
  sel->observables = observables;
  sel->smearing = smearing;
  sel->select = nullptr;
  qv_selection *s = qv_selection_new();
  bool given = false;
  int status = 0;
  qv_error_clear();
  for (int i = 0; i < static_cast<int>(selectionText.size()); i++) {
    const char *name = qv_selection_option_at(i)->name;
    if (selectionText[i] != nullptr) {
      qv_selection_set(s, name, selectionText[i], &status);
      given = true;
    }
    for (gchar **t = selectionTexts[i]; t != nullptr && *t != nullptr; t++) {
      qv_selection_set(s, name, *t, &status);
      given = true;
    }
  }
  qv_selection_check(s, &status);
  if (status != 0) {
    const qv_error *e = qv_last_error();
    complain(e != nullptr ? e->message : "the selection is refused");
    qv_selection_free(s);
    return false;
  }
  if (given) sel->select = s;
  else qv_selection_free(s);
  return true;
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
  opt.select = sel.select;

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
