#include "drossmark/rules/kit/functions.hpp"

#include <algorithm>
#include <cctype>

#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

std::shared_ptr<const core::CallResult> region_functions(const Scan& s) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "lambda", "ListFunctions", Json::object());
}

namespace {

// "https://abc123.lambda-url.eu-west-1.on.aws/" -> "abc123.lambda-url.eu-west-1.on.aws".
std::string url_host(const std::string& url) {
  std::string host = url;
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#:"));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::shared_ptr<const core::CallResult> lambda_read(const Scan& s, const std::string& operation,
                                                    const Json& input) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "lambda", operation, input);
}

}  // namespace

const std::vector<std::string>* FunctionVersions::of(const std::string& function_name) const {
  std::call_once(read_, [&] {
    try {
      for (const Json& page : lambda_read(s_, "ListFunctions", {{"FunctionVersion", "ALL"}})->pages_or_throw())
        for (const Json& fn : members(page, "Functions")) {
          const auto name = json_string(fn, "FunctionName");
          if (!name || name->empty()) continue;
          auto& numbers = by_name_[*name];  // the function is listed, if only with $LATEST
          if (auto number = json_string(fn, "Version"); number && !number->empty() && *number != "$LATEST")
            numbers.push_back(*number);
        }
      listed_ = true;
    } catch (const ::aws::Error&) {
      by_name_.clear();  // the listing's failure is the reference map's to record: versions are read per function
    }
  });
  if (!listed_) return nullptr;
  const auto it = by_name_.find(function_name);
  return it == by_name_.end() ? nullptr : &it->second;
}

std::vector<std::string> function_url_hosts(const Scan& s, const std::string& function_name) {
  std::vector<std::string> hosts;
  for (const Json& page :
       lambda_read(s, "ListFunctionUrlConfigs", {{"FunctionName", function_name}})->pages_or_throw())
    for (const Json& config : members(page, "FunctionUrlConfigs"))
      if (auto url = json_string(config, "FunctionUrl"); url && !url->empty())
        if (const std::string host = url_host(*url);
            !host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
          hosts.push_back(host);
  return hosts;
}

namespace {

// A function's qualifiers whose policies are read at once ahead: a function with several aliases or
// published versions waits one round trip for them, not one each.
constexpr std::size_t QUALIFIER_POLICIES_AT_ONCE = 4;

// function_policies, recording its failures or (ahead) only making the reads.
FunctionPolicies read_policies(const Scan& s, const std::string& function_arn, const std::string& function_name,
                               const FunctionVersions* versions, bool record) {
  FunctionPolicies out;
  // Told once per operation and reason for the function (its qualifiers' policies named together), and
  // recorded once: one function unjudged, however many of its qualifiers failed.
  auto failed_as = [&](const std::string& operation, const std::string& reason, const std::exception* e,
                       const std::string& detail) {
    if (!record) return;
    auto same = std::find_if(out.unread.begin(), out.unread.end(), [&](const references::UnreadSource& u) {
      return u.operation == "lambda:" + operation && u.reason == reason;
    });
    if (same == out.unread.end()) {
      if (e)
        s.absorb_failure("lambda:" + operation, *e, 1);
      else
        s.absorb_failure("lambda:" + operation, reason, 1);
      out.unread.push_back({.operation = "lambda:" + operation, .reason = reason, .detail = detail});
    } else if (same->detail.empty() || detail.empty()) {
      same->detail = "";  // the function's own policy among them: the whole read
    } else {
      same->detail += ", " + detail.substr(detail.rfind("the policy of ", 0) == 0 ? 14 : 0);
    }
  };
  auto failed = [&](const std::string& operation, const std::exception& e, const std::string& detail) {
    failed_as(operation, error_name(e), &e, detail);
  };
  // The qualifiers that may carry a policy of their own: every alias, every published version.
  std::vector<std::pair<std::string, bool>> qualifiers = {{"", false}};
  try {
    for (const Json& page : lambda_read(s, "ListAliases", {{"FunctionName", function_arn}})->pages_or_throw())
      for (const Json& alias : members(page, "Aliases"))
        if (auto name = json_string(alias, "Name"); name && !name->empty())
          qualifiers.emplace_back(*name, true);
  } catch (const ::aws::Error& e) {
    failed("ListAliases", e, "the policies of its aliases");
  }
  const std::vector<std::string>* listed = versions ? versions->of(function_name) : nullptr;
  if (listed) {
    for (const auto& number : *listed) qualifiers.emplace_back(number, false);
  } else {
    try {
      for (const Json& page :
           lambda_read(s, "ListVersionsByFunction", {{"FunctionName", function_arn}})->pages_or_throw())
        for (const Json& version : members(page, "Versions"))
          if (auto number = json_string(version, "Version"); number && !number->empty() && *number != "$LATEST")
            qualifiers.emplace_back(*number, false);
    } catch (const ::aws::Error& e) {
      failed("ListVersionsByFunction", e, "the policies of its published versions");
    }
  }
  auto policy_input = [&](const std::string& qualifier) {
    // Asked by the function's ARN, as the reference map and the other rules ask: one read for all.
    Json input = {{"FunctionName", function_arn}};
    if (!qualifier.empty()) input["Qualifier"] = qualifier;
    return input;
  };
  if (!record) {
    // Ahead: the qualifiers' policies side by side (each still waits its turn at GetPolicy's rate), their
    // answers and failures kept in the shared reads for the walk.
    core::for_each_at_once(qualifiers.size(), std::min(qualifiers.size(), QUALIFIER_POLICIES_AT_ONCE),
                           [&](std::size_t i) { lambda_read(s, "GetPolicy", policy_input(qualifiers[i].first)); });
    return out;
  }
  for (const auto& [qualifier, alias] : qualifiers) {
    const Json input = policy_input(qualifier);
    QualifiedPolicy policy{.qualifier = qualifier, .alias = alias, .policy = nullptr};
    const std::string detail =
        qualifier.empty() ? "" : "the policy of " + std::string(alias ? "alias " : "version ") + qualifier;
    try {
      const Json answer = lambda_read(s, "GetPolicy", input)->answer_or_throw();
      const std::string text = json_string(answer, "Policy").value_or("");
      if (text.empty()) {
        // Answered without the policy (Lambda answers ResourceNotFoundException where there is none):
        // who may invoke it is not known.
        failed_as("GetPolicy", references::ANSWER_WITHOUT_ITEM, nullptr, detail);
        continue;
      }
      policy.policy = Json::parse(text, nullptr, false);
    } catch (const ::aws::ServiceError& e) {
      // Lambda answers a qualifier (or function) without a policy with ResourceNotFoundException.
      if (e.code() != "ResourceNotFoundException") {
        failed("GetPolicy", e, detail);
        continue;
      }
    } catch (const ::aws::Error& e) {
      failed("GetPolicy", e, detail);
      continue;
    }
    out.policies.push_back(std::move(policy));
  }
  return out;
}

}  // namespace

FunctionPolicies function_policies(const Scan& s, const std::string& function_arn, const std::string& function_name,
                                   const FunctionVersions* versions) {
  return read_policies(s, function_arn, function_name, versions, true);
}

void read_function_policies_ahead(const Scan& s, const std::string& function_arn, const std::string& function_name,
                                  const FunctionVersions* versions) {
  read_policies(s, function_arn, function_name, versions, false);
}

}  // namespace drossmark::rules::kit
