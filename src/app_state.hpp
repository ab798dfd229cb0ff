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
namespace ldap {
class AnswerBudget;
}
namespace web {
class BodyBudget;
class ConnectionLimit;
}

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const tmpl::TemplateSet> templates;
  // Seals and opens the bind passwords of `servers` (key from DORVANE_SECRET_KEY or dorvane.key).
  std::shared_ptr<const secrets::SecretBox> secret_box;
  // Seals and checks the `device` cookies, under a key derived from the same secret key.
  std::shared_ptr<const auth::DeviceCookies> device_cookies;

  // The bounds that every request shares, built once in main from the LDAP and the server's
  // limits (each class says what it bounds).
  // The decoded directory answers under way: the bound in all, each server's share of it and
  // the claims of a full bound. It hands the LDAP limits (time-outs, answer bounds) to every
  // directory connection.
  std::shared_ptr<ldap::AnswerBudget> answers;
  // The bytes of the request bodies under way.
  std::shared_ptr<web::BodyBudget> bodies;
  // The cap on open HTTP connections; the server serves with this one.
  std::shared_ptr<web::ConnectionLimit> connections;
};

}  // namespace dorvane
