#pragma once
// The state handed to every handler: built once at start-up, shared read-only by all requests.
#include <memory>

#include "db/pool.hpp"

namespace dorvane {

namespace tmpl {
class TemplateSet;
}

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const tmpl::TemplateSet> templates;
};

}  // namespace dorvane
