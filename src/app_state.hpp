#pragma once
// The state handed to every handler: built once at start-up, shared read-only by all requests.
#include <memory>

#include "db/pool.hpp"
#include "secrets/secret_box.hpp"

namespace dorvane {

namespace tmpl {
class TemplateSet;
}

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const tmpl::TemplateSet> templates;
  // Seals and opens the bind passwords of `servers` (key from DORVANE_SECRET_KEY or dorvane.key).
  std::shared_ptr<const secrets::SecretBox> secret_box;
};

}  // namespace dorvane
