#include "handlers/page.hpp"

#include <memory>
#include <string>
#include <utility>

#include "template_engine/page_render.hpp"

namespace dorvane {

namespace {

// A page rendering while it is sent. A failure is logged as a failed whole render is.
class PageBody final : public web::BodyStream {
 public:
  PageBody(std::shared_ptr<const tmpl::TemplateSet> templates, std::string name, tmpl::PageStream stream,
           ldap::AnswerBudget::Charge answers)
      : answers_(std::move(answers)), templates_(std::move(templates)), name_(std::move(name)), stream_(std::move(stream)) {}

  bool next(std::string& out, std::size_t piece) override {
    auto st = stream_.next(out, piece);
    if (st) return true;
    log_render_failure(name_, st.error());
    return false;
  }
  bool done() const override { return stream_.done(); }

 private:
  // First, so that it is given back last: once the context it stands for has been freed.
  ldap::AnswerBudget::Charge answers_;
  std::shared_ptr<const tmpl::TemplateSet> templates_;  // the stream walks the set's templates
  std::string name_;
  tmpl::PageStream stream_;
};

}  // namespace

web::Response render_page(const AppState& state, std::string_view template_name, const Json& context) {
  return web::Response::html(render_page_body(*state.templates, template_name, context));
}

web::Response render_page(const AppState& state, std::string_view template_name, Json&& context) {
  return render_page(state, template_name, std::move(context), ldap::AnswerBudget::Charge());
}

web::Response render_page(const AppState& state, std::string_view template_name, Json&& context,
                          ldap::AnswerBudget::Charge answers) {
  auto stream = state.templates->stream(template_name, std::move(context));
  if (!stream) {
    log_render_failure(template_name, stream.error());
    return web::Response::html(std::string());
  }
  return web::Response::html(std::make_shared<PageBody>(state.templates, std::string(template_name),
                                                        std::move(stream).value(), std::move(answers)));
}

}  // namespace dorvane
