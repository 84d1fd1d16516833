#pragma once
// The filter language: selects designs of a data set by comparisons, ranges,
// text search and column patterns combined with AND, OR and NOT.
//
//   auto r = tarnova::expression_filter::evaluate_expression("Length > 5", dataset);
//   if (r.errors.empty()) dataset.filter_designs(r.mask);
#include "zalvek_tarnova/lib/expression_filter/evaluator.h"
#include "zalvek_tarnova/lib/expression_filter/parser.h"
#include "zalvek_tarnova/lib/expression_filter/tokenizer.h"
#include "zalvek_tarnova/lib/expression_filter/types.h"
