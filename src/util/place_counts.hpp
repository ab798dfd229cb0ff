#pragma once
// Places held per key, at most a fixed number each: the count behind a share per client address
// or per session. A key has an entry only while it holds a place, so the table never holds more
// keys than there are places held. Safe to use from any thread.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dorvane {

class PlaceCounts {
 public:
  explicit PlaceCounts(std::size_t per_key) : per_key_(per_key) {}
  PlaceCounts(const PlaceCounts&) = delete;
  PlaceCounts& operator=(const PlaceCounts&) = delete;

  // Takes one place for the key; false when it holds all of its share already.
  bool take(const std::string& key);
  // Gives one place of the key back.
  void give_back(const std::string& key);

  std::size_t held(const std::string& key) const;
  std::size_t keys() const;

 private:
  const std::size_t per_key_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace dorvane
