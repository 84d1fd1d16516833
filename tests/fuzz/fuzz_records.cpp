// libFuzzer target for the record layer: arbitrary JSON text read as a data
// set, a surrogate, and a record with a field of every codec. The first byte
// chooses the record; the rest is the text. Reading from the document and
// reading straight from the text must agree (both succeed with the same record,
// or both refuse), a refusal carries findings whose answer is valid JSON, and
// what was read writes and reads back to the same text. Stored arrays and
// models (base64 of gzip) either decode or refuse with a ValueError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace json = tarnova::json;
namespace records = tarnova::records;

namespace fuzzing {

enum class Shade { light, dark };

struct Part {
  std::string label;
  std::optional<double> weight;
  static const records::RecordDef<Part>& record_def() {
    static const auto def = records::RecordDef<Part>("Part")
                                .field("label", &Part::label, {.required = true})
                                .field("weight", &Part::weight)
                                .extra(records::Extra::Forbid);
    return def;
  }
};

// One field per codec, with a rule and a default.
struct Everything {
  std::string text = "default";
  bool flag = false;
  std::int64_t count = 0;
  int small = 0;
  double real = 0;
  std::optional<std::int64_t> maybe;
  std::vector<std::string> names;
  std::vector<Part> parts;
  records::OrderedMap<Part> by_name;
  Shade shade = Shade::light;
  json::value anything;
  json::object object;
  tarnova::TimePoint when{};
  std::optional<Part> nested;
  static const records::RecordDef<Everything>& record_def() {
    using R = Everything;
    static const auto def =
        records::RecordDef<R>("Everything")
            .field("text", &R::text,
                   {.rules = {[](const std::string& s) {
                     if (s.size() > 64) throw tarnova::ValueError("too long");
                   }}})
            .field("flag", &R::flag)
            .field("count", &R::count)
            .field("small", &R::small)
            .field("real", &R::real)
            .field("maybe", &R::maybe)
            .field("names", &R::names)
            .field("parts", &R::parts)
            .field("by_name", &R::by_name)
            .field("shade", &R::shade)
            .field("anything", &R::anything)
            .field("object", &R::object)
            .field("when", &R::when)
            .field("nested", &R::nested);
    return def;
  }
};

}  // namespace fuzzing

template <>
struct tarnova::records::EnumTraits<fuzzing::Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array values = {std::pair{fuzzing::Shade::light, std::string_view("light")},
                                        std::pair{fuzzing::Shade::dark, std::string_view("dark")}};
};

namespace {

// A refusal's findings as an answer would carry them: valid JSON that reads back.
void check_findings(const records::ValidationError& e) {
  if (e.issues().empty()) std::abort();
  const std::string text = json::serialize(json::value(e.detail()));
  if (!json::is_valid_utf8(text)) std::abort();
  (void)json::parse(text);
}

// Reads `text` as R from the document and from the text; nullopt when both refuse.
template <class R>
std::optional<R> read_both(std::string_view text) {
  std::optional<json::value> doc;
  try {
    doc = json::parse(text);
  } catch (const json::ParseError&) {
  }
  std::optional<R> from_doc, from_text;
  bool text_syntax_error = false;
  if (doc) {
    try {
      from_doc = R::record_def().parse(*doc);
    } catch (const records::ValidationError& e) {
      check_findings(e);
    }
  }
  try {
    from_text = R::record_def().parse_text(text);
  } catch (const records::ValidationError& e) {
    check_findings(e);
  } catch (const json::ParseError&) {
    text_syntax_error = true;
  }
  // The text reader finds syntax errors where the document reader does.
  if (text_syntax_error != !doc) std::abort();
  if (from_doc.has_value() != from_text.has_value()) std::abort();
  if (from_doc && records::to_text(*from_doc) != records::to_text(*from_text)) std::abort();
  return from_doc;
}

// What was read writes, reads back and writes the same text again.
template <class R>
void check_round_trip(const R& r) {
  const std::string once = records::to_text(r);
  const std::string twice = records::to_text(R::record_def().parse_text(once));
  if (once != twice) std::abort();
}

void data_set(std::string_view text) {
  auto schema = read_both<tarnova::DataSetSchema>(text);
  if (!schema) return;
  check_round_trip(*schema);
  try {
    const tarnova::DataSet ds = std::move(*schema).to_dataset();
    const tarnova::DataSet back = tarnova::DataSet::from_json_text(ds.to_json());
    if (back.to_json() != ds.to_json()) std::abort();
  } catch (const tarnova::ValueError&) {
  }
}

void surrogate(std::string_view text) {
  if (auto s = read_both<tarnova::Surrogate>(text)) check_round_trip(*s);
}

void everything(std::string_view text) {
  if (auto e = read_both<fuzzing::Everything>(text)) check_round_trip(*e);
}

// The stored forms: a decoded array encodes and decodes to the same values.
void stored_forms(std::string_view text) {
  try {
    const std::vector<std::uint8_t> model = tarnova::decode_model(text);
    if (tarnova::decode_model(tarnova::encode_model(model)) != model) std::abort();
  } catch (const tarnova::ValueError&) {
  }
  std::vector<double> values(16);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}}) {
    try {
      tarnova::decode_array(text, std::span<double>(values.data(), n));
    } catch (const tarnova::ValueError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      data_set(text);
      break;
    case 1:
      surrogate(text);
      break;
    case 2:
      everything(text);
      break;
    default:
      stored_forms(text);
  }
  return 0;
}
