#pragma once
// The one way every handler answers with a page: render the named template with its context
// and answer 200 text/html; a page that fails to render is answered with an empty body (and
// logged, so that a broken page is never silent). Given the context to keep, the page renders
// while it is sent; a failure after its first piece went out then ends the answer early (and
// is logged the same way).
#include <nlohmann/json.hpp>

#include <string_view>

#include "app_state.hpp"
#include "ldap/answer_budget.hpp"
#include "web/http.hpp"

namespace dorvane {

using Json = nlohmann::ordered_json;

web::Response render_page(const AppState& state, std::string_view template_name, const Json& context);
web::Response render_page(const AppState& state, std::string_view template_name, Json&& context);
// The same for a page made from directory answers: their share of the process's answer bound
// is held until the page has been sent (or its connection has ended), as the context is.
web::Response render_page(const AppState& state, std::string_view template_name, Json&& context,
                          ldap::AnswerBudget::Charge answers);

}  // namespace dorvane
