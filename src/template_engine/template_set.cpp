/*
 * Parses a whole set of templates up front, links each child to its parent, and then renders pages
 * by name, either into one string or piece by piece. Both ways look the template up with
 * find_template and drive a Renderer through run_renderer inside guarded, so an exception thrown
 * during the walk comes back as an error value. Functions have to be registered before rendering
 * starts, because every renderer reads the set's own table.
 */
#include "template_engine/template_set.hpp"

#include <limits>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "template_engine/template_ast.hpp"
#include "template_engine/template_parser.hpp"
#include "template_engine/template_renderer.hpp"

namespace dorvane::tmpl {

struct TemplateSetImpl {
  // The trees sit on the heap and point at each other through raw parent pointers, so none may be
  // removed or replaced once load() has linked them. Moving the set leaves those pointers valid.
  std::map<std::string, std::unique_ptr<ast::Template>, std::less<>> templates;
  FunctionTable functions;
};

TemplateSet::TemplateSet(std::unique_ptr<TemplateSetImpl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete
// TemplateSetImpl to delete it.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

Result<TemplateSet> TemplateSet::load(const std::vector<std::pair<std::string, std::string>>& templates) {
  auto impl = std::make_unique<TemplateSetImpl>();
  for (const auto& [name, source] : templates) {
    auto parsed = parse_template(name, source);
    if (!parsed) return std::move(parsed).take_error();
    if (!impl->templates.emplace(name, std::move(parsed).value()).second) {
      return fail(fmt::format("{}: the template is given twice", name));
    }
  }
  // Parents are resolved once every template is known, whatever the order they came in.
  for (auto& [name, tpl] : impl->templates) {
    if (!tpl->extends) continue;
    auto it = impl->templates.find(tpl->parent_name);
    if (it == impl->templates.end()) {
      return fail(fmt::format("{}:{}:{}: extends unknown template `{}`", name, tpl->extends_pos.line, tpl->extends_pos.column, tpl->parent_name));
    }
    tpl->parent = it->second.get();
  }
  for (const auto& [name, tpl] : impl->templates) {
    std::size_t steps = 0;
    for (const ast::Template* t = tpl.get(); t; t = t->parent) {
      // A chain without a circle visits each template at most once, so more steps than templates
      // proves a circle. With a extending b and b extending a, the third step exceeds the size of
      // 2; a template extending itself fails at the second.
      if (++steps > impl->templates.size()) {
        return fail(fmt::format("{}:{}:{}: the templates extend each other in a circle", name, tpl->extends_pos.line, tpl->extends_pos.column));
      }
    }
  }
  return TemplateSet(std::move(impl));
}

void TemplateSet::add_function(std::string name, Function fn) { impl_->functions[std::move(name)] = std::move(fn); }

bool TemplateSet::contains(std::string_view name) const { return impl_->templates.find(name) != impl_->templates.end(); }

namespace {

// The template of that name, or the failure text for a name that is not in the set.
Result<const ast::Template*> find_template(const TemplateSetImpl& set, std::string_view name) {
  auto it = set.templates.find(name);
  if (it == set.templates.end()) return fail(fmt::format("template `{}` does not exist", name));
  return it->second.get();
}

// Runs a step of rendering `name`. A registered function or an allocation may throw: the
// render then fails with the exception's text, and the caller goes on.
template <class Step>
Status guarded(std::string_view name, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    return fail(fmt::format("{}: unexpected failure", name));
  }
}

// One run of the renderer up to `limit` bytes of output.
Status run_renderer(Renderer& renderer, std::string& out, std::size_t limit) {
  if (!renderer.run(out, limit)) return fail(renderer.error());
  return {};
}

}  // namespace

Result<std::string> TemplateSet::render(std::string_view name, const Json& context) const {
  auto tpl = find_template(*impl_, name);
  if (!tpl) return std::move(tpl).take_error();
  const ast::Template& t = **tpl;
  std::string out;
  Status rendered = guarded(name, [&]() -> Status {
    // Reserves the size of the last successful render. The hint affects only reallocation, so
    // relaxed order is enough when threads race on it. An allocation failure here is still caught
    // by guarded.
    out.reserve(t.size_hint.load(std::memory_order_relaxed));
    Renderer renderer(impl_->functions, context);
    renderer.start(t);
    // With the largest possible limit the run ends only at the end of the page or on a failure.
    return run_renderer(renderer, out, std::numeric_limits<std::size_t>::max());
  });
  if (!rendered) return std::move(rendered).take_error();
  t.size_hint.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Lives on the heap so that moving a PageStream moves only the pointer: the renderer holds on to
// the address of `context`, which must not change.
struct PageStream::State {
  State(const TemplateSetImpl& set, std::string template_name, Json page_context)
      : name(std::move(template_name)), context(std::move(page_context)), renderer(set.functions, context) {}
  std::string name;
  Json context;  // before the renderer, which reads it
  Renderer renderer;
};

PageStream::PageStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
PageStream::PageStream(PageStream&&) noexcept = default;
PageStream& PageStream::operator=(PageStream&&) noexcept = default;
PageStream::~PageStream() = default;

bool PageStream::done() const { return state_->renderer.done(); }

Status PageStream::next(std::string& out, std::size_t piece) {
  return guarded(state_->name, [&] { return run_renderer(state_->renderer, out, piece); });
}

Result<PageStream> TemplateSet::stream(std::string_view name, Json context) const {
  auto tpl = find_template(*impl_, name);
  if (!tpl) return std::move(tpl).take_error();
  auto state = std::make_unique<PageStream::State>(*impl_, std::string(name), std::move(context));
  state->renderer.start(**tpl);
  return PageStream(std::move(state));
}

}  // namespace dorvane::tmpl
