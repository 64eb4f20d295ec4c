// The grammar of FITS header cards (see card.hh).
#include "card.hh"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace quorvel::card {

namespace {

// Folds ASCII letters alone and leaves other bytes as they are, whatever the locale. The keyword
// index of List rests on this same folding.
char up(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Blanks alone are cut, not tabs or other white space. The result is a view into the caller's
// text; a text of blanks gives an empty one.
std::string_view trim_right(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') n--;
  return s.substr(0, n);
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') b++;
  return trim_right(s.substr(b));
}

bool same_upper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

// Where the quoted string starting at `open` ends (its closing quote), or
// the card's end when it is not closed.
size_t closing_quote(std::string_view card, size_t open) {
  size_t p = open + 1;
  for (; p < card.size(); p++) {
    if (card[p] != '\'') continue;
    // Two quotes in a row stand for one quote inside the string, so both are stepped over: in
    // 'O''HARA' the scan ends at the quote after the last A.
    if (p + 1 < card.size() && card[p + 1] == '\'') {
      p++;
      continue;
    }
    return p;
  }
  // An unclosed string gives the card's size, so a caller adding 1 to step past the quote can be
  // one beyond the end. string_view::find accepts that and finds nothing, but indexing there would
  // not do.
  return card.size();
}

std::string unquote(std::string_view card, size_t open) {
  size_t end = closing_quote(card, open);
  std::string_view in = trim_right(card.substr(open + 1, end - open - 1));
  if (in.find('\'') == std::string_view::npos) return std::string(in);
  std::string v;
  for (size_t p = 0; p < in.size(); p++) {
    v += in[p];
    // Any quote left inside the string is the first of a doubled pair, so its twin is skipped.
    if (in[p] == '\'') p++;
  }
  return std::string(trim_right(v));
}

// The comment after position `from` (past any value), or "".
std::string comment_after(std::string_view card, size_t from, bool *has = nullptr) {
  // `from` has to lie past a quoted value, or the slash in 'km/s' would be taken for the start of
  // the comment.
  size_t slash = card.find('/', from);
  if (has) *has = slash != std::string_view::npos;
  if (slash == std::string_view::npos) return "";
  size_t b = slash + 1;
  // One blank after the slash belongs to the separator; further blanks are kept as the comment's
  // own indentation.
  if (b < card.size() && card[b] == ' ') b++;
  return std::string(trim_right(card.substr(b)));
}

// Where the value text at `p` (blanks skipped) ends: past the closing quote
// of a string, else at the value's start.
size_t past_value(std::string_view card, size_t p) {
  while (p < card.size() && card[p] == ' ') p++;
  if (p < card.size() && card[p] == '\'') return closing_quote(card, p) + 1;
  return p;
}

// layout_keyword walks this table up to the null pointer, which therefore has to stay last.
const char *const kColumnRoots[] = {"TTYPE", "TFORM", "TUNIT", "TDIM",  "TSCAL", "TZERO",
                                    "TNULL", "TDISP", "TBCOL", "TCTYP", "TCUNI", "TCRPX",
                                    "TCRVL", "TCDLT", "TCROT", "TLMIN", "TLMAX", "TDMIN",
                                    "TDMAX", "TCNAM", "TCRDE", "TCSYE", nullptr};

// The string's escaped length (quotes doubled).
size_t escaped_size(std::string_view s) {
  size_t n = s.size();
  for (char c : s) n += c == '\'';
  return n;
}

std::string escaped(std::string_view s) {
  std::string q;
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q;
}

} // namespace

namespace {
// Whether a card begins with "HIERARCH ": most do not, as their first
// letter tells.
bool hierarch(std::string_view card) {
  return card.size() >= 9 && card[0] == 'H' && memcmp(card.data(), "HIERARCH ", 9) == 0;
}
} // namespace

std::string_view keyword(std::string_view card) { return trim_right(card.substr(0, 8)); }

// The name runs from column 10 to the first '='. Callers take an empty result to mean "use the
// keyword field instead", and a HIERARCH card without '=' gives that too.
std::string_view hierarch_name(std::string_view card) {
  if (!hierarch(card)) return {};
  size_t eq = card.find('=', 9);
  if (eq == std::string_view::npos) return {};
  return trim(card.substr(9, eq - 9));
}

std::string lookup_key(std::string_view keyword) {
  std::string k;
  for (char c : keyword) k += up(c);
  // Folding comes first, so a prefix typed in lower case is removed as well: "hierarch eso det
  // dit" becomes "ESO DET DIT".
  if (k.compare(0, 9, "HIERARCH ") == 0) k = k.substr(9);
  return std::string(trim(k));
}

bool is(std::string_view card, std::string_view key) {
  // A key that is too long for the keyword field, or has a blank inside, can match nothing but a
  // HIERARCH name. Such a key is never empty, so the empty name of other cards does not match it.
  if (key.size() > 8 || key.find(' ') != std::string_view::npos)
    return same_upper(hierarch_name(card), key);
  return same_upper(keyword(card), key);
}

size_t value_start(std::string_view card) {
  if (hierarch(card)) {
    size_t eq = card.find('=', 9);
    return eq == std::string_view::npos ? eq : eq + 1;
  }
  // Both characters count: '=' in column 9 without a blank in column 10 is no value indicator. The
  // 10 returned is the index of column 11.
  if (card.size() >= 10 && card[8] == '=' && card[9] == ' ') return 10;
  return std::string_view::npos;
}

// The view points into `card` or `scratch`, so both must outlive it and stay unchanged. `scratch`
// is written just for a string with doubled quotes.
bool value_view(std::string_view card, std::string_view &value, bool &isString, std::string &scratch) {
  size_t p = value_start(card);
  value = {};
  isString = false;
  if (p == std::string_view::npos) return false;
  while (p < card.size() && card[p] == ' ') p++;
  if (p < card.size() && card[p] == '\'') {
    isString = true;
    // The closing quote, the first one not doubled; only a string that had
    // doubled ones is copied to be undoubled.
    bool doubled = false;
    size_t end = p + 1;
    // Each turn stops at a quote or at the card's end. If another quote follows, the pair is
    // jumped over and the string marked for undoubling; otherwise `end` is the closing quote, or
    // the card's size when there is none.
    for (;; end += 2, doubled = true) {
      while (end < card.size() && card[end] != '\'') end++;
      if (end + 1 >= card.size() || card[end + 1] != '\'') break;
    }
    if (!doubled) {
      size_t last = std::min(end, card.size());
      while (last > p + 1 && card[last - 1] == ' ') last--;
      value = card.substr(p + 1, last - p - 1);
    } else {
      scratch = unquote(card, p);
      value = scratch;
    }
    return true;
  }
  // An unquoted value ends at the first slash. Blanks alone leave it empty but still return true,
  // which is how a keyword with an undefined value differs from a card without a value.
  size_t e = card.find('/', p);
  if (e == std::string_view::npos) e = card.size();
  value = trim_right(card.substr(p, e - p));
  return true;
}

bool value(std::string_view card, std::string &value, bool &isString) {
  std::string scratch;
  std::string_view v;
  bool has = value_view(card, v, isString, scratch);
  // Copied here because the view may point into the local `scratch`.
  value.assign(v.data(), v.size());
  return has;
}

std::string comment(std::string_view card) {
  size_t p = value_start(card);
  if (p == std::string_view::npos) return "";
  return comment_after(card, past_value(card, p));
}

// Reads 80 bytes from `card` and starts at column 11 without looking for "= ", so the caller has
// to know already that the card has a value. *value is written on success alone.
bool integer_value(const char *card, bool negative, long long *value) {
  const char *p = card + 10, *end = card + 80;
  while (p < end && *p == ' ') p++;
  bool minus = false;
  if (p < end && (*p == '+' || (negative && *p == '-'))) minus = *p++ == '-';
  const char *digits = p;
  while (p < end && *p >= '0' && *p <= '9') p++;
  // Eighteen digits at most, leading zeros included: 999999999999999999 is below the limit of long
  // long, so the sum below cannot overflow.
  if (p == digits || p - digits > 18) return false;
  const char *last = p;
  while (p < end && *p == ' ') p++;
  // Only blanks may stand between the digits and the comment or the card's end. "16.0" is refused
  // here, at its point.
  if (p != end && *p != '/') return false;
  long long v = 0;
  for (const char *d = digits; d < last; d++) v = v * 10 + (*d - '0');
  if (value) *value = minus ? -v : v;
  return true;
}

bool parse_real(std::string_view text, double &v) {
  // The limit of 70, the columns left after "= ", also keeps the text and its terminator within
  // t[72].
  if (text.empty() || text.size() > 70) return false;
  char t[72];
  size_t n = 0;
  for (char c : text) {
    // strtod takes inf, nan and hexadecimal; FITS does not.
    if (!(isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'E' ||
          c == 'e' || c == 'D' || c == 'd'))
      return false;
    // strtod knows no D exponent: "1.5D3" is handed over as "1.5E3" and gives 1500.
    t[n++] = c == 'D' || c == 'd' ? 'E' : c;
  }
  t[n] = '\0';
  char *end = nullptr;
  // `v` is written before the whole text is known to be good: "1.5-2" leaves 1.5 there and returns
  // false. Use it after a true result only.
  v = strtod(t, &end);
  return end != t && *end == '\0';
}

int parse_integer(std::string_view v, long long &value) {
  size_t p = 0;
  bool neg = false;
  if (p < v.size() && (v[p] == '+' || v[p] == '-')) neg = v[p++] == '-';
  size_t d = p;
  unsigned long long u = 0;
  bool big = false;
  for (; p < v.size() && isdigit(static_cast<unsigned char>(v[p])); p++) {
    // Below this bound u * 10 + 9 cannot wrap. Beyond it the scan still goes on, so that a long
    // run of digits with a letter after it is reported as no integer (-1) rather than as one too
    // large (1).
    if (u > (ULLONG_MAX - 9) / 10) big = true;
    else u = u * 10 + (v[p] - '0');
  }
  if (p != v.size() || p == d) return -1;
  // The negative range reaches one further, hence `+ neg`: -9223372036854775808 is accepted, the
  // same digits without a sign are not. `value` stays untouched unless 0 is returned.
  if (big || u > static_cast<unsigned long long>(LLONG_MAX) + neg) return 1;
  // Negated while unsigned, since the magnitude of the lowest value has no positive long long.
  value = neg ? static_cast<long long>(0 - u) : static_cast<long long>(u);
  return 0;
}

bool is_continuation(std::string_view card) {
  // With "= " in columns 9 and 10, CONTINUE is an ordinary keyword with a value of its own.
  if (card.compare(0, 8, "CONTINUE") != 0 || card.compare(8, 2, "= ") == 0) return false;
  size_t p = 8;
  while (p < card.size() && card[p] == ' ') p++;
  return p < card.size() && card[p] == '\'';
}

// Padded to at least eight characters between the quotes, so that in an ordinary card the closing
// quote falls in column 20 or later: M31 becomes 'M31     '. Reading drops these blanks again.
std::string quote_string(const std::string &s) {
  std::string q = "'" + escaped(s);
  while (q.size() < 9) q += ' ';
  return q + "'";
}

std::string make(const std::string &key, const std::string &valueText, const std::string &comment) {
  std::string card;
  if (key.size() > 8 || key.find(' ') != std::string::npos)
    card = "HIERARCH " + key + " = ";
  else {
    card = key;
    card.resize(8, ' ');
    card += "= ";
  }
  // As CFITSIO and astropy lay a card out: numbers right-justified in
  // columns 11 to 30, strings left-justified there, the comment after.
  bool isString = !valueText.empty() && valueText[0] == '\'';
  // A size of 10 marks an ordinary keyword, as a HIERARCH prefix is longer. "42" gets 18 blanks
  // before it and ends in column 30.
  if (!isString && card.size() == 10 && valueText.size() < 20)
    card += std::string(20 - valueText.size(), ' ');
  card += valueText;
  // A short string is padded just when a comment follows, which puts the slash in column 32, where
  // it also stands after a short number.
  if (isString && card.size() == 10 + valueText.size() && valueText.size() < 20 && !comment.empty())
    card += std::string(20 - valueText.size(), ' ');
  if (!comment.empty()) card += " / " + comment;
  // Pads a short card and cuts a long one at column 80, so the end of the comment is what goes
  // first.
  card.resize(kWidth, ' ');
  return card;
}

// The comment comes from this one card; those on CONTINUE cards after it are not gathered.
std::string with_value(std::string_view card, const std::string &key, const std::string &valueText) {
  return make(key, valueText, comment(card));
}

std::vector<std::string> string_cards(const std::string &key, const std::string &value,
                                      const std::string &comment) {
  std::string first = key.size() > 8 || key.find(' ') != std::string::npos
                          ? "HIERARCH " + key + " = "
                          : (key + std::string(8 - std::min<size_t>(8, key.size()), ' ') + "= ");
  // The 2 is for the quotes, and quote_string pads to 8. After an ordinary keyword 68 characters
  // fit, a quote in the value counting twice; a comment that does not fit beside them is cut by
  // make.
  if (first.size() + 2 + std::max<size_t>(8, escaped_size(value)) <= kWidth)
    return {make(key, quote_string(value), comment)};
  // Pieces of at most what a card's string holds, the '&' included; the last
  // short enough that the comment follows it where it can (no empty last
  // piece for it, which CFITSIO would not read as one).
  std::string note = comment.empty() ? "" : " / " + comment;
  // Leaves room on a CONTINUE card for its 10-column prefix, two quotes and one character that may
  // need doubling: 10 + 4 + 66 = 80. The step below that moves one character on depends on this.
  if (note.size() > kWidth - 10 - 4) note.resize(kWidth - 10 - 4);
  std::vector<std::string> cards;
  std::string prefix = first;
  size_t at = 0;
  for (;;) {
    // Two quotes and the '&' have to fit after the prefix. Just a long HIERARCH name can fail
    // here, on the first turn, as the CONTINUE prefix takes 10 columns.
    if (prefix.size() + 3 > kWidth) return {};
    size_t room = kWidth - prefix.size() - 3, take = 0, used = 0;
    // Counted by escaped length, so a doubled quote is never split over two cards. A turn may take
    // nothing when the first prefix is very long; the next card then has room for 67.
    while (at + take < value.size() && used + 1 + (value[at + take] == '\'') <= room)
      used += 1 + (value[at + take] == '\''), take++;
    bool last = at + take == value.size();
    if (last && prefix.size() + 2 + used + note.size() > kWidth && take > 0) {
      // The last character goes on, with the comment, to a card of its own.
      last = false;
      take--;
    }
    std::string piece = escaped(std::string_view(value).substr(at, take));
    at += take;
    cards.push_back(prefix + "'" + piece + (last ? "'" + note : "&'"));
    if (last) break;
    prefix = "CONTINUE  ";
  }
  // The cards are built unpadded; List and the file format want the full width.
  for (std::string &c : cards) c.resize(kWidth, ' ');
  return cards;
}

// `key` is compared as it stands, so it must be upper case already. *root and *number are set for
// column keywords alone and keep their old contents for structural ones, NAXISn included.
bool layout_keyword(std::string_view key, long ncols, std::string *root, long *number) {
  static const char *const fixed[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "PCOUNT",
                                      "GCOUNT", "TFIELDS",  "END",    "THEAP", "GROUPS"};
  for (const char *f : fixed)
    if (key == f) return true;
  size_t d = key.size();
  while (d > 0 && isdigit(static_cast<unsigned char>(key[d - 1]))) d--;
  // Refuses a key without digits, one of digits alone, and numbers of more than three digits, as a
  // table has at most 999 columns.
  if (d == key.size() || d == 0 || key.size() - d > 3) return false;
  std::string_view r = key.substr(0, d);
  long n = 0;
  for (size_t i = d; i < key.size(); i++) n = n * 10 + (key[i] - '0');
  if (r == "NAXIS") return true;
  // TFORM12 gives root TFORM and number 12, and counts when the table has at least 12 columns.
  // With `ncols` at 0 no column keyword matches.
  for (const char *const *c = kColumnRoots; *c; c++)
    if (r == *c && n >= 1 && n <= ncols) {
      if (root) *root = std::string(r);
      if (number) *number = n;
      return true;
    }
  return false;
}

// ---- List

List::List(std::initializer_list<std::string> cards) {
  reserve(cards.size());
  for (const std::string &c : cards) push_back(c);
}

void List::reserve(size_t n) {
  text_.reserve(n * kStride);
  keys_.reserve(n);
}

// Reads exactly eight bytes, so shorter keywords must be padded with blanks first. The word's
// value depends on the machine's byte order; it serves for comparing keys for equality, not for
// sorting or storing.
uint64_t List::pack(const char *eight) {
  char u[8];
  for (int i = 0; i < 8; i++) u[i] = up(eight[i]);
  uint64_t v;
  memcpy(&v, u, 8);
  return v;
}

namespace {

void padded(std::string_view card, char out[kWidth + 1]) {
  size_t n = std::min(card.size(), kWidth);
  memcpy(out, card.data(), n);
  memset(out + n, ' ', kWidth - n);
  out[kWidth] = '\0';
}

} // namespace

void List::push_back(std::string_view card) { insert(size(), card); }

// The card is copied to the stack before the buffer moves, so `card` may be a view into this same
// list. Text and index change together: card i and keys_[i] must belong to each other, and size()
// counts the keys.
void List::insert(size_t at, std::string_view card) {
  char c[kStride];
  padded(card, c);
  text_.insert(text_.begin() + static_cast<long>(at * kStride), c, c + kStride);
  keys_.insert(keys_.begin() + static_cast<long>(at), pack(c));
}

// The range is not checked: at + n must not exceed size().
void List::erase(size_t at, size_t n) {
  text_.erase(text_.begin() + static_cast<long>(at * kStride), text_.begin() + static_cast<long>((at + n) * kStride));
  keys_.erase(keys_.begin() + static_cast<long>(at), keys_.begin() + static_cast<long>(at + n));
}

void List::set(size_t i, std::string_view card) {
  char c[kStride];
  padded(card, c);
  memcpy(&text_[i * kStride], c, kStride);
  keys_[i] = pack(c);
}

void List::clear() {
  text_.clear();
  keys_.clear();
}

bool List::assign_read(const char *cards, size_t n) {
  // New elements are left uninitialised by the allocator, so the loop has to write every byte and
  // key, terminators included. `cards` must hold n * 80 bytes.
  text_.resize(n * kStride);
  keys_.resize(n);
  // Each card copied 16 bytes at a time, looked at for a byte below ' ' or
  // above '~' on the way (as signed bytes: below ' ', or DEL); only a card
  // holding one is looked at byte by byte.
  typedef signed char Bytes16 __attribute__((vector_size(16)));
  // A 0x01 and a 0x80 in each byte of the word, to work on eight characters at once.
  constexpr uint64_t ones = ~0ULL / 255, highs = ones * 128;
  bool odd = false;
  for (size_t i = 0; i < n; i++) {
    const char *from = cards + i * kWidth;
    char *c = text_.data() + i * kStride;
    Bytes16 bad = {};
    for (size_t k = 0; k < kWidth; k += 16) {
      Bytes16 w;
      memcpy(&w, from + k, 16);
      // A comparison sets all bits of each byte where it holds, and OR gathers them over the
      // card's five blocks.
      bad |= (w < ' ') | (w == 127);
      memcpy(c + k, &w, 16);
    }
    c[kWidth] = '\0';
    uint64_t halves[2];
    memcpy(halves, &bad, 16);
    if (halves[0] | halves[1]) {
      odd = true;
      for (size_t j = 0; j < kWidth; j++)
        if (c[j] < ' ' || c[j] > '~') c[j] = '?';
    }
    // Text only now: upper case a word at a time (a to z lose 0x20).
    uint64_t w;
    memcpy(&w, c, 8);
    // Adding 0x1F sets a byte's top bit from 'a' on, adding 0x05 sets it past 'z'; the first
    // without the second marks lower case. Shifted by 2, the mark 0x80 becomes the 0x20 to
    // subtract: 'n' (0x6E) becomes 0x4E, 'N'. No sum carries into the next byte because the text
    // is below 0x80 by now, so this has to follow the replacement by '?'. The result must equal
    // what pack gives.
    uint64_t lower = (w + ones * (0x80 - 'a')) & ~(w + ones * (0x80 - 'z' - 1)) & highs;
    keys_[i] = w - (lower >> 2);
  }
  return !odd;
}

int List::find(std::string_view key) const {
  if (key.size() > 8 || key.find(' ') != std::string_view::npos) {
    // The index holds just the first eight characters, the same for all HIERARCH cards, so it
    // narrows the search and the name is then compared in the text.
    static const uint64_t hierarch = pack("HIERARCH");
    for (size_t i = 0; i < keys_.size(); i++)
      if (keys_[i] == hierarch && same_upper(hierarch_name((*this)[i]), key)) return static_cast<int>(i);
    return -1;
  }
  char k[8];
  memset(k, ' ', 8);
  memcpy(k, key.data(), key.size());
  uint64_t want = pack(k);
  for (size_t i = 0; i < keys_.size(); i++)
    if (keys_[i] == want) return static_cast<int>(i);
  return -1;
}

bool List::has_exact(std::string_view a, std::string_view b) const {
  // A key over eight characters would overrun the buffers below. find_exact answers -1 for it,
  // leaving the other key to decide.
  if (a.size() > 8 || b.size() > 8) return find_exact(a) >= 0 || find_exact(b) >= 0;
  char ka[8], kb[8];
  memset(ka, ' ', 8);
  memset(kb, ' ', 8);
  memcpy(ka, a.data(), a.size());
  memcpy(kb, b.data(), b.size());
  uint64_t wantA, wantB, foldA = pack(ka), foldB = pack(kb);
  memcpy(&wantA, ka, 8);
  memcpy(&wantB, kb, 8);
  for (size_t i = 0; i < keys_.size(); i++) {
    // The folded index rules out most cards cheaply; a hit is checked against the card's own text,
    // where case counts.
    if (keys_[i] != foldA && keys_[i] != foldB) continue;
    uint64_t have;
    memcpy(&have, text_.data() + i * kStride, 8);
    if (have == wantA || have == wantB) return true;
  }
  return false;
}

int List::find_exact(std::string_view key) const {
  if (key.size() > 8) return -1;
  char k[8];
  memset(k, ' ', 8);
  memcpy(k, key.data(), key.size());
  uint64_t want, folded = pack(k);
  memcpy(&want, k, 8);
  // The index of upper-case keywords first: one word a card, side by side,
  // where the cards' own text lies a card apart.
  for (size_t i = 0; i < keys_.size(); i++) {
    if (keys_[i] != folded) continue;
    uint64_t have;
    memcpy(&have, text_.data() + i * kStride, 8);
    if (have == want) return static_cast<int>(i);
  }
  return -1;
}

size_t long_value(const List &cards, size_t i, std::string &v, bool &isString, std::string *comment) {
  std::string_view card = cards[i];
  size_t p = value_start(card);
  v.clear();
  isString = false;
  // No value: `v` is empty, but *comment keeps whatever the caller had in it.
  if (p == std::string_view::npos) return 0;
  value(card, v, isString);
  if (comment) *comment = comment_after(card, past_value(card, p));
  size_t used = 1;
  // A piece that ends in '&' goes on in the CONTINUE card after it.
  bool more = isString && !v.empty() && v.back() == '&';
  // Without a CONTINUE card after it, a final '&' is part of the value and stays.
  while (more && i + used < cards.size() && is_continuation(cards[i + used])) {
    std::string_view next = cards[i + used];
    // Needs no bounds check, as is_continuation has found the quote.
    size_t open = 8;
    while (next[open] == ' ') open++;
    std::string piece = unquote(next, open);
    // Dropped now that the next card is known to continue the string: 'abc&' and 'def' give
    // abcdef. An empty piece ends the chain.
    v.pop_back();
    v += piece;
    more = !piece.empty() && piece.back() == '&';
    if (comment) {
      std::string also = comment_after(next, closing_quote(next, open) + 1);
      if (!also.empty()) *comment = comment->empty() ? also : *comment + " " + also;
    }
    used++;
  }
  return used;
}

Parsed parse(const List &cards, size_t i) {
  Parsed out;
  std::string_view card = cards[i];
  std::string_view h = hierarch_name(card);
  std::string_view key = h.empty() ? keyword(card) : h;
  for (char c : key) out.keyword += up(c);
  // Decided by keyword before any value is looked for, so a COMMENT card with "= " in columns 9
  // and 10 is still text from column 9 on.
  bool commentary = out.keyword == "COMMENT" || out.keyword == "HISTORY" || out.keyword.empty();
  size_t p = value_start(card);
  if (commentary || p == std::string_view::npos) {
    out.kind = Parsed::Commentary;
    out.text = std::string(trim_right(card.substr(8)));
    return out;
  }
  bool isString = false;
  std::string v;
  out.used = long_value(cards, i, v, isString, &out.comment);
  // Looks for the slash itself, so a card with an empty comment after it is told from one without.
  out.hasComment = card.find('/', past_value(card, p)) != std::string_view::npos || !out.comment.empty();
  if (isString) {
    out.kind = Parsed::String;
    out.text = v;
    return out;
  }
  out.text = v;
  out.kind = value_text_kind(v, out.re, out.im);
  out.logical = v == "T";
  return out;
}

Parsed::Kind value_text_kind(std::string_view v, double &re, double &im) {
  long long n;
  if (v.empty()) return Parsed::Undefined;
  if (v == "T" || v == "F") return Parsed::Logical;
  // Includes 1, an integer beyond 64 bits: it stays an Integer, its digits kept as text by parse.
  // This test has to precede parse_real, which would accept whole numbers too.
  if (parse_integer(v, n) >= 0) return Parsed::Integer;
  if (parse_real(v, re)) return Parsed::Real;
  // A complex number: (re, im).
  if (v.size() > 2 && v.front() == '(' && v.back() == ')') {
    std::string_view in = v.substr(1, v.size() - 2);
    size_t comma = in.find(',');
    // "(1.5, -2)" sets re to 1.5 and im to -2. When a part fails the kind is Text, though `re` may
    // have been written.
    if (comma != std::string_view::npos && parse_real(trim(in.substr(0, comma)), re) &&
        parse_real(trim(in.substr(comma + 1)), im))
      return Parsed::Complex;
  }
  return Parsed::Text;
}

Parsed::Kind value_kind(std::string_view card) {
  std::string_view h = hierarch_name(card);
  std::string_view key = h.empty() ? keyword(card) : h;
  size_t p = value_start(card);
  // The key is not folded here as it is in parse, hence the comparison without case.
  if (same_upper(key, "COMMENT") || same_upper(key, "HISTORY") || key.empty() ||
      p == std::string_view::npos)
    return Parsed::Commentary;
  while (p < card.size() && card[p] == ' ') p++;
  if (p < card.size() && card[p] == '\'') return Parsed::String;
  size_t e = card.find('/', p);
  if (e == std::string_view::npos) e = card.size();
  double re = 0, im = 0;
  return value_text_kind(trim_right(card.substr(p, e - p)), re, im);
}

} // namespace quorvel::card
