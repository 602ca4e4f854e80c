/*
 * Turns an API call written as "service:Operation" into its IAM action, and sorts refused calls by
 * what refused them. Naming runs from the specific to the general: the source table's own action,
 * then the renamed operations, then the services named by HTTP method, and last an IAM prefix
 * joined to the operation. The name lists and signing names come from embedded data, read on first
 * use and kept for the life of the process. The refusal functions pass their input to
 * core::failure_verdict and translate its verdict.
 */
#include "drossmark/references/iam_actions.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "aws/api.hpp"
#include "drossmark/core/failure_verdict.hpp"
#include "aws/wire.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {
namespace failure = core::failure_verdict;

namespace {
// A missing key and a value that is not a string both give "", so callers test for emptiness
// instead of catching a type error.
std::string text_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Throws when the document is not embedded or one of its four lists is absent; a missing field
// inside an entry only becomes "".
IamNames parse_iam_names() {
  const auto text = embedded::get("data/iam_names.json");
  if (!text) throw std::runtime_error("data/iam_names.json is not embedded");
  const Json doc = Json::parse(*text);
  IamNames names;
  auto prefixes = [](const Json& list) {
    std::vector<IamNames::Prefix> out;
    for (const auto& e : list)
      out.push_back({.service = text_of(e, "service"), .signing_name = text_of(e, "signing_name"),
                     .iam_prefix = text_of(e, "iam_prefix")});
    return out;
  };
  names.prefixes = prefixes(doc.at("prefixes"));
  names.http_method_services = prefixes(doc.at("http_method_actions"));
  for (const auto& e : doc.at("actions"))
    names.renamed.push_back(
        {.service = text_of(e, "service"), .operation = text_of(e, "operation"), .iam_action = text_of(e, "iam_action")});
  for (const auto& e : doc.at("on_behalf")) names.on_behalf.push_back(text_of(e, "iam_action"));
  return names;
}

// The signing name of an embedded model (metadata signingName, else endpointPrefix), "" for a name that
// is no model's ("elasticloadbalancing"). Only the model's small metadata object is parsed: loading every
// model to name the actions of the reference table would parse megabytes the scan may never call.
std::string signing_name_of(const std::string& service) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  // Held through the parse as well as the lookup, so concurrent callers neither race on the map
  // nor scan the same model twice.
  std::lock_guard lock(mu);
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  std::string name;
  const auto text = service.empty() ? std::nullopt : embedded::get("lib/aws/models/" + service + ".json");
  const auto at = text ? text->find("\"metadata\":") : std::string_view::npos;
  if (at != std::string_view::npos) {
    // Braces are counted from the object's opening one to its match, skipping those inside
    // strings: in {"a":"}"} the quoted brace leaves depth at 1 and the last one brings it to 0.
    const std::size_t start = text->find('{', at);
    std::size_t depth = 0, end = start;
    bool in_text = false;
    for (; end < text->size(); ++end) {
      const char c = (*text)[end];
      if (in_text) {
        // Steps over the escaped character, so an escaped quote does not end the string.
        if (c == '\\') ++end;
        else if (c == '"') in_text = false;
      } else if (c == '"') {
        in_text = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    if (start != std::string_view::npos && end < text->size()) {
      // Parsed without exceptions: malformed metadata gives a discarded value, in which text_of
      // finds nothing.
      const Json metadata = Json::parse(text->substr(start, end - start + 1), nullptr, false);
      name = text_of(metadata, "signingName");
      if (name.empty()) name = text_of(metadata, "endpointPrefix");
    }
  }
  // An empty name is cached too, so a service without a model is looked up once.
  cache.emplace(service, name);
  return name;
}
}  // namespace

const IamNames& iam_names() {
  static const IamNames names = parse_iam_names();
  return names;
}

// The first match wins: the prefix list by service or signing name, then the HTTP-method list,
// then the model's signing name, and last the service name unchanged.
std::string iam_prefix(const std::string& service) {
  const IamNames& names = iam_names();
  for (const auto& p : names.prefixes)
    if (p.service == service || p.signing_name == service) return p.iam_prefix;
  for (const auto& p : names.http_method_services)
    if (p.service == service) return p.iam_prefix;
  if (std::string signing = signing_name_of(service); !signing.empty()) return signing;
  return service;
}

// The service may be given by its own name or by its IAM prefix when matching a renamed operation;
// the operation is compared first, which spares working out prefixes for the other entries.
std::string iam_action_for(const std::string& service, const std::string& operation) {
  const IamNames& names = iam_names();
  for (const auto& r : names.renamed)
    if (r.operation == operation && (r.service == service || iam_prefix(r.service) == service)) return r.iam_action;
  for (const auto& p : names.http_method_services) {
    if (p.service != service) continue;
    // Without an embedded model there is no HTTP method to read, so the name falls through to
    // prefix and operation.
    if (!embedded::get("lib/aws/models/" + service + ".json")) continue;
    if (auto model = ::aws::ServiceModel::load(service); model->has_operation(operation)) {
      const Json& op = model->operation(operation);
      if (auto http = op.find("http"); http != op.end() && http->contains("method"))
        return p.iam_prefix + ":" + http->at("method").get<std::string>();
    }
  }
  return iam_prefix(service) + ":" + operation;
}

// Returns "" unless there is text on both sides of the first colon: "s3:GetBucketPolicy my-bucket"
// splits into "s3" and "GetBucketPolicy", while "s3:" gives "".
std::string iam_action_of(const std::string& operation) {
  // "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization", "s3:GetBucketPolicy my-bucket": the
  // call is the part before the space.
  const std::string call = operation.substr(0, operation.find(' '));
  const auto colon = call.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == call.size()) return "";
  const std::string service = call.substr(0, colon), name = call.substr(colon + 1);
  for (const auto& source : source_table()->sources) {
    if (source.service != service) continue;
    if (source.operation == name) return source.iam_action;
    // A source can carry a second, following call, which has an action of its own.
    if (source.follows && source.follows->operation == name) return source.follows->iam_action;
  }
  return iam_action_for(service, name);
}

// The set leaves the result sorted and without duplicates; operations that yield no action are
// dropped.
std::vector<std::string> iam_actions_of(const std::vector<std::string>& operations) {
  std::set<std::string> out;
  for (const auto& op : operations)
    if (auto action = iam_action_of(op); !action.empty()) out.insert(std::move(action));
  return {out.begin(), out.end()};
}

// What a refusal comes to is decided by core::failure_verdict; these keep the names the map's callers
// know.
std::string refusal_of(std::string_view message) { return failure::reason_in(message); }

bool refused_by_resource_policy(std::string_view refusal) {
  // Only the message is at hand here, so a fixed access-denied code stands beside it for the
  // verdict.
  return failure::of("AccessDenied", refusal).by == failure::Refuser::RESOURCE;
}

bool closed_by_organization(std::string_view refusal) {
  return failure::of("AccessDenied", refusal).by_organization();
}

bool failure_closed_by_organization(std::string_view failure_name) {
  return failure::of_name(failure_name).by_organization();
}

bool is_refusal_code(std::string_view code) { return failure::is_refusal_code(code); }

// The order of the tests matters: a refusal by the resource is reported as such even if a later
// test would also hold, and DENIED is what remains.
RefusalKind refusal_kind(std::string_view error_code, std::string_view refusal) {
  const failure::Verdict v = failure::of(error_code, refusal);
  if (!v.refused()) return RefusalKind::NONE;
  if (v.by == failure::Refuser::RESOURCE) return RefusalKind::BY_RESOURCE;
  if (v.unexplained()) return RefusalKind::UNEXPLAINED;
  if (v.grant_ends_it()) return RefusalKind::NOT_GRANTED;
  return RefusalKind::DENIED;
}

std::string failure_name(const std::exception& e) { return failure::name_of(e); }

std::pair<std::string, std::string> split_failure_name(std::string_view name) { return failure::split_name(name); }

}  // namespace drossmark::references
