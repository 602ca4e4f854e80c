/*
 * Turns template text into output in stages: lex cuts the source into text and tags, Parser builds
 * a tree of Nodes from them, ExprParser turns the expressions inside tags into Expr trees, and
 * Renderer walks both trees against a JSON context. Environment does the parsing once and hands
 * out a Template; each render of it makes a new Renderer, so scopes and the current line do not
 * outlive a call. Syntax errors therefore surface when the template is built, while unknown
 * filters, unknown tests and bad operand types surface when the expression is evaluated. Both are
 * reported with the template's name and a line.
 */
#include "jinja/jinja.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "drossmark/util/numbers.hpp"

namespace jinja {

// Works in one pass over the input, so the ampersands it writes itself are not escaped again. Text
// that already holds entities does get its ampersands escaped, so a value must go through here
// once.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Undefined (a missing name, key or attribute) is a discarded JSON value: it prints as nothing, is
// false, and fails when it is used for anything else.
Json undefined() {
  return Json(Json::value_t::discarded);
}
bool is_undefined(const Json& v) {
  return v.is_discarded();
}

// Decides if, and, or, not and the conditional expression. Zero, null, undefined and an empty
// string, list or mapping are false; the string "0" is true because it is not empty.
bool truthy(const Json& v) {
  if (is_undefined(v) || v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Strings go out as they are, without JSON quotes; other values go through the shared formatter.
// Undefined must be caught first, as it has to print as nothing.
std::string to_text(const Json& v) {
  if (is_undefined(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return drossmark::value_text(v);
}

// Names for error messages, in template terms rather than JSON ones: null is "none", an object is
// "mapping", and signed and unsigned integers are both "int".
std::string type_name(const Json& v) {
  if (is_undefined(v)) return "undefined";
  switch (v.type()) {
    case Json::value_t::null:
      return "none";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "mapping";
    default:
      return "value";
  }
}

// ---------------------------------------------------------------------------------------------------
// Expressions

struct Token {
  enum Kind { Name, Number, String, Op, End } kind = End;
  // For a String, the content with quotes removed and escapes resolved; for End, empty. The kind
  // must be checked along with the text, since the string literal '(' and the operator ( have the
  // same text.
  std::string text;
};

// Base of the expression tree. The virtual destructor lets an ExprPtr delete any node, and makes
// the type polymorphic, which the dynamic_cast chain in Renderer::eval depends on. A new node type
// needs a branch there too, or evaluating it ends in "unsupported expression".
struct Expr {
  virtual ~Expr() = default;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Literal : Expr {
  Json value;
};
struct ListLit : Expr {
  std::vector<ExprPtr> items;
};
struct NameRef : Expr {
  std::string name;
};
// Dot access. The name is kept as text and looked up as a string key, through the same get_item as
// Index.
struct Attr : Expr {
  ExprPtr obj;
  std::string attr;
};
struct Index : Expr {
  ExprPtr obj, key;
};
struct FilterCall : Expr {
  ExprPtr value;
  std::string name;
  std::vector<ExprPtr> args;
};
// An "is" test. The name is not checked while parsing; eval rejects unknown ones.
struct Test : Expr {
  ExprPtr value;
  std::string name;
  bool negate = false;
};
struct Unary : Expr {
  std::string op;  // "not", "-", "+"
  ExprPtr operand;
};
// Holds the operator as its source text, with "not in" as one operator. eval dispatches on that
// text, so the strings made by the parser and those compared there must stay the same.
struct Binary : Expr {
  std::string op;
  ExprPtr left, right;
};
struct Conditional : Expr {
  ExprPtr then, cond, otherwise;  // otherwise may be null (undefined)
};

// Recursive descent over the tokens of one tag, with one method per precedence level, each calling
// the next tighter one. From loosest to tightest: conditional, or, and, not, comparisons with in
// and is, ~, + and -, the multiplying operators, the unary sign, filters, then attribute and index
// access. A new operator belongs in the method of its level.
class ExprParser {
 public:
  ExprParser(const std::string& src, int line, const std::string& where)
      : src_(src), line_(line), where_(where) {
    // The whole tag is tokenised up front, so a bad character or an unterminated string fails
    // here, before any parsing. fail() reads line_ and where_, which are already set at this
    // point.
    tokenize();
  }

  ExprPtr parse_expression() { return parse_conditional(); }
  bool at_end() const { return toks_[pos_].kind == Token::End; }
  // Looking ahead is clamped to the last token, which is the End that tokenize() appends, so
  // callers may peek past the end without a bounds check.
  const Token& peek(std::size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  // Does not move past End: at the end of the tag it returns End again however often it is called.
  // Returns a copy, so the caller can keep the token while parsing on.
  Token next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool accept_op(const std::string& op) {
    if (peek().kind == Token::Op && peek().text == op) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Keywords such as "if", "in" and "not" are plain Name tokens; what makes them keywords is the
  // place in the grammar where they are asked for.
  bool accept_name(const std::string& name) {
    if (peek().kind == Token::Name && peek().text == name) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_op(const std::string& op) {
    if (!accept_op(op)) fail("expected '" + op + "'" + found());
  }
  std::string expect_name() {
    if (peek().kind != Token::Name) fail("expected a name" + found());
    return next().text;
  }
  // parse_expression() stops at the first token it cannot use, so a caller that wants the whole
  // tag to be one expression must call this afterwards. Without it, the "b" of "a b" would be
  // dropped silently.
  void expect_end() {
    if (!at_end()) fail("unexpected '" + peek().text + "'");
  }
  [[noreturn]] void fail(const std::string& msg) const {
    throw TemplateError(where_ + ", line " + std::to_string(line_) + ": " + msg);
  }

 private:
  std::string found() const {
    return at_end() ? ", found the end of the tag" : ", found '" + peek().text + "'";
  }

  void tokenize() {
    std::size_t i = 0;
    const std::size_t n = src_.size();
    while (i < n) {
      const char c = src_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t j = i;
        while (j < n && (std::isalnum(static_cast<unsigned char>(src_[j])) || src_[j] == '_')) ++j;
        toks_.push_back({Token::Name, src_.substr(i, j - i)});
        i = j;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        std::size_t j = i;
        while (j < n && std::isdigit(static_cast<unsigned char>(src_[j]))) ++j;
        // The dot joins the number only when a digit follows: "3.5" is one token, while "3.x"
        // becomes 3, a dot and a name.
        if (j + 1 < n && src_[j] == '.' && std::isdigit(static_cast<unsigned char>(src_[j + 1]))) {
          ++j;
          while (j < n && std::isdigit(static_cast<unsigned char>(src_[j]))) ++j;
        }
        toks_.push_back({Token::Number, src_.substr(i, j - i)});
        i = j;
      } else if (c == '\'' || c == '"') {
        std::string s;
        std::size_t j = i + 1;
        while (j < n && src_[j] != c) {
          if (src_[j] == '\\' && j + 1 < n) {
            const char e = src_[++j];
            // \n and \t become control characters; any other escaped character stands for itself,
            // which is how a quote or a backslash gets into a string.
            s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            s += src_[j];
          }
          ++j;
        }
        // Reached with j at the end of the source when no closing quote was met.
        if (j >= n) fail("unterminated string");
        toks_.push_back({Token::String, s});
        i = j + 1;
      } else {
        // Two-character operators are tried first, so "<=" is not split into "<" and "=". A lone
        // "!" matches neither this list nor the single characters below and is refused.
        static const char* const two[] = {"==", "!=", "<=", ">=", "//"};
        std::string op(1, c);
        for (const char* t : two)
          if (src_.compare(i, 2, t) == 0) op = t;
        if (op.size() == 1 && std::string("<>+-*/%~()[].,|=:").find(c) == std::string::npos)
          fail(std::string("unexpected character '") + c + "'");
        toks_.push_back({Token::Op, op});
        i += op.size();
      }
    }
    // The End marker makes toks_ non-empty even for an empty tag; peek(), next() and at_end() all
    // rely on it.
    toks_.push_back({Token::End, ""});
  }

  ExprPtr parse_conditional() {
    ExprPtr value = parse_or();
    if (accept_name("if")) {
      auto c = std::make_unique<Conditional>();
      c->then = std::move(value);
      // The condition is read one level below the conditional, so it cannot swallow a following
      // "if". The else part recurses instead: "a if p else b if q else c" groups as a if p else (b
      // if q else c).
      c->cond = parse_or();
      if (accept_name("else")) c->otherwise = parse_conditional();
      return c;
    }
    return value;
  }
  static ExprPtr binary(std::string op, ExprPtr l, ExprPtr r) {
    auto b = std::make_unique<Binary>();
    b->op = std::move(op);
    b->left = std::move(l);
    b->right = std::move(r);
    return b;
  }
  // Needs two tokens of look-ahead, because "not" alone is a prefix operator while "not in" is a
  // comparison.
  bool next_is_not_in() const {
    return peek().kind == Token::Name && peek().text == "not" && peek(1).kind == Token::Name &&
           peek(1).text == "in";
  }
  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (accept_name("or")) left = binary("or", std::move(left), parse_and());
    return left;
  }
  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (accept_name("and")) left = binary("and", std::move(left), parse_not());
    return left;
  }
  // Sits above the comparisons, so "not x in y" negates the whole of "x in y". It recurses into
  // itself, which allows "not not x".
  ExprPtr parse_not() {
    if (peek().kind == Token::Name && peek().text == "not" && !next_is_not_in()) {
      ++pos_;
      auto u = std::make_unique<Unary>();
      u->op = "not";
      u->operand = parse_not();
      return u;
    }
    return parse_compare();
  }
  // Loops rather than recursing, so a run of comparisons groups to the left. "is" takes a bare
  // test name on its right instead of an expression, optionally after "not".
  ExprPtr parse_compare() {
    ExprPtr left = parse_concat();
    while (true) {
      const Token& t = peek();
      if (t.kind == Token::Op && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == ">" ||
                                  t.text == "<=" || t.text == ">=")) {
        const std::string op = next().text;
        left = binary(op, std::move(left), parse_concat());
      } else if (accept_name("in")) {
        left = binary("in", std::move(left), parse_concat());
      } else if (next_is_not_in()) {
        pos_ += 2;
        left = binary("not in", std::move(left), parse_concat());
      } else if (accept_name("is")) {
        auto test = std::make_unique<Test>();
        test->negate = accept_name("not");
        test->name = expect_name();
        test->value = std::move(left);
        left = std::move(test);
      } else {
        return left;
      }
    }
  }
  // Looser than + and -, so sums are worked out before they are joined: "n" ~ 1 + 2 gives "n3".
  ExprPtr parse_concat() {
    ExprPtr left = parse_add();
    while (accept_op("~")) left = binary("~", std::move(left), parse_add());
    return left;
  }
  // The loop folds to the left, which subtraction needs: 7 - 2 - 1 is (7 - 2) - 1 = 4.
  ExprPtr parse_add() {
    ExprPtr left = parse_mul();
    while (peek().kind == Token::Op && (peek().text == "+" || peek().text == "-")) {
      const std::string op = next().text;
      left = binary(op, std::move(left), parse_mul());
    }
    return left;
  }
  ExprPtr parse_mul() {
    ExprPtr left = parse_unary();
    while (peek().kind == Token::Op &&
           (peek().text == "*" || peek().text == "/" || peek().text == "//" || peek().text == "%")) {
      const std::string op = next().text;
      left = binary(op, std::move(left), parse_unary());
    }
    return left;
  }
  // The sign is applied last, after the filters on its operand: -x|f is read as -(x|f).
  // Parentheses around -x give the other order.
  ExprPtr parse_unary() {
    if (peek().kind == Token::Op && (peek().text == "-" || peek().text == "+")) {
      auto u = std::make_unique<Unary>();
      u->op = next().text;
      u->operand = parse_unary();
      return u;
    }
    return parse_filtered();
  }
  // Each filter takes the value built so far as its input, so x|a|b runs a first and then b. The
  // name is not checked here, because custom filters are looked up at render time.
  ExprPtr parse_filtered() {
    ExprPtr value = parse_postfix();
    while (accept_op("|")) {
      auto f = std::make_unique<FilterCall>();
      f->name = expect_name();
      f->value = std::move(value);
      // "f" and "f()" give the same node: when the second accept succeeds, both brackets are
      // already consumed and the argument list stays empty.
      if (accept_op("(") && !accept_op(")")) {
        do f->args.push_back(parse_expression());
        while (accept_op(","));
        expect_op(")");
      }
      value = std::move(f);
    }
    return value;
  }
  // Chains to the left, so a.b[0].c is the attribute c of the item 0 of a.b. Each step moves the
  // value so far into the new node.
  ExprPtr parse_postfix() {
    ExprPtr value = parse_primary();
    while (true) {
      if (accept_op(".")) {
        auto a = std::make_unique<Attr>();
        const Token t = next();
        // A number is allowed as an attribute name, and its text becomes the key: "x.0" asks for
        // the key "0".
        if (t.kind != Token::Name && t.kind != Token::Number) fail("expected an attribute name after '.'");
        a->attr = t.text;
        a->obj = std::move(value);
        value = std::move(a);
      } else if (accept_op("[")) {
        auto ix = std::make_unique<Index>();
        ix->obj = std::move(value);
        ix->key = parse_expression();
        expect_op("]");
        value = std::move(ix);
      } else if (peek().kind == Token::Op && peek().text == "(") {
        // Refused by name, so the author of a template sees why x() fails instead of a message
        // about an unexpected bracket.
        fail("calls are not supported");
      } else {
        return value;
      }
    }
  }
  ExprPtr parse_primary() {
    const Token t = next();
    if (t.kind == Token::Number) {
      auto l = std::make_unique<Literal>();
      // A dot in the text decides the type: "2" is an integer and "2.0" a float, which later
      // matters for // and % and for printing. strtoll clamps a literal that is too large to the
      // greatest long long.
      if (t.text.find('.') != std::string::npos)
        l->value = std::strtod(t.text.c_str(), nullptr);
      else
        l->value = std::strtoll(t.text.c_str(), nullptr, 10);
      return l;
    }
    if (t.kind == Token::String) {
      auto l = std::make_unique<Literal>();
      std::string s = t.text;
      // Adjacent string literals join, as in Python.
      while (peek().kind == Token::String) s += next().text;
      l->value = s;
      return l;
    }
    if (t.kind == Token::Name) {
      // Both the lower-case and the Python spelling are literals, so a context entry with one of
      // these names cannot be reached as a plain name.
      if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
        auto l = std::make_unique<Literal>();
        l->value = t.text == "true" || t.text == "True";
        return l;
      }
      if (t.text == "none" || t.text == "None") {
        auto l = std::make_unique<Literal>();
        l->value = nullptr;
        return l;
      }
      auto n = std::make_unique<NameRef>();
      n->name = t.text;
      return n;
    }
    if (t.kind == Token::Op && t.text == "(") {
      ExprPtr e = parse_expression();
      expect_op(")");
      return e;
    }
    if (t.kind == Token::Op && t.text == "[") {
      auto l = std::make_unique<ListLit>();
      if (!accept_op("]")) {
        do l->items.push_back(parse_expression());
        while (accept_op(","));
        expect_op("]");
      }
      return l;
    }
    fail(t.kind == Token::End ? "expected an expression" : "unexpected '" + t.text + "'");
  }

  std::string src_;
  int line_;
  std::string where_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Statements

struct Node {
  // One struct serves all kinds of statement; the notes beside the fields say which kind fills
  // them, and the rest stay empty. Renderer::run switches on this value.
  enum Kind { Text, Output, If, For, Set } kind;
  int line = 0;
  std::string text;  // Text
  ExprPtr expr;      // Output, Set value, For iterable
  // Condition and body pairs in source order: the "if" first, then each "elif". The "else" part is
  // not here but in else_body.
  std::vector<std::pair<ExprPtr, std::vector<std::unique_ptr<Node>>>> branches;  // If
  std::vector<std::unique_ptr<Node>> body, else_body;                            // For body; If and For else
  std::string name;                                                              // For target, Set name
  explicit Node(Kind k) : kind(k) {}
};

namespace {
using Body = std::vector<std::unique_ptr<Node>>;

// A piece of source before its expressions are parsed. The content of a tag comes without its
// delimiters and trim dashes, and the line is the one where the piece starts, counted from 1.
struct RawTag {
  enum Kind { Text, Output, Stmt } kind;
  std::string content;
  int line;
};

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Splits the source without looking inside tags. Comments are dropped here, so the parser does not
// see them, but their newlines still count towards the line numbers.
std::vector<RawTag> lex(const std::string& src, const std::string& where) {
  std::vector<RawTag> out;
  std::size_t i = 0;
  int line = 1;
  bool strip_next = false;
  while (i < src.size()) {
    // Finds the next brace that really opens a tag. A brace followed by anything but another
    // brace, % or # is ordinary text, as in "a { b", and so is one that ends the source.
    std::size_t open = src.find('{', i);
    while (open != std::string::npos &&
           (open + 1 >= src.size() || (src[open + 1] != '{' && src[open + 1] != '%' && src[open + 1] != '#')))
      open = open + 1 >= src.size() ? std::string::npos : src.find('{', open + 1);
    std::string text = src.substr(i, open == std::string::npos ? std::string::npos : open - i);
    const int text_line = line;
    // Newlines are counted before any trimming; otherwise a trim dash would shift the line numbers
    // of everything after it.
    line += count_lines(text);
    // Carries out the trailing dash of the previous tag. The flag is cleared even if no text lies
    // between the two tags, so it does not reach beyond the next tag.
    if (strip_next) {
      std::size_t k = 0;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      text.erase(0, k);
      strip_next = false;
    }
    if (open == std::string::npos) {
      if (!text.empty()) out.push_back({RawTag::Text, text, text_line});
      break;
    }
    const char kind = src[open + 1];
    const std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const std::size_t end = src.find(close, open + 2);
    if (end == std::string::npos)
      throw TemplateError(where + ", line " + std::to_string(line) + ": unclosed '{" + std::string(1, kind) +
                          "'");
    std::string inner = src.substr(open + 2, end - open - 2);
    const int tag_line = line;
    line += count_lines(inner);
    // A dash directly after the opening delimiter trims the text before the tag and is no part of
    // the expression. To negate a value at the start of a tag, a space must come before the minus
    // sign.
    if (!inner.empty() && inner.front() == '-') {
      inner.erase(0, 1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    }
    if (!inner.empty() && inner.back() == '-') {
      inner.pop_back();
      strip_next = true;
    }
    // Pushed only now because the dash of the following tag may have shortened the text, perhaps
    // to nothing.
    if (!text.empty()) out.push_back({RawTag::Text, text, text_line});
    if (kind == '{') out.push_back({RawTag::Output, inner, tag_line});
    if (kind == '%') out.push_back({RawTag::Stmt, inner, tag_line});
    i = end + 2;
  }
  return out;
}

// Builds the Node tree by recursion: parse_body meets an opening tag and calls parse_if or
// parse_for, which call parse_body again with the tags that may end their block. pos_ is shared by
// all levels and only moves forward.
class Parser {
 public:
  Parser(std::vector<RawTag> tags, std::string where) : tags_(std::move(tags)), where_(std::move(where)) {}

  Body parse_all() {
    // With no stop tags the top level runs to the end of the source, so a stray "endif" or "else"
    // there is reported as an unknown tag.
    std::string stop;
    return parse_body({}, stop);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& msg) const {
    throw TemplateError(where_ + ", line " + std::to_string(line) + ": " + msg);
  }

  static std::string keyword(const std::string& content) {
    std::size_t i = 0;
    while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
    std::size_t j = i;
    while (j < content.size() && (std::isalnum(static_cast<unsigned char>(content[j])) || content[j] == '_'))
      ++j;
    return content.substr(i, j - i);
  }
  // The keyword is preceded by nothing but white space, so the first match of find() is the
  // keyword itself.
  static std::string after_keyword(const std::string& content) {
    const std::string kw = keyword(content);
    return content.substr(content.find(kw) + kw.size());
  }

  // Parses nodes until a tag whose keyword is one of `stops` (consumed; its keyword left in `stop`).
  Body parse_body(const std::vector<std::string>& stops, std::string& stop) {
    Body body;
    while (pos_ < tags_.size()) {
      const RawTag& t = tags_[pos_++];
      if (t.kind == RawTag::Text) {
        auto n = std::make_unique<Node>(Node::Text);
        n->text = t.content;
        n->line = t.line;
        body.push_back(std::move(n));
        continue;
      }
      if (t.kind == RawTag::Output) {
        ExprParser p(t.content, t.line, where_);
        auto n = std::make_unique<Node>(Node::Output);
        n->line = t.line;
        n->expr = p.parse_expression();
        p.expect_end();
        body.push_back(std::move(n));
        continue;
      }
      const std::string kw = keyword(t.content);
      // Stop tags are checked before the statements, since they mean something only to the block
      // now open. An "else" after an "else" is no longer among the stops and ends up as an unknown
      // tag.
      for (const auto& s : stops)
        if (kw == s) {
          stop = kw;
          // Kept for parse_if, which needs the condition and the line of an "elif". The pointer
          // stays valid because tags_ does not change after construction.
          last_stop_ = &t;
          return body;
        }
      if (kw == "if") {
        body.push_back(parse_if(t));
      } else if (kw == "for") {
        body.push_back(parse_for(t));
      } else if (kw == "set") {
        ExprParser p(after_keyword(t.content), t.line, where_);
        auto n = std::make_unique<Node>(Node::Set);
        n->line = t.line;
        n->name = p.expect_name();
        p.expect_op("=");
        n->expr = p.parse_expression();
        p.expect_end();
        body.push_back(std::move(n));
      } else {
        fail(t.line, kw.empty() ? "empty tag" : "unknown tag '" + kw + "'");
      }
    }
    // The source ended inside a block. The message names the last entry of stops, so callers must
    // put the closing tag ("endif", "endfor") at the end of their list.
    if (!stops.empty()) fail(open_line_, "missing '" + stops.back() + "' for the tag opened here");
    return body;
  }

  std::unique_ptr<Node> parse_if(const RawTag& t) {
    auto n = std::make_unique<Node>(Node::If);
    n->line = t.line;
    const int saved = open_line_;
    open_line_ = t.line;
    ExprParser p(after_keyword(t.content), t.line, where_);
    ExprPtr cond = p.parse_expression();
    p.expect_end();
    while (true) {
      // One turn for each condition. On "elif" a new condition is parsed into cond and the loop
      // goes round; "else" reads one last body that can end in "endif" alone; "endif" simply
      // leaves.
      std::string stop;
      Body body = parse_body({"elif", "else", "endif"}, stop);
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (stop == "elif") {
        ExprParser q(after_keyword(last_stop_->content), last_stop_->line, where_);
        cond = q.parse_expression();
        q.expect_end();
        continue;
      }
      if (stop == "else") n->else_body = parse_body({"endif"}, stop);
      break;
    }
    open_line_ = saved;
    return n;
  }

  std::unique_ptr<Node> parse_for(const RawTag& t) {
    auto n = std::make_unique<Node>(Node::For);
    n->line = t.line;
    const int saved = open_line_;
    open_line_ = t.line;
    ExprParser p(after_keyword(t.content), t.line, where_);
    n->name = p.expect_name();
    // The "in" is taken as a separate word, because the target was read as a bare name and not as
    // an expression.
    if (!p.accept_name("in")) p.fail("expected 'in'");
    n->expr = p.parse_expression();
    p.expect_end();
    std::string stop;
    n->body = parse_body({"else", "endfor"}, stop);
    if (stop == "else") n->else_body = parse_body({"endfor"}, stop);
    open_line_ = saved;
    return n;
  }

  std::vector<RawTag> tags_;
  std::string where_;
  std::size_t pos_ = 0;
  // The tag that ended the latest parse_body call, pointing into tags_. A nested block overwrites
  // it, so it is to be read right after the call returns.
  const RawTag* last_stop_ = nullptr;
  // Line of the innermost open block, used for the "missing" message.
  int open_line_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Rendering

class Renderer {
 public:
  Renderer(const std::string& where, const std::map<std::string, Filter>& filters, bool autoescape)
      : where_(where), filters_(filters), autoescape_(autoescape) {}

  void render(const Body& body, const Json& context, std::string& out) {
    // The context is copied into the outermost scope, so a "set" in the template does not alter
    // the caller's JSON. A context that is not an object gives an empty scope, in which every name
    // starts out undefined.
    Scope root;
    if (context.is_object())
      for (auto it = context.begin(); it != context.end(); ++it) root[it.key()] = it.value();
    scopes_.push_back(std::move(root));
    run(body, out);
  }

 private:
  using Scope = std::map<std::string, Json>;

  [[noreturn]] void fail(const std::string& msg) const {
    throw TemplateError(where_ + ", line " + std::to_string(line_) + ": " + msg);
  }

  void run(const Body& body, std::string& out) {
    for (const auto& n : body) {
      // Kept for fail(), which has no node at hand. Errors inside an expression thus carry the
      // line where its statement starts, even when the tag spans several.
      line_ = n->line;
      switch (n->kind) {
        case Node::Text:
          out += n->text;
          break;
        case Node::Output: {
          const std::string text = to_text(eval(*n->expr));
          // Escaping is applied to the finished text of an expression, whatever filters produced
          // it; the literal text of the template goes out unchanged.
          out += autoescape_ ? escape_html(text) : text;
          break;
        }
        case Node::Set:
          // Writes to the innermost scope. Since "if" opens no scope, a value set inside one
          // remains afterwards, whereas a value set inside a "for" is gone with that iteration.
          scopes_.back()[n->name] = eval(*n->expr);
          break;
        case Node::If: {
          bool done = false;
          // Conditions are evaluated in order and only up to the first true one, so a later "elif"
          // may rely on the earlier ones having been false.
          for (const auto& [cond, branch] : n->branches) {
            if (truthy(eval(*cond))) {
              run(branch, out);
              done = true;
              break;
            }
          }
          if (!done) run(n->else_body, out);
          break;
        }
        case Node::For:
          run_for(*n, out);
          break;
      }
    }
  }

  void run_for(const Node& n, std::string& out) {
    // Works on a copy of the iterable, so its items can be moved out and nothing the body sets
    // changes the sequence. Mappings yield their keys; null and undefined count as empty and lead
    // to the else body; strings and numbers are refused.
    Json seq = eval(*n.expr);
    std::vector<Json> items;
    if (seq.is_array()) {
      items.reserve(seq.size());
      for (auto& v : seq) items.push_back(std::move(v));
    } else if (seq.is_object()) {
      for (auto it = seq.begin(); it != seq.end(); ++it) items.emplace_back(it.key());
    } else if (!is_undefined(seq) && !seq.is_null()) {
      fail("'" + type_name(seq) + "' object is not iterable");
    }
    if (items.empty()) {
      run(n.else_body, out);
      return;
    }
    const std::size_t len = items.size();
    for (std::size_t i = 0; i < len; ++i) {
      // A fresh scope for each turn holds the target and "loop". With three items the first turn
      // has index 1, index0 0 and revindex 3, and the last has index 3, index0 2 and revindex 1.
      // "loop" is stored second, so it wins over a target of the same name.
      Scope scope;
      scope[n.name] = std::move(items[i]);
      scope["loop"] = Json{{"index", i + 1},       {"index0", i},   {"first", i == 0},
                           {"last", i + 1 == len}, {"length", len}, {"revindex", len - i}};
      scopes_.push_back(std::move(scope));
      run(n.body, out);
      scopes_.pop_back();
    }
  }

  // Searches from the innermost scope outwards, so a loop variable hides a context entry of the
  // same name only while the loop runs. A missing name is not an error here; what is done with the
  // undefined value decides that.
  Json lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return undefined();
  }

  // Booleans count as integers, as in Python, so true + 1 is 2. These helpers must be used in
  // pairs: as_int after is_int, as_double after is_num.
  static bool is_num(const Json& v) { return v.is_number() || v.is_boolean(); }
  static bool is_int(const Json& v) {
    return v.is_number_integer() || v.is_number_unsigned() || v.is_boolean();
  }
  static long long as_int(const Json& v) {
    return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<long long>();
  }
  static double as_double(const Json& v) {
    return is_int(v) ? static_cast<double>(as_int(v)) : v.get<double>();
  }

  // Numbers are compared by value across types, so 1 == 1.0 and true == 1 hold. Undefined equals
  // nothing but undefined, and that is settled before the JSON comparison is reached.
  static bool equal(const Json& a, const Json& b) {
    if (is_undefined(a) || is_undefined(b)) return is_undefined(a) && is_undefined(b);
    if (is_num(a) && is_num(b)) {
      if (is_int(a) && is_int(b)) return as_int(a) == as_int(b);
      return as_double(a) == as_double(b);
    }
    return a == b;
  }

  // Returns -1, 0 or 1, from which eval derives the four ordering operators. Only two numbers or
  // two strings can be ordered, and strings go by their bytes, so "Z" comes before "a".
  int compare(const Json& a, const Json& b) const {
    if (is_num(a) && is_num(b)) {
      if (is_int(a) && is_int(b)) return as_int(a) < as_int(b) ? -1 : as_int(a) > as_int(b) ? 1 : 0;
      const double x = as_double(a), y = as_double(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
      const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    fail("cannot compare " + type_name(a) + " with " + type_name(b));
  }

  // + also joins two strings or two lists, but a string and a number are refused; ~ is the
  // operator that converts to text. Integer operands stay integers except under /, so 7 / 2 is 3.5
  // and 7 // 2 is 3.
  Json arith(const std::string& op, const Json& a, const Json& b) const {
    if (op == "+" && a.is_string() && b.is_string()) return a.get<std::string>() + b.get<std::string>();
    if (op == "+" && a.is_array() && b.is_array()) {
      Json r = a;
      for (const auto& v : b) r.push_back(v);
      return r;
    }
    if (!is_num(a) || !is_num(b))
      fail("unsupported operand types for " + op + ": " + type_name(a) + " and " + type_name(b));
    if (is_int(a) && is_int(b) && op != "/") {
      const long long x = as_int(a), y = as_int(b);
      if (op == "+") return x + y;
      if (op == "-") return x - y;
      if (op == "*") return x * y;
      if (y == 0) fail("division by zero");
      // Floor division and modulo follow the divisor's sign, as in Python.
      long long q = x / y, r = x % y;
      // C++ truncates towards zero, so the pair is corrected when the remainder and the divisor
      // differ in sign. For -7 and 2 it starts as q = -3, r = -1 and becomes q = -4, r = 1, and -4
      // * 2 + 1 is again -7.
      if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
      }
      return op == "//" ? Json(q) : Json(r);
    }
    const double x = as_double(a), y = as_double(b);
    if (op == "+") return x + y;
    if (op == "-") return x - y;
    if (op == "*") return x * y;
    if (y == 0) fail("division by zero");
    if (op == "/") return x / y;
    if (op == "//") return std::floor(x / y);
    const double r = std::fmod(x, y);
    // The same correction for floats: fmod(-7.5, 2) is -1.5, which becomes 0.5.
    return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r;
  }

  // A string is searched for a substring, a list for an equal item by the rules of equal(), and a
  // mapping for a key, not for a value. A key that is not a string is simply not found.
  bool contains(const Json& container, const Json& item) const {
    if (container.is_string()) {
      if (!item.is_string()) fail("'in <string>' needs a string on the left");
      return container.get_ref<const std::string&>().find(item.get<std::string>()) != std::string::npos;
    }
    if (container.is_array()) {
      for (const auto& v : container)
        if (equal(v, item)) return true;
      return false;
    }
    if (container.is_object()) return item.is_string() && container.contains(item.get<std::string>());
    fail("argument of type '" + type_name(container) + "' is not a container");
  }

  Json get_item(const Json& obj, const Json& key, const std::string& shown) const {
    // Going one step too far is tolerated, two are not: if a exists without b, then a.b is
    // undefined and prints nothing, but a.b.c fails here.
    if (is_undefined(obj)) fail("an undefined value has no attribute or item " + shown);
    if (obj.is_object()) {
      if (!key.is_string()) return undefined();
      auto it = obj.find(key.get<std::string>());
      return it == obj.end() ? undefined() : *it;
    }
    if (obj.is_array() && is_int(key)) {
      long long i = as_int(key);
      const auto n = static_cast<long long>(obj.size());
      // Negative indexes count from the end: with three items -1 becomes 2, while -4 becomes -1
      // and gives undefined, as an index past the end does.
      if (i < 0) i += n;
      return i >= 0 && i < n ? obj[static_cast<std::size_t>(i)] : undefined();
    }
    return undefined();
  }

  Json apply_filter(const std::string& name, const Json& v, const std::vector<Json>& args) const {
    auto custom = filters_.find(name);
    // Custom filters come first, so they can replace a built-in of the same name. They also
    // receive undefined values, which most built-ins refuse below.
    if (custom != filters_.end()) {
      try {
        return custom->second(v, args);
      } catch (const TemplateError&) {
        // Passed on unchanged: wrapped by the handler below, the message would get a second
        // template name and line.
        throw;
      } catch (const std::exception& e) {
        fail("filter '" + name + "': " + e.what());
      }
    }
    if (name == "default" || name == "d") {
      // Without a true second argument only an undefined value is replaced, so null and "" are
      // kept. With one, anything false is replaced: ""|default("a", true) gives "a".
      const bool boolean = args.size() > 1 && truthy(args[1]);
      if (is_undefined(v) || (boolean && !truthy(v))) return args.empty() ? Json("") : args[0];
      return v;
    }
    // Must come after "default", the one built-in meant for undefined values; the filters below
    // can then count on a defined one.
    if (is_undefined(v)) fail("filter '" + name + "' applied to an undefined value");
    if (name == "length" || name == "count") {
      // A string's length is its number of bytes.
      if (v.is_string()) return v.get_ref<const std::string&>().size();
      if (v.is_array() || v.is_object()) return v.size();
      fail("object of type '" + type_name(v) + "' has no length");
    }
    if (name == "upper" || name == "lower") {
      std::string s = to_text(v);
      for (char& c : s)
        c = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                              : std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
    if (name == "string") return to_text(v);
    if (name == "join") {
      if (!v.is_array()) fail("join needs a list");
      const std::string sep = args.empty() ? "" : to_text(args[0]);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + to_text(v[i]);
      return out;
    }
    if (name == "first" || name == "last") {
      if (!v.is_array()) fail(name + " needs a list");
      // Undefined rather than an error, so that an empty list can be followed by the default
      // filter.
      if (v.empty()) return undefined();
      return name == "first" ? v.front() : v.back();
    }
    if (name == "int") {
      if (is_int(v)) return as_int(v);
      // Floats lose their fraction towards zero, so -2.7 gives -2. Infinity and NaN have no
      // integer form and fall through to the fallback, which is the first argument or else 0.
      if (v.is_number_float() && std::isfinite(v.get<double>()))
        return static_cast<long long>(std::trunc(v.get<double>()));
      return args.empty() ? Json(0) : args[0];
    }
    if (name == "float") {
      if (is_num(v)) return as_double(v);
      return args.empty() ? Json(0.0) : args[0];
    }
    if (name == "round") {
      if (!is_num(v)) fail("round needs a number");
      const int digits = args.empty() ? 0 : static_cast<int>(as_int(args[0]));
      return drossmark::round_half_even(as_double(v), digits);
    }
    if (name == "abs") {
      if (is_int(v)) return std::llabs(as_int(v));
      if (v.is_number_float()) return std::fabs(v.get<double>());
      fail("abs needs a number");
    }
    fail("unknown filter '" + name + "'");
  }

  // Evaluates a node by trying each Expr type in turn; the types do not derive from one another,
  // so the order of the branches has no effect on the result. Values are returned as copies.
  Json eval(const Expr& e) {
    if (auto* l = dynamic_cast<const Literal*>(&e)) return l->value;
    if (auto* n = dynamic_cast<const NameRef*>(&e)) return lookup(n->name);
    if (auto* l = dynamic_cast<const ListLit*>(&e)) {
      Json arr = Json::array();
      for (const auto& item : l->items) arr.push_back(eval(*item));
      return arr;
    }
    if (auto* a = dynamic_cast<const Attr*>(&e))
      return get_item(eval(*a->obj), Json(a->attr), "'" + a->attr + "'");
    if (auto* ix = dynamic_cast<const Index*>(&e)) {
      // The key is evaluated before the object because its text is also needed for the error
      // message.
      const Json key = eval(*ix->key);
      return get_item(eval(*ix->obj), key, "[" + to_text(key) + "]");
    }
    if (auto* f = dynamic_cast<const FilterCall*>(&e)) {
      const Json v = eval(*f->value);
      std::vector<Json> args;
      for (const auto& a : f->args) args.push_back(eval(*a));
      return apply_filter(f->name, v, args);
    }
    if (auto* t = dynamic_cast<const Test*>(&e)) {
      // A missing name evaluates to undefined without failing, which is what lets "x is defined"
      // work. "x.y is defined" still fails when x itself is undefined, since get_item refuses it
      // first.
      const Json v = eval(*t->value);
      bool r = false;
      if (t->name == "defined")
        r = !is_undefined(v);
      else if (t->name == "undefined")
        r = is_undefined(v);
      else if (t->name == "none")
        r = !is_undefined(v) && v.is_null();
      else if (t->name == "number")
        r = !is_undefined(v) && v.is_number();
      else if (t->name == "string")
        r = !is_undefined(v) && v.is_string();
      else
        fail("unknown test '" + t->name + "'");
      return t->negate ? !r : r;
    }
    if (auto* u = dynamic_cast<const Unary*>(&e)) {
      const Json v = eval(*u->operand);
      if (u->op == "not") return !truthy(v);
      if (!is_num(v)) fail("bad operand type for unary " + u->op + ": " + type_name(v));
      if (u->op == "+") return v;
      if (is_int(v)) return -as_int(v);
      return -v.get<double>();
    }
    if (auto* c = dynamic_cast<const Conditional*>(&e)) {
      // Only the chosen side is evaluated, so "a.b if a is defined else 0" is fine without a.
      if (truthy(eval(*c->cond))) return eval(*c->then);
      return c->otherwise ? eval(*c->otherwise) : undefined();
    }
    if (auto* b = dynamic_cast<const Binary*>(&e)) {
      if (b->op == "and") {
        // "and" and "or" return one of their operands, not a boolean, and skip the right side when
        // the left decides: "" or "x" gives "x".
        Json l = eval(*b->left);
        return truthy(l) ? eval(*b->right) : l;
      }
      if (b->op == "or") {
        Json l = eval(*b->left);
        return truthy(l) ? l : eval(*b->right);
      }
      const Json l = eval(*b->left);
      const Json r = eval(*b->right);
      // ~, == and != are handled before the check for undefined: joining treats it as empty text
      // and equal() has a rule for it. The operators after the check need real values on both
      // sides.
      if (b->op == "~") return to_text(l) + to_text(r);
      if (b->op == "==") return equal(l, r);
      if (b->op == "!=") return !equal(l, r);
      if (is_undefined(l) || is_undefined(r)) fail("undefined value in '" + b->op + "'");
      if (b->op == "<") return compare(l, r) < 0;
      if (b->op == ">") return compare(l, r) > 0;
      if (b->op == "<=") return compare(l, r) <= 0;
      if (b->op == ">=") return compare(l, r) >= 0;
      // The operands swap places: the container is on the right in the template but comes first in
      // contains().
      if (b->op == "in") return contains(r, l);
      if (b->op == "not in") return !contains(r, l);
      return arith(b->op, l, r);
    }
    fail("unsupported expression");
  }

  std::string where_;
  // A reference, so the map must outlive the renderer.
  const std::map<std::string, Filter>& filters_;
  bool autoescape_;
  // Innermost scope last. The first is the copy of the context, and each running loop adds one.
  std::vector<Scope> scopes_;
  int line_ = 0;
};
}  // namespace

std::string Template::render(const Json& context) const {
  // Static because the renderer keeps a reference to the map it is given.
  static const std::map<std::string, Filter> no_filters;
  std::string out;
  Renderer r(name_, filters_ ? *filters_ : no_filters, autoescape_);
  r.render(*body_, context, out);
  return out;
}

Environment::Environment(Loader loader, bool autoescape)
    : loader_(std::move(loader)),
      autoescape_(autoescape),
      filters_(std::make_shared<std::map<std::string, Filter>>()) {}

// Templates already made by this environment see the new filter too, since they share the map and
// look names up while rendering. Adding a known name replaces the earlier filter.
void Environment::add_filter(const std::string& name, Filter filter) {
  (*filters_)[name] = std::move(filter);
}

// Does all the lexing and parsing, so a template with a syntax error throws here and no Template
// is returned. The name serves error messages alone; nothing is loaded by it.
Template Environment::from_string(const std::string& source, const std::string& name) const {
  Parser parser(lex(source, name), name);
  Template t;
  t.name_ = name;
  // The tree is const and held by shared pointer: copies of the template share it, and rendering
  // cannot change it.
  t.body_ = std::make_shared<const Body>(parser.parse_all());
  t.filters_ = filters_;
  t.autoescape_ = autoescape_;
  return t;
}

// Asks the loader and parses anew on each call, so a caller that renders often should keep the
// Template. An environment without a loader behaves as if no template existed.
Template Environment::get_template(const std::string& name) const {
  std::optional<std::string> source = loader_ ? loader_(name) : std::nullopt;
  if (!source) throw TemplateNotFound(name);
  return from_string(*source, name);
}

}  // namespace jinja
