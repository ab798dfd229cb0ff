/*
 * Builds the callback that renders a refusal's text with the signed-in or the public template.
 */
#include "handlers/refusal_page.hpp"

#include <string>

#include "handlers/page.hpp"

namespace dorvane::pages {

web::RefusalPage refusal_page(const AppState& state) {
  // The state is captured by copy, so the callback can outlive the caller's reference.
  return [state](int, std::string_view text, bool signed_in) {
    Json context = {{"error", std::string(text)}, {"back", "/"}};
    return render_page(state, signed_in ? "refusal.html" : "refusal_public.html", context);
  };
}

}  // namespace dorvane::pages
