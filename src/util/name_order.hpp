#pragma once
// Sorting list rows into the name order of the pages: lower-cased names compared byte by
// byte, ties kept in the directory's order. Each name is lower-cased once, not per comparison.
#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace dorvane {

template <class Row, class NameOf>
void sort_by_name(std::vector<Row>& rows, NameOf name_of) {
  if (rows.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(to_lower_unicode(name_of(r)));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace dorvane
