#pragma once
// A directory entry shown by its name: a zone, an OU, a target a GPO may be linked to.
#include <string>

namespace dorvane::directory {

struct DnNameRow {
  std::string dn;
  std::string name;

  bool operator==(const DnNameRow&) const = default;
};

}  // namespace dorvane::directory
