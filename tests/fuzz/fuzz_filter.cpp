// Arbitrary bytes through the whole filter: tokenize, parse, evaluate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_dataset.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace flt = tarnova::expression_filter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnova::DataSet& ds = tarnova::fuzzing::fuzz_dataset();

  const auto tokens = flt::tokenize(text);
  // The closing Eof token must be there before the list goes to parse.
  if (tokens.empty() || tokens.back().kind != flt::TokenKind::Eof) std::abort();
  const flt::ParseResult parsed = flt::parse(tokens);
  // The tree may be null here. The result is dropped: this call only has to return normally.
  if (parsed.ast) flt::evaluate(parsed.ast, ds);
  const flt::EvaluationResult r = flt::evaluate_expression(text, ds);
  // Text that does not parse must still give a mask with one entry per design.
  if (r.mask.size() != static_cast<std::size_t>(ds.n_designs())) std::abort();
  return 0;
}
