/*
 * Checks the text and binary forms in which arrays and models are stored: base64 around gzip for
 * arrays, plain gzip for models. The base64 layer is tested first, whole and in pieces, since the
 * array tests build on it. The later tests pair both compression backends as writer and reader,
 * because data written with one must be readable with the other. Damaged input of each kind has to
 * end in a ValueError, without large memory use on the way.
 */
#include "zalvek_tarnova/models/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <sys/resource.h>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {
namespace {

using ::testing::HasSubstr;

constexpr GzipBackend kBackends[] = {GzipBackend::Zlib, GzipBackend::Libdeflate};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownVectorsAndStrictness) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (auto [raw, text] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(raw)), text);
    EXPECT_EQ(base64_decode(text), bytes_of(raw));
  }
  // In turn: a length that is no multiple of four, a foreign character, the URL alphabet's dash,
  // too much padding twice, and text after the padding.
  for (std::string_view bad : {"Zg=", "Zm9v!A==", "Zm-v", "Z===", "====", "Zg==Zm8="}) {
    EXPECT_THROW(base64_decode(bad), ValueError) << bad;
  }
}

// Fed in pieces of every size, the decoder gives what the whole text gives,
// padding and refusals included.
TEST(Base64, PiecesOfAnySizeDecodeAsTheWhole) {
  // 61 bytes are 20 groups of three and one byte over, so the text has 84 characters and ends in
  // "==".
  std::string long_text = base64_encode(bytes_of("a text long enough to cross several pieces, of 61 bytes here."));
  for (std::string_view text : {std::string_view("Zm9vYg=="), std::string_view("Zm8="), std::string_view(long_text),
                                std::string_view("Zm9v!A=="), std::string_view("Zg==Zm8="), std::string_view("Z===")}) {
    // Empty stands for a refusal, so the comparison below also demands that the pieces are refused
    // whenever the whole is.
    std::optional<std::vector<std::uint8_t>> whole;
    try {
      whole = base64_decode(text);
    } catch (const ValueError&) {
    }
    // Sizes 1 to 9 split the groups of four at every position, and 9 takes the eight-character
    // texts in one piece.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
      SCOPED_TRACE(std::string(text) + " in pieces of " + std::to_string(piece));
      std::optional<std::vector<std::uint8_t>> pieced;
      try {
        Base64Decoder d(text.size());
        for (std::size_t at = 0; at < text.size(); at += piece) d.feed(text.substr(at, piece));
        pieced = std::move(d).finish();
      } catch (const ValueError&) {
      }
      EXPECT_EQ(pieced, whole);
    }
  }
  // Less or more text than announced.
  Base64Decoder early(8);
  // Half of the eight announced characters is found out in finish(), as more could still come
  // until then. Too much text is refused by feed() itself.
  early.feed("Zm9v");
  EXPECT_THAT([&] { (void)std::move(early).finish(); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("ended early")));
  Base64Decoder more(4);
  EXPECT_THROW(more.feed("Zm9vYg=="), ValueError);
}

TEST(ArrayCodec, BitExactIncludingNaNPayloadsAcrossBackends) {
  std::vector<double> values{0.0, -0.0, 1.5, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beefULL}),
                             std::bit_cast<double>(std::uint64_t{0xfff0000000000001ULL})};
  // The fixed seed gives the same values on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) values.push_back(std::uniform_real_distribution<double>(-1, 1)(rng));
  for (GzipBackend writer : kBackends) {
    const std::string text = encode_array(values, writer);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    for (GzipBackend reader : kBackends) {
      std::vector<double> back(values.size());
      decode_array(text, back, reader);
      // Compared as bytes, since == would call 0.0 and -0.0 equal and a NaN unequal to itself.
      EXPECT_EQ(std::memcmp(back.data(), values.data(), values.size() * sizeof(double)), 0);
    }
  }
}

TEST(ArrayCodec, StoredLayoutIsLittleEndianBinary64InAGzipStream) {
  const std::vector<double> one{1.0};
  const auto gz = base64_decode(encode_array(one));
  // A gzip stream has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  const auto raw = gzip_decompress(gz, GzipBackend::Zlib);
  // 1.0 is 0x3FF0000000000000, so with the lowest byte first the f0 and 3f come last.
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
}

TEST(ArrayCodec, WrongSizeOrBadTextFails) {
  const std::vector<double> values(10, 2.0);
  const std::string text = encode_array(values);
  for (GzipBackend reader : kBackends) {
    // The target's size says how many values are expected: ten stored values are more than 9 and
    // fewer than 11.
    std::vector<double> small(9), big(11), none;
    EXPECT_THAT([&] { decode_array(text, small, reader); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("more")));
    EXPECT_THAT([&] { decode_array(text, big, reader); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("fewer")));
    // Cutting eight characters leaves whole groups of four, so the base64 is still valid and the
    // gzip layer has to notice the loss.
    EXPECT_THROW(decode_array(text.substr(0, text.size() - 8), big, reader), ValueError);
    EXPECT_THROW(decode_array(base64_encode(bytes_of("not gzip at all")), small, reader), ValueError);
    EXPECT_THROW(decode_array("", none, reader), ValueError);
    // An array of no values still encodes to a gzip stream, which must decode without an error.
    decode_array(encode_array(none, reader), none, reader);
  }
}

TEST(ModelCodec, RoundTripAndConcatenatedMembers) {
  const auto a = bytes_of(std::string(100000, 'a') + "tail");
  const auto b = bytes_of("second member");
  for (GzipBackend writer : kBackends) {
    for (GzipBackend reader : kBackends) {
      EXPECT_EQ(decode_model(encode_model(a, writer), reader), a);
      EXPECT_TRUE(decode_model(encode_model({}, writer), reader).empty());
      // The two members come from the writer and the reader backend. Decoding must go on after the
      // first trailer and give 100,004 + 13 bytes.
      auto both = gzip_compress(a, 6, writer);
      const auto second = gzip_compress(b, 6, reader);
      both.insert(both.end(), second.begin(), second.end());
      auto expected = a;
      expected.insert(expected.end(), b.begin(), b.end());
      EXPECT_EQ(gzip_decompress(both, reader), expected);
    }
  }
}

// The size a gzip trailer claims is only a hint: a few bytes whose trailer
// says 4 GiB are refused without a buffer of that size first.
TEST(ModelCodec, ForgedTrailerSizeReservesNothingLarge) {
  auto forged = gzip_compress(bytes_of("tiny"), 6);
  // The last four bytes hold the uncompressed size; all ones claim 4,294,967,295 bytes for a text
  // of four.
  for (std::size_t i = forged.size() - 4; i < forged.size(); ++i) forged[i] = 0xFF;
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_kib();
  for (GzipBackend reader : kBackends) EXPECT_THROW(gzip_decompress(forged, reader), ValueError);
  // The peak never falls, so the difference is what both attempts added. 512 MiB is far below the
  // claimed size and far above what four bytes need.
  EXPECT_LT(peak_kib() - before, 512L * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace tarnova
