#include "hypervolume.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnova::moo {

namespace {

// Area dominated by 2-D points (each strictly better than the reference) up to it.
double area(std::vector<std::array<double, 2>> points, double r0, double r1) {
  std::sort(points.begin(), points.end());
  double covered = 0.0, lowest = r1;
  for (const auto& p : points) {
    if (p[1] >= lowest) continue;  // dominated by a point to its left
    covered += (r0 - p[0]) * (lowest - p[1]);
    lowest = p[1];
  }
  return covered;
}

}  // namespace

std::optional<double> hypervolume(const Matrix& F, const std::vector<double>& reference) {
  const auto m = static_cast<std::size_t>(F.cols());
  if ((m != 2 && m != 3) || reference.size() != m) return std::nullopt;
  std::vector<Eigen::Index> rows;
  for (Eigen::Index r = 0; r < F.rows(); ++r) {
    bool inside = true;
    for (std::size_t j = 0; j < m; ++j) inside = inside && F(r, static_cast<Eigen::Index>(j)) < reference[j];
    if (inside) rows.push_back(r);  // NaN compares false and stays out
  }
  if (m == 2) {
    std::vector<std::array<double, 2>> points;
    for (Eigen::Index r : rows) points.push_back({F(r, 0), F(r, 1)});
    return area(std::move(points), reference[0], reference[1]);
  }
  // Three objectives: slabs between successive third coordinates, each the
  // area of the points at or below it times the slab's height.
  std::sort(rows.begin(), rows.end(), [&](Eigen::Index a, Eigen::Index b) { return F(a, 2) < F(b, 2); });
  double volume = 0.0;
  std::vector<std::array<double, 2>> below;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    below.push_back({F(rows[i], 0), F(rows[i], 1)});
    const double top = i + 1 < rows.size() ? F(rows[i + 1], 2) : reference[2];
    const double height = top - F(rows[i], 2);
    if (height > 0) volume += area(below, reference[0], reference[1]) * height;
  }
  return volume;
}

}  // namespace tarnova::moo
