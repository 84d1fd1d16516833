#pragma once
// The calculator language: one number per design of a data set from its
// columns, literals, constants, operators and functions.
//
//   auto r = tarnova::expression_calculator::evaluate_expression("Length * 2", dataset);
//   if (r.errors.empty()) use(r.values);  // one value per design
#include "zalvek_tarnova/lib/expression_calculator/evaluator.h"
#include "zalvek_tarnova/lib/expression_calculator/parser.h"
#include "zalvek_tarnova/lib/expression_calculator/tokenizer.h"
#include "zalvek_tarnova/lib/expression_calculator/types.h"
