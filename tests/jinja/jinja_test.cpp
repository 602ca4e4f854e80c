/*
 * Checks the template engine by rendering short in-memory templates and comparing the whole output
 * or the whole error text. A helper builds a fresh environment for each source, so no template or
 * filter state carries from one case to the next. The last checks go through a loader callback
 * instead, to cover lookup by name.
 */
#include "jinja/jinja.hpp"

#include <gtest/gtest.h>

namespace jinja {
namespace {

std::string render(const std::string& source, const Json& context = Json::object()) {
  Environment env(nullptr);
  // Registered before parsing the source; with n = 3, a bare twice gives 6 and twice(1) gives 3 *
  // 2 + 1 = 7.
  env.add_filter("twice", [](const Json& v, const std::vector<Json>& args) {
    return Json(v.get<long long>() * 2 + (args.empty() ? 0 : args[0].get<long long>()));
  });
  // The name given here is the prefix the error cases expect in their messages.
  return env.from_string(source, "t.j2").render(context);
}

TEST(Jinja, RendersTheSubsetOurTemplateUses) {
  const Json ctx = {{"name", "<Ann & \"Bo\">"},
                    {"n", 3},
                    {"x", 2.5},
                    {"flag", false},
                    {"none", nullptr},
                    {"items", {"a", "b", "c"}},
                    {"rows", Json::array({{{"label", "L1"}, {"v", 1}}, {{"label", "L2"}, {"v", 2}}})},
                    {"counts", {{"P1", 2}}}};
  // Escaping applies at output, so name|length counts the 12 raw characters. Floor division rounds
  // down: -7 // 2 is -4. 2.675 rounds to 2.67 because its nearest double lies just below it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hi {{ name }}!", "Hi &lt;Ann &amp; &#34;Bo&#34;&gt;!"},
      {"{{ n }} {{ x }} {{ flag }} {{ none }} {{ missing }}.", "3 2.5 False None ."},
      {"{{ n + 1 }} {{ n * x }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ 1 / 4 }}", "4 7.5 3 -4 1 0.25"},
      {"{{ 'a' ~ n ~ \"b\" }}", "a3b"},
      {"{% if n > 2 and not flag %}yes{% elif n %}mid{% else %}no{% endif %}", "yes"},
      {"{% if flag %}a{% elif none is none %}b{% endif %}", "b"},
      {"{% if missing is defined %}d{% else %}u{% endif %}{% if 'b' in items %}!{% endif %}", "u!"},
      {"{% for i in items %}{{ loop.index }}{{ i }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1a,2b,3c"},
      {"{% for r in rows %}{{ r.label }}={{ r['v'] }};{% endfor %}", "L1=1;L2=2;"},
      {"{% for r in missing %}x{% else %}empty{% endfor %}", "empty"},
      {"{{ counts['P1']|default(0) }}/{{ counts['P2']|default(0) }}", "2/0"},
      {"{{ items|join(', ')|upper }} {{ items|length }} {{ name|length }}", "A, B, C 3 12"},
      {"{{ n|twice }} {{ n|twice(1) }}", "6 7"},
      {"{% set total = n * 2 %}{{ total }}", "6"},
      {"a {#- comment -#} b", "ab"},
      {"<p>\n  {%- if n -%}\n  x\n  {%- endif %}\n</p>", "<p>x\n</p>"},
      {"{{ 'yes' if n == 3 else 'no' }} {{ [1, 2]|length }}", "yes 2"},
      {"{ not a tag } {{ x|round(1) }} {{ 2.675|round(2) }}", "{ not a tag } 2.5 2.67"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(render(source, ctx), expected) << source;
}

TEST(Jinja, ErrorsNameTheTemplateAndLine) {
  // An unclosed block reports the line of its opening tag, 2 here, not the end of input. Printing
  // an undefined value gives nothing, but reading an attribute of it is an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line\n{% if x %}open", "t.j2, line 2: missing 'endif' for the tag opened here"},
      {"{% while x %}{% endwhile %}", "t.j2, line 1: unknown tag 'while'"},
      {"\n\n{{ x | nosuch }}", "t.j2, line 3: unknown filter 'nosuch'"},
      {"{{ missing.attr }}", "t.j2, line 1: an undefined value has no attribute or item 'attr'"},
      {"{{ x.f() }}", "t.j2, line 1: calls are not supported"},
      {"{{ 'a' + 1 }}", "t.j2, line 1: unsupported operand types for +: string and int"},
      {"{{ x", "t.j2, line 1: unclosed '{{'"},
      {"{{ 1 / 0 }}", "t.j2, line 1: division by zero"},
  };
  for (const auto& [source, message] : cases) {
    try {
      render(source, {{"x", 1}});
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << source;
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), message) << source;
    }
  }
  // An empty optional from the loader means no such template, which get_template turns into
  // TemplateNotFound before any rendering.
  Environment env([](const std::string& name) -> std::optional<std::string> {
    if (name == "there.j2") return std::string("ok");
    return std::nullopt;
  });
  EXPECT_EQ(env.get_template("there.j2").render(Json::object()), "ok");
  EXPECT_THROW(env.get_template("gone.j2"), TemplateNotFound);
}

}  // namespace
}  // namespace jinja
