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

std::vector<std::string> function_url_hosts(const Scan& s, const std::string& function_arn) {
  std::vector<std::string> hosts;
  for (const Json& page :
       lambda_read(s, "ListFunctionUrlConfigs", {{"FunctionName", function_arn}})->pages_or_throw())
    for (const Json& config : members(page, "FunctionUrlConfigs"))
      if (auto url = json_string(config, "FunctionUrl"); url && !url->empty())
        if (const std::string host = url_host(*url);
            !host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
          hosts.push_back(host);
  return hosts;
}

FunctionPolicies function_policies(const Scan& s, const std::string& function_arn) {
  FunctionPolicies out;
  auto failed = [&](const std::string& operation, const std::exception& e, const std::string& detail) {
    s.absorb_failure("lambda:" + operation, e);
    out.unread.push_back({.operation = "lambda:" + operation, .reason = error_name(e), .detail = detail});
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
  try {
    for (const Json& page :
         lambda_read(s, "ListVersionsByFunction", {{"FunctionName", function_arn}})->pages_or_throw())
      for (const Json& version : members(page, "Versions"))
        if (auto number = json_string(version, "Version"); number && !number->empty() && *number != "$LATEST")
          qualifiers.emplace_back(*number, false);
  } catch (const ::aws::Error& e) {
    failed("ListVersionsByFunction", e, "the policies of its published versions");
  }
  for (const auto& [qualifier, alias] : qualifiers) {
    // Asked by the function's ARN, as the reference map and the other rules ask: one read for all.
    Json input = {{"FunctionName", function_arn}};
    if (!qualifier.empty()) input["Qualifier"] = qualifier;
    QualifiedPolicy policy{.qualifier = qualifier, .alias = alias, .policy = nullptr};
    try {
      const Json answer = lambda_read(s, "GetPolicy", input)->answer_or_throw();
      if (const std::string text = json_string(answer, "Policy").value_or(""); !text.empty())
        policy.policy = Json::parse(text, nullptr, false);
    } catch (const ::aws::ServiceError& e) {
      // Lambda answers a qualifier (or function) without a policy with ResourceNotFoundException.
      if (e.code() != "ResourceNotFoundException") {
        failed("GetPolicy", e,
               qualifier.empty() ? ""
                                 : "the policy of " + std::string(alias ? "alias " : "version ") + qualifier);
        continue;
      }
    } catch (const ::aws::Error& e) {
      failed(
          "GetPolicy", e,
          qualifier.empty() ? "" : "the policy of " + std::string(alias ? "alias " : "version ") + qualifier);
      continue;
    }
    out.policies.push_back(std::move(policy));
  }
  return out;
}

}  // namespace drossmark::rules::kit
