#pragma once
// The records page of one DNS zone and its two changes, adding a record and deleting one
// stored record value. A change that works goes back to the page; one that fails answers with
// the page itself, its text above an empty record table.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec AddRecordForm;
extern const web::FormSpec DeleteRecordForm;

asio::awaitable<web::Response> dns_zone_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_add_record(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_delete_record(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
