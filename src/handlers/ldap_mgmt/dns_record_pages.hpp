#pragma once
// The records page of one DNS zone and its two changes, adding a record and deleting one
// stored record value. A change that works goes back to the page; one that fails answers with
// the page itself, its text above an empty record table.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app_state.hpp"
#include "db/records.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec AddRecordForm;
extern const web::FormSpec DeleteRecordForm;

asio::awaitable<web::Response> dns_zone_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_add_record(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_delete_record(const AppState& state, web::RequestContext& ctx);

// The zone records page for the zone as the path names it. A given error is shown instead of
// the records, and the zone is then not read at all (no connection, no search).
asio::awaitable<web::Response> render_dns_zone_page(const AppState& state, const Server& server, std::string zone,
                                                    std::optional<std::string> error);

}  // namespace dorvane::pages
