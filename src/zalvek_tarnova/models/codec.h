#pragma once
// The array and model encodings: bytes -> gzip stream (level 6) -> base64
// (standard alphabet, no line breaks), and back. An array's bytes are its
// doubles in row-major order, little-endian binary64, so decoding is bit-exact
// (NaN payloads included).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnova {

// Two implementations of the same gzip streams; each reads what the other writes.
enum class GzipBackend { Zlib, Libdeflate };
// The faster one for whole buffers, used unless a caller asks otherwise.
inline constexpr GzipBackend kDefaultGzipBackend = GzipBackend::Libdeflate;

inline constexpr int kGzipLevel = 6;

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> bytes, int level = kGzipLevel,
                                        GzipBackend backend = kDefaultGzipBackend);
// Reads one or more concatenated gzip members. ValueError on a bad stream.
std::vector<std::uint8_t> gzip_decompress(std::span<const std::uint8_t> gz, GzipBackend backend = kDefaultGzipBackend);
// When the decompressed size is known: fills `out` exactly, ValueError if the
// stream holds more or fewer bytes.
void gzip_decompress_into(std::span<const std::uint8_t> gz, std::span<std::uint8_t> out,
                          GzipBackend backend = kDefaultGzipBackend);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet with padding; ValueError on anything else.
std::vector<std::uint8_t> base64_decode(std::string_view text);

// The same decoding for a text handed over in pieces of any sizes, so that a
// stored value read piece by piece never has to be held whole.
class Base64Decoder {
 public:
  // `text_size`: the whole text's length (ValueError unless a multiple of 4).
  explicit Base64Decoder(std::size_t text_size);
  void feed(std::string_view piece);
  // The bytes; ValueError when less text came than announced.
  std::span<const std::uint8_t> bytes() const;
  std::vector<std::uint8_t> finish() &&;

 private:
  void quad(const unsigned char* p, bool last);
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t size_ = 0;
  std::size_t unread_;
  unsigned char carry_[4] = {};
  std::size_t carried_ = 0;
};

// Model bytes <-> encoded text.
std::string encode_model(std::span<const std::uint8_t> model_bytes, GzipBackend backend = kDefaultGzipBackend);
std::vector<std::uint8_t> decode_model(std::string_view text, GzipBackend backend = kDefaultGzipBackend);

// Array of doubles <-> encoded text. decode_array fills `out` (its size is the
// element count from the stored shape) and fails with a ValueError when the
// text does not hold exactly that many elements.
std::string encode_array(std::span<const double> values, GzipBackend backend = kDefaultGzipBackend);
void decode_array(std::string_view text, std::span<double> out, GzipBackend backend = kDefaultGzipBackend);
// The same from a text that was fed piece by piece.
void decode_array(const Base64Decoder& text, std::span<double> out, GzipBackend backend = kDefaultGzipBackend);

}  // namespace tarnova
