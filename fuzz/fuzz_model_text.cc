// Arbitrary text parsed as a sky model (the text of --model): refused with
// one line of reason as the thread's last error, or a model whose own text
// parses back to the same model (the same text, names and values), and whose
// visibility every smearing method computes. Anything else aborts, so that
// libFuzzer (or the replay of kept inputs) reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oianalysis.h"
#include "qverror.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_model_text: %s\n", what);
  std::abort();
}

void same_model(const qv_sky *a, const qv_sky *b) {
  if (qv_sky_nparams(a) != qv_sky_nparams(b)) broken("a model's text gives other parameters");
  for (int i = 0; i < qv_sky_nparams(a); i++) {
    if (std::strcmp(qv_sky_param_name(a, i), qv_sky_param_name(b, i)) != 0)
      broken("a model's text renames a parameter");
    if (qv_sky_param_value(a, i) != qv_sky_param_value(b, i))
      broken("a model's text changes a value");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The C string a caller would pass: it ends at the first NUL.
  const std::string text(reinterpret_cast<const char *>(data), size);
  qv_error_clear();
  qv_sky *sky = qv_sky_parse(text.c_str());
  if (sky == nullptr) {
    const qv_error *e = qv_last_error();
    if (e == nullptr || e->kind != QV_ERROR_INVALID) broken("a refusal without its reason");
    if (e->message[0] == '\0' || std::strchr(e->message, '\n') != nullptr)
      broken("a reason that is not one line");
    qv_error_clear();
    return 0;
  }
  char *spec = qv_sky_spec(sky);
  qv_sky *again = qv_sky_parse(spec);
  if (again == nullptr) broken("a model's own text does not parse");
  same_model(sky, again);
  char *twice = qv_sky_spec(again);
  if (std::strcmp(spec, twice) != 0) broken("a model's text changes when parsed again");
  qv_sky *copy = qv_sky_copy(sky);
  same_model(sky, copy);

  const double u[] = {0, 30, -85.5, 130}, v[] = {0, 12, 40, -0.5};
  const double wave[] = {1.6e-6, 2.2e-6, 1.6e-6, 3.5e-6}, band[] = {0, 5e-8, 2e-8, 3e-7};
  double re[4], im[4];
  for (int smearing : {QV_SMEAR_NONE, QV_SMEAR_SINC, QV_SMEAR_NUMERIC})
    qv_sky_visibility(copy, 4, u, v, wave, band, smearing, re, im);

  qv_sky_free(copy);
  std::free(twice);
  qv_sky_free(again);
  std::free(spec);
  qv_sky_free(sky);
  return 0;
}
