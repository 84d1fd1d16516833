#pragma once
// The array and model encodings: bytes -> gzip stream (level 6) -> base64
// (standard alphabet, no line breaks), and back. An array's bytes are its
// doubles in row-major order, little-endian binary64, so decoding is bit-exact
// (NaN payloads included).
#include <cstddef>
#include <cstdint>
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

// Model bytes <-> encoded text.
std::string encode_model(std::span<const std::uint8_t> model_bytes, GzipBackend backend = kDefaultGzipBackend);
std::vector<std::uint8_t> decode_model(std::string_view text, GzipBackend backend = kDefaultGzipBackend);

// Array of doubles <-> encoded text. decode_array fills `out` (its size is the
// element count from the stored shape) and fails with a ValueError when the
// text does not hold exactly that many elements.
std::string encode_array(std::span<const double> values, GzipBackend backend = kDefaultGzipBackend);
void decode_array(std::string_view text, std::span<double> out, GzipBackend backend = kDefaultGzipBackend);

}  // namespace tarnova
