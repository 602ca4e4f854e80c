#include "support/references_support.hpp"

#include "drossmark/references/source_table.hpp"

namespace drossmark::testing {

namespace {

// The answer that holds nothing at the path: the members down to its first list or map, that one empty
// ({"AutoScalingGroups": []}, {"DistributionList": {"Items": []}}); a path without one adds nothing (the
// member is absent, as AWS leaves out what is not set).
void add_empty(Json& answer, const std::string& path) {
  Json* node = &answer;
  std::size_t start = 0;
  while (start < path.size()) {
    const auto dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const auto open = part.find_first_of("[{");
    const std::string name = part.substr(0, open);
    if (open != std::string::npos) {
      if (!name.empty() && !node->contains(name)) (*node)[name] = part[open] == '[' ? Json::array() : Json::object();
      return;
    }
    if (dot == std::string::npos || name.empty()) return;
    Json& child = (*node)[name];
    if (!child.is_object()) child = Json::object();
    node = &child;
    start = dot + 1;
  }
}

Json pruned(Json answer) {
  // Members that only lead to nothing (no list below them) are left out, as AWS would.
  if (!answer.is_object()) return answer;
  Json out = Json::object();
  for (auto& [key, value] : answer.items()) {
    if (value.is_object() && !value.empty()) {
      Json inner = pruned(value);
      if (!inner.empty()) out[key] = std::move(inner);
    } else if (!value.is_object()) {
      out[key] = std::move(value);
    }
  }
  return out;
}

}  // namespace

void script_no_references(FakeAws& aws) {
  const auto table = references::source_table();
  for (const auto& source : table->sources) {
    Json answer = Json::object();
    for (const auto& field : source.fields) add_empty(answer, field.path);
    aws.fallback(source.service, source.operation, pruned(std::move(answer)));
    // Every listing of a chain, in its own service (an ECS cluster's services, an events rule's targets).
    for (const references::SourceFollow* f = source.follows ? &*source.follows : nullptr; f; f = f->follows.get()) {
      Json listing = Json::object();
      add_empty(listing, f->items);
      aws.fallback(f->service.empty() ? source.service : f->service, f->operation, pruned(std::move(listing)));
    }
    if (source.resolves_parameters()) aws.fallback("ssm", "GetParameters", {{"Parameters", Json::array()}, {"InvalidParameters", Json::array()}});
  }
  // Buckets are also named through the account's access points, of a region or Multi-Region: none here.
  aws.fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws.fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  // Every account has its default event bus: AWS lists it even where nothing else is configured, and
  // rules are listed per bus.
  aws.fallback("events", "ListEventBuses",
               {{"EventBuses", {{{"Name", "default"}, {"Arn", "arn:aws:events:us-east-1:111122223333:event-bus/default"}}}}});
}

void fail_reference_source(FakeAws& aws, const std::string& service, const std::string& operation,
                           const std::string& code) {
  aws.fail(service, operation, code, "scripted failure of a reference source");
}

}  // namespace drossmark::testing
