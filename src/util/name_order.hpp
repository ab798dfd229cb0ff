#pragma once
// Sorting list rows into the name order of the pages: lower-cased names compared byte by
// byte, ties kept in the directory's order. Each name is lower-cased once, not per comparison.
#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace dorvane {

// Sorts the rows stably by their keys under `less`: each row's key (key_of) is computed once,
// up front, and rows with equal keys keep their order.
template <class Row, class KeyOf, class Less>
void sort_by_key(std::vector<Row>& rows, KeyOf key_of, Less less) {
  if (rows.size() < 2) return;
  using Key = std::decay_t<std::invoke_result_t<KeyOf&, const Row&>>;
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(key_of(r));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(keys[a], keys[b]); });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

template <class Row, class NameOf>
void sort_by_name(std::vector<Row>& rows, NameOf name_of) {
  sort_by_key(
      rows, [&](const Row& r) { return to_lower_unicode(name_of(r)); }, std::less<std::string>());
}

}  // namespace dorvane
