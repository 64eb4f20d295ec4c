// The model's writer: each HDU's header (as read while unchanged, else from
// its cards, CHECKSUM and DATASUM recomputed where the content changed) and
// data (a table's rows encoded from its columns block by block), into a file
// that appears under its name only when complete, or into memory.
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Where the bytes go: a file (pwrite, from several threads at once) or
// memory. The first failure's errno is kept.
struct Sink {
  int fd = -1;
  unsigned char *mem = nullptr;
  std::atomic<int> err{0};
  void put(unsigned long long off, const void *p, size_t n) {
    if (err || n == 0) return;
    if (mem) {
      memcpy(mem + off, p, n);
      return;
    }
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
      ssize_t w = pwrite(fd, c, n, static_cast<off_t>(off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int none = 0;
        err.compare_exchange_strong(none, w < 0 && errno ? errno : EIO);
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

#ifdef QV_WIDE_SWAPS
template <int N>
__attribute__((target("avx2"))) void encode_column_wide(const unsigned char *src, size_t rb, unsigned char *rows,
                                                        size_t stride, size_t off, size_t n) {
  for (size_t r = 0; r < n; r++) swap_words_wide<N>(src + r * rb, rows + r * stride + off, rb / N);
}
#endif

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
        if (!c->undef) {
          for (size_t i = 0; i < rb; i++) d[i] = s[i] ? 'T' : 'F';
          continue;
        }
        const unsigned char *u = c->undef + base + r * rb;
        for (size_t i = 0; i < rb; i++) d[i] = u[i] ? 0 : s[i] ? 'T' : 'F';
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
      size_t unit = swap_unit(c->type);
#ifdef QV_WIDE_SWAPS
      if (unit > 1 && rb >= 32 && wide_swaps()) {
        if (unit == 8) encode_column_wide<8>(src, rb, out, stride, off, n);
        else if (unit == 4) encode_column_wide<4>(src, rb, out, stride, off, n);
        else encode_column_wide<2>(src, rb, out, stride, off, n);
        off += rb;
        return;
      }
#endif
      switch (unit) {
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

unsigned long long data_bytes(const qv_hdu *h) {
  if (h->kind == QV_OTHER) return h->raw.size();
  return static_cast<unsigned long long>(table_stride(h)) * static_cast<unsigned long long>(h->nrows) +
         h->raw.size();
}

std::string header_bytes(const quorvel::card::List &cards) {
  std::string out;
  out.reserve(padded((cards.size() + 1) * 80));
  for (size_t i = 0; i < cards.size(); i++) out += cards[i];
  out += std::string("END") + std::string(77, ' ');
  out.resize(padded(out.size()), ' ');
  return out;
}

// A card with a new value, its comment kept.
std::string with_value(std::string_view card, const std::string &value) {
  return quorvel::card::with_value(card, std::string(quorvel::card::keyword(card)), value);
}

// The header of an HDU as it is written, given its data's sum and whether
// the data is as read.
std::string out_header(const qv_hdu *h, uint32_t dataSum, bool dataUnchanged) {
  if (!h->header.changed && dataUnchanged) return h->rawHeader.empty() ? header_bytes(h->header.cards) : h->rawHeader;
  quorvel::card::List cards = h->header.cards;
  int ck = cards.find_exact("CHECKSUM"), ds = cards.find_exact("DATASUM");
  // The HDU changed: both sums become true ones.
  if (ds >= 0) cards.set(ds, with_value(cards[ds], quorvel::card::quote_string(std::to_string(dataSum))));
  if (ck < 0) return header_bytes(cards);
  cards.set(ck, with_value(cards[ck], quorvel::card::quote_string("0000000000000000")));
  std::string bytes = header_bytes(cards);
  uint32_t sum = ones_add(ones_sum(0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()), dataSum);
  char ascii[17];
  ffesum(sum, 1, ascii);
  ascii[16] = '\0';
  cards.set(ck, with_value(cards[ck], quorvel::card::quote_string(ascii)));
  return header_bytes(cards);
}

// Where each HDU goes, and what its data's sum is wanted for.
struct Plan {
  const qv_hdu *h;
  unsigned long long at;   // the header's offset; the data follows it
  size_t headerBytes;
  unsigned long long data; // bytes of data, fill excluded
  bool sums;               // the header has CHECKSUM or DATASUM
  bool wantSum;            // the rows' (or raw data's) sum is taken as they are written
  uint32_t sum;            // of the rows, or of the raw data
};

// The layout of the output. A header's size does not hang on the sums, so
// every data offset is known before any data is written: a header read is
// its cards and END in whole blocks, as a header written from them is.
std::vector<Plan> plan(const qv_file *f, unsigned long long &total) {
  std::vector<Plan> plans;
  total = 0;
  for (const qv_hdu *h : f->hdus) {
    Plan p{h, total, 0, data_bytes(h), false, false, 0};
    p.headerBytes = h->header.changed || h->rawHeader.empty() ? padded((h->header.cards.size() + 1) * 80) : h->rawHeader.size();
    p.sums = h->header.cards.find_exact("CHECKSUM") >= 0 || h->header.cards.find_exact("DATASUM") >= 0;
    if (h->kind == QV_OTHER) p.wantSum = p.sums && !h->hasSum;
    else p.wantSum = p.sums || (!h->fill.empty() && !h->edited);
    total += p.headerBytes + padded(p.data);
    plans.push_back(p);
  }
  return plans;
}

// The data of every HDU, on several threads: a table's rows in pieces, each
// encoded (straight into memory, or into the thread's buffer and written
// from there) and added up where the sum is wanted; then each header, now
// that its data's sum is known, and the fill. The sums decide whether a
// table's content changed.
void emit(std::vector<Plan> &plans, Sink &sink) {
  struct Piece {
    Plan *p;
    long long r0, r1; // rows; for data held whole, bytes
    uint32_t sum;
  };
  std::vector<Piece> pieces;
  unsigned long long bytes = 0;
  size_t widest = 0;
  for (Plan &p : plans) {
    const qv_hdu *h = p.h;
    p.sum = 0;
    if (h->kind == QV_OTHER) {
      long long n = static_cast<long long>(h->raw.size());
      for (long long b = 0; b < n; b += static_cast<long long>(kPieceBytes))
        pieces.push_back({&p, b, std::min<long long>(n, b + static_cast<long long>(kPieceBytes)), 0});
      bytes += h->raw.size();
      continue;
    }
    size_t stride = table_stride(h);
    if (!stride || h->nrows <= 0) continue;
    long long per = static_cast<long long>(std::max<size_t>(1, kPieceBytes / stride));
    for (long long r = 0; r < h->nrows; r += per) pieces.push_back({&p, r, std::min(h->nrows, r + per), 0});
    bytes += static_cast<unsigned long long>(stride) * static_cast<unsigned long long>(h->nrows);
    widest = std::max(widest, stride);
  }
  std::atomic<size_t> next{0};
  size_t size = std::max(kThreadBuffer, widest);
  on_threads(pool_threads(bytes, pieces.size()), [&] {
    std::vector<unsigned char> buf;
    for (size_t i; !sink.err && (i = next++) < pieces.size();) {
      Piece &pc = pieces[i];
      const qv_hdu *h = pc.p->h;
      unsigned long long dataAt = pc.p->at + pc.p->headerBytes;
      if (h->kind == QV_OTHER) {
        const unsigned char *b = h->raw.data() + pc.r0;
        size_t n = static_cast<size_t>(pc.r1 - pc.r0);
        if (pc.p->wantSum) pc.sum = ones_sum_at(static_cast<unsigned long long>(pc.r0), b, n);
        sink.put(dataAt + static_cast<unsigned long long>(pc.r0), b, n);
        continue;
      }
      size_t stride = table_stride(h);
      size_t per = std::max<size_t>(1, size / stride);
      if (!sink.mem) buf.resize(size);
      for (long long first = pc.r0; first < pc.r1; first += static_cast<long long>(per)) {
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(per), pc.r1 - first));
        unsigned long long at = static_cast<unsigned long long>(first) * stride;
        unsigned char *out = sink.mem ? sink.mem + dataAt + at : buf.data();
        encode_rows(h, first, n, stride, out);
        if (pc.p->wantSum) pc.sum = ones_add(pc.sum, ones_sum_at(at, out, n * stride));
        if (!sink.mem) sink.put(dataAt + at, out, n * stride);
      }
    }
  });
  for (const Piece &pc : pieces) pc.p->sum = ones_add(pc.p->sum, pc.sum);
  static const unsigned char zeros[kBlock] = {0};
  for (Plan &p : plans) {
    const qv_hdu *h = p.h;
    unsigned long long dataAt = p.at + p.headerBytes, end = dataAt + padded(p.data);
    if (h->kind != QV_OTHER) {
      unsigned long long rows = p.data - h->raw.size();
      sink.put(dataAt + rows, h->raw.data(), h->raw.size());
      if (p.wantSum) p.sum = ones_add(p.sum, ones_sum_at(rows, h->raw.data(), h->raw.size()));
    }
    // Without a sum nothing tells a change to a table: its header stays as
    // read unless edited, and its fill is zeros.
    bool unchanged = h->kind == QV_OTHER || !h->edited;
    uint32_t sum = 0;
    if (h->kind == QV_OTHER && p.sums && h->hasSum) {
      sum = h->readSum;
    } else if (p.wantSum) {
      uint32_t withFill = ones_add(p.sum, ones_sum_at(p.data, h->fill.data(), h->fill.size()));
      if (h->kind != QV_OTHER) unchanged = unchanged && h->hasSum && withFill == h->readSum;
      sum = unchanged ? withFill : p.sum;
    } else if (h->kind != QV_OTHER) {
      unchanged = !h->edited && h->fill.empty();
    }
    std::string header;
    if (p.sums) header = out_header(h, sum, unchanged);
    else header = out_header(h, 0, true);
    if (header.size() != p.headerBytes) {
      // Never: the layout above would be wrong.
      push_error("HDU %d: the header written is not of its planned size", static_cast<int>(&p - plans.data()));
      int none = 0;
      sink.err.compare_exchange_strong(none, EIO);
      return;
    }
    sink.put(p.at, header.data(), header.size());
    if (unchanged && !h->fill.empty()) sink.put(dataAt + p.data, h->fill.data(), h->fill.size());
    else if (end > dataAt + p.data) sink.put(dataAt + p.data, zeros, static_cast<size_t>(end - dataAt - p.data));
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
  int err = sink.err;
  if (!err && ftruncate(fd, static_cast<off_t>(total)) != 0) err = errno;
  if (err) {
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
  for (const auto &s : file->sources) inputs.push_back({s.first, s.second});
  qv_output *out =
      quorvel::publish::begin(path, overwrite ? QV_OUTPUT_OVERWRITE : 0, inputs, status);
  if (out == nullptr) return *status;
  qv_file_write_fd(file, qv_output_fd(out), status);
  return qv_output_commit(out, status);
}

} // extern "C"
