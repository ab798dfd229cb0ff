#pragma once
// The password and lockout policy page of a domain: GET shows the policy of the domain object,
// POST checks the posted policy and writes it back, audits the save and shows the page again.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "app_state.hpp"
#include "directory/password_policy.hpp"
#include "util/result.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// Eight required whole numbers and the complexity flag (present with any value means ticked).
extern const web::FormSpec PolicyForm;

// The rules a policy must meet before it is written; the first broken rule's message. After
// the eleven rules of the page, a count of days or minutes too large for a directory interval
// gives "{field} is too large" with the form field's name.
Status validate_policy(const directory::PasswordPolicy& policy);

// The audit target of a save: every posted value, in the form's order.
std::string policy_audit_target(const directory::PasswordPolicy& policy);

asio::awaitable<web::Response> policy_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> policy_update(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
