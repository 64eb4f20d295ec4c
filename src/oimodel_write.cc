// The model's writer: each HDU's header (as read while unchanged, else from
// its cards, CHECKSUM and DATASUM recomputed where the content changed) and
// data (a table's rows encoded from its columns block by block), into a file
// that appears under its name only when complete, or into memory.
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "error.hh"
#include "oimodel.hh"
#include "publish.hh"

using namespace quorvel::model;

namespace {

const size_t kBlock = 2880;
const size_t kChunk = 4u << 20;

struct Sink {
  int fd = -1;
  unsigned char *mem = nullptr;
  bool ok = true;
  int err = 0; // errno of the failed write
  void put(unsigned long long off, const void *p, size_t n) {
    if (!ok || n == 0) return;
    if (mem) {
      memcpy(mem + off, p, n);
      return;
    }
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
      ssize_t w = pwrite(fd, c, n, static_cast<off_t>(off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        err = w < 0 ? errno : ENOSPC;
        return;
      }
      c += w, off += w, n -= w;
    }
  }
};

unsigned long long padded(unsigned long long n) { return (n + kBlock - 1) / kBlock * kBlock; }

template <int N>
void encode_column(const unsigned char *src, size_t rb, unsigned char *rows, size_t stride,
                   size_t off, size_t n) {
  for (size_t r = 0; r < n; r++) {
    unsigned char *d = rows + r * stride + off;
    const unsigned char *s = src + r * rb;
    if constexpr (N == 1) memcpy(d, s, rb);
    else swap_words<N>(s, d, rb / N);
  }
}

size_t table_stride(const qv_hdu *h) {
  size_t s = 0;
  for (const qv_column *c : h->cols) s += row_bytes(c);
  if (h->gap) s += row_bytes(h->gap);
  return s;
}

// Encodes rows [first, first + n) of a table into `out` (n x stride bytes).
void encode_rows(const qv_hdu *h, long long first, size_t n, size_t stride, unsigned char *out) {
  size_t off = 0;
  auto one = [&](const qv_column *c) {
    size_t rb = row_bytes(c);
    if (rb == 0) return;
    const unsigned char *src = static_cast<const unsigned char *>(c->data) + static_cast<size_t>(first) * rb;
    if (c->type == 'L') {
      size_t base = static_cast<size_t>(first) * rb;
      for (size_t r = 0; r < n; r++) {
        unsigned char *d = out + r * stride + off;
        const unsigned char *s = src + r * rb;
        const unsigned char *u = c->undef ? c->undef + base + r * rb : nullptr;
        for (size_t i = 0; i < rb; i++) d[i] = u && u[i] ? 0 : s[i] ? 'T' : 'F';
      }
      // Bytes that were no logicals stay as read while their cells read false.
      const unsigned char *u0 = c->undef ? c->undef + base : nullptr;
      if (c->odd)
        for (size_t r = 0; r < n; r++) {
          const unsigned char *o = c->odd + base + r * rb;
          for (size_t i = 0; i < rb; i++)
            if (o[i] && src[r * rb + i] == 0 && !(u0 && u0[r * rb + i])) out[r * stride + off + i] = o[i];
        }
    } else {
      switch (swap_unit(c->type)) {
      case 2: encode_column<2>(src, rb, out, stride, off, n); break;
      case 4: encode_column<4>(src, rb, out, stride, off, n); break;
      case 8: encode_column<8>(src, rb, out, stride, off, n); break;
      default: encode_column<1>(src, rb, out, stride, off, n); break;
      }
    }
    off += rb;
  };
  for (const qv_column *c : h->cols) one(c);
  if (h->gap) one(h->gap);
}

// Streams an HDU's data (fill excluded), in pieces, to `f(bytes, n)`.
template <typename F> void each_data_piece(const qv_hdu *h, std::vector<unsigned char> &buf, F f) {
  if (h->kind == QV_OTHER) {
    f(h->raw.data(), h->raw.size());
    return;
  }
  size_t stride = table_stride(h);
  if (stride && h->nrows > 0) {
    size_t per = std::max<size_t>(1, kChunk / stride);
    buf.resize(std::min<size_t>(per, static_cast<size_t>(h->nrows)) * stride);
    for (long long first = 0; first < h->nrows; first += static_cast<long long>(per)) {
      size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(per), h->nrows - first));
      encode_rows(h, first, n, stride, buf.data());
      f(buf.data(), n * stride);
    }
  }
  f(h->raw.data(), h->raw.size());
}

unsigned long long data_bytes(const qv_hdu *h) {
  if (h->kind == QV_OTHER) return h->raw.size();
  return static_cast<unsigned long long>(table_stride(h)) * static_cast<unsigned long long>(h->nrows) +
         h->raw.size();
}

// A running ones' complement sum over a stream of bytes.
struct Summer {
  uint32_t sum = 0;
  unsigned char carry[4];
  size_t n = 0;
  void add(const unsigned char *p, size_t len) {
    while (n && len) {
      carry[n++] = *p++, len--;
      if (n == 4) sum = ones_sum(sum, carry, 4), n = 0;
    }
    size_t whole = len & ~static_cast<size_t>(3);
    sum = ones_sum(sum, p, whole);
    for (size_t i = whole; i < len; i++) carry[n++] = p[i];
  }
  uint32_t finish(const std::vector<unsigned char> &fill) {
    Summer s = *this;
    size_t i = 0;
    while (s.n && s.n < 4) s.carry[s.n++] = i < fill.size() ? fill[i++] : 0;
    if (s.n == 4) s.sum = ones_sum(s.sum, s.carry, 4);
    if (fill.size() > i) s.sum = ones_sum(s.sum, fill.data() + i, (fill.size() - i) & ~3ull);
    return s.sum;
  }
};

uint32_t ones_add(uint32_t a, uint32_t b) {
  uint64_t s = static_cast<uint64_t>(a) + b;
  return static_cast<uint32_t>((s & 0xffffffffu) + (s >> 32));
}

std::string header_bytes(const std::vector<std::string> &cards) {
  std::string out;
  out.reserve(padded((cards.size() + 1) * 80));
  for (const std::string &c : cards) out += c;
  out += std::string("END") + std::string(77, ' ');
  out.resize(padded(out.size()), ' ');
  return out;
}

int find_card(const std::vector<std::string> &cards, const char *key) {
  for (size_t i = 0; i < cards.size(); i++)
    if (card_keyword(cards[i]) == key) return static_cast<int>(i);
  return -1;
}

std::string with_value(const std::string &card, const std::string &value) {
  // The comment of the card, kept.
  std::string v;
  bool isString;
  card_value(card, v, isString);
  size_t p = 10;
  while (p < card.size() && card[p] == ' ') p++;
  std::string comment;
  size_t slash = std::string::npos;
  if (p < card.size() && card[p] == '\'') {
    size_t q = p + 1;
    for (; q < card.size(); q++) {
      if (card[q] != '\'') continue;
      if (q + 1 < card.size() && card[q + 1] == '\'') {
        q++;
        continue;
      }
      break;
    }
    slash = card.find('/', q);
  } else {
    slash = card.find('/', p);
  }
  if (slash != std::string::npos) comment = fits_trim(card.substr(slash + 1 + (slash + 1 < card.size() && card[slash + 1] == ' ')));
  return make_card(card_keyword(card), value, comment);
}

// The header of an HDU as it is written, given its data's sum and whether
// the data is as read.
std::string out_header(const qv_hdu *h, uint32_t dataSum, bool dataUnchanged) {
  if (!h->header.changed && dataUnchanged) return h->rawHeader;
  std::vector<std::string> cards = h->header.cards;
  int ck = find_card(cards, "CHECKSUM"), ds = find_card(cards, "DATASUM");
  // The HDU changed: both sums become true ones.
  if (ds >= 0) cards[ds] = with_value(cards[ds], quote_string(std::to_string(dataSum)));
  if (ck < 0) return header_bytes(cards);
  cards[ck] = with_value(cards[ck], quote_string("0000000000000000"));
  std::string bytes = header_bytes(cards);
  uint32_t sum = ones_add(ones_sum(0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()), dataSum);
  char ascii[17];
  ffesum(sum, 1, ascii);
  ascii[16] = '\0';
  cards[ck] = with_value(cards[ck], quote_string(ascii));
  return header_bytes(cards);
}

struct Plan {
  const qv_hdu *h;
  std::string header;
  unsigned long long data;
  bool keepFill;
};

// What each HDU's header and data size is; the sums that decide whether
// content changed are taken here (a pass over the data only where needed).
std::vector<Plan> plan(const qv_file *f, unsigned long long &total) {
  std::vector<Plan> plans;
  std::vector<unsigned char> buf;
  total = 0;
  for (const qv_hdu *h : f->hdus) {
    Plan p{h, "", data_bytes(h), false};
    bool sums = find_card(h->header.cards, "CHECKSUM") >= 0 || find_card(h->header.cards, "DATASUM") >= 0;
    bool unchanged = h->kind == QV_OTHER || !h->edited;
    uint32_t sum = 0;
    if (sums || (!h->fill.empty() && unchanged)) {
      if (h->kind == QV_OTHER && h->hasSum) {
        sum = h->readSum;
      } else {
        Summer s;
        each_data_piece(h, buf, [&](const unsigned char *b, size_t n) { s.add(b, n); });
        bool same = unchanged && h->hasSum && s.finish(h->fill) == h->readSum;
        if (h->kind != QV_OTHER) unchanged = same;
        sum = s.finish(unchanged ? h->fill : std::vector<unsigned char>());
      }
    } else if (h->kind != QV_OTHER) {
      // Without a sum nothing tells a change; the header stays as read
      // unless edited, and the fill is zeros.
      unchanged = !h->edited && h->fill.empty();
    }
    p.keepFill = unchanged && !h->fill.empty();
    if (sums) p.header = out_header(h, sum, unchanged);
    else p.header = h->header.changed ? out_header(h, 0, true) : h->rawHeader;
    total += p.header.size() + padded(p.data);
    plans.push_back(std::move(p));
  }
  return plans;
}

void emit(const std::vector<Plan> &plans, Sink &sink) {
  unsigned long long off = 0;
  std::vector<unsigned char> buf;
  for (const Plan &p : plans) {
    sink.put(off, p.header.data(), p.header.size());
    off += p.header.size();
    unsigned long long start = off;
    each_data_piece(p.h, buf, [&](const unsigned char *b, size_t n) {
      sink.put(off, b, n);
      off += n;
    });
    unsigned long long end = start + padded(p.data);
    if (p.keepFill) {
      sink.put(off, p.h->fill.data(), p.h->fill.size());
    } else if (end > off) {
      static const unsigned char zeros[kBlock] = {0};
      sink.put(off, zeros, static_cast<size_t>(end - off));
    }
    off = end;
  }
}

} // namespace

extern "C" {

int qv_file_write_memory(const qv_file *file, void **bytes, size_t *size, int *status) {
  if (*status) return *status;
  if (!file || !bytes || !size || file->hdus.empty()) {
    push_error("no model to write");
    return *status = WRITE_ERROR;
  }
  unsigned long long total = 0;
  Sink sink;
  try {
    std::vector<Plan> plans = plan(file, total);
    sink.mem = static_cast<unsigned char *>(qv_xmalloc(total));
    emit(plans, sink);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  *bytes = sink.mem;
  *size = total;
  return 0;
}

int qv_file_write_fd(const qv_file *file, int fd, int *status) {
  if (*status) return *status;
  if (!file || file->hdus.empty() || fd < 0) {
    push_error("no model or no descriptor to write");
    return *status = WRITE_ERROR;
  }
  unsigned long long total = 0;
  std::vector<Plan> plans;
  Sink sink;
  sink.fd = fd;
  try {
    plans = plan(file, total);
    emit(plans, sink);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  if (sink.ok && ftruncate(fd, static_cast<off_t>(total)) != 0) sink.ok = false, sink.err = errno;
  if (!sink.ok) {
    int err = sink.err ? sink.err : EIO;
    quorvel::set_error(QV_ERROR_WRITE, err, "cannot write: %s", strerror(err));
    return *status = WRITE_ERROR;
  }
  return 0;
}

int qv_file_write(const qv_file *file, const char *path, int overwrite, int *status) {
  if (*status) return *status;
  if (!file || file->hdus.empty()) {
    push_error("no model to write");
    return *status = FILE_NOT_CREATED;
  }
  // Never over the file the model was read from.
  std::vector<quorvel::publish::FileId> inputs;
  if (file->hasSource) inputs.push_back({file->sourceDev, file->sourceIno});
  qv_output *out =
      quorvel::publish::begin(path, overwrite ? QV_OUTPUT_OVERWRITE : 0, inputs, status);
  if (out == nullptr) return *status;
  qv_file_write_fd(file, qv_output_fd(out), status);
  return qv_output_commit(out, status);
}

} // extern "C"
