// Arbitrary bytes through the whole calculator: tokenize, parse, evaluate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_dataset.h"
#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace calc = tarnova::expression_calculator;
  // The input is a pointer and a length with no terminating zero, so the view carries the size and
  // zero bytes stay part of the text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnova::DataSet& ds = tarnova::fuzzing::fuzz_dataset();

  const auto tokens = calc::tokenize(text);
  // Even empty input must yield Eof; the emptiness test comes first because back() needs an
  // element.
  if (tokens.empty() || tokens.back().kind != calc::TokenKind::Eof) std::abort();
  const calc::EvaluationResult r = calc::evaluate_expression(text, ds);
  if (r.values.size() != static_cast<std::size_t>(ds.n_designs())) std::abort();
  // Evaluation errors come one at a time.
  const calc::ParseResult parsed = calc::parse(text);
  // A tree is required even when the parser reports errors.
  if (!parsed.ast) std::abort();
  if (parsed.errors.empty() && r.errors.size() > 1) std::abort();
  return 0;
}
