/*
 * Lists a domain's group policy objects and creates, edits and deletes them. The list is read
 * through begin_page, read_list and finish_page. The change handlers gather the failures of their
 * own checks and of the directory in one Status, so once the server record is loaded they reach
 * finish_change either way. That call audits the outcome and leads back to the list.
 */
#include "handlers/directory_pages/gpo_pages.hpp"

#include "db/audit.hpp"
#include "directory/gpos.hpp"
#include "handlers/frame.hpp"
#include "secrets/crypto.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec CreateGpoForm{{{"display_name", FieldKind::Text}}};
// flags is declared Int32 because gpo_update narrows it with a plain cast; a wider kind here would
// let that cast change the value. The shown_ fields are optional so that a post without them still
// decodes.
const web::FormSpec UpdateGpoForm{{{"display_name", FieldKind::Text},
                                   {"flags", FieldKind::Int32},
                                   {"shown_display_name", FieldKind::OptionalText},
                                   {"shown_flags", FieldKind::OptionalText}}};

namespace {

std::string gpo_list_path(int64_t id) { return "/servers/" + std::to_string(id) + "/gpo"; }

// The name and status the edit dialog showed, when it carried them (an older page or a script
// sends none).
std::optional<directory::ShownGpo> shown_gpo(const web::Form& form) {
  // One field is enough to build a ShownGpo, and the absent one becomes blank: shown_flags "2"
  // alone gives {"", "2"}. Only when both are absent is there no shown state at all. The flags
  // stay text here, unlike the new value in gpo_update.
  auto name = form.opt_text("shown_display_name"), flags = form.opt_text("shown_flags");
  if (!name && !flags) return std::nullopt;
  return directory::ShownGpo{name.value_or(""), flags.value_or("")};
}

}  // namespace

asio::awaitable<Response> gpo_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  // A failed read travels in rows as an error, which finish_page shows beside an empty list.
  auto rows = co_await read_list(state, *page, directory::list_gpos);
  co_return finish_page(state, *page, "gpo.html", "gpos", std::move(rows));
}

asio::awaitable<Response> gpo_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // The display name is the audit target because finish_change needs one even when no GUID could
  // be drawn.
  const std::string& display_name = ctx.form.text("display_name");
  // The GUID is drawn here: the directory room has no source of randomness of its own.
  auto uuid = secrets::random_uuid();
  Status outcome;
  // Without a UUID the directory is not asked, and the draw's error becomes the outcome that is
  // audited.
  if (!uuid) {
    outcome = std::move(uuid).take_error();
  } else {
    std::string guid = directory::new_gpo_guid(*uuid);
    outcome = co_await change_in_directory(state, *change, audit_action::kGpoCreate, display_name,
                                           directory::create_gpo, display_name, std::move(guid));
  }
  co_return co_await finish_change(state, *change, audit_action::kGpoCreate, display_name, std::move(outcome),
                                   gpo_list_path(ctx.id()));
}

asio::awaitable<Response> gpo_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // This is the posted name, and it is also what the audit names as target; the object to edit is
  // found by guid alone.
  const std::string& display_name = ctx.form.text("display_name");
  // The form decoder has held the value to the signed 32-bit range.
  const auto flags = static_cast<int32_t>(ctx.form.i64("flags"));
  const std::string& guid = ctx.param("guid");
  std::optional<directory::ShownGpo> shown = shown_gpo(ctx.form);
  // Only a GUID names a GPO; anything else is refused before anything is opened.
  Status outcome = directory::gpo_id_check(guid);
  if (outcome)
    outcome = co_await change_in_directory(state, *change, audit_action::kGpoUpdate, display_name,
                                           directory::update_gpo, guid, display_name, flags, std::move(shown));
  co_return co_await finish_change(state, *change, audit_action::kGpoUpdate, display_name, std::move(outcome),
                                   gpo_list_path(ctx.id()));
}

asio::awaitable<Response> gpo_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& guid = ctx.param("guid");
  // The request carries no display name, so the guid serves as the audit target as well, even when
  // the check refuses it.
  Status outcome = directory::gpo_id_check(guid);
  if (outcome)
    outcome = co_await change_in_directory(state, *change, audit_action::kGpoDelete, guid,
                                           directory::delete_gpo, guid);
  co_return co_await finish_change(state, *change, audit_action::kGpoDelete, guid, std::move(outcome),
                                   gpo_list_path(ctx.id()));
}

}  // namespace dorvane::pages
