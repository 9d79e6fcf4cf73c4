#pragma once
// The median of a benchmark's figures: the middle one, or the mean of the middle two.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace qf::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

}  // namespace qf::bench
