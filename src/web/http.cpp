/*
 * Looks up headers without regard to case, words a request's source for log lines, and builds the
 * stock answers. Each factory fills a fresh Response, and two of them start from another factory's
 * result, so that status and content type are set in one place.
 */
#include "web/http.hpp"

#include "util/text.hpp"

namespace dorvane::web {

const std::string* Request::header(std::string_view name) const {
  // The result points into `headers`: adding a header afterwards can leave it dangling.
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::string Request::from() const {
  const std::string& who = client.empty() ? peer : client;
  if (via.empty()) return who;
  return who + " via " + via;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

Response Response::html(std::string body) {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "text/html; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::html(std::shared_ptr<BodyStream> body) {
  Response r = html(std::string());
  r.stream = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::refused(int status, std::string text, std::chrono::seconds retry_after) {
  Response r = Response::text(status, std::move(text));
  // The count is written as it stands: 90 s gives "90", and a zero wait gives "0".
  r.headers.push_back({"Retry-After", std::to_string(retry_after.count())});
  r.refusal = true;
  return r;
}

Response Response::redirect(std::string location) {
  Response r;
  r.status = 303;
  r.headers.push_back({"location", std::move(location)});
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace dorvane::web
