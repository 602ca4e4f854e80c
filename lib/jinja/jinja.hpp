#pragma once
// The subset of the Jinja template language our HTML report uses, over JSON values.
//
//   jinja::Environment env(loader);             // HTML autoescape on by default
//   env.add_filter("commafy", [](const Json& v, const std::vector<Json>& args) { ... });
//   jinja::Template t = env.get_template("report.html.j2");
//   std::string html = t.render(context);       // context: a JSON object of named values
//
// Supported: text; {{ expression }}; {# comments #}; {% if %} / {% elif %} / {% else %} / {% endif %};
// {% for x in seq %} ... {% else %} ... {% endfor %} with loop.index, loop.index0, loop.first,
// loop.last, loop.length, loop.revindex; {% set name = expression %}; "-" whitespace control at either
// end of a tag. Expressions: string, integer and float literals, true/false/none, list literals,
// names, attribute (a.b) and index (a[b]) access, filters with arguments (x|f(1)), tests (x is
// defined / none / number / string, with "not"), "not", "and", "or", "in", "not in", comparisons,
// + - * / // %, "~" concatenation and "a if c else b".
// Built-in filters: length, default (d), upper, lower, join, first, last, int, float, string, round,
// abs. There is no "safe": with autoescape every {{ }} is HTML-escaped.
//
// Anything else is a jinja::TemplateError whose message names the template and the line.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/util/json.hpp"

namespace jinja {

using Json = drossmark::Json;

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TemplateNotFound : public TemplateError {
 public:
  explicit TemplateNotFound(const std::string& name) : TemplateError("template not found: " + name) {}
};

// A filter: the value left of "|" and the arguments in parentheses.
using Filter = std::function<Json(const Json& value, const std::vector<Json>& args)>;
// Template source by name; nullopt when there is none.
using Loader = std::function<std::optional<std::string>(const std::string& name)>;

struct Node;

class Template {
 public:
  std::string render(const Json& context) const;
  const std::string& name() const { return name_; }

 private:
  friend class Environment;
  std::string name_;
  std::shared_ptr<const std::vector<std::unique_ptr<Node>>> body_;
  std::shared_ptr<const std::map<std::string, Filter>> filters_;
  bool autoescape_ = true;
};

class Environment {
 public:
  explicit Environment(Loader loader, bool autoescape = true);
  void add_filter(const std::string& name, Filter filter);
  // Loads and parses the template (TemplateNotFound, TemplateError on a syntax error).
  Template get_template(const std::string& name) const;
  // Parses a template from its source text.
  Template from_string(const std::string& source, const std::string& name = "<string>") const;

 private:
  Loader loader_;
  bool autoescape_;
  std::shared_ptr<std::map<std::string, Filter>> filters_;
};

// "&", "<", ">", '"' and "'" as HTML entities.
std::string escape_html(const std::string& text);

}  // namespace jinja
