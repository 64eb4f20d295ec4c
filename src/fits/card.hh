// The grammar of FITS header cards, in one place: keywords (HIERARCH ones
// too), values and comments, long strings carried on CONTINUE cards, the
// keywords that describe an HDU's layout, and the cards we write. The model's
// reader, writer and editing functions, the merge, the primary keywords, the
// records reader's header check and the Python header mapping all ask it.
#ifndef QUORVEL_FITS_CARD_HH
#define QUORVEL_FITS_CARD_HH

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::card {

constexpr size_t kWidth = 80;

// The keyword field (columns 1 to 8) without its trailing blanks.
std::string_view keyword(std::string_view card);
// The name a HIERARCH card stands for ("ESO DET DIT"), or "" for another card.
std::string_view hierarch_name(std::string_view card);
// A keyword as looked up: upper case, blanks around it and a HIERARCH prefix
// removed.
std::string lookup_key(std::string_view keyword);
// Whether a card is of `key` (as lookup_key gives it), case not counting.
bool is(std::string_view card, std::string_view key);
// Where a card's value begins (after "= "), or npos for a card without one.
size_t value_start(std::string_view card);
// The value text of a keyword card, unquoted for a string ('' is a quote,
// trailing blanks removed); false for a card without a value.
bool value(std::string_view card, std::string &value, bool &isString);
// The same as a view into the card, or into `scratch` where the string had
// quotes to undouble: no copy for the common value.
bool value_view(std::string_view card, std::string_view &value, bool &isString, std::string &scratch);
// The comment of a keyword card ("" when none), trailing blanks removed.
std::string comment(std::string_view card);
// Whether an 80-character card's value (before any comment) is an integer
// that a 64-bit count holds; `negative` allows a sign. The value goes to
// *value when one is given.
bool integer_value(const char *card, bool negative, long long *value = nullptr);
// A whole text as a FITS real (D exponents too; no inf, nan or hexadecimal).
bool parse_real(std::string_view text, double &value);
// A whole text as a FITS integer: 0 when it is one, 1 when it is one beyond
// 64 bits, -1 when it is none.
int parse_integer(std::string_view text, long long &value);

// Whether a card continues the long string of the card before it: CONTINUE,
// no value indicator, a quoted string.
bool is_continuation(std::string_view card);

// A string of any length as cards: one card where it fits, else the first
// card and CONTINUE cards, every piece but the last ending in '&'. The
// comment goes on the last card (given a character of the value of its own
// where needed, and cut where even so it does not fit). Empty when the
// keyword leaves no room for a string.
std::vector<std::string> string_cards(const std::string &key, const std::string &value,
                                      const std::string &comment);

// A card of a keyword and a value text, laid out as CFITSIO and astropy lay
// one out; `quote_string` makes a string's value text.
std::string make(const std::string &key, const std::string &valueText, const std::string &comment);
std::string quote_string(const std::string &s);
// A card's value replaced, its comment kept.
std::string with_value(std::string_view card, const std::string &key, const std::string &valueText);

// Whether a keyword (upper case) describes an HDU's layout: the structural
// ones, and, in a table, TTYPEn and the other column keywords of one of its
// `ncols` columns. For a column keyword, *root and *number say which.
bool layout_keyword(std::string_view key, long ncols, std::string *root, long *number);

// The cards of one header, as written, END excluded: 80 characters and a
// terminator each, one after the other in one buffer, beside one index of
// their keywords (upper case, packed in a word). Reading a header costs
// no allocation per card, and a keyword is found by a scan of words.
class List {
 public:
  List() = default;
  List(std::initializer_list<std::string> cards);
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::string_view operator[](size_t i) const { return {text_.data() + i * kStride, kWidth}; }
  const char *c_str(size_t i) const { return text_.data() + i * kStride; }
  void reserve(size_t n);
  // Cards are padded (or cut) to 80 characters.
  void push_back(std::string_view card);
  void insert(size_t at, std::string_view card);
  void erase(size_t at, size_t n = 1);
  void set(size_t i, std::string_view card);
  void clear();
  // The cards of a header as read, `n` of 80 bytes one after the other; a
  // byte that is no text reads as '?'. Returns false when one had to.
  bool assign_read(const char *cards, size_t n);
  // The first card of a key as lookup_key gives it, or -1.
  int find(std::string_view key) const;
  // The first card whose keyword field is `key` as written (at most 8
  // characters, case counting), or -1: for the structural keywords.
  int find_exact(std::string_view key) const;
  // Whether a card of either keyword is there, as find_exact tells, in one
  // pass (CHECKSUM and DATASUM, which most headers lack).
  bool has_exact(std::string_view a, std::string_view b) const;
  bool operator==(const List &o) const { return text_ == o.text_; }
  bool operator!=(const List &o) const { return !(*this == o); }

 private:
  static constexpr size_t kStride = kWidth + 1;
  static uint64_t pack(const char *eight);
  // Grown without being zeroed first: a header read is written over at once.
  template <typename T> struct Uninit : std::allocator<T> {
    template <typename U> struct rebind {
      using other = Uninit<U>;
    };
    Uninit() = default;
    template <typename U> Uninit(const Uninit<U> &) noexcept {}
    template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... A> void construct(U *p, A &&...a) {
      ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
  };
  std::vector<char, Uninit<char>> text_;
  std::vector<uint64_t, Uninit<uint64_t>> keys_;
};

// The value of the keyword card at `i` with the CONTINUE cards after it: the
// number of cards it takes (1 and more), or 0 for a card without a value.
// For a string whose pieces end in '&', the pieces are joined and the
// comments too (with a blank between).
size_t long_value(const List &cards, size_t i, std::string &value, bool &isString,
                  std::string *comment = nullptr);

// A card as a reader wants it: keyword, what kind of value, the value, the
// comment, and how many cards it took.
struct Parsed {
  enum Kind { Commentary, Undefined, String, Logical, Integer, Real, Complex, Text };
  std::string keyword; // upper case, HIERARCH names without the prefix
  Kind kind = Commentary;
  std::string text;    // the string, the integer's digits, the raw text, or a commentary card's text
  bool logical = false;
  double re = 0, im = 0;
  bool hasComment = false;
  std::string comment;
  size_t used = 1;
};
Parsed parse(const List &cards, size_t i);
// The kind of a value as parse() tells it from the value's text (unquoted,
// before any comment): Undefined, Logical, Integer, Real, Complex (re, im
// set) or Text.
Parsed::Kind value_text_kind(std::string_view text, double &re, double &im);
// The kind of value a keyword card holds, as parse() tells it, without
// making the value (a long string's first card holds a String).
Parsed::Kind value_kind(std::string_view card);

} // namespace quorvel::card

#endif
