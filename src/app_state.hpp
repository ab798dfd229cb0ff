#pragma once
// The state handed to every handler: built once at start-up, shared read-only by all requests.
#include <memory>

#include "db/pool.hpp"
#include "secrets/secret_box.hpp"

namespace dorvane {

namespace tmpl {
class TemplateSet;
}
namespace auth {
class DeviceCookies;
}

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const tmpl::TemplateSet> templates;
  // Seals and opens the bind passwords of `servers` (key from DORVANE_SECRET_KEY or dorvane.key).
  std::shared_ptr<const secrets::SecretBox> secret_box;
  // Seals and checks the `device` cookies, under a key derived from the same secret key.
  std::shared_ptr<const auth::DeviceCookies> device_cookies;
};

}  // namespace dorvane
