#pragma once
// A small Jinja-style template engine over JSON values.
//
// Every template is parsed once, when the set is loaded; rendering walks the parsed trees
// and never touches shared mutable state, so any number of threads may render at once.
// Every value that a {{ }} inserts is HTML-escaped in one place; template text is copied
// through unchanged.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace dorvane::tmpl {

using Json = nlohmann::ordered_json;

// A registered function: gets the call's arguments, gives a value or an error text.
using Function = std::function<Result<Json>(const std::vector<Json>& args)>;

struct TemplateSetImpl;

// A render that gives its output in pieces, so that a page can go out while it renders and a
// page under way holds one piece instead of the whole. The pieces joined are exactly what
// TemplateSet::render gives for the same template and context.
class PageStream {
 public:
  PageStream(PageStream&&) noexcept;
  PageStream& operator=(PageStream&&) noexcept;
  ~PageStream();

  // Appends the page's next bytes to `out` until it holds at least `piece` bytes (a little more:
  // the render stops between two parts of the template) or the page is complete. Fails like
  // render(); after a failure the stream is over.
  Status next(std::string& out, std::size_t piece);
  // True once the whole page has been given (or the render failed).
  bool done() const;

 private:
  friend class TemplateSet;
  struct State;
  explicit PageStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class TemplateSet {
 public:
  // Parses every template at once (a child may extend a parent listed after it). Errors carry
  // the template name, line and column.
  static Result<TemplateSet> load(const std::vector<std::pair<std::string, std::string>>& templates);

  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;
  ~TemplateSet();

  // Registers (or replaces) a function callable from templates as name(...). Call it before
  // the set is shared between threads: the set is read-only from then on.
  void add_function(std::string name, Function fn);

  // Renders the named template with the context (a JSON map of the page's keys).
  // Thread-safe and lock-free. Fails with a text naming the template, line and column.
  Result<std::string> render(std::string_view name, const Json& context) const;

  // The same render, in pieces; the stream keeps the context. The set must outlive the stream.
  // Fails at once only when there is no template of that name.
  Result<PageStream> stream(std::string_view name, Json context) const;

  // True when a template of that name was loaded.
  bool contains(std::string_view name) const;

 private:
  explicit TemplateSet(std::unique_ptr<TemplateSetImpl> impl);
  std::unique_ptr<TemplateSetImpl> impl_;
};

}  // namespace dorvane::tmpl
