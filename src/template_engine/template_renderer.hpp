#pragma once
// The walk of a parsed template that makes a page. The template set drives it; pages never
// see it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "template_engine/template_ast.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane::tmpl {

// The functions templates may call, by name.
using FunctionTable = std::map<std::string, Function, std::less<>>;

// Renders one page from a template and a context, whole or in pieces: the walk can stop once
// enough output is there and go on later from the same place. The functions and the context
// must outlive the renderer.
class Renderer {
 public:
  Renderer(const FunctionTable& functions, const Json& context);
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  // Begins the page of `tpl` (which must outlive the renderer).
  void start(const ast::Template& tpl);
  // True once the page is complete (or the render failed).
  bool done() const;
  // Renders on until `out` holds at least `limit` bytes or the page is complete. False on a
  // failure (see error()); the render is over then.
  bool run(std::string& out, std::size_t limit);
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dorvane::tmpl
