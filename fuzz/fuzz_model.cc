// Arbitrary bytes read into the complete model (qv_file_read_memory). A model
// that reads is checked against its invariants (every cell touched, every
// string read, every card 80 characters and parsed, every string value set
// anew, CONTINUE cards and all, reading back the same), written to memory, read again and
// written again (the same bytes), merged with itself, converted to both
// revisions, described and filtered two ways, then cut (rows, channels, a column) and written and read once
// more; the checker runs on the model as read and as cut, under both
// revisions. Anything that goes wrong beyond a failure
// status aborts, so that libFuzzer (or the replay of kept inputs) reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fitsio.h>

#include "oicheck.h"
#include "oiconvert.h"
#include "oifilter.h"
#include "oimerge.h"
#include "oimodel.h"
#include "oisummary.h"
#include "qverror.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_model: %s\n", what);
  std::abort();
}

void check(bool ok, const char *what) {
  if (!ok) broken(what);
}

volatile unsigned sink;

// Every card through the card grammar: a card and its CONTINUE cards parse
// within the header, and a string value set anew reads back as it was.
void check_cards(const qv_header *hd) {
  qv_file *scratch = qv_file_new(1);
  qv_header *to = qv_hdu_header(qv_file_hdu(scratch, 0));
  int n = qv_header_ncards(hd);
  for (int c = 0; c < n;) {
    qv_card card;
    int status = 0;
    check(qv_header_parse_card(hd, c, &card, &status) == 0, "a card does not parse");
    check(card.ncards >= 1 && c + card.ncards <= n && card.value != nullptr, "a card's extent");
    if (card.kind == QV_CARD_STRING && qv_header_find(hd, card.keyword) == c &&
        qv_header_set_string(to, card.keyword, card.value, card.comment, &status) == 0) {
      char *back = qv_header_get_long_string(to, card.keyword, &status);
      check(back != nullptr && std::strcmp(back, card.value) == 0, "a long string set anew reads otherwise");
      std::free(back);
      check(qv_header_remove(to, card.keyword) == 1, "a string set anew is not removed");
    }
    c += card.ncards;
    qv_card_clear(&card);
    qv_error_clear();
  }
  check(qv_header_ncards(to) == 4, "a scratch header kept cards");
  qv_file_free(scratch);
}

void check_model(const qv_file *f) {
  int n = qv_file_nhdu(f);
  check(n >= 1, "no primary HDU");
  for (int i = 0; i < qv_file_nnotes(f); i++) check(std::strlen(qv_file_note(f, i)) > 0, "empty note");
  for (int i = 0; i < n; i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    check(qv_file_hdu_index(f, h) == i, "HDU index");
    const qv_header *hd = qv_hdu_header_const(h);
    for (int c = 0; c < qv_header_ncards(hd); c++) check(std::strlen(qv_header_card(hd, c)) == 80, "card length");
    check_cards(hd);
    (void)qv_hdu_revision(h);
    if (qv_hdu_kind(h) == QV_OTHER) {
      size_t size = 0;
      const unsigned char *raw = static_cast<const unsigned char *>(qv_hdu_raw_data(h, &size));
      unsigned s = 0;
      for (size_t k = 0; k < size; k++) s += raw[k];
      sink = s;
      continue;
    }
    check(qv_hdu_nrows(h) >= 0, "negative row count");
    (void)qv_hdu_wavelength(f, h);
    (void)qv_hdu_array(f, h);
    (void)qv_hdu_corr(f, h);
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      qv_column *col = qv_hdu_column(h, c);
      check(qv_hdu_find_column(h, qv_column_name(col)) != nullptr, "column not found by its name");
      size_t bytes = qv_column_elem_size(col) * static_cast<size_t>(qv_column_row_elems(col)) *
                     static_cast<size_t>(qv_hdu_nrows(h));
      const unsigned char *d = static_cast<const unsigned char *>(qv_column_data_const(col));
      check(d != nullptr, "no data buffer");
      unsigned s = 0;
      for (size_t k = 0; k < bytes; k++) s += d[k];
      if (const unsigned char *u = qv_column_undefined(col)) {
        check(qv_column_type(col) == 'L', "undefined mask on no logical");
        for (size_t k = 0; k < bytes; k++) s += u[k];
      }
      if (qv_column_type(col) == 'L')
        for (size_t k = 0; k < bytes; k++) check(d[k] <= 1, "logical neither 0 nor 1");
      sink = s;
      int status = 0;
      if (qv_column_type(col) == 'A') {
        for (long long r = 0; r < qv_hdu_nrows(h) && r < 64; r++) {
          char *str = qv_column_string(col, r, &status);
          check(str && std::strlen(str) <= static_cast<size_t>(qv_column_repeat(col)), "string cell");
          std::free(str);
        }
      } else if (qv_column_type(col) != 'X' && bytes < (1u << 20)) {
        std::free(qv_column_to_double(col, &status));
        check(status == 0, "numeric column not converted");
      }
      qv_error_clear();
    }
  }
}

// The checker on a model of any shape: findings whose fields hold together.
void check_findings(const qv_file *f) {
  for (int revision = 0; revision <= 2; revision++) {
    qv_finding *found = nullptr;
    size_t n = 0;
    int status = 0;
    check(qv_check(f, revision, &found, &n, &status) == 0, "the checker failed");
    for (size_t i = 0; i < n; i++) {
      const qv_finding &x = found[i];
      check(x.rule && *x.rule && x.message && *x.message && x.extname && x.item, "finding text");
      check(x.hdu >= -1 && x.hdu < qv_file_nhdu(f), "finding HDU");
      check(x.nrows >= 0 && x.nrows <= QV_CHECK_MAX_ROWS && x.count >= x.nrows, "finding rows");
    }
    qv_findings_free(found, n);
  }
}

std::vector<unsigned char> write(const qv_file *f) {
  void *bytes = nullptr;
  size_t size = 0;
  int status = 0;
  qv_file_write_memory(f, &bytes, &size, &status);
  check(status == 0 && size % 2880 == 0, "a model that reads does not write");
  std::vector<unsigned char> out(static_cast<unsigned char *>(bytes), static_cast<unsigned char *>(bytes) + size);
  std::free(bytes);
  return out;
}

qv_file *reread(const std::vector<unsigned char> &bytes) {
  int status = 0;
  qv_file *g = qv_file_read_memory(bytes.data(), bytes.size(), &status);
  if (!g) {
    const qv_error *e = qv_last_error();
    std::fprintf(stderr, "fuzz_model: %s\n", e ? e->message : "");
    broken("what the model wrote does not read");
  }
  return g;
}

// Merged with itself: refused with a status, or every data table twice and
// one OI_TARGET; converted to each revision. Each result checked and written.
void merge_and_convert(const qv_file *f) {
  int status = 0;
  const qv_file *twice[] = {f, f};
  qv_file *m = qv_merge(twice, nullptr, 2, nullptr, &status);
  check(m != nullptr || status != 0, "a merge refused without a status");
  if (m != nullptr) {
    for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX, QV_OI_INSPOL})
      check(qv_file_count(m, kind) == 2 * qv_file_count(f, kind), "a merge lost data tables");
    check(qv_file_count(m, QV_OI_TARGET) == 1, "a merge without one OI_TARGET");
    check_model(m);
    qv_file_free(reread(write(m)));
    qv_file_free(m);
  }
  for (int revision : {2, 1}) {
    qv_file *c = qv_file_copy(f);
    status = 0;
    if (qv_file_convert_ex(c, revision, QV_CONVERT_ZERO_TIME, &status) == 0) {
      check_model(c);
      qv_file_free(reread(write(c)));
    }
    qv_file_free(c);
  }
  qv_error_clear();
}

// Filtered with everything passing and with a narrow selection aimed at the
// data: refused with a status and its reason, or a model that holds together,
// no more data tables than before, and writes and reads back.
void filter_both_ways(const qv_file *f) {
  qv_filter_spec all, narrow;
  qv_filter_init(&all);
  qv_filter_init(&narrow);
  const char *pair[] = {"A0", "B2"};
  narrow.oi.target_id = 1;
  narrow.oi.wave_range[0] = 1.6e-6f;
  narrow.oi.wave_range[1] = 2.2e-6f;
  narrow.oi.bas_range[1] = 100.0;
  narrow.oi.snr_range[0] = 2.0f;
  narrow.oi.accept_flagged = 0;
  narrow.oi.accept_t3phi = 0;
  narrow.accept_flux = 0;
  std::snprintf(narrow.target, sizeof narrow.target, "%s", "x");
  narrow.nbaselines = 1;
  narrow.baselines = pair;
  for (const qv_filter_spec *spec : {&all, &narrow}) {
    int status = 0;
    qv_error_clear();
    qv_file *out = qv_file_filter(f, spec, &status);
    if (out == nullptr) {
      const qv_error *e = qv_last_error();
      check(status != 0 && e != nullptr && *e->message, "a filter refused without its reason");
    } else {
      check(status == 0, "a filter's model with a failure status");
      for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX})
        check(qv_file_count(out, kind) <= qv_file_count(f, kind), "a filter added data tables");
      check_model(out);
      qv_file_free(reread(write(out)));
      qv_file_free(out);
    }
    qv_error_clear();
  }
}

} // namespace

// The repairs of quorvel-check --fix on a copy of a model of any shape:
// they never fail, the repaired model writes and reads back, and a second
// pass finds nothing left to repair.
void repair(const qv_file *f) {
  qv_file *copy = qv_file_copy(f);
  int status = 0, n = 0;
  check(qv_fix(copy, &n, &status) == 0 && n >= 0, "the repairs failed");
  qv_file *g = reread(write(copy));
  check_model(g);
  check(qv_fix(copy, &n, &status) == 0 && n == 0, "a repair left something to repair");
  qv_file_free(g);
  qv_file_free(copy);
  qv_error_clear();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int status = 0;
  qv_error_clear();
  qv_file *f = qv_file_read_memory(data, size, &status);
  if (!f) {
    check(status != 0 && qv_last_error() != nullptr, "NULL without a status and a reason");
    qv_error_clear();
    return 0;
  }
  check(status == 0, "a model with a failure status");
  check_model(f);
  check_findings(f);
  for (int format : {QV_DESCRIBE_TEXT, QV_DESCRIBE_JSON}) {
    char *said = qv_file_describe(f, format, "fuzz", nullptr);
    check(said != nullptr && said[0] != '\0', "no description");
    std::free(said);
  }
  repair(f);
  std::vector<unsigned char> once = write(f);
  qv_file *g = reread(once);
  check_model(g);
  check(write(g) == once, "a model written, read and written again changed");
  qv_file_free(g);
  merge_and_convert(f);
  filter_both_ways(f);

  // Cuts: every other row, the first channel dropped, the last column removed.
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    qv_hdu *h = qv_file_hdu(f, i);
    if (qv_hdu_kind(h) == QV_OTHER || qv_hdu_nrows(h) > (1 << 16)) continue;
    std::vector<unsigned char> keep(static_cast<size_t>(qv_hdu_nrows(h)));
    for (size_t r = 0; r < keep.size(); r++) keep[r] = r % 2 == 0;
    qv_hdu_select_rows(h, keep.data(), &status);
    long nwave = qv_hdu_nwave(f, h);
    if (nwave > 0 && nwave < (1 << 16)) {
      std::vector<unsigned char> ch(static_cast<size_t>(nwave), 1);
      ch[0] = 0;
      qv_hdu_select_channels(h, nwave, ch.data(), &status);
      status = 0; // a table whose columns disagree on the channels is refused
    }
    if (qv_hdu_ncols(h) > 0)
      qv_hdu_remove_column(h, qv_column_name(qv_hdu_column(h, qv_hdu_ncols(h) - 1)), &status);
    check(status == 0, "an edit of a table that read failed");
  }
  qv_error_clear();
  check_model(f);
  check_findings(f);
  qv_file *cut = reread(write(f));
  check_model(cut);
  qv_file_free(cut);
  qv_file_free(f);
  return 0;
}
