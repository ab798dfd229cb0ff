/*
 * Turns template source into the syntax tree of one template, in three passes. Lexer::split cuts
 * the source into text runs and tags, breaks the tags into tokens and applies the trimming dashes.
 * BodyParser walks those pieces by recursive descent and builds nested nodes, giving the tokens of
 * a tag to an ExprParser where an expression is due. collect_blocks then indexes the named blocks
 * of the finished tree. Syntax errors are thrown as ParseError with a source position, and
 * parse_template turns them into a failed Result.
 */
#include "template_engine/template_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dorvane::tmpl {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprPtr;
using ast::Node;
using ast::Pos;

// Compared by hand rather than with std::isspace, which depends on the locale and is undefined for
// negative char values, such as UTF-8 bytes where char is signed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Names are ASCII only, so a UTF-8 letter in a tag outside a text literal is refused as an
// unexpected character.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

bool all_space(std::string_view s) { return std::all_of(s.begin(), s.end(), is_space); }

struct Token {
  enum class Kind { Name, String, Integer, Floating, Dot, Lbracket, Rbracket, Lparen, Rparen, Comma, Pipe, Eq, Ne, Gt, End };
  Kind kind;
  Pos pos;
  std::string text;  // name, or the decoded string literal
  std::int64_t integer = 0;
  double floating = 0;
};

std::string describe(const Token& t) {
  using K = Token::Kind;
  switch (t.kind) {
    case K::Name: return fmt::format("`{}`", t.text);
    case K::String: return "a text";
    case K::Integer:
    case K::Floating: return "a number";
    case K::Dot: return "`.`";
    case K::Lbracket: return "`[`";
    case K::Rbracket: return "`]`";
    case K::Lparen: return "`(`";
    case K::Rparen: return "`)`";
    case K::Comma: return "`,`";
    case K::Pipe: return "`|`";
    case K::Eq: return "`==`";
    case K::Ne: return "`!=`";
    case K::Gt: return "`>`";
    case K::End: return "the end of the tag";
  }
  return "?";
}

// One piece of the source: a run of text, an output tag or a statement tag.
struct Piece {
  enum class Kind { Text, Output, Statement };
  Kind kind;
  Pos pos;
  // Filled for Text pieces only; the tag kinds carry tokens instead. Comments leave no piece at
  // all.
  std::string text;
  std::vector<Token> tokens;  // ends with an `end` token
};

// Thrown inside the parser only, caught in parse_template and turned into an error value.
struct ParseError {
  Pos pos;
  std::string message;
};

// Being noreturn lets functions end in this call without a return value, as the default case of
// parse_primary does.
[[noreturn]] void throw_parse_error(Pos pos, std::string message) { throw ParseError{pos, std::move(message)}; }

class Lexer {
 public:
  // Records the offset at which each line begins: "ab\ncd" gives 0 and 3. The source is held as a
  // view and must outlive the lexer, while pieces and tokens copy their text out of it.
  explicit Lexer(std::string_view src) : src_(src) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  Pos pos_at(std::size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
    std::size_t col = offset - line_starts_[line - 1] + 1;
    return Pos{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(col)};
  }

  std::vector<Piece> split() {
    std::vector<Piece> pieces;
    std::size_t i = 0;
    bool strip_next_text = false;  // the previous tag closed with `-`
    // The bound is inclusive so that an empty source, or a tag ending exactly at the end, gets one
    // more round: find_tag finds nothing, the text is empty and the loop breaks.
    while (i <= src_.size()) {
      std::size_t tag = find_tag(i);
      std::string_view text = src_.substr(i, (tag == std::string_view::npos ? src_.size() : tag) - i);
      // A dash right after the opening marker, as in `{{- x }}`, trims the white space at the end
      // of the text before the tag.
      bool opens_trim = tag != std::string_view::npos && tag + 2 < src_.size() && src_[tag + 2] == '-';
      if (strip_next_text) {
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      }
      if (opens_trim) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      // A run that trimming has emptied adds no piece. The position is where the run began before
      // trimming.
      if (!text.empty()) {
        pieces.push_back(Piece{Piece::Kind::Text, pos_at(i), std::string(text), {}});
      }
      if (tag == std::string_view::npos) break;

      Pos tag_pos = pos_at(tag);
      char kind = src_[tag + 1];
      // The dash is stepped over here because lex_tag accepts one only as part of a closing
      // marker.
      std::size_t body = tag + 2 + (opens_trim ? 1 : 0);
      if (kind == '#') {
        // Comments do not nest: the first `#}` ends them, whatever stands between.
        std::size_t close = src_.find("#}", body);
        if (close == std::string_view::npos) throw_parse_error(tag_pos, "comment is not closed (missing `#}`)");
        // In `{#-#}` the one dash trims on both sides: the tag is at 0, body and close are both 3,
        // and the byte before close is the dash. In `{##}` close equals tag + 2, so there is no
        // dash to look at.
        strip_next_text = close > tag + 2 && src_[close - 1] == '-';
        i = close + 2;
        continue;
      }
      Piece piece{kind == '{' ? Piece::Kind::Output : Piece::Kind::Statement, tag_pos, {}, {}};
      // strip_next_text is set anew by every tag, so a closing dash reaches only the text directly
      // after its own tag.
      i = lex_tag(body, kind == '{' ? '}' : '%', tag_pos, piece.tokens, strip_next_text);
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }

 private:
  // Gives a position only when a second byte follows the brace, so split can read the marker kind
  // at tag + 1 unchecked. A brace followed by anything else stays plain text.
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      std::size_t p = src_.find('{', from);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return std::string_view::npos;
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      from = p + 1;
    }
  }

  // Reads the tokens of one tag from `i` up to its closing `}}` or `%}` and gives the offset
  // just after it.
  std::size_t lex_tag(std::size_t i, char closer, Pos tag_pos, std::vector<Token>& out, bool& trims_after) {
    using K = Token::Kind;
    // Every round consumes at least one character, returns or throws, so the loop ends. The
    // closing markers are tried before the other tokens.
    while (true) {
      while (i < src_.size() && is_space(src_[i])) ++i;
      // Reported at the tag's opening, since the end of the source would not show which tag was
      // left open.
      if (i >= src_.size()) {
        throw_parse_error(tag_pos, closer == '}' ? "tag is not closed (missing `}}`)" : "tag is not closed (missing `%}`)");
      }
      Pos p = pos_at(i);
      char c = src_[i];
      // The closing marker, with or without the whitespace-trimming dash.
      if (c == '-' && i + 2 < src_.size() && src_[i + 1] == closer && src_[i + 2] == '}') {
        out.push_back(Token{K::End, p, {}, 0, 0});
        trims_after = true;
        return i + 3;
      }
      if (c == closer && i + 1 < src_.size() && src_[i + 1] == '}') {
        out.push_back(Token{K::End, p, {}, 0, 0});
        trims_after = false;
        return i + 2;
      }
      if (is_name_start(c)) {
        std::size_t j = i;
        while (j < src_.size() && is_name_char(src_[j])) ++j;
        out.push_back(Token{K::Name, p, std::string(src_.substr(i, j - i)), 0, 0});
        i = j;
        continue;
      }
      if (is_digit(c)) {
        i = lex_number(i, p, out);
        continue;
      }
      // A text literal is consumed whole, so a `}}` or `%}` inside quotes does not close the tag.
      if (c == '"' || c == '\'') {
        i = lex_string(i, p, out);
        continue;
      }
      auto two = [&](char second) { return i + 1 < src_.size() && src_[i + 1] == second; };
      // In the cases that match, `continue` goes on with the enclosing loop. A `break` leaves only
      // the switch and lands on the error below, which is how a single `=` or `!` is refused.
      switch (c) {
        case '.': out.push_back(Token{K::Dot, p, {}, 0, 0}); ++i; continue;
        case '[': out.push_back(Token{K::Lbracket, p, {}, 0, 0}); ++i; continue;
        case ']': out.push_back(Token{K::Rbracket, p, {}, 0, 0}); ++i; continue;
        case '(': out.push_back(Token{K::Lparen, p, {}, 0, 0}); ++i; continue;
        case ')': out.push_back(Token{K::Rparen, p, {}, 0, 0}); ++i; continue;
        case ',': out.push_back(Token{K::Comma, p, {}, 0, 0}); ++i; continue;
        case '|': out.push_back(Token{K::Pipe, p, {}, 0, 0}); ++i; continue;
        case '>': out.push_back(Token{K::Gt, p, {}, 0, 0}); ++i; continue;
        case '=':
          if (two('=')) { out.push_back(Token{K::Eq, p, {}, 0, 0}); i += 2; continue; }
          break;
        case '!':
          if (two('=')) { out.push_back(Token{K::Ne, p, {}, 0, 0}); i += 2; continue; }
          break;
        default: break;
      }
      throw_parse_error(p, fmt::format("unexpected character `{}`", printable(c)));
    }
  }

  // Spaces, control bytes and non-ASCII bytes are shown in hex, for example `\xC3`, so that a
  // message does not carry half of a UTF-8 sequence. The cast comes first because a plain char may
  // be negative.
  static std::string printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7f) return std::string(1, c);
    return fmt::format("\\x{:02X}", u);
  }

  std::size_t lex_number(std::size_t i, Pos p, std::vector<Token>& out) {
    std::size_t j = i;
    while (j < src_.size() && is_digit(src_[j])) ++j;
    // The dot belongs to the number only when a digit follows: `1.5` is one Floating token, while
    // `1.x` gives Integer, Dot and Name.
    bool is_float = j + 1 < src_.size() && src_[j] == '.' && is_digit(src_[j + 1]);
    if (is_float) {
      ++j;
      while (j < src_.size() && is_digit(src_[j])) ++j;
    }
    // Without this, `12ab` would split into a number and a name. Exponents such as `1e5` are
    // refused here too.
    if (j < src_.size() && is_name_char(src_[j])) throw_parse_error(p, "malformed number");
    const char* first = src_.data() + i;
    const char* last = src_.data() + j;
    Token t{is_float ? Token::Kind::Floating : Token::Kind::Integer, p, {}, 0, 0};
    // from_chars ignores the locale and reports overflow instead of wrapping: 9223372036854775808
    // is an error. No sign is read, as the lexer has no minus token.
    auto r = is_float ? std::from_chars(first, last, t.floating) : std::from_chars(first, last, t.integer);
    if (r.ec != std::errc() || r.ptr != last) throw_parse_error(p, "number out of range");
    out.push_back(std::move(t));
    return j;
  }

  // Starts on the opening quote and gives the offset after the matching one. The other kind of
  // quote and raw line breaks may stand inside unescaped.
  std::size_t lex_string(std::size_t i, Pos p, std::vector<Token>& out) {
    char quote = src_[i];
    std::string value;
    std::size_t j = i + 1;
    while (true) {
      if (j >= src_.size()) throw_parse_error(p, "text literal is not closed");
      char c = src_[j];
      if (c == quote) break;
      if (c == '\\') {
        if (j + 1 >= src_.size()) throw_parse_error(p, "text literal is not closed");
        char e = src_[j + 1];
        switch (e) {
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case '\'': value += '\''; break;
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          // Points at the backslash, not at the start of the literal as the other errors here do.
          default: throw_parse_error(pos_at(j), fmt::format("unknown escape `\\{}` in text literal", printable(e)));
        }
        j += 2;
        continue;
      }
      value += c;
      ++j;
    }
    out.push_back(Token{Token::Kind::String, p, std::move(value), 0, 0});
    return j + 1;
  }

  std::string_view src_;
  // Holds at least the 0 of the first line, so the `line - 1` in pos_at cannot go below zero.
  std::vector<std::size_t> line_starts_;
};

// Parses the expression tokens of one tag.
class ExprParser {
 public:
  // Keeps a reference, so the token vector must outlive the parser. A start of 1 skips the tag's
  // keyword.
  explicit ExprParser(const std::vector<Token>& tokens, std::size_t start = 0) : t_(tokens), i_(start) {}

  // The parse functions call each other from the loosest binding to the tightest: or, and, not,
  // comparison, filter, member or index, primary. So `not a == b` negates the comparison, and `a
  // == b|length` compares a with the length of b.
  ExprPtr parse() { return parse_or(0); }

  const Token& peek() const { return t_[i_]; }
  // Stays on the closing End token instead of running past it, so peek is valid however often next
  // is called.
  const Token& next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  // Keywords are ordinary Name tokens told apart by their text; the literal "or" is a String token
  // and does not match.
  bool at_name(std::string_view n) const { return peek().kind == Token::Kind::Name && peek().text == n; }

  // Refuses leftovers after a complete expression, as in `{{ a b }}`.
  void expect_end() const {
    if (peek().kind != Token::Kind::End) throw_parse_error(peek().pos, fmt::format("unexpected {}", describe(peek())));
  }

 private:
  static ExprPtr make(Expr::Kind k, Pos p) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = p;
    return e;
  }
  static ExprPtr binary(Expr::Kind k, Pos p, ExprPtr a, ExprPtr b) {
    auto e = make(k, p);
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
  }
  // Bounds the recursion, and so the stack. Depth counts grammar levels, not brackets: from one
  // parse_or through parse_primary to the parse_or inside a pair of parentheses is seven levels,
  // while one more `not` costs one.
  void guard(int depth) const {
    if (depth > kMaxNesting) throw_parse_error(peek().pos, "expression is nested too deeply");
  }

  ExprPtr parse_or(int depth) {
    guard(depth);
    ExprPtr lhs = parse_and(depth + 1);
    // Looping makes the operator left-associative, `a or b or c` being (a or b) or c, and a long
    // chain does not use up the depth limit. parse_and works the same way.
    while (at_name("or")) {
      Pos p = next().pos;
      lhs = binary(Expr::Kind::OpOr, p, std::move(lhs), parse_and(depth + 1));
    }
    return lhs;
  }

  ExprPtr parse_and(int depth) {
    guard(depth);
    ExprPtr lhs = parse_not(depth + 1);
    while (at_name("and")) {
      Pos p = next().pos;
      lhs = binary(Expr::Kind::OpAnd, p, std::move(lhs), parse_not(depth + 1));
    }
    return lhs;
  }

  // Recurses into itself, so `not not a` is accepted. Since `not` binds looser than a comparison,
  // it cannot start the right side of one: `a == not b` fails in parse_primary.
  ExprPtr parse_not(int depth) {
    guard(depth);
    if (at_name("not")) {
      Pos p = next().pos;
      auto e = make(Expr::Kind::OpNot, p);
      e->args.push_back(parse_not(depth + 1));
      return e;
    }
    return parse_comparison(depth + 1);
  }

  // Takes at most one operator: in `a == b == c` the second `==` is left over and the caller
  // refuses it. There is no `not in` operator; `not a in b` gives that meaning. The depth check is
  // left to parse_filtered, which is called at once.
  ExprPtr parse_comparison(int depth) {
    ExprPtr lhs = parse_filtered(depth + 1);
    using K = Token::Kind;
    std::optional<Expr::Kind> op;
    switch (peek().kind) {
      case K::Eq: op = Expr::Kind::OpEq; break;
      case K::Ne: op = Expr::Kind::OpNe; break;
      case K::Gt: op = Expr::Kind::OpGt; break;
      case K::Name:
        if (peek().text == "in") op = Expr::Kind::OpIn;
        break;
      default: break;
    }
    if (!op) return lhs;
    Pos p = next().pos;
    return binary(*op, p, std::move(lhs), parse_filtered(depth + 1));
  }

  ExprPtr parse_filtered(int depth) {
    guard(depth);
    ExprPtr value = parse_postfix(depth + 1);
    // Each filter wraps the value so far, so filters apply from left to right.
    while (peek().kind == Token::Kind::Pipe) {
      next();
      const Token& name = next();
      if (name.kind != Token::Kind::Name) throw_parse_error(name.pos, fmt::format("expected a filter name, found {}", describe(name)));
      auto e = make(Expr::Kind::Filter, name.pos);
      if (name.text == "length") {
        e->filter = ast::Filter::Length;
      } else if (name.text == "urlencode_strict") {
        e->filter = ast::Filter::UrlencodeStrict;
      } else {
        // Filter names are settled while parsing, so a misspelt one fails the parse rather than a
        // later render.
        throw_parse_error(name.pos, fmt::format("unknown filter `{}`", name.text));
      }
      if (peek().kind == Token::Kind::Lparen) throw_parse_error(peek().pos, fmt::format("filter `{}` takes no arguments", name.text));
      e->name = name.text;
      e->args.push_back(std::move(value));
      value = std::move(e);
    }
    return value;
  }

  ExprPtr parse_postfix(int depth) {
    guard(depth);
    ExprPtr value = parse_primary(depth + 1);
    // Builds from the inside out: `a.b[0]` becomes an Index node whose first argument is the
    // Member node for `a.b`.
    while (true) {
      if (peek().kind == Token::Kind::Dot) {
        Pos p = next().pos;
        const Token& name = next();
        // Any Name token will do, so words reserved elsewhere can be member names: `a.in` is
        // valid.
        if (name.kind != Token::Kind::Name) throw_parse_error(name.pos, fmt::format("expected a member name after `.`, found {}", describe(name)));
        auto e = make(Expr::Kind::Member, p);
        e->name = name.text;
        e->args.push_back(std::move(value));
        value = std::move(e);
      } else if (peek().kind == Token::Kind::Lbracket) {
        Pos p = next().pos;
        // The brackets delimit a full expression, so it starts again at the loosest level.
        ExprPtr index = parse_or(depth + 1);
        if (peek().kind != Token::Kind::Rbracket) throw_parse_error(peek().pos, fmt::format("expected `]`, found {}", describe(peek())));
        next();
        value = binary(Expr::Kind::Index, p, std::move(value), std::move(index));
      } else {
        return value;
      }
    }
  }

  ExprPtr parse_primary(int depth) {
    guard(depth);
    using K = Token::Kind;
    // The reference stays good through later calls of next, because the token vector does not
    // change during parsing.
    const Token& t = next();
    switch (t.kind) {
      case K::String: {
        auto e = make(Expr::Kind::Literal, t.pos);
        e->value = t.text;
        return e;
      }
      case K::Integer: {
        auto e = make(Expr::Kind::Literal, t.pos);
        e->value = t.integer;
        return e;
      }
      case K::Floating: {
        auto e = make(Expr::Kind::Literal, t.pos);
        e->value = t.floating;
        return e;
      }
      case K::Lparen: {
        ExprPtr inner = parse_or(depth + 1);
        if (peek().kind != K::Rparen) throw_parse_error(peek().pos, fmt::format("expected `)`, found {}", describe(peek())));
        next();
        return inner;
      }
      case K::Name: {
        // For `none` the value is left as constructed, which is JSON null.
        if (t.text == "true" || t.text == "false" || t.text == "none") {
          auto e = make(Expr::Kind::Literal, t.pos);
          if (t.text == "true") e->value = true;
          if (t.text == "false") e->value = false;
          return e;
        }
        if (t.text == "and" || t.text == "or" || t.text == "not" || t.text == "in") {
          throw_parse_error(t.pos, fmt::format("expected a value, found `{}`", t.text));
        }
        // Only a plain name can be called; in `a.b(1)` the parenthesis is left over and refused.
        // Whether the function exists is not checked here.
        if (peek().kind == K::Lparen) {
          next();
          auto e = make(Expr::Kind::Call, t.pos);
          e->name = t.text;
          if (peek().kind != K::Rparen) {
            while (true) {
              // After a comma another argument must follow, so `f(a,)` fails with "expected a
              // value", while `f()` skips this loop.
              e->args.push_back(parse_or(depth + 1));
              if (peek().kind == K::Comma) {
                next();
                continue;
              }
              break;
            }
          }
          if (peek().kind != K::Rparen) throw_parse_error(peek().pos, fmt::format("expected `)` or `,`, found {}", describe(peek())));
          next();
          return e;
        }
        auto e = make(Expr::Kind::Variable, t.pos);
        e->name = t.text;
        return e;
      }
      default: throw_parse_error(t.pos, fmt::format("expected a value, found {}", describe(t)));
    }
  }

  const std::vector<Token>& t_;
  std::size_t i_;
};

// Parses the sequence of pieces into nested bodies.
class BodyParser {
 public:
  // Takes the pieces over because parse_body moves the text out of them into the tree.
  explicit BodyParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  void parse(ast::Template& tpl) {
    // `extends` may only be preceded by white space (comments are already gone).
    std::size_t first = 0;
    while (first < pieces_.size() && pieces_[first].kind == Piece::Kind::Text && all_space(pieces_[first].text)) ++first;
    if (first < pieces_.size() && is_statement(pieces_[first], "extends")) {
      const Piece& p = pieces_[first];
      ExprParser ep(p.tokens, 1);
      const Token& name = ep.next();
      if (name.kind != Token::Kind::String) throw_parse_error(name.pos, "`extends` needs the parent's name as a text literal");
      ep.expect_end();
      tpl.extends = true;
      tpl.parent_name = name.text;
      tpl.extends_pos = p.pos;
      // Parsing goes on after the `extends` tag, which drops the white space before it.
      i_ = first + 1;
    }
    tpl.body = parse_body({}, 0).first;
    if (i_ < pieces_.size()) {
      const Piece& p = pieces_[i_];
      throw_parse_error(p.pos, fmt::format("unexpected `{}`", keyword(p)));
    }
    if (tpl.extends) {
      // A child only supplies blocks: anything else at its top level would never be shown,
      // so it is refused rather than silently dropped.
      Body kept;
      for (Node& n : tpl.body) {
        if (n.kind == Node::Kind::Text && all_space(n.text)) continue;
        if (n.kind != Node::Kind::Block) throw_parse_error(n.pos, "a template that extends another may only hold blocks at its top level");
        kept.push_back(std::move(n));
      }
      tpl.body = std::move(kept);
    }
  }

 private:
  // front() is valid because a statement's token list holds at least its End token, even for an
  // empty `{% %}`.
  static bool is_statement(const Piece& p, std::string_view kw) {
    return p.kind == Piece::Kind::Statement && p.tokens.front().kind == Token::Kind::Name && p.tokens.front().text == kw;
  }
  static std::string keyword(const Piece& p) {
    const Token& t = p.tokens.front();
    return t.kind == Token::Kind::Name ? t.text : describe(t);
  }

  // Parses pieces until a statement whose keyword is in `stops` (left unconsumed at i_), or the
  // end. Gives the body and the stopping keyword ("" at the end).
  std::pair<Body, std::string> parse_body(std::initializer_list<std::string_view> stops, int depth) {
    Body body;
    while (i_ < pieces_.size()) {
      Piece& p = pieces_[i_];
      if (p.kind == Piece::Kind::Text) {
        body.push_back(Node{Node::Kind::Text, p.pos, std::move(p.text), nullptr, {}, {}});
        ++i_;
        continue;
      }
      if (p.kind == Piece::Kind::Output) {
        ExprParser ep(p.tokens);
        if (ep.peek().kind == Token::Kind::End) throw_parse_error(p.pos, "empty `{{ }}`");
        ExprPtr e = ep.parse();
        ep.expect_end();
        body.push_back(Node{Node::Kind::Output, p.pos, {}, std::move(e), {}, {}});
        ++i_;
        continue;
      }
      const Token& kw = p.tokens.front();
      if (kw.kind != Token::Kind::Name) throw_parse_error(kw.pos, fmt::format("expected a tag name, found {}", describe(kw)));
      // Only the stops of the innermost open tag are compared, so an `endfor` directly inside an
      // `if` falls through to "unexpected". They come before the depth check, so a tag opened at
      // the last allowed level can still be closed.
      for (std::string_view s : stops) {
        if (kw.text == s) return {std::move(body), kw.text};
      }
      if (depth >= kMaxNesting) throw_parse_error(p.pos, "tags are nested too deeply");
      // The three tag parsers start with i_ on their opening tag and leave it just after the
      // closing one.
      if (kw.text == "if") {
        body.push_back(parse_if(depth));
      } else if (kw.text == "for") {
        body.push_back(parse_for(depth));
      } else if (kw.text == "block") {
        body.push_back(parse_block(depth));
      } else if (kw.text == "extends") {
        throw_parse_error(p.pos, "`extends` must be the first tag of a template");
      } else if (kw.text == "elif" || kw.text == "else" || kw.text == "endif" || kw.text == "endfor" || kw.text == "endblock") {
        throw_parse_error(p.pos, fmt::format("unexpected `{}`", kw.text));
      } else {
        throw_parse_error(kw.pos, fmt::format("unknown tag `{}`", kw.text));
      }
    }
    if (stops.size() != 0) {
      // The last entry of `stops` is named as the missing tag, so callers must list the closing
      // keyword last. The opening tag's keyword and position are still set, as the caller's
      // OpenTag is alive.
      throw_parse_error(open_pos_, fmt::format("`{}` is not closed (missing `{}`)", open_kw_, *std::prev(stops.end())));
    }
    return {std::move(body), ""};
  }

  // Remembers the innermost open tag for the "not closed" message.
  struct OpenTag {
    // The outer tag's values are saved before being replaced, and the destructor puts them back.
    // After the `endfor` of a loop inside an `if`, the innermost open tag is the `if` again.
    OpenTag(BodyParser& bp, std::string kw, Pos pos) : bp_(bp), kw_(std::move(bp.open_kw_)), pos_(bp.open_pos_) {
      bp.open_kw_ = std::move(kw);
      bp.open_pos_ = pos;
    }
    ~OpenTag() {
      bp_.open_kw_ = std::move(kw_);
      bp_.open_pos_ = pos_;
    }
    BodyParser& bp_;
    std::string kw_;
    Pos pos_;
  };

  // `start` is the index of the first expression token: 1 after `if` or `elif`, 3 after `for x
  // in`.
  ExprPtr tag_expression(const Piece& p, std::size_t start) {
    ExprParser ep(p.tokens, start);
    if (ep.peek().kind == Token::Kind::End) throw_parse_error(ep.peek().pos, fmt::format("`{}` needs an expression", keyword(p)));
    ExprPtr e = ep.parse();
    ep.expect_end();
    return e;
  }

  void expect_bare(const Piece& p) {
    // A bare tag has two tokens, its keyword and End.
    if (p.tokens.size() > 2) throw_parse_error(p.tokens[1].pos, fmt::format("unexpected {} after `{}`", describe(p.tokens[1]), keyword(p)));
  }

  Node parse_if(int depth) {
    const Piece& open = pieces_[i_];
    OpenTag guard(*this, "if", open.pos);
    Node node{Node::Kind::IfChain, open.pos, {}, nullptr, {}, {}};
    ExprPtr cond = tag_expression(open, 1);
    ++i_;
    bool seen_else = false;
    // Each round parses the body belonging to the condition in hand, then reads the stopping tag
    // to get the next one. `{% if a %}x{% elif b %}y{% else %}z{% endif %}` gives the branches (a,
    // x), (b, y) and (null, z).
    while (true) {
      auto [body, stop] = parse_body({"elif", "else", "endif"}, depth + 1);
      node.branches.push_back(ast::Branch{std::move(cond), std::move(body)});
      // A piece is sure to be here: with stops given, parse_body throws at the end of the source
      // instead of returning.
      const Piece& p = pieces_[i_];
      if (stop == "endif") {
        expect_bare(p);
        ++i_;
        return node;
      }
      // Once `else` has been seen only `endif` may follow, which keeps the branch without a
      // condition last.
      if (seen_else) throw_parse_error(p.pos, fmt::format("unexpected `{}` after `else`", stop));
      if (stop == "elif") {
        cond = tag_expression(p, 1);
      } else {
        expect_bare(p);
        cond = nullptr;
        seen_else = true;
      }
      ++i_;
    }
  }

  Node parse_for(int depth) {
    const Piece& open = pieces_[i_];
    OpenTag guard(*this, "for", open.pos);
    Node node{Node::Kind::ForLoop, open.pos, {}, nullptr, {}, {}};
    const auto& t = open.tokens;
    if (t.size() < 2 || t[1].kind != Token::Kind::Name) throw_parse_error(open.pos, "`for` needs a loop variable name");
    static const std::set<std::string, std::less<>> reserved{"and", "or", "not", "in", "true", "false", "none"};
    // parse_primary reads these words as operators or literals, so a loop variable with such a
    // name could not be referred to in the body.
    if (reserved.count(t[1].text)) throw_parse_error(t[1].pos, fmt::format("`{}` cannot be a loop variable", t[1].text));
    if (t.size() < 3 || t[2].kind != Token::Kind::Name || t[2].text != "in") {
      throw_parse_error(t.size() > 2 ? t[2].pos : t[1].pos, "expected `in` after the loop variable");
    }
    node.text = t[1].text;
    // Token 2 is the Name `in`, so End stands at 3 or later and starting there is within the list.
    node.expr = tag_expression(open, 3);
    ++i_;
    auto [body, stop] = parse_body({"endfor"}, depth + 1);
    expect_bare(pieces_[i_]);
    ++i_;
    node.body = std::move(body);
    return node;
  }

  Node parse_block(int depth) {
    const Piece& open = pieces_[i_];
    OpenTag guard(*this, "block", open.pos);
    const auto& t = open.tokens;
    if (t.size() < 2 || t[1].kind != Token::Kind::Name) throw_parse_error(open.pos, "`block` needs a name");
    // `block`, the name and End make three tokens; more means something follows the name.
    if (t.size() > 3) throw_parse_error(t[2].pos, fmt::format("unexpected {} after the block name", describe(t[2])));
    Node node{Node::Kind::Block, open.pos, t[1].text, nullptr, {}, {}};
    ++i_;
    auto [body, stop] = parse_body({"endblock"}, depth + 1);
    const Piece& close = pieces_[i_];
    // `{% endblock %}` or `{% endblock name %}` with the same name.
    if (close.tokens.size() == 3) {
      if (close.tokens[1].kind != Token::Kind::Name || close.tokens[1].text != node.text) {
        throw_parse_error(close.tokens[1].pos, fmt::format("`endblock` names {}, but the open block is `{}`", describe(close.tokens[1]), node.text));
      }
    } else {
      expect_bare(close);
    }
    ++i_;
    node.body = std::move(body);
    return node;
  }

  std::vector<Piece> pieces_;
  // The cursor shared by the recursive calls: the index of the next piece to parse.
  std::size_t i_ = 0;
  // Empty outside any open tag; it is read only when a tag is left unclosed.
  std::string open_kw_;
  Pos open_pos_;
};

// Stores raw pointers to nodes inside the bodies, so it must run when no body will be moved or
// grown any more. It descends into blocks, loops and branches, so a name may occur once in a whole
// template: two branches of one `if` cannot both define it. The error points at the second
// definition.
void collect_blocks(const Body& body, ast::Template& tpl) {
  for (const Node& n : body) {
    if (n.kind == Node::Kind::Block) {
      if (!tpl.blocks.emplace(n.text, &n).second) throw_parse_error(n.pos, fmt::format("block `{}` is defined twice", n.text));
      collect_blocks(n.body, tpl);
    } else if (n.kind == Node::Kind::ForLoop) {
      collect_blocks(n.body, tpl);
    } else if (n.kind == Node::Kind::IfChain) {
      for (const auto& b : n.branches) collect_blocks(b.body, tpl);
    }
  }
}

}  // namespace

// The source is needed only during the call, since the tree owns copies of its texts.
Result<std::unique_ptr<ast::Template>> parse_template(std::string name, std::string_view source) {
  auto tpl = std::make_unique<ast::Template>();
  // Moved in before parsing because both error messages read the name from tpl.
  tpl->name = std::move(name);
  try {
    Lexer lexer(source);
    BodyParser parser(lexer.split());
    parser.parse(*tpl);
    // The tree is final now, so pointers into it stay valid.
    collect_blocks(tpl->body, *tpl);
  } catch (const ParseError& e) {
    return fail(fmt::format("{}:{}:{}: {}", tpl->name, e.pos.line, e.pos.column, e.message));
  } catch (const std::exception& e) {
    // Other standard exceptions, such as a failed allocation, carry no position, so only the
    // template's name is put before the text.
    return fail(fmt::format("{}: {}", tpl->name, e.what()));
  }
  return tpl;
}

}  // namespace dorvane::tmpl
