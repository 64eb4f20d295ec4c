// Between the complete model and the revision-1 records, and between
// revisions. The records go through the bytes that the model writes, so that
// they are what read_oi_fits makes of the same file, failures included.
#include "oiconvert.h"

#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "oischema.hh"
#include "tables.hh"

using namespace quorvel;

namespace {

// Counts of what a conversion removed, by what it was, in first-seen order.
class Removed {
public:
  void add(const std::string &what) {
    auto it = counts_.find(what);
    if (it == counts_.end()) {
      order_.push_back(what);
      counts_[what] = 1;
    } else {
      it->second++;
    }
  }
  void note(qv_file *file, int revision) const {
    for (const std::string &what : order_) {
      int n = counts_.at(what);
      char text[FLEN_ERRMSG * 2];
      std::snprintf(text, sizeof text, "revision %d has no %s: removed (%d %s)", revision,
                    what.c_str(), n, n == 1 ? "time" : "times");
      qv_file_add_note(file, text);
    }
  }

private:
  std::vector<std::string> order_;
  std::map<std::string, int> counts_;
};

int to_revision1(qv_file *file, int *status) {
  Removed removed;
  for (int i = qv_file_nhdu(file) - 1; i >= 1 && *status == 0; i--) {
    qv_hdu *hdu = qv_file_hdu(file, i);
    const schema::Table *t = schema::table(qv_hdu_kind(hdu));
    if (t == nullptr) continue;
    if (!(t->defined & schema::Rev1)) {
      removed.add(std::string(t->extname) + " table");
      qv_file_remove_hdu(file, i, status);
      continue;
    }
    for (int c = qv_hdu_ncols(hdu) - 1; c >= 0 && *status == 0; c--) {
      const char *name = qv_column_name(qv_hdu_column(hdu, c));
      const schema::Column *col = schema::column(*t, name);
      if (col == nullptr || (col->defined & schema::Rev1)) continue;
      std::string what = std::string(t->extname) + " column " + col->name;
      qv_hdu_remove_column(hdu, name, status);
      removed.add(what);
    }
    qv_header *header = qv_hdu_header(hdu);
    for (int k = 0; k < t->nkeys; k++) {
      const schema::Keyword &key = t->keys[k];
      if ((key.defined & schema::Rev1) || qv_header_find(header, key.name) < 0) continue;
      qv_header_remove(header, key.name);
      removed.add(std::string(t->extname) + " keyword " + key.name);
    }
    // Rewritten only where it changes, so that an unchanged table stays so.
    long long revn = 0;
    int st = 0;
    if (qv_header_get_long(header, "OI_REVN", &revn, &st) != 0 || revn != 1) {
      fits_clear_errmsg();
      qv_header_set_long(header, "OI_REVN", 1, nullptr, status);
    }
  }
  qv_header *primary = qv_hdu_header(qv_file_hdu(file, 0));
  char content[FLEN_VALUE];
  int st = 0;
  if (qv_header_get_string(primary, "CONTENT", content, &st) == 0 &&
      strcmp(content, "OIFITS2") == 0) {
    qv_header_remove(primary, "CONTENT");
    removed.add("primary keyword CONTENT = 'OIFITS2'");
  } else if (st) {
    fits_clear_errmsg();
  }
  if (*status == 0) removed.note(file, 1);
  return *status;
}

} // namespace

extern "C" {

int qv_file_to_oi_fits(const qv_file *file, oi_fits *pOi, int *status) {
  if (*status) return *status;
  void *bytes = nullptr;
  size_t size = 0;
  if (qv_file_write_memory(file, &bytes, &size, status) == 0) {
    // The model wrote these bytes: their sizes agree with their headers.
    fitsfile *fptr = nullptr;
    fits_open_memfile(&fptr, "model.fits", READONLY, &bytes, &size, 0, nullptr, status);
    if (*status == 0) {
      read_open_oi_fits(fptr, pOi, status);
      int closeStatus = 0;
      fits_close_file(fptr, &closeStatus);
      if (*status == 0) *status = closeStatus;
    }
  }
  free(bytes);
  report_failure("read_oi_fits", *status);
  return *status;
}

qv_file *qv_file_from_oi_fits(const oi_fits *pOi, int *status) {
  if (*status) return nullptr;
  size_t size = 2880 * 4;
  void *bytes = xmalloc(size);
  fitsfile *fptr = nullptr;
  qv_file *file = nullptr;
  fits_create_memfile(&fptr, &bytes, &size, 2880 * 64, xrealloc, status);
  if (*status == 0) {
    write_open_oi_fits(fptr, *pOi, status);
    // Closing leaves the file's bytes and their count in bytes and size.
    int closeStatus = 0;
    fits_close_file(fptr, &closeStatus);
    if (*status == 0) *status = closeStatus;
  }
  report_failure("write_oi_fits", *status);
  if (*status == 0) file = qv_file_read_memory(bytes, size, status);
  free(bytes);
  return file;
}

int qv_file_convert(qv_file *file, int revision, int *status) {
  if (*status) return *status;
  if (revision == 1) return to_revision1(file, status);
  char msg[FLEN_ERRMSG];
  std::snprintf(msg, sizeof msg, "no conversion to revision %d", revision);
  fits_write_errmsg(msg);
  return *status = BAD_OPTION;
}

} // extern "C"
