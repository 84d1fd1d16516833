/*
 * Compresses byte buffers to gzip and writes them as base64 text, and reverses both steps, for raw
 * bytes and for arrays of doubles. The backend argument picks zlib or libdeflate; both
 * decompressors share one convention, either a vector to grow or a fixed span that must be filled
 * exactly. Base64Decoder takes its text in pieces and must be fed the whole announced length
 * before its bytes are asked for. Its decoded view then goes to decompression without a copy.
 * Malformed input raises ValueError, while a library that cannot be set up or fails to compress
 * raises std::runtime_error.
 */
#include "zalvek_tarnova/models/codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/large_arrays.h"

namespace tarnova {

namespace {

[[noreturn]] void bad_gzip(std::string_view why) { throw ValueError("Invalid gzip data: " + std::string(why)); }

// ---- zlib ----------------------------------------------------------------------

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> in, int level) {
  // Zeroed, so the allocator members are null and zlib falls back to its own allocation functions.
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  // Created after the init call succeeded, so deflateEnd runs on an initialised stream at every
  // exit, throws included.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.next_out = out.data();
  std::size_t in_left = in.size();
  // zlib counts available bytes in a uInt, which is narrower than size_t on 64-bit platforms.
  // Larger buffers are therefore handed over in portions of at most this size.
  constexpr std::size_t chunk = std::numeric_limits<uInt>::max() / 2;
  for (;;) {
    const std::size_t take = std::min(in_left, chunk);
    zs.avail_in = static_cast<uInt>(take);
    in_left -= take;
    // Z_FINISH goes with the last portion. An empty input gets it on the first turn and still
    // yields a complete gzip stream.
    const int flush = in_left == 0 ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const std::size_t used = static_cast<std::size_t>(zs.next_out - out.data());
      if (used == out.size()) {
        out.resize(out.size() * 2);
        // The resize may have moved the storage, so the write position is rebuilt from its offset.
        zs.next_out = out.data() + used;
      }
      zs.avail_out = static_cast<uInt>(std::min(out.size() - used, chunk));
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_END) {
        out.resize(static_cast<std::size_t>(zs.next_out - out.data()));
        return out;
      }
      // Z_BUF_ERROR means that no progress was possible with the space given; the next turn offers
      // more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib: deflate failed");
      // The portion is used up, so the outer loop supplies the next one. Under Z_FINISH the inner
      // loop goes on until Z_STREAM_END, because pending output may remain after the input is
      // gone.
      if (zs.avail_in == 0 && flush != Z_FINISH) break;
    }
  }
}

// Inflates every member into a growing buffer (fixed == true: into `out` exactly).
void zlib_decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>* grow, std::span<std::uint8_t> fixed) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("zlib: inflateInit2 failed");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  constexpr std::size_t chunk = std::numeric_limits<uInt>::max() / 2;
  const std::uint8_t* next_in = in.data();
  std::size_t in_left = in.size();
  std::size_t produced = 0;
  if (in_left == 0) bad_gzip("empty stream");
  std::uint8_t dummy = 0;  // zlib refuses a null output pointer, even for no output
  for (;;) {
    std::uint8_t* base = grow ? grow->data() : (fixed.empty() ? &dummy : fixed.data());
    std::size_t cap = grow ? grow->size() : fixed.size();
    // Room is made before zlib gets a pointer, and the loop restarts so that base and cap are read
    // again after the move. An empty vector starts at 4096 bytes.
    if (grow && produced == cap) {
      grow->resize(std::max<std::size_t>(cap * 2, 4096));
      continue;
    }
    const std::size_t in_take = std::min(in_left, chunk);
    zs.next_in = const_cast<Bytef*>(next_in);
    zs.avail_in = static_cast<uInt>(in_take);
    zs.next_out = base + produced;
    zs.avail_out = static_cast<uInt>(std::min(cap - produced, chunk));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t consumed = in_take - zs.avail_in;
    next_in += consumed;
    in_left -= consumed;
    produced = static_cast<std::size_t>(zs.next_out - base);
    // zlib reports the end after checking the member's CRC and length. A gzip member starts with
    // the byte 0x1F, so zeros here cannot belong to a following one.
    if (rc == Z_STREAM_END) {
      // Another member may follow (concatenated gzip streams).
      while (in_left > 0 && *next_in == 0) {  // tolerate trailing zero padding
        ++next_in;
        --in_left;
      }
      if (in_left == 0) break;
      // The reset keeps the gzip setting and the allocated state. `produced` is not reset, so the
      // next member's bytes follow those already written.
      if (inflateReset(&zs) != Z_OK) bad_gzip("reset failed");
      continue;
    }
    // Output space ran out, not input. A growing buffer is enlarged at the top of the loop; a
    // fixed one is already full while the stream still has more to give.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
      if (!grow) bad_gzip("more data than expected");
      continue;
    }
    if (rc == Z_OK) continue;
    // There was room for output, so the lack of progress comes from input that ended in the middle
    // of a member.
    if (rc == Z_BUF_ERROR) bad_gzip("truncated stream");
    bad_gzip(zs.msg ? zs.msg : "corrupt stream");
  }
  if (grow) {
    grow->resize(produced);
  } else if (produced != fixed.size()) {
    bad_gzip("fewer bytes than expected");
  }
}

// ---- libdeflate -----------------------------------------------------------------

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Compresses in one call into a buffer of the library's worst-case size, then trims it. A result
// of 0 is how libdeflate reports that the output did not fit.
std::vector<std::uint8_t> deflate_compress(std::span<const std::uint8_t> in, int level) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) throw std::runtime_error("libdeflate: cannot allocate a compressor");
  std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(c.get(), in.size()));
  const std::size_t n = libdeflate_gzip_compress(c.get(), in.data(), in.size(), out.data(), out.size());
  if (n == 0) throw std::runtime_error("libdeflate: compression failed");
  out.resize(n);
  return out;
}

// The size stored in a member's trailer (modulo 2^32).
std::size_t trailer_size(std::span<const std::uint8_t> in) {
  // A gzip member has at least 10 header and 8 trailer bytes. The size is in the last four, lowest
  // first: 00 10 00 00 gives 4096. With several members this is the last one's size, and with zero
  // padding it can be 0, so callers use it as a first guess.
  if (in.size() < 18) return 0;
  const std::uint8_t* t = in.data() + in.size() - 4;
  return static_cast<std::size_t>(t[0]) | static_cast<std::size_t>(t[1]) << 8 | static_cast<std::size_t>(t[2]) << 16 |
         static_cast<std::size_t>(t[3]) << 24;
}

// The first buffer for the inflated bytes: the trailer's size, unless it
// claims more than deflate can produce from this much input (about 1032
// bytes per byte), which only a damaged or hostile stream does; a few bytes
// would otherwise reserve gigabytes.
std::size_t first_buffer_size(std::span<const std::uint8_t> in) {
  // A 100-byte stream claiming 4 GB gets 103200 bytes at first. The floor of 64 keeps the size
  // above zero, which the doubling in deflate_decompress relies on.
  constexpr std::size_t kMaxRatio = 1032;
  return std::max<std::size_t>(std::min(trailer_size(in), in.size() * kMaxRatio), 64);
}

// Decodes one whole member per call, because libdeflate keeps no state between calls. `pos` and
// `produced` advance after a member succeeds, so a retry starts again at that member's beginning.
void deflate_decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>* grow,
                        std::span<std::uint8_t> fixed) {
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) throw std::runtime_error("libdeflate: cannot allocate a decompressor");
  if (in.empty()) bad_gzip("empty stream");
  std::size_t pos = 0, produced = 0;
  if (grow) grow->resize(first_buffer_size(in));
  while (pos < in.size()) {
    std::uint8_t* base = grow ? grow->data() : fixed.data();
    const std::size_t cap = grow ? grow->size() : fixed.size();
    std::size_t in_used = 0, out_used = 0;
    // Passing &out_used makes a member shorter than the remaining space a success; the total is
    // compared with the fixed size after the loop.
    const auto rc = libdeflate_gzip_decompress_ex(d.get(), in.data() + pos, in.size() - pos, base + produced,
                                                  cap - produced, &in_used, &out_used);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (!grow) bad_gzip("more data than expected");
      // Nothing of the failed attempt is kept: the same member is decoded again with twice the
      // buffer, at a base pointer read anew.
      grow->resize(grow->size() * 2);
      continue;
    }
    if (rc != LIBDEFLATE_SUCCESS) bad_gzip("corrupt or truncated stream");
    pos += in_used;
    produced += out_used;
    while (pos < in.size() && in[pos] == 0) ++pos;  // trailing zero padding
    // Another member follows and no space is left, so the buffer is doubled before the next
    // attempt.
    if (grow && pos < in.size() && produced == grow->size()) grow->resize(grow->size() * 2);
  }
  if (grow) {
    grow->resize(produced);
  } else if (produced != fixed.size()) {
    bad_gzip("fewer bytes than expected");
  }
}

// ---- base64 ---------------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Valid characters map to 0..63 and the rest, '=' included, to 0xFF. Bit 0x80 therefore marks a
// bad character even after several values are combined with OR.
constexpr std::array<std::uint8_t, 256> make_reverse() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kReverse = make_reverse();

// The decoded bits of a character at each of the four places of a quad,
// already in their byte positions of the little-endian word the quad's three
// bytes are stored from; outside the alphabet, a bit above the three bytes.
constexpr std::uint32_t kInvalid = 0x01000000;
// Lets a quad be decoded by four lookups and three ORs. For "TWFu" the entries are 0x4C, 0x6001,
// 0x400100 and 0x2E0000, which combine to 0x6E614D; stored little-endian that is 4D 61 6E, "Man".
constexpr std::array<std::uint32_t, 256> make_place(int place) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t v = kReverse[c];
    if (v == 0xFF) {
      t[c] = kInvalid;
      continue;
    }
    // The quad's 24 bits a b c d (6 each) make bytes B0 = a:b>>4, B1 = b:c>>2, B2 = c:d.
    const std::uint32_t bits = v << (18 - 6 * place);
    t[c] = (bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8 | (bits & 0xFF) << 16;
  }
  return t;
}
constexpr auto kPlace0 = make_place(0);
constexpr auto kPlace1 = make_place(1);
constexpr auto kPlace2 = make_place(2);
constexpr auto kPlace3 = make_place(3);

[[noreturn]] void bad_base64(std::string_view why) { throw ValueError("Invalid base64 text: " + std::string(why)); }

}  // namespace

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> bytes, int level, GzipBackend backend) {
  return backend == GzipBackend::Zlib ? zlib_compress(bytes, level) : deflate_compress(bytes, level);
}

std::vector<std::uint8_t> gzip_decompress(std::span<const std::uint8_t> gz, GzipBackend backend) {
  std::vector<std::uint8_t> out;
  if (backend == GzipBackend::Zlib) {
    // zlib_decompress works with whatever size the vector has, so the first guess is made here;
    // deflate_decompress makes its own.
    out.resize(first_buffer_size(gz));
    zlib_decompress(gz, &out, {});
  } else {
    deflate_decompress(gz, &out, {});
  }
  return out;
}

// Bytes are written as they are decoded, so after a ValueError `out` may hold part of the data.
void gzip_decompress_into(std::span<const std::uint8_t> gz, std::span<std::uint8_t> out, GzipBackend backend) {
  if (backend == GzipBackend::Zlib) {
    zlib_decompress(gz, nullptr, out);
  } else {
    deflate_decompress(gz, nullptr, out);
  }
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  // Filled with '=' beforehand, so the tail below writes just its real characters: the single byte
  // 0x4D becomes "TQ==".
  std::string out((in.size() + 2) / 3 * 4, '=');
  const std::uint8_t* p = in.data();
  char* o = out.data();
  std::size_t n = in.size();
  for (; n >= 3; n -= 3, p += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (n > 0) {
    // Missing bytes count as zero bits. p[1] is read just when a second byte exists.
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (n == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Eight characters announce at most six bytes, so the buffer gets seven. Padding may leave the end
// unused, and `size_` tells how much was written.
Base64Decoder::Base64Decoder(std::size_t text_size) : unread_(text_size) {
  if (text_size % 4 != 0) bad_base64("length is not a multiple of 4");
  // Not cleared: every byte is written before it is read. One more for the
  // word each quad stores.
  out_.reset(new std::uint8_t[text_size / 4 * 3 + 1]);
  large_arrays::advise_huge_pages(out_.get(), text_size / 4 * 3 + 1);
}

// Decodes one quad with full checks. feed() uses it for quads split between pieces and for the
// last one, where padding is allowed.
void Base64Decoder::quad(const unsigned char* p, bool last) {
  std::size_t pad = 0;
  // "TQ==" has two pads and gives one byte, "TWE=" has one and gives two. A '=' elsewhere is
  // looked up like any character and refused.
  if (last && p[3] == '=') pad = p[2] == '=' ? 2 : 1;
  const std::uint32_t a = kReverse[p[0]], b = kReverse[p[1]];
  const std::uint32_t c = pad == 2 ? 0 : kReverse[p[2]], d = pad ? 0 : kReverse[p[3]];
  if ((a | b | c | d) & 0x80) bad_base64("character outside the alphabet");
  const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)};
  std::memcpy(out_.get() + size_, bytes, 3 - pad);
  size_ += 3 - pad;
}

// Pieces may break a quad anywhere: up to three characters wait in `carry_` and are completed by
// the next piece. "TWF" followed by "u" decodes the same as "TWFu".
void Base64Decoder::feed(std::string_view piece) {
  if (piece.size() > unread_) bad_base64("more text than announced");
  unread_ -= piece.size();
  const bool ends = unread_ == 0;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t n = piece.size();
  // A quad begun in the previous piece.
  while (carried_ > 0 && n > 0) {
    carry_[carried_++] = *p++;
    --n;
    if (carried_ == 4) {
      carried_ = 0;
      quad(carry_, ends && n == 0);
    }
  }
  // Whole quads straight from the piece. The text's last quad, which may
  // carry padding, goes through quad(); the length being a multiple of 4,
  // a piece that ends the text ends on a whole quad.
  const std::size_t quads = n / 4;
  // The final quad is held back just when this piece ends the text; otherwise a padded one would
  // be refused by the fast loop.
  const std::size_t plain = ends && quads > 0 ? quads - 1 : quads;
  // Each quad stores a whole word, one byte beyond its three: the buffer has room for it.
  std::uint8_t* o = out_.get() + size_;
  std::uint32_t invalid = 0;
  for (std::size_t i = 0; i < plain; ++i, p += 4, o += 3) {
    const std::uint32_t v = kPlace0[p[0]] | kPlace1[p[1]] | kPlace2[p[2]] | kPlace3[p[3]];
    // Errors are collected and tested once after the loop, which keeps a branch out of each step.
    invalid |= v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, &v, 4);
    } else {
      o[0] = static_cast<std::uint8_t>(v);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v >> 16);
    }
  }
  size_ += plain * 3;
  if (invalid & kInvalid) bad_base64("character outside the alphabet");
  n -= plain * 4;
  if (ends && n == 4) {
    quad(p, true);
    n = 0;
  }
  // At most three characters are left here, since the whole quads have been taken.
  for (; n > 0; --n) carry_[carried_++] = *p++;
}

// The view points into the decoder's own buffer, so the decoder must outlive it.
std::span<const std::uint8_t> Base64Decoder::bytes() const {
  if (unread_ != 0 || carried_ != 0) bad_base64("the text ended early");
  return {out_.get(), size_};
}

std::vector<std::uint8_t> Base64Decoder::finish() && {
  const auto all = bytes();
  return {all.begin(), all.end()};
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  Base64Decoder decoder(text.size());
  decoder.feed(text);
  return std::move(decoder).finish();
}

std::string encode_model(std::span<const std::uint8_t> model_bytes, GzipBackend backend) {
  return base64_encode(gzip_compress(model_bytes, kGzipLevel, backend));
}

// The compressed bytes are read in place from the decoder, saving the copy that base64_decode
// would make.
std::vector<std::uint8_t> decode_model(std::string_view text, GzipBackend backend) {
  Base64Decoder decoder(text.size());
  decoder.feed(text);
  return gzip_decompress(decoder.bytes(), backend);
}

namespace {

// The conversions below handle these two byte orders, so a mixed-endian platform is rejected at
// compile time.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

// Reversing each group of eight is its own inverse, so encoding and decoding share it.
void swap_bytes(std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) std::reverse(bytes.begin() + i, bytes.begin() + i + 8);
}

}  // namespace

std::string encode_array(std::span<const double> values, GzipBackend backend) {
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
  if constexpr (std::endian::native == std::endian::big) {
    // The caller's values are const, so the swap is done on a copy.
    std::vector<std::uint8_t> le(raw.begin(), raw.end());
    swap_bytes(le);
    return base64_encode(gzip_compress(le, kGzipLevel, backend));
  }
  return base64_encode(gzip_compress(raw, kGzipLevel, backend));
}

void decode_array(std::string_view text, std::span<double> out, GzipBackend backend) {
  Base64Decoder decoder(text.size());
  decoder.feed(text);
  decode_array(decoder, out, backend);
}

// Decompresses directly into the doubles' storage, so the byte count must be exactly eight times
// the element count. On big-endian machines the bytes are then swapped in place.
void decode_array(const Base64Decoder& text, std::span<double> out, GzipBackend backend) {
  std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(out.data()), out.size_bytes());
  gzip_decompress_into(text.bytes(), raw, backend);
  if constexpr (std::endian::native == std::endian::big) swap_bytes(raw);
}

}  // namespace tarnova
