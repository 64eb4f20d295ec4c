// Editing the model: tables and HDUs added and removed, columns added and
// removed, rows and channels cut. Each edit leaves the table's layout cards
// (NAXISn, TFIELDS, TTYPEn, TFORMn, TDIMn ...) following its columns.
#include <fitsio.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "oimodel.hh"
#include "oischema.hh"

using namespace quorvel;
using namespace quorvel::model;

namespace {

// The repeat count is written out even when it is 1, so a scalar double gives "1D" and a
// 16-character string "16A".
std::string tform_of(const qv_column *c) { return std::to_string(c->repeat) + c->type; }

// Axes in the order of dims, joined by commas: {4, 3} gives "(4,3)". Callers test for empty dims
// first, since those would give "()".
std::string tdim_of(const qv_column *c) {
  std::string s = "(";
  for (size_t i = 0; i < c->dims.size(); i++) s += (i ? "," : "") + std::to_string(c->dims[i]);
  return s + ")";
}

// Overwrites just the 8-character keyword field and leaves value and comment untouched. The blank
// padding matters: TTYPE10 turned into TTYPE9 would otherwise keep a stray digit. A five-letter
// root with a number up to 999 fills the field exactly.
std::string renumbered(std::string_view card, const std::string &root, long n) {
  std::string key = root + std::to_string(n);
  std::string out(card);
  std::string padded = key;
  padded.resize(8, ' ');
  out.replace(0, 8, padded);
  return out;
}

// A card with its keyword and value replaced, its comment kept.
std::string revalued(std::string_view card, const std::string &key, const std::string &value) {
  return card::with_value(card, key, value);
}

// The result is in bytes, not elements: a column of 4 doubles in a table of 10 rows gives 320.
size_t cells(const qv_hdu *h, const qv_column *c) {
  return row_bytes(c) * static_cast<size_t>(h->nrows);
}

// The gate at the start of the table edits: a null HDU or one of kind QV_OTHER leaves a message
// and NOT_BTABLE in *status, so the caller can return at once.
bool is_table(const qv_hdu *h, int *status) {
  if (h && h->kind != QV_OTHER) return true;
  push_error("the HDU is not a table of columns");
  *status = NOT_BTABLE;
  return false;
}

} // namespace

namespace quorvel::model {

// Works in two passes. The first copies the cards in order, correcting, renumbering or dropping
// those that describe columns; the second adds cards for whatever a column has that no card told.
// Columns are matched to their old cards through cardno, which must therefore still hold the
// numbers of the last sync when this runs.
void sync_layout(qv_hdu *h) {
  card::List &cards = h->header.cards;
  card::List out;
  std::vector<int> owner; // column index of each card in `out`, -1 none, -2 TFIELDS
  // Removed columns leave numbers above every remaining one; count those too.
  long scanMax = 999;
  // NAXIS1 counts the hidden gap bytes too: columns of 8 and 4 bytes with a gap of 2 make a row of
  // 14.
  size_t stride = 0;
  for (const qv_column *c : h->cols) stride += row_bytes(c);
  if (h->gap) stride += row_bytes(h->gap);
  // Maps an old card number to the column's present index. After column 2 of 3 is removed, number
  // 1 gives 0, number 2 gives -1 and number 3 gives 1. A new column has cardno 0 and gets no
  // entry, so no existing card is taken for its own.
  std::vector<int> byNumber(scanMax + 1, -1);
  for (size_t i = 0; i < h->cols.size(); i++)
    if (h->cols[i]->cardno > 0 && h->cols[i]->cardno <= scanMax) byNumber[h->cols[i]->cardno] = static_cast<int>(i);
  // Set when a column's card is met in the first pass; what stays 0 decides which cards the second
  // pass makes.
  std::vector<char> hasType(h->cols.size()), hasForm(h->cols.size()), hasDim(h->cols.size()),
      hasUnit(h->cols.size());
  for (size_t ic = 0; ic < cards.size(); ic++) {
    std::string_view card = cards[ic];
    std::string key(card::keyword(card));
    std::string root;
    long n = 0;
    if (key == "NAXIS1") {
      out.push_back(revalued(card, key, std::to_string(stride)));
      owner.push_back(-1);
      continue;
    }
    if (key == "NAXIS2") {
      out.push_back(revalued(card, key, std::to_string(h->nrows)));
      owner.push_back(-1);
      continue;
    }
    // PCOUNT is the size of the heap kept in raw. Edits of rows or columns empty raw before they
    // come here, which makes it 0, while a rename or a new unit leaves the heap and its count
    // alone.
    if (key == "PCOUNT") {
      out.push_back(revalued(card, key, std::to_string(h->raw.size())));
      owner.push_back(-1);
      continue;
    }
    // Without a heap, an offset to one has no meaning, so the card goes.
    if (key == "THEAP" && h->raw.empty()) continue;
    if (key == "TFIELDS") {
      out.push_back(revalued(card, key, std::to_string(h->cols.size())));
      owner.push_back(-2);
      continue;
    }
    // From here n is the number the card carries now, and nn below is the number it is to get.
    // With column 2 of 3 removed, TTYPE3 has n = 3, ci = 1 and nn = 2, and becomes TTYPE2.
    if (card::layout_keyword(key, scanMax, &root, &n) && !root.empty()) {
      int ci = byNumber[n];
      if (ci < 0) continue; // a removed column's card
      qv_column *c = h->cols[ci];
      long nn = ci + 1;
      std::string nk = root + std::to_string(nn);
      std::string nc(card);
      if (root == "TFORM") {
        std::string v;
        bool isString;
        char t;
        long r;
        bool varlen;
        card::value(card, v, isString);
        hasForm[ci] = 1;
        // The parsed format is compared, not the text, so a card that spells the same type and
        // repeat in another way stays as it was written.
        if (!parse_tform(v, t, r, varlen) || t != c->type || r != c->repeat)
          nc = revalued(card, nk, card::quote_string(tform_of(c)));
      } else if (root == "TDIM") {
        // A column that has lost its dimensions loses its TDIM card.
        if (c->dims.empty()) continue;
        std::string v;
        bool isString;
        std::vector<long> d;
        card::value(card, v, isString);
        hasDim[ci] = 1;
        if (!parse_tdim(v, d) || d != c->dims) nc = revalued(card, nk, card::quote_string(tdim_of(c)));
      } else if (root == "TTYPE" || root == "TUNIT") {
        // A renamed column, a unit changed: rewritten, else kept as written.
        std::string v;
        bool isString;
        card::value(card, v, isString);
        const std::string &now = root == "TTYPE" ? c->name : c->unit;
        (root == "TTYPE" ? hasType : hasUnit)[ci] = 1;
        // A unit that was cleared removes its card, but a TUNIT that was blank already stays.
        if (root == "TUNIT" && now.empty() && !fits_trim(v).empty()) continue;
        if (fits_trim(v) != now && !now.empty()) nc = revalued(card, nk, card::quote_string(now));
      }
      // A rewritten card carries its new number already, through nk. Only a card whose text is
      // still the old one needs its keyword changed here.
      if (n != nn && nc == card) nc = renumbered(card, root, nn);
      out.push_back(nc);
      owner.push_back(ci);
      continue;
    }
    out.push_back(card);
    owner.push_back(-1);
  }
  // Cards of new columns (and new TDIMs) after those of the column before.
  for (size_t ci = 0; ci < h->cols.size(); ci++) {
    qv_column *c = h->cols[ci];
    std::vector<std::string> add;
    std::string n = std::to_string(ci + 1);
    if (!hasType[ci] && !c->name.empty()) add.push_back(card::make("TTYPE" + n, card::quote_string(c->name), ""));
    // TFORM is added even where the other cards are not needed: a column without a name, unit or
    // dimensions still has a format.
    if (!hasForm[ci]) add.push_back(card::make("TFORM" + n, card::quote_string(tform_of(c)), ""));
    if (!hasUnit[ci] && !c->unit.empty())
      add.push_back(card::make("TUNIT" + n, card::quote_string(c->unit), ""));
    if (!hasDim[ci] && !c->dims.empty()) add.push_back(card::make("TDIM" + n, card::quote_string(tdim_of(c)), ""));
    if (add.empty()) continue;
    size_t at = out.size();
    bool found = false;
    // Runs to the end without a break, so `at` ends up behind the last card that belongs to this
    // column or an earlier one, or behind TFIELDS when there is none. A new column at index 0 thus
    // gets its cards directly after TFIELDS, ahead of those of the column now second.
    for (size_t i = 0; i < out.size(); i++)
      if (owner[i] == -2 || (owner[i] >= 0 && owner[i] <= static_cast<int>(ci))) at = i + 1, found = true;
    if (!found) at = out.size();
    for (size_t k = 0; k < add.size(); k++) out.insert(at + k, add[k]);
    // `owner` has to grow in step with `out`, because the next column's search reads both by the
    // same index.
    owner.insert(owner.begin() + static_cast<long>(at), add.size(), static_cast<int>(ci));
  }
  // The cards now follow the order of the columns. Recording that here lets the next call find
  // them; doing it earlier would lose the link to the old numbers.
  for (size_t ci = 0; ci < h->cols.size(); ci++) h->cols[ci]->cardno = static_cast<int>(ci + 1);
  // A sync that alters nothing leaves the header unmarked, so calling it again is harmless.
  if (out != cards) {
    cards = std::move(out);
    h->header.changed = true;
  }
}

} // namespace quorvel::model

namespace {

// Resizes every column (and the gap) to `nrows` rows, new rows zero-filled
// (strings blank).
void resize_rows(qv_hdu *h, long long nrows) {
  // Old sizes come from h->nrows, which is why that field is set only after every column and the
  // gap are done. Growing an 8-byte column from 3 to 5 rows keeps bytes 0 to 23 and clears 24 to
  // 39.
  auto one = [&](qv_column *c) {
    size_t rb = row_bytes(c);
    size_t old = rb * static_cast<size_t>(h->nrows), now = rb * static_cast<size_t>(nrows);
    // At least one byte is asked for, so that a null result means memory ran out and not that the
    // table has no rows.
    void *p = realloc_data(c, std::min(old, now), now ? now : 1);
    if (!p) qv_out_of_memory();
    c->data = p;
    if (now > old) memset(static_cast<char *>(p) + old, c->type == 'A' ? ' ' : 0, now - old);
    if (c->undef) {
      // The mask has one byte per element, so it is sized by repeat and not by row_bytes. New
      // elements start with 0.
      size_t uo = static_cast<size_t>(c->repeat) * static_cast<size_t>(h->nrows);
      size_t un = static_cast<size_t>(c->repeat) * static_cast<size_t>(nrows);
      unsigned char *u = static_cast<unsigned char *>(realloc(c->undef, un ? un : 1));
      if (!u) qv_out_of_memory();
      if (un > uo) memset(u + uo, 0, un - uo);
      c->undef = u;
    }
  };
  for (qv_column *c : h->cols) one(c);
  if (h->gap) one(h->gap);
  h->nrows = nrows;
}

// The heap of a table without variable-length columns is no one's: an edit
// of the rows or columns drops it.
void edited_layout(qv_hdu *h) {
  // The heap must be gone before sync_layout, which takes PCOUNT from its size and drops THEAP
  // when it is empty.
  h->raw.clear();
  data_edited(h);
  sync_layout(h);
}

// Makes a column with data for the table's present row count, so h->nrows must be set first. It
// does not enter h->cols: the caller puts it there. Its cardno stays 0, which makes sync_layout
// write its cards.
qv_column *new_column(qv_hdu *h, const std::string &name, char type, long repeat,
                      const std::vector<long> &dims, const std::string &unit) {
  qv_column *c = new qv_column;
  c->hdu = h;
  c->name = name;
  c->type = type;
  c->repeat = repeat;
  c->dims = dims;
  c->unit = unit;
  size_t n = row_bytes(c) * static_cast<size_t>(h->nrows);
  c->data = qv_xmalloc(n);
  memset(c->data, type == 'A' ? ' ' : 0, n);
  return c;
}

} // namespace

// The HDU object itself changes files, so pointers to it and to its columns stay good. The index
// is not checked here; the caller must pass one that exists in `from`.
qv_hdu *quorvel::model::move_hdu(qv_file *from, int index, qv_file *to) {
  qv_hdu *h = take_hdu(from, static_cast<size_t>(index));
  insert_hdu(to, h, to->hdus.size());
  return h;
}

extern "C" {

// Builds the table fully before it enters the file: skeleton header, the columns the revision
// requires, its keywords, then one sync_layout for the numbers and column cards. A refusal leaves
// the file unchanged. As in the other functions here that take a status, one already set on entry
// makes the call do nothing.
qv_hdu *qv_file_add_table(qv_file *file, int kind, int revision, long long nrows, long nwave,
                          int index, int *status) {
  if (*status) return nullptr;
  const schema::Table *t = schema::table(kind);
  if (!file || !t || (revision != 1 && revision != 2) ||
      !(t->defined & (revision == 2 ? schema::Rev2 : schema::Rev1))) {
    push_error("no table of kind %d in revision %d", kind, revision);
    *status = NOT_BTABLE;
    return nullptr;
  }
  int n = static_cast<int>(file->hdus.size());
  // -1 appends and 1 to n inserts before the HDU now at that place, n being the end. 0 is refused,
  // since the primary HDU keeps the first place.
  if (index == 0 || index < -1 || index > n) {
    push_error("HDU index %d out of range", index);
    *status = BAD_HDU_NUM;
    return nullptr;
  }
  // With at most 2^20 channels, the nwave * nwave of a square column stays within 2^40.
  if (nrows < 0 || nwave < 0 || nrows > (1LL << 40) || nwave > (1L << 20)) {
    push_error("bad table size: %lld rows, %ld channels", nrows, nwave);
    *status = BAD_ROW_NUM;
    return nullptr;
  }
  unsigned bit = revision == 2 ? schema::Rev2 : schema::Rev1;
  std::unique_ptr<qv_hdu> h(new qv_hdu);
  h->file = file;
  h->kind = kind;
  h->header.hdu = h.get();
  h->header.changed = true;
  h->edited = true;
  // Has to precede the columns, as new_column sizes their data by it.
  h->nrows = nrows;
  // The zeros in NAXIS1, NAXIS2 and TFIELDS are filled in by sync_layout. TFIELDS also marks where
  // the column cards go, so they land between it and the EXTNAME card pushed later.
  h->header.cards = {card::make("XTENSION", card::quote_string("BINTABLE"), "binary table extension"),
                     card::make("BITPIX", "8", "8-bit bytes"),
                     card::make("NAXIS", "2", "2-dimensional binary table"),
                     card::make("NAXIS1", "0", "width of table in bytes"),
                     card::make("NAXIS2", "0", "number of rows in table"),
                     card::make("PCOUNT", "0", "size of special data area"),
                     card::make("GCOUNT", "1", "one data group (required keyword)"),
                     card::make("TFIELDS", "0", "number of fields in each row")};
  for (int i = 0; i < t->ncols; i++) {
    const schema::Column &sc = t->cols[i];
    // Only columns required in this revision are made; optional ones can be added afterwards with
    // qv_hdu_add_column.
    if (!(sc.required & bit)) continue;
    long repeat = 1;
    std::vector<long> dims;
    switch (sc.repeat) {
    case schema::Repeat::One: repeat = 1; break;
    case schema::Repeat::Fixed: repeat = sc.count > 0 ? sc.count : 16; break;
    case schema::Repeat::NWave: repeat = nwave; break;
    // One cell is a whole matrix: 4 channels give 16 elements with TDIM (4,4).
    case schema::Repeat::NWave2: repeat = nwave * nwave, dims = {nwave, nwave}; break;
    }
    h->cols.push_back(new_column(h.get(), sc.name, sc.type, repeat, dims,
                                 sc.unitRule == schema::Unit::Fixed ? sc.unit : ""));
  }
  h->header.cards.push_back(card::make("EXTNAME", card::quote_string(t->extname), "name of this binary table extension"));
  for (int i = 0; i < t->nkeys; i++) {
    const schema::Keyword &k = t->keys[i];
    // A blank DATE-OBS is no FITS date: the caller sets it.
    if (!(k.required & bit) || strcmp(k.name, "DATE-OBS") == 0) continue;
    std::string v;
    // OI_REVN gets its true value from the schema. The other keywords get an empty value of their
    // type, for the caller to fill in.
    if (strcmp(k.name, "OI_REVN") == 0) v = std::to_string(t->revn[revision]);
    else if (k.type == 'A') v = card::quote_string("");
    else if (k.type == 'I') v = "0";
    else if (k.type == 'D') v = "0.0";
    else v = "F";
    h->header.cards.push_back(card::make(k.name, v, ""));
  }
  refresh_extname(h.get());
  sync_layout(h.get());
  // Ownership passes from the unique_ptr to the file here. `n` was taken before the insertion, so
  // for index -1 it is the place after the last HDU.
  qv_hdu *out = h.release();
  insert_hdu(file, out, static_cast<size_t>(index < 0 ? n : index));
  return out;
}

qv_hdu *qv_file_insert_copy(qv_file *file, const qv_hdu *hdu, int index, int *status) {
  if (*status) return nullptr;
  int n = file ? static_cast<int>(file->hdus.size()) : 0;
  if (!file || !hdu || index == 0 || index < -1 || index > n) {
    push_error("HDU index %d out of range", index);
    *status = BAD_HDU_NUM;
    return nullptr;
  }
  // The first card tells a primary HDU, which starts with SIMPLE, from an extension, which starts
  // with XTENSION.
  if (hdu->header.cards.empty() || card::keyword(hdu->header.cards[0]) != "XTENSION") {
    push_error("a primary HDU cannot become an extension");
    *status = BAD_HDU_NUM;
    return nullptr;
  }
  // The copy is complete before the list of HDUs changes, so the source may belong to the same
  // file.
  qv_hdu *c = copy_hdu(hdu);
  insert_hdu(file, c, static_cast<size_t>(index < 0 ? n : index));
  return c;
}

int qv_file_remove_hdu(qv_file *file, int index, int *status) {
  if (*status) return *status;
  if (!file || index < 1 || index >= static_cast<int>(file->hdus.size())) {
    push_error("HDU index %d out of range (the primary HDU stays)", index);
    return *status = BAD_HDU_NUM;
  }
  // take_hdu unlinks the HDU and updates the index without freeing it; the delete then ends the
  // HDU, and pointers the caller holds to it become invalid.
  delete take_hdu(file, static_cast<size_t>(index));
  return 0;
}

qv_column *qv_hdu_add_column(qv_hdu *hdu, const char *name, char type, long repeat,
                             const long *dims, int ndims, const char *unit, int index,
                             int *status) {
  if (*status || !is_table(hdu, status)) return nullptr;
  // 68 characters are what one 80-character card holds: 8 of keyword, 2 of "= ", and 70 of value
  // less its two quotes.
  if (!name || !*name || strlen(name) > 68) {
    push_error("a column needs a name of 1 to 68 characters");
    *status = BAD_TFORM;
    return nullptr;
  }
  for (const char *p = name; *p; p++)
    if (*p < ' ' || *p > '~') {
      push_error("column name holds a byte that is no character");
      *status = BAD_TFORM;
      return nullptr;
    }
  // The column found is compared again, so that only a name equal in all but case counts as a
  // duplicate.
  if (qv_hdu_find_column(hdu, name) && strcasecmp(qv_hdu_find_column(hdu, name)->name.c_str(), name) == 0) {
    push_error("the table holds a column %s already", name);
    *status = COL_NOT_UNIQUE;
    return nullptr;
  }
  // strchr also finds the string's closing NUL, so a type of 0 needs its own test.
  if (!strchr("ALXBIJKEDCM", type) || type == 0 || repeat < 0 || repeat > (1L << 30)) {
    push_error("bad column format %ld%c", repeat, type ? type : '?');
    *status = BAD_TFORM;
    return nullptr;
  }
  if (hdu->cols.size() >= 999) {
    push_error("a table holds at most 999 columns");
    *status = BAD_TFIELDS;
    return nullptr;
  }
  std::vector<long> d;
  if (ndims < 0 || ndims > 999 || (ndims > 0 && !dims)) {
    push_error("bad TDIM");
    *status = BAD_TDIM;
    return nullptr;
  }
  long long prod = 1;
  // A negative axis turns prod to -1 for good. The cap of 2^40 lies above the largest repeat of
  // 2^30, so a product at the cap cannot match.
  for (int i = 0; i < ndims; i++) {
    if (dims[i] < 0) prod = -1;
    if (prod >= 0) prod = std::min<long long>(prod * dims[i], 1LL << 40);
    d.push_back(dims[i]);
  }
  // For strings the dimensions may cover less than the cell: (4,3) needs 12 characters and fits a
  // repeat of 14. For other types the product must equal the repeat, so 14 would be refused.
  if (ndims > 0 && (type == 'A' ? prod > repeat || prod < 0 : prod != repeat)) {
    push_error("TDIM does not match %ld cells", repeat);
    *status = BAD_TDIM;
    return nullptr;
  }
  int n = static_cast<int>(hdu->cols.size());
  if (index < -1 || index > n) {
    push_error("column index %d out of range", index);
    *status = BAD_COL_NUM;
    return nullptr;
  }
  qv_column *c = new_column(hdu, name, type, repeat, d, unit ? unit : "");
  hdu->cols.insert(hdu->cols.begin() + (index < 0 ? n : index), c);
  // A gap after the last column would shift: it goes.
  free_column(hdu->gap);
  hdu->gap = nullptr;
  edited_layout(hdu);
  return c;
}

int qv_column_rename(qv_column *column, const char *name, int *status) {
  if (*status) return *status;
  if (!column || !name || !*name || strlen(name) > 68) {
    push_error("a column needs a name of 1 to 68 characters");
    return *status = BAD_TFORM;
  }
  for (const char *p = name; *p; p++)
    if (*p < ' ' || *p > '~' || *p == '\'') {
      push_error("column name holds a byte that is no character");
      return *status = BAD_TFORM;
    }
  // The column itself is skipped, so a change of case alone is allowed.
  for (const qv_column *c : column->hdu->cols)
    if (c != column && strcasecmp(c->name.c_str(), name) == 0) {
      push_error("the table holds a column %s already", name);
      return *status = COL_NOT_UNIQUE;
    }
  column->name = name;
  // Only the cards change: the data are not marked as edited and the heap is kept, unlike after
  // edited_layout.
  sync_layout(column->hdu);
  return 0;
}

int qv_column_set_unit(qv_column *column, const char *unit, int *status) {
  if (*status) return *status;
  if (!column || !unit || strlen(unit) > 68) {
    push_error("a unit is at most 68 characters");
    return *status = BAD_TFORM;
  }
  for (const char *p = unit; *p; p++)
    if (*p < ' ' || *p > '~') {
      push_error("unit holds a byte that is no character");
      return *status = BAD_TFORM;
    }
  // Trimmed because sync_layout compares it with the trimmed value of the card. An empty or blank
  // unit thus ends up empty and removes the TUNIT card.
  column->unit = fits_trim(unit);
  sync_layout(column->hdu);
  return 0;
}

// Rows are laid out anew in a second buffer, since each one starts at a new offset: going from 4
// to 6 characters, row 2 moves from byte 8 to byte 12. The added characters are blanks, or NULs
// where the cell held one.
int qv_column_widen(qv_column *column, long width, int *status) {
  if (*status) return *status;
  if (!column || column->type != 'A' || width < column->repeat || width > (1L << 20) ||
      !column->dims.empty()) {
    push_error("only a string column without TDIM is widened, never narrowed");
    return *status = BAD_TFORM;
  }
  if (width == column->repeat) return 0;
  qv_hdu *h = column->hdu;
  size_t nrows = static_cast<size_t>(h->nrows), old = static_cast<size_t>(column->repeat);
  // The extra byte keeps the request above zero for a table without rows.
  char *data = static_cast<char *>(qv_xmalloc(nrows * static_cast<size_t>(width) + 1));
  memset(data, ' ', nrows * static_cast<size_t>(width));
  for (size_t r = 0; r < nrows; r++) {
    const char *from = static_cast<const char *>(column->data) + r * old;
    char *to = data + r * static_cast<size_t>(width);
    memcpy(to, from, old);
    // A cell ended by NUL keeps ending there.
    if (memchr(from, '\0', old)) memset(to + old, '\0', static_cast<size_t>(width) - old);
  }
  // The old data are released only after the last row is copied. free_data is used because they
  // may lie inside the HDU's shared block.
  free_data(column);
  column->data = data;
  column->repeat = width;
  free_column(h->gap);
  h->gap = nullptr;
  edited_layout(h);
  return 0;
}

// Turns an image header with an axis of length 0 into one with no axes: NAXIS = 2 with lengths 0
// and 5 becomes NAXIS = 0, and both axis cards go. Returns 1 when it did so and 0 when there was
// nothing to do; a header it cannot make sense of is left alone and sets no status.
int qv_hdu_clear_empty_axes(qv_hdu *hdu, int *status) {
  if (*status) return *status;
  if (!hdu || hdu->kind != QV_OTHER || !hdu->raw.empty()) return 0;
  card::List &cards = hdu->header.cards;
  int naxisAt = cards.find_exact("NAXIS");
  std::string xtension;
  // An HDU without XTENSION passes, as does an IMAGE extension; other extension types are left as
  // they are.
  if (naxisAt < 0 || (header_string(hdu->header, "XTENSION", xtension) && fits_trim(xtension) != "IMAGE"))
    return 0;
  long long naxis = 0;
  if (!card::integer_value(cards.c_str(naxisAt), false, &naxis) || naxis <= 0 || naxis > 999) return 0;
  bool empty = false;
  std::vector<int> axes;
  for (long long i = 1; i <= naxis; i++) {
    int at = cards.find_exact("NAXIS" + std::to_string(i));
    long long len = 0;
    // One missing or unreadable axis card stops the whole change, before any card has been
    // touched.
    if (at < 0 || !card::integer_value(cards.c_str(at), false, &len)) return 0;
    if (len == 0) empty = true;
    axes.push_back(at);
  }
  if (!empty) return 0;
  cards.set(naxisAt, card::with_value(cards[naxisAt], "NAXIS", "0"));
  // Sorted from the highest position down, so that erasing one card does not shift those still to
  // be erased. NAXIS is rewritten before this, while its position still holds.
  std::sort(axes.rbegin(), axes.rend());
  for (int at : axes) cards.erase(static_cast<size_t>(at));
  hdu->header.changed = true;
  return 1;
}

int qv_hdu_remove_column(qv_hdu *hdu, const char *name, int *status) {
  if (*status || !is_table(hdu, status)) return *status;
  qv_column *c = qv_hdu_find_column(hdu, name);
  if (!c || strcasecmp(fits_trim(c->name).c_str(), fits_trim(name).c_str()) != 0) {
    push_error("no column %s", name ? name : "(null)");
    return *status = COL_NOT_FOUND;
  }
  // The column leaves the list before it is freed. Later columns keep their old cardno until
  // sync_layout, which by it finds their cards and drops those of the removed one.
  hdu->cols.erase(std::find(hdu->cols.begin(), hdu->cols.end(), c));
  free_column(c);
  free_column(hdu->gap);
  hdu->gap = nullptr;
  edited_layout(hdu);
  return 0;
}

int qv_hdu_set_nrows(qv_hdu *hdu, long long nrows, int *status) {
  if (*status || !is_table(hdu, status)) return *status;
  if (nrows < 0 || nrows > (1LL << 40)) {
    push_error("bad row count %lld", nrows);
    return *status = BAD_ROW_NUM;
  }
  // Rows beyond the new count are lost, and new ones come blank or zero. The layout is synced
  // afterwards, because NAXIS2 is written from h->nrows.
  resize_rows(hdu, nrows);
  edited_layout(hdu);
  return 0;
}

int qv_hdu_select_rows(qv_hdu *hdu, const unsigned char *keep, int *status) {
  if (*status || !is_table(hdu, status)) return *status;
  if (!keep && hdu->nrows > 0) {
    push_error("no row selection");
    return *status = BAD_ROW_NUM;
  }
  long long out = 0;
  // Moves the kept rows to the front in place. With keep = 1, 0, 1, 1, row 0 stays, row 2 goes to
  // 1 and row 3 to 2. The target o never passes r, so no unread row is overwritten, and `out`
  // comes to the same count for each column.
  auto one = [&](qv_column *c) {
    size_t rb = row_bytes(c);
    char *d = static_cast<char *>(c->data);
    long long o = 0;
    for (long long r = 0; r < hdu->nrows; r++)
      if (keep[r]) {
        if (o != r) memmove(d + o * rb, d + r * rb, rb);
        if (c->undef && o != r) memmove(c->undef + o * c->repeat, c->undef + r * c->repeat, c->repeat);
        o++;
      }
    out = o;
  };
  for (qv_column *c : hdu->cols) one(c);
  if (hdu->gap) one(hdu->gap);
  // With no column to count the rows while moving them, they are counted here.
  if (hdu->cols.empty() && !hdu->gap)
    for (long long r = 0; r < hdu->nrows; r++) out += keep[r] != 0;
  // The kept rows are in front: the buffers shrink to them.
  auto shrink = [&](qv_column *c) {
    size_t now = row_bytes(c) * static_cast<size_t>(out);
    // A failure is ignored: the old buffer is still there and merely larger than needed.
    void *p = realloc_data(c, now, now ? now : 1);
    if (p) c->data = p;
    if (c->undef) {
      size_t un = static_cast<size_t>(c->repeat) * static_cast<size_t>(out);
      void *u = realloc(c->undef, un ? un : 1);
      if (u) c->undef = static_cast<unsigned char *>(u);
    }
  };
  for (qv_column *c : hdu->cols) shrink(c);
  if (hdu->gap) shrink(hdu->gap);
  hdu->nrows = out;
  edited_layout(hdu);
  return 0;
}

// All checks come before the first change, so a refused append leaves the table as it was. Columns
// are matched by name and may stand in another order in the source.
int qv_hdu_append_rows(qv_hdu *hdu, const qv_hdu *src, int *status) {
  if (*status || !is_table(hdu, status)) return *status;
  if (!src || src->kind != hdu->kind) {
    push_error("rows come only from a table of the same kind");
    return *status = NOT_BTABLE;
  }
  if (src->cols.size() != hdu->cols.size()) {
    push_error("the tables hold different columns");
    return *status = COL_NOT_FOUND;
  }
  // Entry i is the source for hdu->cols[i], and the loops below rely on that pairing.
  std::vector<const qv_column *> from;
  for (qv_column *c : hdu->cols) {
    const qv_column *s = nullptr;
    for (const qv_column *o : src->cols)
      if (strcasecmp(fits_trim(o->name).c_str(), fits_trim(c->name).c_str()) == 0) s = o;
    if (!s) {
      push_error("column %s is missing from the rows appended", c->name.c_str());
      return *status = COL_NOT_FOUND;
    }
    if (s->type != c->type || s->repeat != c->repeat || s->dims != c->dims) {
      push_error("column %s has another format in the rows appended", c->name.c_str());
      return *status = BAD_TFORM;
    }
    from.push_back(s);
  }
  // Both counts are taken now, because src->nrows grows as well when a table is appended to
  // itself.
  long long old = hdu->nrows, add = src->nrows;
  // Copies of the source first: it may be this table.
  std::vector<std::vector<char>> data(from.size()), undef(from.size());
  for (size_t i = 0; i < from.size(); i++) {
    const char *p = static_cast<const char *>(from[i]->data);
    data[i].assign(p, p + cells(src, from[i]));
    if (from[i]->undef)
      undef[i].assign(from[i]->undef, from[i]->undef + from[i]->repeat * add);
  }
  // The gap survives only if both tables have one of the same width; otherwise the target's is
  // dropped, as the new rows would have nothing fitting to put there.
  bool gapSame = hdu->gap && src->gap && hdu->gap->repeat == src->gap->repeat;
  std::vector<char> gap;
  if (gapSame) gap.assign(static_cast<const char *>(src->gap->data),
                          static_cast<const char *>(src->gap->data) + cells(src, src->gap));
  if (!gapSame) {
    free_column(hdu->gap);
    hdu->gap = nullptr;
  }
  // Masks must exist before resize_rows, which extends only those already there; the copy into
  // c->undef below depends on it. Where just the target has a mask, its new elements are left at
  // 0.
  for (size_t i = 0; i < from.size(); i++)
    if (!undef[i].empty()) qv_column_set_undefined(hdu->cols[i]);
  resize_rows(hdu, old + add);
  for (size_t i = 0; i < from.size(); i++) {
    qv_column *c = hdu->cols[i];
    // The new rows start right after the old ones: with 3 old rows of 8 bytes and 2 added, 16
    // bytes go to offset 24.
    if (!data[i].empty()) memcpy(static_cast<char *>(c->data) + row_bytes(c) * old, data[i].data(), data[i].size());
    if (!undef[i].empty()) memcpy(c->undef + c->repeat * old, undef[i].data(), undef[i].size());
  }
  if (gapSame && !gap.empty())
    memcpy(static_cast<char *>(hdu->gap->data) + row_bytes(hdu->gap) * old, gap.data(), gap.size());
  edited_layout(hdu);
  return 0;
}

// Columns are picked by shape: squares of nwave by nwave and lines of nwave elements are cut to
// the kept channels, the others stay as they are. Checks that can refuse the cut come before the
// first column is changed.
int qv_hdu_select_channels(qv_hdu *hdu, long nwave, const unsigned char *keep, int *status) {
  if (*status || !is_table(hdu, status)) return *status;
  if (!(qv_kind_is_data(hdu->kind) || hdu->kind == QV_OI_INSPOL)) {
    push_error("%s has no channels", hdu->extname.c_str());
    return *status = NOT_BTABLE;
  }
  // A count of 0 or less means the table does not settle the number, and the caller's nwave is
  // then taken as given.
  long own = qv_hdu_nwave(nullptr, hdu);
  if (nwave < 0 || !keep || (own > 0 && own != nwave)) {
    push_error("the table has %ld channels, not %ld", own, nwave);
    return *status = BAD_ELEM_NUM;
  }
  std::vector<long> kept;
  for (long i = 0; i < nwave; i++)
    if (keep[i]) kept.push_back(i);
  long k = static_cast<long>(kept.size());
  bool any = false;
  // In 'A' and 'X' columns the repeat counts characters or bits, so one that happens to equal
  // nwave says nothing about channels.
  auto is_square = [&](const qv_column *c) {
    return c->dims.size() == 2 && c->dims[0] == nwave && c->dims[1] == nwave &&
           c->repeat == nwave * nwave && c->type != 'A' && c->type != 'X';
  };
  // STA_INDEX is left out by name: its elements are stations, and a triplet in a table of 3
  // channels would look like a line.
  auto is_line = [&](const qv_column *c) {
    return c->repeat == nwave && c->type != 'A' && c->type != 'X' &&
           strcasecmp(fits_trim(c->name).c_str(), "STA_INDEX") != 0;
  };
  // The axis of a line's TDIM that counts the channels: the one longer than
  // 1 (the first, when none is). -1 where two are, as in (3,2): which of its
  // cells a channel is, the cut cannot tell, so it is refused before any
  // column changes.
  auto channel_axis = [](const qv_column *c) {
    int axis = c->dims.empty() ? -1 : 0, longer = 0;
    for (size_t i = 0; i < c->dims.size(); i++)
      if (c->dims[i] > 1) axis = static_cast<int>(i), longer++;
    return longer > 1 ? -1 : axis;
  };
  for (const qv_column *c : hdu->cols)
    if (!is_square(c) && is_line(c) && c->dims.size() > 1 && channel_axis(c) < 0) {
      push_error("column %s: a channel cut cannot follow TDIM %s", fits_trim(c->name).c_str(),
                 tdim_of(c).c_str());
      return *status = BAD_TDIM;
    }
  for (qv_column *c : hdu->cols) {
    bool square = is_square(c);
    bool line = is_line(c);
    if (!square && !line) continue;
    any = true;
    size_t es = elem_size(c->type);
    long oldPer = c->repeat, newPer = square ? k * k : k;
    size_t rows = static_cast<size_t>(hdu->nrows);
    char *d = static_cast<char *>(c->data);
    // With 3 channels of which 0 and 2 are kept, a line gives offsets 0, 2 and a square 0, 2, 6,
    // 8: the same channels are kept along both axes.
    std::vector<size_t> idx; // kept element offsets within a row
    if (square) {
      for (long j : kept)
        for (long i : kept) idx.push_back(static_cast<size_t>(j * nwave + i));
    } else {
      for (long i : kept) idx.push_back(static_cast<size_t>(i));
    }
    // In place: each row's kept elements move forward, never past unread ones.
    for (size_t r = 0; r < rows; r++)
      for (size_t e = 0; e < idx.size(); e++) {
        // Rows are packed at the new width as they are read, so in that example row 1 of a line
        // goes from elements 3 and 5 to 2 and 3. Offsets in the data are scaled by the element
        // size; those in the mask are not.
        memmove(d + (r * newPer + e) * es, d + (r * oldPer + idx[e]) * es, es);
        if (c->undef) c->undef[r * newPer + e] = c->undef[r * oldPer + idx[e]];
      }
    size_t bytes = rows * static_cast<size_t>(newPer) * es;
    void *p = realloc_data(c, bytes, bytes ? bytes : 1);
    if (p) c->data = p;
    c->repeat = newPer;
    // channel_axis reads the old dimensions before the assignment, so (1,3) cut to 2 channels
    // becomes (1,2).
    if (square) c->dims = {k, k};
    else if (!c->dims.empty()) c->dims[static_cast<size_t>(channel_axis(c))] = k;
  }
  (void)any;
  // The gap bytes go with the old row layout, and edited_layout then writes the narrower row width
  // and the new formats.
  free_column(hdu->gap);
  hdu->gap = nullptr;
  edited_layout(hdu);
  return 0;
}

} // extern "C"
