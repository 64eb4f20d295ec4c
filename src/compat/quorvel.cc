// The dataset filter: its record and text form, the table-level and
// record-level filtering, and the command-line option group.
#include "quorvel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "free_fits.h"
#include "tables.hh"

using namespace quorvel;

namespace {

constexpr std::size_t kNameSize = 71; // FLEN_VALUE

// Copies at most 70 characters and always terminates; never reads past the
// source field, which may lack its terminator.
void copy_name(char *dst, const char *src) {
  // Looking at 70 bytes at most leaves room for the terminator. A source that fills all 71 bytes
  // loses its last character.
  std::size_t n = strnlen(src, kNameSize - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// A filter name field may fill all 71 bytes; it is then compared over them.
bool name_accepts(const char *filterName, const char *tableName) {
  // An empty filter name accepts every table. Otherwise the match is exact and case-sensitive,
  // with no wildcards.
  return filterName[0] == '\0' || std::strncmp(filterName, tableName, kNameSize) == 0;
}

// realloc to 0 bytes may free and return null, or fail; either way the
// result must stay fit for free().
template <typename T>
T *shrink(T *p, std::size_t count) {
  if (count == 0) {
    std::free(p);
    return nullptr;
  }
  return static_cast<T *>(xrealloc(p, count * sizeof(T)));
}

// Appends to a dataset list in constant time: g_list_append from the last
// link instead of from the head.
class ListTail {
 public:
  // The walk to the last link happens once, here. While a ListTail is in use nothing else may add
  // to or remove from the same list, or last_ goes stale.
  explicit ListTail(GList **head) : head_(head), last_(g_list_last(*head)) {}
  void append(gpointer data) {
    if (last_ == nullptr) {
      *head_ = last_ = g_list_append(nullptr, data);
    } else {
      // Given the last link as its list, g_list_append returns that same link, so the new one is
      // its next.
      last_ = g_list_append(last_, data)->next;
    }
  }

 private:
  GList **head_;
  // Null exactly while the list is empty; append then also has to set the dataset's head pointer.
  GList *last_;
};

struct HashDestroy {
  void operator()(GHashTable *h) const { g_hash_table_destroy(h); }
};
using HashPtr = std::unique_ptr<GHashTable, HashDestroy>;

/* Record filtering: what differs between OI_VIS, OI_VIS2 and OI_T3 */

bool baseline_passes(double u, double v, const double *basRange) {
  double length = pow(u * u + v * v, 0.5);
  // Both ends are inclusive: (30, 40) has length 50 and passes a range of 0 to 50. Written as a
  // negation, the test also lets a NaN length through.
  return !(length < basRange[0] || length > basRange[1]);
}

// Names one per-channel array of a record through a member pointer, so that one loop can allocate,
// copy, shrink and free the arrays of any record type.
template <typename Rec>
struct ValueCol {
  DATA *Rec::*field;
  int oi_filter_spec::*keepIf; // null: always copied; else NaN unless set
};

// One signal-to-noise test per channel: num / den, compared with the filter's snr_range. For a
// phase there is no numerator array, as its signal-to-noise depends on the error alone.
template <typename Rec>
struct Ratio {
  DATA *Rec::*num;             // null: the phase constant
  DATA *Rec::*den;
  int oi_filter_spec::*onlyIf; // null: always tested
};

// 180 / 3.14159: a phase error in degrees to an inverse error in radians.
constexpr double kPhaseSnrScale = 57.295827908797776;

// What filter_records and filter_all_data need to know about a table type. The values list must
// name every per-channel DATA array of the record: one left out would keep the input's pointer
// after the struct copy, and both tables would then release the same array.
template <typename Tab>
struct DataKind;

template <>
struct DataKind<oi_vis> {
  using Rec = oi_vis_record;
  static constexpr ValueCol<Rec> values[] = {
      {&Rec::visamp, nullptr},
      {&Rec::visamperr, nullptr},
      {&Rec::visphi, nullptr},
      {&Rec::visphierr, nullptr},
  };
  // A channel has to pass both tests: amplitude over its error, and the phase constant over the
  // phase error.
  static constexpr Ratio<Rec> ratios[] = {
      {&Rec::visamp, &Rec::visamperr, nullptr},
      {nullptr, &Rec::visphierr, nullptr},
  };
  static bool baselines_pass(const Rec &r, const double *bas) {
    return baseline_passes(r.ucoord, r.vcoord, bas);
  }
  static bool accepted(const oi_filter_spec *f) { return f->accept_vis != 0; }
  // Member pointers to the dataset's list and counter, so that filter_all_data can read from the
  // input and append to the output with the same code for each kind.
  static constexpr GList *oi_fits::*list = &oi_fits::visList;
  static constexpr int oi_fits::*count = &oi_fits::numVis;
  static constexpr const char *emptyWarning = "Empty OI_VIS table removed from filter output";
  static constexpr void (*release)(oi_vis *) = free_oi_vis;
  static constexpr void (*filter)(const oi_vis *, const oi_filter_spec *, const char *,
                                  oi_vis *) = filter_oi_vis;
};

template <>
struct DataKind<oi_vis2> {
  using Rec = oi_vis2_record;
  static constexpr ValueCol<Rec> values[] = {
      {&Rec::vis2data, nullptr},
      {&Rec::vis2err, nullptr},
  };
  static constexpr Ratio<Rec> ratios[] = {
      {&Rec::vis2data, &Rec::vis2err, nullptr},
  };
  static bool baselines_pass(const Rec &r, const double *bas) {
    return baseline_passes(r.ucoord, r.vcoord, bas);
  }
  static bool accepted(const oi_filter_spec *f) { return f->accept_vis2 != 0; }
  static constexpr GList *oi_fits::*list = &oi_fits::vis2List;
  static constexpr int oi_fits::*count = &oi_fits::numVis2;
  static constexpr const char *emptyWarning = "Empty OI_VIS2 table removed from filter output";
  static constexpr void (*release)(oi_vis2 *) = free_oi_vis2;
  static constexpr void (*filter)(const oi_vis2 *, const oi_filter_spec *, const char *,
                                  oi_vis2 *) = filter_oi_vis2;
};

template <>
struct DataKind<oi_t3> {
  using Rec = oi_t3_record;
  // Switching off amplitudes or phases blanks only the values with NaN; their error columns are
  // still copied.
  static constexpr ValueCol<Rec> values[] = {
      {&Rec::t3amp, &oi_filter_spec::accept_t3amp},
      {&Rec::t3amperr, nullptr},
      {&Rec::t3phi, &oi_filter_spec::accept_t3phi},
      {&Rec::t3phierr, nullptr},
  };
  // A quantity the filter does not accept is not tested either, so a poor amplitude cannot flag a
  // channel when only phases are wanted.
  static constexpr Ratio<Rec> ratios[] = {
      {&Rec::t3amp, &Rec::t3amperr, &oi_filter_spec::accept_t3amp},
      {nullptr, &Rec::t3phierr, &oi_filter_spec::accept_t3phi},
  };
  // The third side of the triangle is the sum of the first two, up to a sign that does not change
  // its length. For (30, 0) and (0, 40) it is 50 long, and all three lengths must lie in the
  // range.
  static bool baselines_pass(const Rec &r, const double *bas) {
    return baseline_passes(r.u1coord, r.v1coord, bas) &&
           baseline_passes(r.u2coord, r.v2coord, bas) &&
           baseline_passes(r.u1coord + r.u2coord, r.v1coord + r.v2coord, bas);
  }
  // One of the two quantities is enough to keep the table; the other is then blanked. With both
  // off, no OI_T3 table is written.
  static bool accepted(const oi_filter_spec *f) {
    return f->accept_t3amp != 0 || f->accept_t3phi != 0;
  }
  static constexpr GList *oi_fits::*list = &oi_fits::t3List;
  static constexpr int oi_fits::*count = &oi_fits::numT3;
  static constexpr const char *emptyWarning = "Empty OI_T3 table removed from filter output";
  static constexpr void (*release)(oi_t3 *) = free_oi_t3;
  static constexpr void (*filter)(const oi_t3 *, const oi_filter_spec *, const char *,
                                  oi_t3 *) = filter_oi_t3;
};

// Gives the record fresh arrays of nwave entries. It must follow the struct copy from the input
// record, whose pointers it replaces; freeing before that replacement would release the input's
// data.
template <typename Rec, typename Kind>
void alloc_channels(Rec &r, int nwave) {
  for (const auto &col : Kind::values)
    r.*col.field = static_cast<DATA *>(xmalloc(nwave * sizeof(DATA)));
  r.flag = static_cast<BOOL *>(xmalloc(nwave * sizeof(BOOL)));
}

// Used for a record rejected after allocation. The pointers are left as they are, because the slot
// is overwritten by the next candidate or cut off at the end.
template <typename Rec, typename Kind>
void free_channels(Rec &r) {
  for (const auto &col : Kind::values) std::free(r.*col.field);
  std::free(r.flag);
}

template <typename Rec, typename Kind>
void shrink_channels(Rec &r, int nwave) {
  for (const auto &col : Kind::values) r.*col.field = shrink(r.*col.field, nwave);
  r.flag = shrink(r.flag, nwave);
}

// The one record filter behind filter_oi_vis, filter_oi_vis2 and filter_oi_t3.
template <typename Tab>
void filter_records(const Tab *pInTab, const oi_filter_spec *pFilter, const char *useWave,
                    Tab *pOutTab) {
  using Kind = DataKind<Tab>;
  using Rec = typename Kind::Rec;
  // NaN, written into every selected channel of a quantity the filter switches off.
  const DATA blank = 0.0 / 0.0;

  pOutTab->revision = pInTab->revision;
  copy_name(pOutTab->date_obs, pInTab->date_obs);
  copy_name(pOutTab->arrname, pInTab->arrname);
  copy_name(pOutTab->insname, pInTab->insname);
  // Starts at the input's channel count and is narrowed when the first record is kept. With no
  // record kept it stays at the input's value, so numrec is what shows that the table is empty.
  pOutTab->nwave = pInTab->nwave;

  const long numIn = pInTab->numrec;
  // Sized for the case that every record passes; the unused end is given back after the loop.
  Rec *out = static_cast<Rec *>(xmalloc(static_cast<std::size_t>(numIn) * sizeof(Rec)));
  // The selected channels once per table; with all of them, each array is
  // copied whole. A table without records reads no mask.
  std::vector<int> selected;
  // useWave must have an entry for each of the table's nwave channels, unless the table has no
  // records. filter_all_data pads a mask that is too short.
  for (int i = 0; numIn > 0 && i < pInTab->nwave; i++)
    if (useWave[i]) selected.push_back(i);
  const int numSelected = static_cast<int>(selected.size());
  const bool allSelected = numSelected == pInTab->nwave;

  // Any negative target_id means all targets.
  const bool chosenTarget = pFilter->target_id >= 0;
  const float snrMin = pFilter->snr_range[0], snrMax = pFilter->snr_range[1];
  constexpr int kValues = sizeof Kind::values / sizeof Kind::values[0];
  constexpr int kRatios = sizeof Kind::ratios / sizeof Kind::ratios[0];
  bool copied[kValues], tested[kRatios];
  // The switches do not change within a table, so they are resolved here once instead of for each
  // record or channel.
  for (int v = 0; v < kValues; v++)
    copied[v] = Kind::values[v].keepIf == nullptr || pFilter->*Kind::values[v].keepIf;
  for (int k = 0; k < kRatios; k++)
    tested[k] = Kind::ratios[k].onlyIf == nullptr || pFilter->*Kind::ratios[k].onlyIf;
  long kept = 0;
  for (long r = 0; r < numIn; r++) {
    const Rec &in = pInTab->record[r];
    if (chosenTarget && in.target_id != pFilter->target_id) continue;
    // Both ends of the range are inclusive.
    if (in.mjd < pFilter->mjd_range[0] || in.mjd > pFilter->mjd_range[1]) continue;
    if (!Kind::baselines_pass(in, pFilter->bas_range)) continue;

    // kept advances only when a record is accepted, so a rejected record's slot is used again by
    // the next one.
    Rec &o = out[kept];
    o = in; // the scalars; the channel arrays are replaced below
    // filter_oi_target renumbers the chosen target to 1 in the output's target table, and the
    // records have to follow.
    if (chosenTarget) o.target_id = 1;
    // Until a record has been kept this is the full input width, afterwards the number of selected
    // channels. Either way it holds at least numSelected entries.
    alloc_channels<Rec, Kind>(o, pOutTab->nwave);

    // The arrays in locals: the flag stores (char) could otherwise alias every
    // pointer and make the compiler fetch them afresh for each channel.
    const DATA *src[kValues];
    DATA *dst[kValues];
    for (int v = 0; v < kValues; v++) {
      src[v] = in.*Kind::values[v].field;
      dst[v] = o.*Kind::values[v].field;
    }
    const DATA *num[kRatios], *den[kRatios];
    for (int k = 0; k < kRatios; k++) {
      num[k] = Kind::ratios[k].num != nullptr ? in.*Kind::ratios[k].num : nullptr;
      den[k] = in.*Kind::ratios[k].den;
    }
    const BOOL *inFlag = in.flag;
    BOOL *outFlag = o.flag;
    const int *sel = selected.data();
    for (int v = 0; v < kValues; v++) {
      if (!copied[v]) {
        std::fill(dst[v], dst[v] + numSelected, blank);
      } else if (allSelected) {
        // The guard avoids a memcpy with pointers that may be null when there are no channels at
        // all.
        if (numSelected > 0) std::memcpy(dst[v], src[v], numSelected * sizeof(DATA));
      } else {
        // sel maps output to input channels: with channels 2 and 5 selected, dst[v][0] comes from
        // src[v][2] and dst[v][1] from src[v][5].
        for (int j = 0; j < numSelected; j++) dst[v][j] = src[v][sel[j]];
      }
    }
    bool someUnflagged = false;
    for (int j = 0; j < numSelected; j++) {
      const int i = sel[j];
      bool outside = false;
#pragma GCC unroll 2
      for (int k = 0; k < kRatios; k++) {
        if (!tested[k]) continue;
        // For a phase error of 5.73 degrees this gives 57.2958 / 5.73, a signal-to-noise of about
        // 10.
        double n = num[k] != nullptr ? num[k][i] : kPhaseSnrScale;
        float snr = static_cast<float>(n / den[k][i]);
        // Example: a squared visibility of -0.01 with error 0.02 gives -0.5, below the default
        // minimum of 0, and the channel is flagged. A NaN ratio fails both comparisons, so this
        // test leaves the channel's flag alone.
        if (snr < snrMin || snr > snrMax) outside = true;
      }
      // The filter only adds flags. A channel outside the range keeps its value and is flagged;
      // one inside keeps the input's flag.
      BOOL flag = outside ? 1 : inFlag[i];
      outFlag[j] = flag;
      if (flag == 0) someUnflagged = true;
    }

    // Without selected channels nothing counts as unflagged, so the record goes too unless flagged
    // records are accepted.
    if (!someUnflagged && !pFilter->accept_flagged) {
      free_channels<Rec, Kind>(o);
      continue;
    }
    // Only the first kept record was allocated at full width. From here on nwave is the narrowed
    // count, and later records are allocated at that size directly.
    if (kept == 0 && numSelected < pOutTab->nwave) {
      pOutTab->nwave = numSelected;
      shrink_channels<Rec, Kind>(o, numSelected);
    }
    kept++;
  }
  // If nothing was kept, shrink frees the block and record becomes null.
  if (kept < numIn) out = shrink(out, static_cast<std::size_t>(kept));
  pOutTab->numrec = kept;
  pOutTab->record = out;
}

// INSNAME -> nwave of the wavelength table whose mask the map holds: the
// last one of that name that the filter's INSNAME let through.
HashPtr mask_lengths(const oi_fits *pInput, const oi_filter_spec *pFilter) {
  // Keys are borrowed from the input's tables and the lengths are stored in the pointer values
  // themselves, so the map needs no destroy functions but must not outlive the input.
  HashPtr lengths(g_hash_table_new(g_str_hash, g_str_equal));
  for (GList *link = pInput->wavelengthList; link != nullptr; link = link->next) {
    oi_wavelength *pWave = static_cast<oi_wavelength *>(link->data);
    if (!name_accepts(pFilter->insname, pWave->insname)) continue;
    // Replacing lets the last table of a name win. It has to agree with filter_all_oi_wavelength,
    // which walks the same list with the same name test, or lengths and masks would belong to
    // different tables.
    g_hash_table_replace(lengths.get(), pWave->insname, GINT_TO_POINTER(pWave->nwave));
  }
  return lengths;
}

template <typename Tab>
void filter_all_data(const oi_fits *pInput, const oi_filter_spec *pFilter,
                     GHashTable *useWaveHash, oi_fits *pOutput) {
  using Kind = DataKind<Tab>;
  if (!Kind::accepted(pFilter)) return;
  HashPtr lengths = mask_lengths(pInput, pFilter);
  ListTail outList(&(pOutput->*Kind::list));
  for (GList *link = pInput->*Kind::list; link != nullptr; link = link->next) {
    const Tab *pInTab = static_cast<const Tab *>(link->data);
    if (!name_accepts(pFilter->insname, pInTab->insname)) continue;
    if (!name_accepts(pFilter->arrname, pInTab->arrname)) continue;
    // Null has two causes with the same outcome: no accepted wavelength table has this INSNAME, or
    // one has but none of its channels lay in the wavelength range. The data table is skipped.
    const char *useWave =
        static_cast<const char *>(g_hash_table_lookup(useWaveHash, pInTab->insname));
    if (useWave == nullptr) continue;

    // Channels beyond the mask count as not selected. A table without records
    // reads no mask, and its nwave, which no row backs, sizes nothing.
    int maskLength = GPOINTER_TO_INT(g_hash_table_lookup(lengths.get(), pInTab->insname));
    char *padded = nullptr;
    // Example: with a mask of 4 entries and a table of 6 channels, the copy is zeroed to 6 and
    // channels 4 and 5 count as not selected. Without it filter_records would read past the mask's
    // end.
    if (pInTab->nwave > maskLength && pInTab->numrec > 0) {
      padded = static_cast<char *>(xcalloc(pInTab->nwave, 1));
      if (maskLength > 0) std::memcpy(padded, useWave, maskLength);
      useWave = padded;
    }
    Tab *pOutTab = static_cast<Tab *>(xmalloc(sizeof(Tab)));
    Kind::filter(pInTab, pFilter, useWave, pOutTab);
    std::free(padded);

    // Nothing selected or nothing kept: the table is released here, because only tables appended
    // to the output's list are released with the dataset.
    if (pOutTab->nwave < 1 || pOutTab->numrec < 1) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", Kind::emptyWarning);
      Kind::release(pOutTab);
      std::free(pOutTab);
    } else {
      outList.append(pOutTab);
      ++(pOutput->*Kind::count);
    }
  }
}

} // namespace

extern "C" {

/* Filter record */

void init_oi_filter(oi_filter_spec *pFilter) {
  // An empty name and a negative target_id mean no restriction. The ranges have no such marker:
  // they always apply, and the defaults are merely wide.
  pFilter->arrname[0] = '\0';
  pFilter->insname[0] = '\0';
  pFilter->target_id = -1;
  pFilter->mjd_range[0] = 0.0;
  pFilter->mjd_range[1] = 1.0e7;
  pFilter->wave_range[0] = 0.0f;
  // In metres, as in the wavelength tables: 1.0e-4 is 100000 nm.
  pFilter->wave_range[1] = 1.0e-4f;
  pFilter->bas_range[0] = 0.0;
  // In metres, so a baseline longer than 10 km is rejected even by the default filter.
  pFilter->bas_range[1] = 10000.0;
  pFilter->snr_range[0] = 0.0f;
  pFilter->snr_range[1] = 1.0e10f;
  pFilter->accept_vis = 1;
  pFilter->accept_vis2 = 1;
  pFilter->accept_t3amp = 1;
  pFilter->accept_t3phi = 1;
  pFilter->accept_flagged = 1;
}

// Builds the description in the buffer shared with format_oi_fits_summary. The text is valid until
// either function is called again and must not be freed by the caller.
const char *format_oi_filter(oi_filter_spec *pFilter) {
  if (pGStr == nullptr) pGStr = g_string_sized_new(256);
  g_string_assign(pGStr, "Filter accepts:\n");
  // Bounded: a name may fill its field with no terminator.
  if (pFilter->arrname[0] != '\0')
    g_string_append_printf(pGStr, "  ARRNAME='%.71s'\n", pFilter->arrname);
  else
    g_string_append(pGStr, "  [Any ARRNAME]\n");
  if (pFilter->insname[0] != '\0')
    g_string_append_printf(pGStr, "  INSNAME='%.71s'\n", pFilter->insname);
  else
    g_string_append(pGStr, "  [Any INSNAME]\n");
  if (pFilter->target_id >= 0)
    g_string_append_printf(pGStr, "  TARGET_ID=%d\n", pFilter->target_id);
  else
    g_string_append(pGStr, "  [Any TARGET_ID]\n");
  g_string_append_printf(pGStr, "  MJD: %.2f - %.2f\n", pFilter->mjd_range[0],
                         pFilter->mjd_range[1]);
  // The range is held in metres and shown in nanometres; the defaults print as 0.0 - 100000.0nm.
  g_string_append_printf(pGStr, "  Wavelength: %.1f - %.1fnm\n",
                         static_cast<double>(pFilter->wave_range[0]) * 1.0e9,
                         static_cast<double>(pFilter->wave_range[1]) * 1.0e9);
  g_string_append_printf(pGStr, "  Baseline: %.1f - %.1fm\n", pFilter->bas_range[0],
                         pFilter->bas_range[1]);
  g_string_append_printf(pGStr, "  SNR: %.1f - %.1f\n",
                         static_cast<double>(pFilter->snr_range[0]),
                         static_cast<double>(pFilter->snr_range[1]));
  g_string_append(pGStr, pFilter->accept_vis ? "  OI_VIS (complex visibilities)\n"
                                             : "  [OI_VIS not accepted]\n");
  g_string_append(pGStr, pFilter->accept_vis2 ? "  OI_VIS2 (squared visibilities)\n"
                                              : "  [OI_VIS2 not accepted]\n");
  g_string_append(pGStr, pFilter->accept_t3amp ? "  OI_T3 T3AMP (triple amplitudes)\n"
                                               : "  [OI_T3 T3AMP not accepted]\n");
  g_string_append(pGStr, pFilter->accept_t3phi ? "  OI_T3 T3PHI (closure phases)\n"
                                               : "  [OI_T3 T3PHI not accepted]\n");
  g_string_append(pGStr, pFilter->accept_flagged ? "  All-flagged records\n"
                                                 : "  [All-flagged records not accepted]\n");
  return pGStr->str;
}

void print_oi_filter(oi_filter_spec *pFilter) { printf("%s", format_oi_filter(pFilter)); }

/* Dataset filtering */

void apply_oi_filter(const oi_fits *pInput, const oi_filter_spec *pFilter, oi_fits *pOutput) {
  // Must come first, since the steps below append to the output's lists and hashes. Whatever
  // pOutput held before is overwritten, not released; afterwards the caller owns it and releases
  // it with free_oi_fits.
  init_oi_fits(pOutput);
  filter_oi_target(&pInput->targets, pFilter, &pOutput->targets);
  filter_all_oi_array(pInput, pFilter, pOutput);
  // Has to precede the three data steps: it returns the channel masks, keyed by INSNAME, that they
  // select by.
  GHashTable *useWaveHash = filter_all_oi_wavelength(pInput, pFilter, pOutput);
  filter_all_oi_vis(pInput, pFilter, useWaveHash, pOutput);
  filter_all_oi_vis2(pInput, pFilter, useWaveHash, pOutput);
  filter_all_oi_t3(pInput, pFilter, useWaveHash, pOutput);
  // Also frees the masks; the output tables keep no reference to them.
  g_hash_table_destroy(useWaveHash);
}

// A negative target_id copies the whole table with its ids unchanged. Otherwise the output holds
// the one chosen target, renumbered to 1, or nothing when the id is absent.
void filter_oi_target(const oi_target *pInTargets, const oi_filter_spec *pFilter,
                      oi_target *pOutTargets) {
  pOutTargets->revision = pInTargets->revision;
  if (pFilter->target_id < 0) {
    int n = pInTargets->ntarget;
    pOutTargets->ntarget = n;
    pOutTargets->targ = static_cast<target *>(xmalloc(n * sizeof(target)));
    if (n > 0) std::memcpy(pOutTargets->targ, pInTargets->targ, n * sizeof(target));
    return;
  }
  const target *chosen = nullptr;
  // The loop does not stop at a match, so with duplicate ids the last one is taken, whereas
  // oi_fits_lookup_target returns the first.
  for (int i = 0; i < pInTargets->ntarget; i++)
    if (pInTargets->targ[i].target_id == pFilter->target_id) chosen = &pInTargets->targ[i];
  if (chosen == nullptr) {
    pOutTargets->ntarget = 0;
    pOutTargets->targ = nullptr;
    return;
  }
  pOutTargets->ntarget = 1;
  pOutTargets->targ = static_cast<target *>(xmalloc(sizeof(target)));
  *pOutTargets->targ = *chosen;
  pOutTargets->targ->target_id = 1;
}

void filter_all_oi_array(const oi_fits *pInput, const oi_filter_spec *pFilter,
                         oi_fits *pOutput) {
  ListTail outList(&pOutput->arrayList);
  for (GList *link = pInput->arrayList; link != nullptr; link = link->next) {
    const oi_array *pInArray = static_cast<const oi_array *>(link->data);
    if (!name_accepts(pFilter->arrname, pInArray->arrname)) continue;
    oi_array *pOutArray = dup_oi_array(pInArray);
    outList.append(pOutArray);
    ++pOutput->numArray;
    // The key is the copy's own name field, so the entry does not depend on the input. With
    // duplicate names every copy stays in the list, but lookups find the last.
    g_hash_table_replace(pOutput->arrayHash, pOutArray->arrname, pOutArray);
  }
}

// Returns the masks by INSNAME, for the caller to destroy. Keys are GLib strings released with
// g_free; masks come from xmalloc and are released with free, which also accepts the null stored
// for an emptied table.
GHashTable *filter_all_oi_wavelength(const oi_fits *pInput, const oi_filter_spec *pFilter,
                                     oi_fits *pOutput) {
  GHashTable *useWaveHash = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free);
  ListTail outList(&pOutput->wavelengthList);
  for (GList *link = pInput->wavelengthList; link != nullptr; link = link->next) {
    const oi_wavelength *pInWave = static_cast<const oi_wavelength *>(link->data);
    if (!name_accepts(pFilter->insname, pInWave->insname)) continue;
    // One byte per input channel, not per output channel: data tables are indexed by the input's
    // channels.
    char *useWave = static_cast<char *>(xmalloc(pInWave->nwave));
    oi_wavelength *pOutWave = static_cast<oi_wavelength *>(xmalloc(sizeof(oi_wavelength)));
    filter_oi_wavelength(pInWave, pFilter->wave_range, pOutWave, useWave);
    if (pOutWave->nwave > 0) {
      outList.append(pOutWave);
      ++pOutput->numWavelength;
      g_hash_table_replace(pOutput->wavelengthHash, pOutWave->insname, pOutWave);
      // From here the hash owns the mask. The key is a copy of the input's name, because the
      // input's data tables are looked up with it.
      g_hash_table_replace(useWaveHash, g_strdup(pInWave->insname), useWave);
    } else {
      // The null entry also replaces the mask of an earlier table with this name, so the data
      // tables that refer to it are dropped as well.
      g_hash_table_replace(useWaveHash, g_strdup(pInWave->insname), nullptr);
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Empty tables with INSNAME=%s removed from filter output",
            pInWave->insname);
      std::free(useWave);
      free_oi_wavelength(pOutWave);
      std::free(pOutWave);
    }
  }
  return useWaveHash;
}

// Copies the channels whose wavelength lies in waveRange, in metres with both ends included, and
// records each decision in useWave, which must have room for every input channel. Channels at 1.5,
// 2.0 and 2.5 microns with a range of 1.9e-6 to 2.6e-6 give a mask of 0, 1, 1 and nwave 2.
void filter_oi_wavelength(const oi_wavelength *pInWave, const float *waveRange,
                          oi_wavelength *pOutWave, char *useWave) {
  pOutWave->revision = pInWave->revision;
  copy_name(pOutWave->insname, pInWave->insname);
  // Doubles as the write position in the loop below, so kept channels are packed without gaps and
  // stay in order.
  pOutWave->nwave = 0;
  const int nin = pInWave->nwave;
  pOutWave->eff_wave = static_cast<float *>(xmalloc(nin * sizeof(float)));
  pOutWave->eff_band = static_cast<float *>(xmalloc(nin * sizeof(float)));
  for (int i = 0; i < nin; i++) {
    float wave = pInWave->eff_wave[i];
    if (wave < waveRange[0] || wave > waveRange[1]) {
      useWave[i] = 0;
      continue;
    }
    useWave[i] = 1;
    pOutWave->eff_wave[pOutWave->nwave] = wave;
    pOutWave->eff_band[pOutWave->nwave] = pInWave->eff_band[i];
    ++pOutWave->nwave;
  }
  // If no channel passed, shrink frees both arrays and leaves null pointers, which
  // filter_all_oi_wavelength then releases with the table.
  if (pOutWave->nwave < nin) {
    pOutWave->eff_wave = shrink(pOutWave->eff_wave, pOutWave->nwave);
    pOutWave->eff_band = shrink(pOutWave->eff_band, pOutWave->nwave);
  }
}

// The hash must come from filter_all_oi_wavelength for the same input and filter, because
// filter_all_data works out the mask lengths from those two again.
void filter_all_oi_vis(const oi_fits *pInput, const oi_filter_spec *pFilter,
                       GHashTable *useWaveHash, oi_fits *pOutput) {
  filter_all_data<oi_vis>(pInput, pFilter, useWaveHash, pOutput);
}

void filter_all_oi_vis2(const oi_fits *pInput, const oi_filter_spec *pFilter,
                        GHashTable *useWaveHash, oi_fits *pOutput) {
  filter_all_data<oi_vis2>(pInput, pFilter, useWaveHash, pOutput);
}

void filter_all_oi_t3(const oi_fits *pInput, const oi_filter_spec *pFilter,
                      GHashTable *useWaveHash, oi_fits *pOutput) {
  filter_all_data<oi_t3>(pInput, pFilter, useWaveHash, pOutput);
}

// When called directly, useWave needs an entry for every channel of pInTab. pOutTab may be
// uninitialised: its fields are overwritten without being released, and its arrays are new, so it
// shares none with the input.
void filter_oi_vis(const oi_vis *pInTab, const oi_filter_spec *pFilter, const char *useWave,
                   oi_vis *pOutTab) {
  filter_records(pInTab, pFilter, useWave, pOutTab);
}

void filter_oi_vis2(const oi_vis2 *pInTab, const oi_filter_spec *pFilter, const char *useWave,
                    oi_vis2 *pOutTab) {
  filter_records(pInTab, pFilter, useWave, pOutTab);
}

void filter_oi_t3(const oi_t3 *pInTab, const oi_filter_spec *pFilter, const char *useWave,
                  oi_t3 *pOutTab) {
  filter_records(pInTab, pFilter, useWave, pOutTab);
}

/* Command-line option group */

char *arrname = nullptr;
char *insname = nullptr;
// The range limits stay text during parsing; filter_post_parse converts them. After a parse each
// slot holds either its default text or the user's.
char *mjdMinStr = nullptr, *mjdMaxStr = nullptr;
char *waveMinStr = nullptr, *waveMaxStr = nullptr;
char *basMinStr = nullptr, *basMaxStr = nullptr;
char *snrMinStr = nullptr, *snrMaxStr = nullptr;

} // extern "C"

// GLib writes target-id and the accept options straight into this record, while names and ranges
// arrive as text and are copied in after parsing.
static oi_filter_spec parsedFilter;
// Set by the first completed parse and not cleared again; get_user_oi_filter refuses to run before
// that.
static gboolean doneParse = FALSE;

static const GOptionEntry filterEntries[] = {
    {"arrname", 0, 0, G_OPTION_ARG_STRING, &arrname, "Accept only this ARRNAME", "NAME"},
    {"insname", 0, 0, G_OPTION_ARG_STRING, &insname, "Accept only this INSNAME", "NAME"},
    {"target-id", 0, 0, G_OPTION_ARG_INT, &parsedFilter.target_id,
     "Accept only this TARGET_ID", "ID"},
    {"mjd-min", 0, 0, G_OPTION_ARG_STRING, &mjdMinStr, "Minimum MJD to accept", "MJD"},
    {"mjd-max", 0, 0, G_OPTION_ARG_STRING, &mjdMaxStr, "Maximum MJD to accept", "MJD"},
    {"wave-min", 0, 0, G_OPTION_ARG_STRING, &waveMinStr, "Minimum wavelength to accept /nm",
     "WL"},
    {"wave-max", 0, 0, G_OPTION_ARG_STRING, &waveMaxStr, "Maximum wavelength to accept /nm",
     "WL"},
    {"bas-min", 0, 0, G_OPTION_ARG_STRING, &basMinStr, "Minimum baseline to accept /m", "BASE"},
    {"bas-max", 0, 0, G_OPTION_ARG_STRING, &basMaxStr, "Maximum baseline to accept /m", "BASE"},
    {"snr-min", 0, 0, G_OPTION_ARG_STRING, &snrMinStr, "Minimum SNR to accept", "SNR"},
    {"snr-max", 0, 0, G_OPTION_ARG_STRING, &snrMaxStr, "Maximum SNR to accept", "SNR"},
    {"accept-vis", 0, 0, G_OPTION_ARG_INT, &parsedFilter.accept_vis,
     "If non-zero, accept complex visibilities (default 1)", "0/1"},
    {"accept-vis2", 0, 0, G_OPTION_ARG_INT, &parsedFilter.accept_vis2,
     "If non-zero, accept squared visibilities (default 1)", "0/1"},
    {"accept-t3amp", 0, 0, G_OPTION_ARG_INT, &parsedFilter.accept_t3amp,
     "If non-zero, accept triple amplitudes (default 1)", "0/1"},
    {"accept-t3phi", 0, 0, G_OPTION_ARG_INT, &parsedFilter.accept_t3phi,
     "If non-zero, accept closure phases (default 1)", "0/1"},
    {"accept-flagged", 0, 0, G_OPTION_ARG_INT, &parsedFilter.accept_flagged,
     "If non-zero, accept records with all data flagged (default 1)", "0/1"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The module owns the slots' texts. The parser puts the user's text in
// place of a default without releasing the default, and may put a default
// back when a later group fails, so the defaults stay held here until the
// next parse, which releases every text of the last one.
static char **const rangeSlots[] = {&mjdMinStr, &mjdMaxStr, &waveMinStr, &waveMaxStr,
                                    &basMinStr, &basMaxStr, &snrMinStr,  &snrMaxStr};
// In the order of rangeSlots, which filter_pre_parse must also follow: entry i is the default for
// slot i.
static char *defaultTexts[8];

static void release_slot_texts() {
  g_free(arrname);
  g_free(insname);
  for (int i = 0; i < 8; i++) {
    // A slot that still holds its default shares the pointer with defaultTexts, and freeing both
    // would release it twice. Before the first parse all of them are null, which g_free ignores.
    if (*rangeSlots[i] != defaultTexts[i]) g_free(*rangeSlots[i]);
    g_free(defaultTexts[i]);
    defaultTexts[i] = nullptr;
  }
}

// Runs before GLib stores any option. The defaults have to be set here, because doing it after
// parsing would wipe out the target-id and accept values already written into parsedFilter.
static gboolean filter_pre_parse(GOptionContext *, GOptionGroup *, gpointer, GError **) {
  release_slot_texts();
  init_oi_filter(&parsedFilter);
  // The old texts have just been freed; clearing the pointers keeps the next release from freeing
  // them again when the option is not given.
  arrname = nullptr;
  insname = nullptr;
  defaultTexts[0] = g_strdup_printf("%lf", parsedFilter.mjd_range[0]);
  defaultTexts[1] = g_strdup_printf("%lf", parsedFilter.mjd_range[1]);
  // Shown in nanometres like the user's own text. The upper default, a float, prints as
  // 99999.997474 and converts back to the same float.
  defaultTexts[2] = g_strdup_printf("%f", static_cast<double>(parsedFilter.wave_range[0]) * 1.0e9);
  defaultTexts[3] = g_strdup_printf("%f", static_cast<double>(parsedFilter.wave_range[1]) * 1.0e9);
  defaultTexts[4] = g_strdup_printf("%lf", parsedFilter.bas_range[0]);
  defaultTexts[5] = g_strdup_printf("%lf", parsedFilter.bas_range[1]);
  defaultTexts[6] = g_strdup_printf("%f", static_cast<double>(parsedFilter.snr_range[0]));
  defaultTexts[7] = g_strdup_printf("%f", static_cast<double>(parsedFilter.snr_range[1]));
  // With every slot filled, filter_post_parse can pass them all to atof without checking for null.
  for (int i = 0; i < 8; i++) *rangeSlots[i] = defaultTexts[i];
  return TRUE;
}

static gboolean filter_post_parse(GOptionContext *, GOptionGroup *, gpointer, GError **) {
  doneParse = TRUE;
  // Cut to 70 characters and terminated. If the option was absent the field keeps the empty name
  // that accepts every table.
  if (arrname != nullptr) g_strlcpy(parsedFilter.arrname, arrname, kNameSize);
  if (insname != nullptr) g_strlcpy(parsedFilter.insname, insname, kNameSize);
  // atof does not report errors: text that does not start with a number counts as 0.
  parsedFilter.mjd_range[0] = atof(mjdMinStr);
  parsedFilter.mjd_range[1] = atof(mjdMaxStr);
  // Nanometres to metres: "2200" becomes 2.2e-6.
  parsedFilter.wave_range[0] = static_cast<float>(atof(waveMinStr) * 1.0e-9);
  parsedFilter.wave_range[1] = static_cast<float>(atof(waveMaxStr) * 1.0e-9);
  parsedFilter.bas_range[0] = atof(basMinStr);
  parsedFilter.bas_range[1] = atof(basMaxStr);
  parsedFilter.snr_range[0] = static_cast<float>(atof(snrMinStr));
  parsedFilter.snr_range[1] = static_cast<float>(atof(snrMaxStr));
  return TRUE;
}

extern "C" {

// The group is meant to be added to a GOptionContext, which then owns it. Its entries point at
// this module's static variables, so all groups made here share one filter.
GOptionGroup *get_oi_filter_option_group(void) {
  GOptionGroup *group = g_option_group_new("filter", "Dataset filtering options:",
                                           "Show help for filtering options", nullptr, nullptr);
  g_option_group_add_entries(group, filterEntries);
  g_option_group_set_parse_hooks(group, filter_pre_parse, filter_post_parse);
  return group;
}

// Aborts the program if no parse has completed. The result is the module's own record: it must not
// be freed, and the next parse changes it in place.
oi_filter_spec *get_user_oi_filter(void) {
  // g_assert's own message would name the C++ signature; name the function.
  if (!doneParse)
    g_assertion_message_expr(G_LOG_DOMAIN, "quorvel.cc", __LINE__, "get_user_oi_filter",
                             "doneParse");
  return &parsedFilter;
}

// Needs a completed option parse, and treats pOutput as apply_oi_filter does.
void apply_user_oi_filter(const oi_fits *pInput, oi_fits *pOutput) {
  apply_oi_filter(pInput, get_user_oi_filter(), pOutput);
}

} // extern "C"
