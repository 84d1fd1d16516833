#pragma once
// The exact hypervolume dominated by a set of points (all objectives
// minimised) up to a reference point, for two and three objectives. Points
// that do not dominate the reference point strictly add nothing.
#include <optional>
#include <vector>

#include "nsga2.h"

namespace tarnova::moo {

// nullopt for other numbers of objectives or a reference of another size.
std::optional<double> hypervolume(const Matrix& F, const std::vector<double>& reference);

}  // namespace tarnova::moo
