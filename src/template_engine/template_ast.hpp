#pragma once
// The parsed form of a template: what the parser builds once and the renderer walks.
#include <cstdint>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dorvane::tmpl::ast {

using Json = nlohmann::ordered_json;

// Where something stands in its template's source (1-based; columns count bytes).
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

enum class Filter { Length, UrlencodeStrict };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    Literal,  // value
    Variable, // name
    Member,   // args[0].name
    Index,    // args[0][args[1]]
    Call,     // name(args...)
    Filter,   // args[0] | filter
    OpNot,   // not args[0]
    OpAnd,   // args[0] and args[1]
    OpOr,
    OpEq,
    OpNe,
    OpGt,
    OpIn,
  };
  Kind kind;
  Pos pos;
  Json value;       // literal
  std::string name; // variable, member, call
  Filter filter = Filter::Length;
  std::vector<ExprPtr> args;
  // Member: where the member stood in the last map it was found in; Variable: where the name
  // stood among the context's members. The rows of a list share one layout (and the pages of
  // a template one context layout), so the next look-up usually finds it at the same place.
  // Only a hint, so relaxed loads and stores from any thread are enough.
  mutable std::atomic<std::uint32_t> member_hint{0};
};

struct Node;
using Body = std::vector<Node>;

struct Branch {
  ExprPtr condition;  // null for the final else
  Body body;
};

struct Node {
  enum class Kind { Text, Output, IfChain, ForLoop, Block };
  Kind kind;
  Pos pos;
  std::string text;          // text: the bytes; for_loop: the loop variable; block: its name
  ExprPtr expr;              // output: the value; for_loop: the list
  std::vector<Branch> branches;  // if_chain: if, elifs, optional else
  Body body;                 // for_loop, block
};

struct Template {
  std::string name;
  Body body;
  // Set when the template extends another: the parent's name, where the extends tag stood,
  // and (after the whole set is parsed) the parent itself.
  bool extends = false;
  std::string parent_name;
  Pos extends_pos;
  const Template* parent = nullptr;
  // Every block this template defines, at any depth, by name.
  std::map<std::string, const Node*, std::less<>> blocks;
  // The size of the last page rendered from this template: the next render reserves that much
  // at once instead of growing its output step by step (a users page of thousands of rows is
  // megabytes). Only a hint, so relaxed loads and stores from any thread are enough.
  mutable std::atomic<std::size_t> size_hint{0};
};

}  // namespace dorvane::tmpl::ast
