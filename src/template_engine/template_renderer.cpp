#include "template_engine/template_renderer.hpp"

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "template_engine/template_parser.hpp"
#include "template_engine/template_values.hpp"
#include "util/encoding.hpp"

namespace dorvane::tmpl {
namespace {

using ast::Expr;
using ast::Node;

// An evaluated value: either borrowed from the context (or a loop's list), or owned when
// it was computed (a literal copy, a filter's or a function's result). Borrowing keeps a
// render from copying the directory data it walks.
struct Value {
  const Json* ref = nullptr;
  Json own;
  bool undefined = false;

  const Json& get() const { return ref ? *ref : own; }
  // Borrows `j` in place: no value is made, moved or dropped (whatever `own` held stays
  // unused until the Value goes).
  void borrow(const Json& j) {
    ref = &j;
    undefined = false;
  }
  static Value borrowed(const Json& j) {
    Value v;
    v.ref = &j;
    return v;
  }
  static Value owned(Json j) {
    Value v;
    v.own = std::move(j);
    return v;
  }
  static Value missing() {
    Value v;
    v.undefined = true;
    return v;
  }
};

// Output expressions (and the list of a `for`) must find every name they use; conditions
// treat a missing name or member as undefined, which is false.
enum class Mode { Strict, Lenient };

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "none";
    case Json::value_t::boolean: return "a truth value";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "a map";
    default: return "a value of another kind";
  }
}

constexpr int kMaxRenderDepth = 4 * kMaxNesting;

// Name equality for the short names of templates, compared in place: most names that differ
// differ in their length or their first byte.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Walks a template's tree with an explicit stack instead of recursion, so that a render can
// stop once enough output is there and go on later from the same place (a page is sent in
// pieces while it renders). Rendering a page whole is the same walk without a stop.
class TreeWalker {
 public:
  TreeWalker(const FunctionTable& functions, const Json& context) : functions_(functions), ctx_(context) {}

  void start(const ast::Template& tpl) {
    for (const ast::Template* t = &tpl; t; t = t->parent) chain_.push_back(t);
    const ast::Template* root = chain_.back();
    frames_.push_back(Frame{&root->body, root, 0});
  }

  bool done() const { return frames_.empty(); }

  // Renders on until `out` holds at least `limit` bytes or the page is complete. False on a
  // failure (see error()); the render is over then.
  bool run(std::string& out, std::size_t limit) {
    out_ = &out;
    while (!frames_.empty() && out.size() < limit) {
      Frame& f = frames_.back();
      owner_ = f.owner;
      if (f.next == f.body->size()) {
        if (f.loop && next_item(*f.loop)) {
          f.next = 0;
          continue;
        }
        if (f.loop) {
          locals_.pop_back();
          locals_.pop_back();
          loops_.pop_back();
        }
        frames_.pop_back();
        continue;
      }
      const Node& n = (*f.body)[f.next++];
      if (!render_node(n, f.depth)) {
        frames_.clear();
        return false;
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  struct Local {
    std::string_view name;
    const Json* value;
  };

  // A `for` under way: its list, the loop record the body sees, and where it stands.
  struct Loop {
    Value list;
    const Json* items = nullptr;
    std::size_t count = 0;
    std::size_t item = 0;
    Json record;
    Json* index = nullptr;
    Json* index0 = nullptr;
    std::size_t slot = 0;  // the loop variable's place in locals_
  };

  // A body being walked: the template whose source it is, how deep it is nested, and the next
  // node. A loop's body frame also names its loop, whose next item starts the body again.
  struct Frame {
    const ast::Body* body;
    const ast::Template* owner;
    int depth;
    std::size_t next = 0;
    Loop* loop = nullptr;
  };

  bool record_error_at(ast::Pos pos, std::string message) {
    error_ = fmt::format("{}:{}:{}: {}", owner_->name, pos.line, pos.column, message);
    return false;
  }

  void enter(const ast::Body& body, const ast::Template* owner, int depth) {
    if (!body.empty()) frames_.push_back(Frame{&body, owner, depth});
  }

  // The body of run()'s loop, once per node: kept inside the loop, since a call per node is
  // measurable on a page of thousands of rows.
  [[gnu::always_inline]] bool render_node(const Node& n, int depth) {
    if (depth > kMaxRenderDepth) return record_error_at(n.pos, "templates are nested too deeply");
    switch (n.kind) {
      case Node::Kind::Text: *out_ += n.text; return true;
      case Node::Kind::Output: return render_output(*n.expr);
      case Node::Kind::IfChain: return enter_branch(n, depth);
      case Node::Kind::ForLoop: return start_for(n, depth);
      case Node::Kind::Block: enter_block(n, depth); return true;
    }
    return true;
  }

  // `{{ e }}`: the one place where values reach the page, always escaped, after the filters.
  bool render_output(const Expr& e) {
    // An encoded value is letters, digits and '%' only: escaping leaves it as it is, so it
    // is encoded straight onto the page.
    if (e.kind == Expr::Kind::Filter && e.filter == ast::Filter::UrlencodeStrict) return output_urlencoded(e);
    Value v;
    if (!eval(e, Mode::Strict, v)) return false;
    const Json& j = v.get();
    std::string& out = *out_;
    if (j.is_string()) {
      append_escaped(out, j.get_ref<const std::string&>());
    } else if (j.is_number_integer()) {
      append_printed(out, j);  // digits and a sign: nothing to escape
    } else {
      scratch_.clear();
      append_printed(scratch_, j);
      append_escaped(out, scratch_);
    }
    return true;
  }

  // `if`/`elif`/`else`: walks into the body of the first branch whose condition holds (the
  // final else has none), or into none.
  bool enter_branch(const Node& n, int depth) {
    for (const auto& branch : n.branches) {
      bool take = true;
      if (branch.condition) {
        Value c;
        if (!eval(*branch.condition, Mode::Lenient, c)) return false;
        take = !c.undefined && truthy(c.get());
      }
      if (take) {
        enter(branch.body, owner_, depth + 1);
        return true;
      }
    }
    return true;
  }

  // `block`: the most derived template that defines the block supplies its body.
  void enter_block(const Node& n, int depth) {
    for (const ast::Template* t : chain_) {
      auto it = t->blocks.find(n.text);
      if (it != t->blocks.end()) {
        enter(it->second->body, t, depth + 1);
        return;
      }
    }
    enter(n.body, owner_, depth + 1);
  }

  // `for x in list`: the loop record and the first item become locals and the body is entered;
  // an empty list renders nothing.
  bool start_for(const Node& n, int depth) {
    Value list;
    if (!eval(*n.expr, Mode::Strict, list)) return false;
    if (!list.get().is_array())
      return record_error_at(n.expr->pos, fmt::format("`for` needs a list, got {}", kind_name(list.get())));
    if (list.get().empty() || n.body.empty()) return true;
    Loop& loop = loops_.emplace_back();
    loop.list = std::move(list);
    loop.items = &loop.list.get();
    loop.count = loop.items->size();
    // One loop record per loop, updated in place for each item.
    loop.record = Json::object();
    loop.record["index"] = 1;
    loop.record["index0"] = 0;
    loop.index = &loop.record["index"];
    loop.index0 = &loop.record["index0"];
    locals_.push_back(Local{"loop", &loop.record});
    locals_.push_back(Local{n.text, &(*loop.items)[0]});
    loop.slot = locals_.size() - 1;
    frames_.push_back(Frame{&n.body, owner_, depth + 1, 0, &loop});
    return true;
  }

  // Moves the loop to its next item; false after the last.
  bool next_item(Loop& loop) {
    if (++loop.item >= loop.count) return false;
    *loop.index = static_cast<std::int64_t>(loop.item + 1);
    *loop.index0 = static_cast<std::int64_t>(loop.item);
    locals_[loop.slot].value = &(*loop.items)[loop.item];
    // Rows are read from memory that the page's own output has long pushed out of the caches:
    // ask for the rows ahead while this one renders, in three stages, each reading only what
    // the stage before asked for: the member table three rows ahead, the text values two rows
    // ahead, and the bytes of the texts of the next row.
    if (loop.item + 3 < loop.count) prefetch_members((*loop.items)[loop.item + 3]);
    if (loop.item + 2 < loop.count) prefetch_texts((*loop.items)[loop.item + 2], false);
    if (loop.item + 1 < loop.count) prefetch_texts((*loop.items)[loop.item + 1], true);
    return true;
  }

  static void prefetch_members(const Json& row) {
    if (!row.is_object()) return;
    const auto& members = row.get_ref<const Json::object_t&>();
    const char* p = reinterpret_cast<const char*>(&*members.begin());
    const char* end = reinterpret_cast<const char*>(&*members.begin() + members.size());
    for (; p < end; p += 64) __builtin_prefetch(p);
  }

  // The row's text values, or (`their_bytes`) the bytes they hold.
  static void prefetch_texts(const Json& row, bool their_bytes) {
    if (!row.is_object()) return;
    for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
      if (!value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      __builtin_prefetch(their_bytes ? static_cast<const void*>(text.data()) : static_cast<const void*>(&text));
    }
  }

  // The variable's value: the innermost local of its name, else the context's member, looked
  // for first where this expression found it last.
  const Json* lookup(const Expr& variable) const {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (same_name(it->name, variable.name)) return it->value;
    }
    if (ctx_.is_object()) return member(ctx_, variable);
    return nullptr;
  }

  // The member of the map named by the Member expression, or null. Looked for first where the
  // expression found it last.
  static const Json* member(const Json& map, const Expr& e) {
    const auto members = map.get_ref<const Json::object_t&>().begin();  // the map keeps its pairs in a row
    const std::size_t n = map.size();
    const std::uint32_t hint = e.member_hint.load(std::memory_order_relaxed);
    if (hint < n && same_name(members[hint].first, e.name)) return &members[hint].second;
    for (std::size_t i = 0; i < n; ++i) {
      if (same_name(members[i].first, e.name)) {
        e.member_hint.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
        return &members[i].second;
      }
    }
    return nullptr;
  }

  // Takes the part `sub` of `whole`: borrowed when `whole` is borrowed, else moved out of it.
  static Value part_of(Value& whole, const Json& sub) {
    if (whole.ref) return Value::borrowed(sub);
    return Value::owned(std::move(const_cast<Json&>(sub)));
  }

  bool eval(const Expr& e, Mode mode, Value& out) {
    switch (e.kind) {
      case Expr::Kind::Literal: out.borrow(e.value); return true;
      case Expr::Kind::Variable: return eval_variable(e, mode, out);
      case Expr::Kind::Member: return eval_member(e, mode, out);
      case Expr::Kind::Index: return eval_index(e, mode, out);
      case Expr::Kind::Call: return eval_call(e, mode, out);
      case Expr::Kind::Filter: return eval_filter(e, mode, out);
      case Expr::Kind::OpNot: return eval_not(e, mode, out);
      case Expr::Kind::OpAnd:
      case Expr::Kind::OpOr: return eval_and_or(e, mode, out);
      case Expr::Kind::OpEq:
      case Expr::Kind::OpNe: return eval_equality(e, mode, out);
      case Expr::Kind::OpGt: return eval_greater(e, mode, out);
      case Expr::Kind::OpIn: return eval_in(e, mode, out);
    }
    return record_error_at(e.pos, "unknown expression");
  }

  // A name: borrowed where lookup() finds it.
  bool eval_variable(const Expr& e, Mode mode, Value& out) {
    const Json* v = lookup(e);
    if (v) {
      out.borrow(*v);
      return true;
    }
    if (mode == Mode::Strict) return record_error_at(e.pos, fmt::format("`{}` is not defined", e.name));
    out = Value::missing();
    return true;
  }

  // `a.name`: a member of a map.
  bool eval_member(const Expr& e, Mode mode, Value& out) {
    // The common `row.name` and `loop.index`: a member of a variable's map, borrowed
    // without an intermediate value. Anything else takes the general way below.
    if (const Expr& base = *e.args[0]; base.kind == Expr::Kind::Variable) {
      const Json* o = lookup(base);
      if (o && o->is_object()) {
        if (const Json* m = member(*o, e)) {
          out.borrow(*m);
          return true;
        }
      }
    }
    Value obj;
    if (!eval(*e.args[0], mode, obj)) return false;
    if (obj.undefined) {
      out = Value::missing();
      return true;
    }
    const Json& o = obj.get();
    if (o.is_object()) {
      if (const Json* m = member(o, e)) {
        out = part_of(obj, *m);
        return true;
      }
    }
    if (mode == Mode::Strict) {
      if (o.is_object()) return record_error_at(e.pos, fmt::format("no member `{}`", e.name));
      return record_error_at(e.pos, fmt::format("cannot take member `{}` of {}", e.name, kind_name(o)));
    }
    out = Value::missing();
    return true;
  }

  // Both operands of a two-sided expression, the left one first.
  bool eval_operands(const Expr& e, Mode mode, Value& left, Value& right) {
    return eval(*e.args[0], mode, left) && eval(*e.args[1], mode, right);
  }

  // `a[k]`: a list's item by its position or a map's member by its name.
  bool eval_index(const Expr& e, Mode mode, Value& out) {
    Value obj, key;
    if (!eval_operands(e, mode, obj, key)) return false;
    if (obj.undefined || key.undefined) {
      out = Value::missing();
      return true;
    }
    const Json& o = obj.get();
    const Json& k = key.get();
    if (o.is_array() && k.is_number_integer()) {
      bool in_range = k.is_number_unsigned() ? k.get<std::uint64_t>() < o.size()
                                             : k.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(k.get<std::int64_t>()) < o.size();
      if (in_range) {
        out = part_of(obj, o[k.get<std::size_t>()]);
        return true;
      }
      if (mode == Mode::Strict) return record_error_at(e.pos, fmt::format("position {} is outside the list of {}", k.dump(), o.size()));
    } else if (o.is_object() && k.is_string()) {
      auto it = o.find(k.get_ref<const std::string&>());
      if (it != o.end()) {
        out = part_of(obj, *it);
        return true;
      }
      if (mode == Mode::Strict) return record_error_at(e.pos, fmt::format("no member `{}`", k.get_ref<const std::string&>()));
    } else if (mode == Mode::Strict) {
      return record_error_at(e.pos, fmt::format("cannot index {} with {}", kind_name(o), kind_name(k)));
    }
    out = Value::missing();
    return true;
  }

  // `not a`: a missing value is false, so its negation is true.
  bool eval_not(const Expr& e, Mode mode, Value& out) {
    Value v;
    if (!eval(*e.args[0], mode, v)) return false;
    out = Value::owned(v.undefined || !truthy(v.get()));
    return true;
  }

  // `a and b`, `a or b`: a truth value, as in a condition.
  bool eval_and_or(const Expr& e, Mode mode, Value& out) {
    Value a;
    if (!eval(*e.args[0], mode, a)) return false;
    bool ta = !a.undefined && truthy(a.get());
    // Short-circuit, as `a and a.b` relies on.
    if (e.kind == Expr::Kind::OpAnd ? !ta : ta) {
      out = Value::owned(ta);
      return true;
    }
    Value b;
    if (!eval(*e.args[1], mode, b)) return false;
    out = Value::owned(!b.undefined && truthy(b.get()));
    return true;
  }

  // `==` and `!=`: two missing values are equal, a missing and a present one are not.
  bool eval_equality(const Expr& e, Mode mode, Value& out) {
    Value a, b;
    if (!eval_operands(e, mode, a, b)) return false;
    bool eq = (a.undefined || b.undefined) ? (a.undefined && b.undefined) : values_equal(a.get(), b.get());
    out = Value::owned(e.kind == Expr::Kind::OpEq ? eq : !eq);
    return true;
  }

  // `>`: false when either side is missing.
  bool eval_greater(const Expr& e, Mode mode, Value& out) {
    Value a, b;
    if (!eval_operands(e, mode, a, b)) return false;
    out = Value::owned(!a.undefined && !b.undefined && greater_than(a.get(), b.get()));
    return true;
  }

  // `in`: a text inside a text, or a value among a list's items; false when the right side
  // is missing, a failure when it is anything else.
  bool eval_in(const Expr& e, Mode mode, Value& out) {
    Value a, b;
    if (!eval_operands(e, mode, a, b)) return false;
    bool r = false;
    if (!b.undefined) {
      const Json& hay = b.get();
      if (hay.is_string()) {
        r = !a.undefined && a.get().is_string() &&
            hay.get_ref<const std::string&>().find(a.get().get_ref<const std::string&>()) != std::string::npos;
      } else if (hay.is_array()) {
        if (!a.undefined) {
          for (const Json& item : hay) {
            if (values_equal(a.get(), item)) {
              r = true;
              break;
            }
          }
        }
      } else {
        return record_error_at(e.pos, fmt::format("`in` needs a text or a list on its right, got {}", kind_name(hay)));
      }
    }
    out = Value::owned(r);
    return true;
  }

  bool eval_call(const Expr& e, Mode mode, Value& out) {
    auto fn = functions_.find(e.name);
    if (fn == functions_.end()) return record_error_at(e.pos, fmt::format("unknown function `{}`", e.name));
    std::vector<Json> args;
    args.reserve(e.args.size());
    for (const auto& a : e.args) {
      Value v;
      if (!eval(*a, mode, v)) return false;
      args.push_back(v.undefined ? Json() : v.get());
    }
    Result<Json> r = fn->second(args);
    if (!r) return record_error_at(e.pos, fmt::format("`{}()` failed: {}", e.name, r.error()));
    out = Value::owned(std::move(r).value());
    return true;
  }

  // `{{ x|urlencode_strict }}`: encoded straight onto the page, without the owned copy that
  // eval_filter gives.
  bool output_urlencoded(const Expr& e) {
    Value in;
    if (!eval(*e.args[0], Mode::Strict, in)) return false;
    return append_encoded(e, in, *out_);
  }

  // Appends the urlencode_strict form of the filter's input to `out` (nothing for a missing
  // value); a value other than a text or a number is the filter's failure.
  bool append_encoded(const Expr& e, const Value& in, std::string& out) {
    if (in.undefined) return true;
    const Json& v = in.get();
    if (v.is_string()) {
      append_urlencoded(out, v.get_ref<const std::string&>());
    } else if (v.is_number()) {
      scratch_.clear();
      append_printed(scratch_, v);
      append_urlencoded(out, scratch_);
    } else {
      return record_error_at(e.pos, fmt::format("`urlencode_strict` needs a text or a number, got {}", kind_name(v)));
    }
    return true;
  }

  bool eval_filter(const Expr& e, Mode mode, Value& out) {
    Value in;
    if (!eval(*e.args[0], mode, in)) return false;
    if (e.filter == ast::Filter::Length) {
      if (in.undefined) {
        out = Value::owned(0);
        return true;
      }
      const Json& v = in.get();
      if (v.is_string()) {
        out = Value::owned(count_characters(v.get_ref<const std::string&>()));
      } else if (v.is_array() || v.is_object()) {
        out = Value::owned(v.size());
      } else {
        return record_error_at(e.pos, fmt::format("`length` needs a text, a list or a map, got {}", kind_name(v)));
      }
      return true;
    }
    // urlencode_strict
    std::string encoded;
    if (!append_encoded(e, in, encoded)) return false;
    out = Value::owned(std::move(encoded));
    return true;
  }

  const FunctionTable& functions_;
  const Json& ctx_;
  std::string* out_ = nullptr;
  std::vector<const ast::Template*> chain_;  // the rendered template first, its root last
  std::vector<Frame> frames_;
  std::deque<Loop> loops_;  // a deque: the frames and locals point into its elements
  std::vector<Local> locals_;
  const ast::Template* owner_ = nullptr;  // whose source the walked nodes come from
  std::string scratch_;
  std::string error_;
};

}  // namespace

// The walker itself stays inside this file, where the compiler sees every call of its parts.
struct Renderer::State {
  TreeWalker walker;
};

Renderer::Renderer(const FunctionTable& functions, const Json& context)
    : state_(std::make_unique<State>(State{TreeWalker(functions, context)})) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

void Renderer::start(const ast::Template& tpl) { state_->walker.start(tpl); }
bool Renderer::done() const { return state_->walker.done(); }
bool Renderer::run(std::string& out, std::size_t limit) { return state_->walker.run(out, limit); }
const std::string& Renderer::error() const { return state_->walker.error(); }

}  // namespace dorvane::tmpl
