#pragma once
// min/median/max of a set of measurements, as the run report and the report
// tool give them.
#include <algorithm>
#include <optional>
#include <vector>

namespace sonvel::sim {

struct Stats {
  double min = 0.0;
  double median = 0.0;
  double max = 0.0;
};

// min/median/max of `values` (median of an even count: mean of the middle two);
// nullopt when empty.
inline std::optional<Stats> stats_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return Stats{values.front(), median, values.back()};
}

}  // namespace sonvel::sim
