/*
 * Reads an AWS resource policy into PolicyStatement values and answers questions about who may do
 * what. policy_statements evens out the forms the JSON may take, and policy_lets_service asks the
 * resulting statements about actions and services. For access from other accounts, a statement is
 * turned back into a small policy document and handed to references::foreign_grants, so that
 * judgement is made in one place.
 */
#include "drossmark/rules/kit/resource_policy.hpp"

#include <algorithm>
#include <cctype>

#include "drossmark/references/matching.hpp"

namespace drossmark::rules::kit {

std::vector<std::string> policy_texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array())
    for (const Json& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

namespace {

std::vector<PolicyPrincipal> principals_of(const Json& principal) {
  std::vector<PolicyPrincipal> out;
  // A bare string, normally "*", is filed under "AWS", so the foreign-grant checks, which look
  // only at that kind, see it too.
  if (principal.is_string()) out.push_back({"AWS", principal.get<std::string>()});
  if (principal.is_object())
    for (const auto& [kind, values] : principal.items())
      for (auto& value : policy_texts(values)) out.push_back({kind, std::move(value)});
  return out;
}

// The cast to unsigned char is needed because std::tower on a negative char value is undefined.
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool action_matches(std::string_view pattern, std::string_view action) {
  // A star takes the shortest run first and grows it when the rest fails to match.
  std::size_t p = 0, a = 0, star = std::string_view::npos, resume = 0;
  while (a < action.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || folded(pattern[p]) == folded(action[a]))) {
      ++p;
      ++a;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // For "s3:*Object" against "s3:GetObject" the star is met at position 3. The 'O' after it
      // fails on 'G', 'e' and 't', so resume moves from 3 to 6, where the rest matches.
      resume = a;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      a = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may be left over: "s3:GetObject*" matches "s3:GetObject", while "s3:GetObjectAcl"
  // does not.
  return p == pattern.size();
}

bool PolicyStatement::allows_any(const std::vector<std::string>& wanted) const {
  if (!allow) return false;
  auto named = [&](const std::vector<std::string>& patterns, const std::string& action) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return action_matches(p, action); });
  };
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& action) {
    // NotAction turns the test round: with "s3:Delete*" listed there, "s3:PutObject" is allowed
    // and "s3:DeleteObject" is not. A statement with neither member has no patterns and allows
    // nothing.
    return not_action ? !named(not_actions, action) : named(actions, action);
  });
}

bool PolicyStatement::names_service(const std::vector<std::string>& services) const {
  return std::any_of(principals.begin(), principals.end(), [&](const PolicyPrincipal& p) {
    return p.value == "*" ||
           (p.kind == "Service" && std::find(services.begin(), services.end(), p.value) != services.end());
  });
}

std::optional<std::vector<PolicyStatement>> policy_statements(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find("Statement");
  if (found == document.end()) return std::vector<PolicyStatement>{};
  if (!found->is_object() && !found->is_array()) return std::nullopt;
  std::vector<PolicyStatement> out;
  // A lone statement object is wrapped in an array of one; iterating over the object itself would
  // visit its member values instead.
  for (const Json& st : found->is_object() ? Json::array({*found}) : *found) {
    if (!st.is_object()) continue;
    PolicyStatement statement;
    statement.sid = json_string(st, "Sid").value_or("");
    statement.allow = json_string(st, "Effect").value_or("") == "Allow";
    if (const auto p = st.find("Principal"); p != st.end()) statement.principals = principals_of(*p);
    // Action wins when a statement carries both members, and NotAction is then not read.
    if (const auto a = st.find("Action"); a != st.end()) {
      statement.actions = policy_texts(*a);
    } else if (const auto n = st.find("NotAction"); n != st.end()) {
      statement.not_action = true;
      statement.not_actions = policy_texts(*n);
    }
    if (const auto c = st.find("Condition"); c != st.end()) statement.condition = *c;
    out.push_back(std::move(statement));
  }
  return out;
}

std::optional<bool> policy_lets_service(const Json& document, const std::vector<std::string>& services,
                                        const std::vector<std::string>& actions) {
  const auto statements = policy_statements(document);
  if (!statements) return std::nullopt;
  // One and the same statement must allow the action and name the service. Two statements that
  // each meet half of this do not add up to a yes.
  return std::any_of(statements->begin(), statements->end(), [&](const PolicyStatement& st) {
    return st.allows_any(actions) && st.names_service(services);
  });
}

namespace {
// The statement as written, with only these principals (one policy of one statement).
Json policy_of(const PolicyStatement& statement, const std::vector<std::string>& principals) {
  // All the principals are written under "AWS", so callers must pass values of that kind only. The
  // Sid is not carried over.
  Json st = {{"Effect", statement.allow ? "Allow" : "Deny"}, {"Principal", {{"AWS", principals}}}};
  if (statement.not_action)
    st["NotAction"] = statement.not_actions;
  else
    st["Action"] = statement.actions;
  // The condition has to travel along, since it can hold a "*" principal to the own account and so
  // decide whether the grant is foreign.
  if (!statement.condition.is_null()) st["Condition"] = statement.condition;
  return {{"Statement", Json::array({std::move(st)})}};
}
}  // namespace

bool foreign_principal(const PolicyStatement& statement, const PolicyPrincipal& principal,
                       const std::string& own_account) {
  if (!statement.allow || principal.kind != "AWS") return false;
  // The document names just this one principal, so a non-empty answer can only be about it and not
  // about its neighbours in the statement.
  return !references::foreign_grants(policy_of(statement, {principal.value}), own_account).empty();
}

std::vector<std::string> foreign_grants(const PolicyStatement& statement, const std::string& own_account) {
  if (!statement.allow) return {};
  std::vector<std::string> principals;
  for (const auto& p : statement.principals)
    if (p.kind == "AWS") principals.push_back(p.value);
  // A statement that names only services or other kinds ends here, before a policy with an empty
  // principal list would be built.
  if (principals.empty()) return {};
  return references::foreign_grants(policy_of(statement, principals), own_account);
}

}  // namespace drossmark::rules::kit
