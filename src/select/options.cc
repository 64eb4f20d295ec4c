// The selection's options: one table that the tools' option groups and
// Python's keywords are made from, the parse of their texts, and the
// selection told back in words.
#include <fitsio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "error.hh"
#include "oiselect.h"
#include "select.hh"

namespace sel {

namespace {

// Turns option texts into a Selection and tells a Selection back in words. Each kOptions row ties
// a name to a Slot; set_option finds the row by name, then the switch over its Slot picks the
// parser and the field to fill. Since the two ends of a window arrive in separate calls, their
// order is judged only by check, to be run once all options are set. describe and text then word
// the result, the one as a single line and the other as a block. The C functions at the end wrap
// these steps, with set and check run through sel::guarded.
enum Slot {
  kArrname, kInsname, kTargetId, kMjdMin, kMjdMax, kWaveMin, kWaveMax, kBasMin, kBasMax,
  kSnrMin, kSnrMax, kAcceptVis, kAcceptVis2, kAcceptT3amp, kAcceptT3phi, kAcceptFlagged,
  kTarget, kExcludeTarget, kStation, kExcludeStation, kBaseline, kExcludeBaseline, kAcceptFlux
};

// Only the address of o is handed out, by qv_selection_option_at, so the slot stays internal to
// this file.
struct Option {
  qv_selection_option o;
  Slot slot;
};

// Row order is the index order seen through qv_selection_option_at. A new option needs a row here,
// a Slot and a case in set_option's switch; the names carry no dashes, which the messages add.
const Option kOptions[] = {
    {{"arrname", QV_OPTION_NAMES, "NAME", "Accept only this ARRNAME (repeatable, or a comma list)", 0}, kArrname},
    {{"insname", QV_OPTION_NAMES, "NAME", "Accept only this INSNAME (repeatable, or a comma list)", 0}, kInsname},
    {{"target-id", QV_OPTION_IDS, "ID", "Accept only this TARGET_ID (repeatable, or a comma list)", 0}, kTargetId},
    {{"mjd-min", QV_OPTION_NUMBER, "MJD", "Minimum MJD to accept", 0}, kMjdMin},
    {{"mjd-max", QV_OPTION_NUMBER, "MJD", "Maximum MJD to accept", 0}, kMjdMax},
    {{"wave-min", QV_OPTION_NUMBER, "WL", "Minimum wavelength to accept /nm", 0}, kWaveMin},
    {{"wave-max", QV_OPTION_NUMBER, "WL", "Maximum wavelength to accept /nm", 0}, kWaveMax},
    {{"bas-min", QV_OPTION_NUMBER, "BASE", "Minimum baseline to accept /m", 0}, kBasMin},
    {{"bas-max", QV_OPTION_NUMBER, "BASE", "Maximum baseline to accept /m", 0}, kBasMax},
    {{"snr-min", QV_OPTION_NUMBER, "SNR", "Flag points of a lower SNR", 0}, kSnrMin},
    {{"snr-max", QV_OPTION_NUMBER, "SNR", "Flag points of a higher SNR", 0}, kSnrMax},
    {{"accept-vis", QV_OPTION_SWITCH, "0/1", "If non-zero, accept complex visibilities (default 1)", 0}, kAcceptVis},
    {{"accept-vis2", QV_OPTION_SWITCH, "0/1", "If non-zero, accept squared visibilities (default 1)", 0}, kAcceptVis2},
    {{"accept-t3amp", QV_OPTION_SWITCH, "0/1", "If non-zero, accept triple amplitudes (default 1)", 0}, kAcceptT3amp},
    {{"accept-t3phi", QV_OPTION_SWITCH, "0/1", "If non-zero, accept closure phases (default 1)", 0}, kAcceptT3phi},
    {{"accept-flagged", QV_OPTION_SWITCH, "0/1", "If non-zero, accept records with all data flagged (default 1)", 0}, kAcceptFlagged},
    {{"target", QV_OPTION_NAMES, "NAME", "Accept only the target of this name (blanks, _ and case do not count; repeatable, or a comma list)", 1}, kTarget},
    {{"exclude-target", QV_OPTION_NAMES, "NAME", "Leave out the target of this name (repeatable, or a comma list)", 1}, kExcludeTarget},
    {{"station", QV_OPTION_NAMES, "STA", "Accept only data all of whose stations are among these (STA_NAME or TEL_NAME; repeatable, or a comma list)", 1}, kStation},
    {{"exclude-station", QV_OPTION_NAMES, "STA", "Leave out data of this station (repeatable, or a comma list)", 1}, kExcludeStation},
    {{"baseline", QV_OPTION_PAIRS, "S1-S2", "Accept only data of this station pair, either order (repeatable, or a comma list)", 1}, kBaseline},
    {{"exclude-baseline", QV_OPTION_PAIRS, "S1-S2", "Leave out data of this station pair (repeatable, or a comma list)", 1}, kExcludeBaseline},
    {{"accept-flux", QV_OPTION_SWITCH, "0/1", "If non-zero, accept OI_FLUX tables (default 1)", 1}, kAcceptFlux},
};
// Taken from the array, 23 at present, so a new row is counted without an edit here.
constexpr int kNumOptions = sizeof kOptions / sizeof kOptions[0];

// Being noreturn, it lets callers go on without a return: set_option uses o straight after the
// null test that ends here.
[[noreturn]] void refuse(const std::string &text) { throw Failure{BAD_OPTION, text}; }

// Inner blanks stay: "  a b " becomes "a b".
std::string trimmed(const std::string &s) {
  const char *blanks = " \t\n\r\f\v";
  std::string::size_type a = s.find_first_not_of(blanks);
  // A text of blanks alone has no first character to cut from; substr at npos would throw
  // out_of_range.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// A finite decimal number, wholly: [+-] digits [. digits] [e [+-] digits].
bool decimal(const std::string &text, double *value) {
  const std::string t = trimmed(text);
  std::size_t i = 0, n = t.size();
  // Moves the shared position i over a run of digits and returns the run's length, so a caller can
  // tell an absent run (0) from a present one.
  auto digits = [&]() {
    std::size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++;
    return i - start;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) i++;
  // Counted apart because either side of the point may be missing, but not both: ".5" gives 0 and
  // 1, "5." gives 1 and 0, while "." gives 0 and 0 and is refused.
  std::size_t whole = digits(), fraction = 0;
  if (i < n && t[i] == '.') {
    i++;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    // Once an exponent letter is seen, digits must follow, so "1e" and "1e+" are refused.
    i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  // Text left over means a unit or a typing error: "1.5nm" stops at position 3 of 5. This also
  // keeps out the "inf", "nan" and hexadecimal forms that strtod would take.
  if (i != n) return false;
  errno = 0;
  char *end = nullptr;
  // strtod of the C locale: the grammar above leaves it nothing to guess.
  double v = std::strtod(t.c_str(), &end);
  // "1e999" fits the grammar but overflows to infinity, so the value itself is tested too. *value
  // is written only on success.
  if (end != t.c_str() + n || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Both bounds are included, and *value is written only on success.
bool integer(const std::string &text, long long lo, long long hi, long long *value) {
  const std::string t = trimmed(text);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
  // Needs at least one digit and takes at most 12 after the sign, which keeps strtoll far from
  // overflow. Leading zeros count towards the 12.
  if (i == t.size() || t.size() - i > 12) return false;
  for (std::size_t k = i; k < t.size(); k++)
    if (t[k] < '0' || t[k] > '9') return false;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  // The range is judged on the wide type: "2147483648" is read exactly and then refused by a limit
  // of 2147483647, not wrapped.
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

// The items of a comma list, each trimmed; none may be empty.
std::vector<std::string> items(const std::string &option, const std::string &text) {
  std::vector<std::string> out;
  std::string::size_type at = 0;
  for (;;) {
    // Without a further comma, npos serves as the length and takes the rest. After a trailing
    // comma, at equals the text's size, substr gives an empty item, and so "a," is refused, as is
    // an empty text.
    std::string::size_type comma = text.find(',', at);
    std::string item = trimmed(text.substr(at, comma == std::string::npos ? comma : comma - at));
    // The limit holds for a whole item after trimming, in bytes; for a baseline that is both names
    // and the dash together.
    if (item.empty() || item.size() > 70)
      refuse("--" + option + ": '" + item + "' is not a name of 1 to 70 characters");
    out.push_back(item);
    // Tested after the push, so that the last item is in the list before it is returned.
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// Twelve significant digits without trailing zeros: 55000.5 stays "55000.5".
std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

// With quote "'" and sep "," the names a and b give 'a','b'; an empty list gives an empty text.
std::string joined(const std::vector<std::string> &v, const char *quote, const char *sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); i++) s += (i ? sep : "") + (quote + v[i] + quote);
  return s;
}

// Pairs are told in the order the user typed them, although they are matched in either order.
std::string joined_pairs(const std::vector<std::pair<std::string, std::string>> &v,
                         const char *sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); i++)
    s += (i ? sep : "") + v[i].first + "-" + v[i].second;
  return s;
}

std::string joined_ids(const std::vector<long long> &v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// The text starts with a blank because describe strings its parts together that way. single is for
// ends that are compared as floats: 7 digits show 0.1 as 0.1, where 12 would show the rounding to
// float as 0.10000000149.
std::string range_text(const char *what, double lo, double hi, const char *unit, bool single) {
  char buf[128];
  std::snprintf(buf, sizeof buf, single ? " %s %.7g-%.7g%s" : " %s %.12g-%.12g%s", what, lo, hi,
                unit);
  return buf;
}

} // namespace

// Gives other sources the same number grammar that the options use.
bool is_decimal(const std::string &text, double *value) { return decimal(text, value); }

// Makes a key for comparing names, so both sides of a comparison must go through it: "HD 1234" and
// "hd_1234" both become "HD1234".
std::string loose(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    // Only a to z change, without the locale's rules, so bytes outside ASCII pass through as they
    // are.
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

// An OI_T3 table is wanted while either of its two quantities is; accepts then tells the columns
// apart. A kind outside the four data tables gives false.
bool Selection::accepts_kind(int kind) const {
  switch (kind) {
  case QV_OI_VIS: return vis;
  case QV_OI_VIS2: return vis2;
  case QV_OI_T3: return t3amp || t3phi;
  case QV_OI_FLUX: return flux;
  default: return false;
  }
}

bool Selection::accepts(int kind, const std::string &column) const {
  if (!accepts_kind(kind)) return false;
  // With t3amp off and t3phi on, T3AMP and T3AMPERR are refused, T3PHI and T3PHIERR accepted, and
  // other columns such as MJD accepted as well.
  if (kind == QV_OI_T3) {
    if (column == "T3AMP" || column == "T3AMPERR") return t3amp;
    if (column == "T3PHI" || column == "T3PHIERR") return t3phi;
  }
  return true;
}

// Repeated calls add to the lists of names, ids and pairs, but replace the value of a number or a
// switch.
void set_option(Selection &s, const std::string &name, const std::string &text) {
  const Option *o = nullptr;
  for (const Option &k : kOptions)
    if (name == k.o.name) o = &k;
  if (o == nullptr) refuse("no selection option --" + name);
  // A std::string may hold a NUL, where the C functions used on the text would stop and judge only
  // its first part.
  if (text.find('\0') != std::string::npos || text.size() > 4096)
    refuse("--" + name + ": not a text of an option");
  const std::string opt = "--" + name;
  // Sets one end and leaves the other at its present value, yet turns the whole window on. The
  // trimmed text is kept so that check can quote what the user typed.
  auto number = [&](Window &w, bool low) {
    double v = 0.0;
    if (!decimal(text, &v)) refuse(opt + ": '" + text + "' is not a finite number");
    (low ? w.lo : w.hi) = v;
    (low ? w.loText : w.hiText) = trimmed(text);
    w.on = true;
  };
  auto pairs = [&](std::vector<std::pair<std::string, std::string>> &to) {
    for (const std::string &p : items(name, text)) {
      // The first dash splits the pair and a second one is refused, so "A-B-C" fails with b as
      // "B-C". Without a dash both names are left empty and fail the same test.
      std::string::size_type dash = p.find('-');
      std::string a = dash == std::string::npos ? "" : trimmed(p.substr(0, dash));
      std::string b = dash == std::string::npos ? "" : trimmed(p.substr(dash + 1));
      if (a.empty() || b.empty() || b.find('-') != std::string::npos)
        refuse(opt + ": '" + p + "' is not two station names joined by '-'");
      to.emplace_back(a, b);
    }
  };
  // items checks the whole list before the first push, so a refused text adds nothing. Duplicates
  // are kept.
  auto append = [&](std::vector<std::string> &to) {
    for (const std::string &n : items(name, text)) to.push_back(n);
  };
  // Any non-zero int switches on, "2" and "-1" included; only zero, such as "0" or "-0", switches
  // off.
  auto accept = [&](bool &to) {
    long long v = 0;
    if (!integer(text, -2147483647LL - 1, 2147483647LL, &v))
      refuse(opt + ": '" + text + "' is not an integer");
    to = v != 0;
  };
  switch (o->slot) {
  case kArrname: append(s.arrnames); break;
  case kInsname: append(s.insnames); break;
  case kTargetId:
    for (const std::string &t : items(name, text)) {
      long long v = 0;
      // The floor of 0 also keeps out the smallest integers, which plan.cc gives to cells that
      // hold no usable id.
      if (!integer(t, 0, 2147483647LL, &v))
        refuse(opt + ": '" + t + "' is not a TARGET_ID (a whole number from 0)");
      s.targetIds.push_back(v);
    }
    break;
  case kMjdMin: number(s.mjd, true); break;
  case kMjdMax: number(s.mjd, false); break;
  case kWaveMin:
    number(s.wave, true);
    // Nanometres to metres, 2200 becoming 2.2e-6, and rounded to float because the plan compares
    // channels in single precision. It must follow each change of wave.lo, as the plan reads
    // waveLo and not the window.
    s.waveLo = static_cast<float>(s.wave.lo * 1.0e-9);
    break;
  case kWaveMax:
    number(s.wave, false);
    s.waveHi = static_cast<float>(s.wave.hi * 1.0e-9);
    break;
  case kBasMin: number(s.bas, true); break;
  case kBasMax: number(s.bas, false); break;
  case kSnrMin: number(s.snr, true); break;
  case kSnrMax: number(s.snr, false); break;
  case kAcceptVis: accept(s.vis); break;
  case kAcceptVis2: accept(s.vis2); break;
  case kAcceptT3amp: accept(s.t3amp); break;
  case kAcceptT3phi: accept(s.t3phi); break;
  case kAcceptFlagged: accept(s.flagged); break;
  case kAcceptFlux: accept(s.flux); break;
  case kTarget: append(s.targets); break;
  case kExcludeTarget: append(s.excludeTargets); break;
  case kStation: append(s.stations); break;
  case kExcludeStation: append(s.excludeStations); break;
  case kBaseline: pairs(s.baselines); break;
  case kExcludeBaseline: pairs(s.excludeBaselines); break;
  }
  // Reached only when the text was accepted, so given holds the successful settings in call order,
  // with their texts untrimmed.
  s.given.push_back(opt + "=" + text);
}

// Each window is compared in the precision the plan uses, float for wave and snr and double for
// the others. An snr-min of 1.00000001 with an snr-max of 1 therefore passes, both being 1 as
// floats. Equal ends are allowed.
void check(const Selection &s) {
  struct {
    const char *name;
    const Window &w;
    bool exceeds;
  } windows[] = {
      {"mjd", s.mjd, s.mjd.lo > s.mjd.hi},
      {"wave", s.wave, s.waveLo > s.waveHi},
      {"bas", s.bas, s.bas.lo > s.bas.hi},
      {"snr", s.snr, static_cast<float>(s.snr.lo) > static_cast<float>(s.snr.hi)},
  };
  // An end that was not given has no text, so its number is printed in place of it.
  for (const auto &w : windows)
    if (w.w.on && w.exceeds)
      refuse(std::string("--") + w.name + "-min " +
             (w.w.loText.empty() ? number_text(w.w.lo) : w.w.loText) + " exceeds --" + w.name +
             "-max " + (w.w.hiText.empty() ? number_text(w.w.hi) : w.w.hiText));
}

// Each part brings its own leading blank, and the last line drops the first one. Only what
// restricts is told, so an unrestricted selection has no parts and reads "all data".
std::string describe(const Selection &s) {
  std::string d;
  if (!s.arrnames.empty()) d += " ARRNAME=" + joined(s.arrnames, "'", ",");
  if (!s.insnames.empty()) d += " INSNAME=" + joined(s.insnames, "'", ",");
  if (!s.targetIds.empty()) d += " TARGET_ID=" + joined_ids(s.targetIds);
  if (!s.targets.empty()) d += " TARGET=" + joined(s.targets, "'", ",");
  if (!s.excludeTargets.empty()) d += " not TARGET=" + joined(s.excludeTargets, "'", ",");
  if (s.mjd.on) d += range_text("MJD", s.mjd.lo, s.mjd.hi, "", false);
  // Told from the rounded floats, not from the typed numbers, so the text shows the limits that
  // are applied.
  if (s.wave.on)
    d += range_text("wavelength", static_cast<double>(s.waveLo) * 1.0e9,
                    static_cast<double>(s.waveHi) * 1.0e9, "nm", true);
  if (s.bas.on) d += range_text("baseline", s.bas.lo, s.bas.hi, "m", false);
  if (s.snr.on)
    d += range_text("SNR", static_cast<float>(s.snr.lo), static_cast<float>(s.snr.hi), "", true);
  if (!s.stations.empty()) d += " stations " + joined(s.stations, "", ",");
  if (!s.excludeStations.empty()) d += " not stations " + joined(s.excludeStations, "", ",");
  if (!s.baselines.empty()) d += (s.records ? " stations " : " baselines ") + joined_pairs(s.baselines, ",");
  if (!s.excludeBaselines.empty()) d += " not baselines " + joined_pairs(s.excludeBaselines, ",");
  if (!s.vis) d += " no OI_VIS";
  if (!s.vis2) d += " no OI_VIS2";
  if (!s.t3amp) d += " no T3AMP";
  if (!s.t3phi) d += " no T3PHI";
  if (!s.flux) d += " no OI_FLUX";
  if (!s.flagged) d += " no all-flagged records";
  return d.empty() ? "all data" : d.substr(1);
}

// The title and the twelve lines up to the all-flagged one are written whatever is selected, in
// this order. The lines after them appear only when their option is in use, which keeps the
// header's thirteen-line form for selections without those options.
std::string text(const Selection &s) {
  std::string t = "Filter accepts:\n";
  char buf[160];
  // fmt must take exactly two doubles; the result goes through the shared buf and is appended to
  // t.
  auto line = [&](const char *fmt, double a, double b) {
    std::snprintf(buf, sizeof buf, fmt, a, b);
    t += buf;
  };
  t += s.arrnames.empty() ? "  [Any ARRNAME]\n" : "  ARRNAME=" + joined(s.arrnames, "'", ", ") + "\n";
  t += s.insnames.empty() ? "  [Any INSNAME]\n" : "  INSNAME=" + joined(s.insnames, "'", ", ") + "\n";
  t += s.targetIds.empty() ? "  [Any TARGET_ID]\n" : "  TARGET_ID=" + joined_ids(s.targetIds) + "\n";
  if (s.mjd.on) line("  MJD: %.2f - %.2f\n", s.mjd.lo, s.mjd.hi);
  else t += "  [Any MJD]\n";
  if (s.wave.on)
    line("  Wavelength: %.1f - %.1fnm\n", static_cast<double>(s.waveLo) * 1.0e9,
         static_cast<double>(s.waveHi) * 1.0e9);
  else t += "  [Any wavelength]\n";
  if (s.bas.on) line("  Baseline: %.1f - %.1fm\n", s.bas.lo, s.bas.hi);
  else t += "  [Any baseline]\n";
  if (s.snr.on)
    line("  SNR: %.1f - %.1f (points outside flagged)\n",
         static_cast<double>(static_cast<float>(s.snr.lo)),
         static_cast<double>(static_cast<float>(s.snr.hi)));
  else t += "  [No SNR window]\n";
  t += s.vis ? "  OI_VIS (complex visibilities)\n" : "  [OI_VIS not accepted]\n";
  t += s.vis2 ? "  OI_VIS2 (squared visibilities)\n" : "  [OI_VIS2 not accepted]\n";
  t += s.t3amp ? "  OI_T3 T3AMP (triple amplitudes)\n" : "  [OI_T3 T3AMP not accepted]\n";
  t += s.t3phi ? "  OI_T3 T3PHI (closure phases)\n" : "  [OI_T3 T3PHI not accepted]\n";
  t += s.flagged ? "  All-flagged records\n" : "  [All-flagged records not accepted]\n";
  if (!s.targets.empty()) t += "  TARGET=" + joined(s.targets, "'", ", ") + "\n";
  if (!s.excludeTargets.empty()) t += "  Not TARGET=" + joined(s.excludeTargets, "'", ", ") + "\n";
  if (!s.stations.empty()) t += "  Stations: " + joined(s.stations, "", " ") + "\n";
  if (!s.excludeStations.empty()) t += "  Not stations: " + joined(s.excludeStations, "", " ") + "\n";
  if (!s.baselines.empty()) t += "  Baselines: " + joined_pairs(s.baselines, " ") + "\n";
  if (!s.excludeBaselines.empty())
    t += "  Not baselines: " + joined_pairs(s.excludeBaselines, " ") + "\n";
  if (!s.flux) t += "  [OI_FLUX not accepted]\n";
  return t;
}

} // namespace sel

// Lets C callers hold a Selection by pointer without seeing the C++ type.
struct qv_selection {
  sel::Selection s;
};

extern "C" {

int qv_selection_noptions(void) { return sel::kNumOptions; }

// An index outside the table gives null, so a caller can walk up from 0 until null. The pointer
// leads into the static table and must not be freed.
const qv_selection_option *qv_selection_option_at(int i) {
  return i >= 0 && i < sel::kNumOptions ? &sel::kOptions[i].o : nullptr;
}

// The allocation failure is caught here so that no exception passes into C callers.
qv_selection *qv_selection_new(void) {
  try {
    return new qv_selection;
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
}

void qv_selection_free(qv_selection *s) { delete s; }

// name and text must not be null, since both become std::string. That happens inside the lambda,
// so a failure there is also under guarded.
int qv_selection_set(qv_selection *s, const char *name, const char *text, int *status) {
  return sel::guarded(status, BAD_OPTION, [&] { sel::set_option(s->s, name, text); });
}

// To be called after the last qv_selection_set; making a plan does not include this test.
int qv_selection_check(const qv_selection *s, int *status) {
  return sel::guarded(status, BAD_OPTION, [&] { sel::check(s->s); });
}

// Counts accepted settings, not items: one "a,b" text counts once.
int qv_selection_given(const qv_selection *s) { return static_cast<int>(s->s.given.size()); }

// The described string is a temporary that ends with this statement, hence the duplicate for the
// caller.
char *qv_selection_describe(const qv_selection *s) { return qv_xstrdup(sel::describe(s->s)); }

char *qv_selection_text(const qv_selection *s) { return qv_xstrdup(sel::text(s->s)); }

// column must not be null, as it becomes a std::string.
int qv_selection_accepts(const qv_selection *s, int kind, const char *column) {
  return s->s.accepts(kind, column) ? 1 : 0;
}

} // extern "C"

// The plan's C face lives beside the plan; it needs the selection inside.
const sel::Selection &sel::of(const qv_selection *s) { return s->s; }
