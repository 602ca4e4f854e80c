#include "drossmark/references/closures.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/references/iam_actions.hpp"

namespace drossmark::references {
namespace {
namespace failure = core::failure_verdict;

// The actions AWS's region-deny guardrails leave open in a denied region (the NotAction lists of AWS's
// own examples): the global services, whose one endpoint answers for every region, and the few regional
// actions a console or a scanner needs to find its way (describing the regions and gateways, listing the
// buckets and their location). An entry ending in ":" is the whole service. By IAM's names.
constexpr std::string_view EXEMPT[] = {
    "a4b:", "access-analyzer:", "account:", "acm:", "artifact:", "aws-marketplace:", "aws-portal:", "billing:",
    "budgets:", "ce:", "chatbot:", "chime:", "cloudfront:", "cloudtrail:LookupEvents", "compute-optimizer:",
    "config:", "cost-optimization-hub:", "cur:", "devicefarm:", "directconnect:", "ec2:DescribeRegions",
    "ec2:DescribeTransitGateways", "ec2:DescribeVpnGateways", "ecr-public:", "fms:", "globalaccelerator:",
    "health:", "iam:", "importexport:", "kms:", "lightsail:Get", "networkmanager:", "organizations:", "pricing:",
    "route53:", "route53domains:", "route53-recovery-", "s3:GetAccountPublic", "s3:GetBucketLocation",
    "s3:ListAllMyBuckets", "s3:ListMultiRegionAccessPoints", "s3:GetMultiRegionAccessPoint",
    "s3:ListStorageLensConfigurations", "savingsplans:", "shield:", "sso:", "sts:", "support:", "tag:GetResources",
    "trustedadvisor:", "waf:", "waf-regional:", "wafv2:", "wellarchitected:"};
}  // namespace

bool exempt_from_region_guardrails(const std::string& service, const std::string& operation) {
  const std::string action = iam_action_for(service, operation);
  return std::any_of(std::begin(EXEMPT), std::end(EXEMPT),
                     [&](std::string_view e) { return action.rfind(e, 0) == 0; });
}

const std::vector<ProbeRead>& region_probes() {
  // Regional services nearly every account uses, whose account-level reads no region-deny guardrail of
  // AWS's leaves open and no allow-list an account could work under refuses all at once.
  static const std::vector<ProbeRead> PROBES = {
      {"lambda", "GetAccountSettings"}, {"ec2", "DescribeAccountAttributes"}, {"dynamodb", "DescribeLimits"}};
  return PROBES;
}

std::optional<ProbeRead> service_probe(const std::string& service) {
  // Each an account-level read (no resource named, none listed) of another kind than the listings and
  // item reads the scan otherwise makes of the service.
  static const std::map<std::string, std::string, std::less<>> PROBES = {
      {"autoscaling", "DescribeAccountLimits"},
      {"cloudformation", "DescribeAccountLimits"},
      {"dynamodb", "DescribeLimits"},
      {"ec2", "DescribeAccountAttributes"},
      {"ecs", "ListAccountSettings"},
      {"emr", "GetBlockPublicAccessConfiguration"},
      {"glue", "GetDataCatalogEncryptionSettings"},
      {"iot", "GetIndexingConfiguration"},
      {"kafka", "GetCompatibleKafkaVersions"},
      {"lambda", "GetAccountSettings"},
      {"logs", "DescribeQueryDefinitions"},
      {"rds", "DescribeAccountAttributes"},
      {"sagemaker", "GetSagemakerServicecatalogPortfolioStatus"},
      {"sns", "GetSMSAttributes"},
  };
  const auto it = PROBES.find(service);
  if (it == PROBES.end()) return std::nullopt;
  return ProbeRead{.service = service, .operation = it->second};
}

std::vector<ProbeRead> probe_reads() {
  std::vector<ProbeRead> out = region_probes();
  for (const char* service : {"autoscaling", "cloudformation", "dynamodb", "ec2", "ecs", "emr", "glue", "iot",
                              "kafka", "lambda", "logs", "rds", "sagemaker", "sns"}) {
    const auto p = service_probe(service);
    if (p && std::none_of(out.begin(), out.end(), [&](const ProbeRead& r) {
          return r.service == p->service && r.operation == p->operation;
        }))
      out.push_back(*p);
  }
  return out;
}

void Closures::answered(const std::string& region, const std::string& service, const std::string& operation) const {
  (void)operation;
  std::lock_guard lock(state_->mu);
  ++state_->regions[region].services[service].answered;
}

void Closures::failed(const std::string& region, const std::string& service, const std::string& operation,
                      const std::string& failure_name) const {
  const failure::Verdict verdict = failure::of_name(failure_name);
  // A slowed or lost read says nothing of what a policy allows; a read not sent was counted when it was
  // kept back.
  if (verdict.transient() || verdict.kind == failure::Kind::OUT_OF_TIME || verdict.kind == failure::Kind::BUDGET ||
      verdict.closed())
    return;
  std::lock_guard lock(state_->mu);
  Service& s = state_->regions[region].services[service];
  if (!verdict.by_organization()) {
    ++s.other_failures;
    return;
  }
  s.refused.insert(operation);
  if (s.refusal.empty()) s.refusal = failure_name;
}

void Closures::set_prober(Prober prober, std::vector<std::string> regions) const {
  std::lock_guard judging(state_->judging);
  if (state_->prober) return;
  state_->prober = std::move(prober);
  state_->compared = std::move(regions);
}

bool Closures::has_prober() const {
  std::lock_guard judging(state_->judging);
  return static_cast<bool>(state_->prober);
}

std::string Closures::probe(const std::string& region, const ProbeRead& read) const {
  const auto key = std::pair{region, read.service + ":" + read.operation};
  if (const auto it = state_->probed.find(key); it != state_->probed.end()) return it->second;
  std::string name;
  try {
    name = state_->prober(region, read);
  } catch (const std::exception& e) {
    name = failure::name_of(e);
  }
  state_->probed.emplace(key, name);
  return name;
}

bool Closures::probes_refused(const std::string& region) const {
  return std::all_of(region_probes().begin(), region_probes().end(), [&](const ProbeRead& p) {
    return failure::of_name(probe(region, p)).by_organization();
  });
}

bool Closures::judge_region(const std::string& region) const {
  if (!probes_refused(region)) return false;
  // Refused there: closed only if another region of the account answers them (a guardrail on regions);
  // a region already found closed is not asked again.
  std::vector<std::string> others = state_->compared;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [name, r] : state_->regions)
      if (std::find(others.begin(), others.end(), name) == others.end()) others.push_back(name);
  }
  for (const auto& other : others) {
    if (other == region) continue;
    {
      std::lock_guard lock(state_->mu);
      const auto it = state_->regions.find(other);
      if (it != state_->regions.end() && it->second.judged == Judged::CLOSED) continue;
    }
    const bool open = std::none_of(region_probes().begin(), region_probes().end(), [&](const ProbeRead& p) {
      return failure::of_name(probe(other, p)).by_organization();
    });
    if (open) return true;
  }
  return false;
}

bool Closures::judge(const std::string& region, const std::string& service) const {
  std::lock_guard judging(state_->judging);
  if (!state_->prober) return service_closed(region, service);
  bool region_judged = false;
  {
    std::lock_guard lock(state_->mu);
    region_judged = state_->regions[region].judged != Judged::NOT_YET;
  }
  if (!region_judged) {
    const bool closed = judge_region(region);
    std::lock_guard lock(state_->mu);
    Region& r = state_->regions[region];
    r.judged = closed ? Judged::CLOSED : Judged::OPEN;
    if (closed) r.refusal = state_->probed.at({region, region_probes().front().service + ":" +
                                                          region_probes().front().operation});
  }
  bool service_judged = false;
  {
    std::lock_guard lock(state_->mu);
    const Region& r = state_->regions[region];
    if (r.judged == Judged::CLOSED) return true;
    service_judged = r.services.count(service) && r.services.at(service).judged != Judged::NOT_YET;
  }
  if (!service_judged) {
    const auto read = service_probe(service);
    const std::string name = read ? probe(region, *read) : std::string();
    const bool closed = read && failure::of_name(name).by_organization();
    std::lock_guard lock(state_->mu);
    Service& s = state_->regions[region].services[service];
    s.judged = closed ? Judged::CLOSED : Judged::OPEN;
    if (closed && s.refusal.empty()) s.refusal = name;
  }
  return service_closed(region, service);
}

bool Closures::service_closed_locked(const Region& r, const std::string& service) const {
  if (r.judged == Judged::CLOSED) return true;
  const auto it = r.services.find(service);
  return it != r.services.end() && it->second.judged == Judged::CLOSED && it->second.answered == 0;
}

bool Closures::service_closed(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  return it != state_->regions.end() && service_closed_locked(it->second, service);
}

bool Closures::region_closed(const std::string& region) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  return it != state_->regions.end() && it->second.judged == Judged::CLOSED;
}

bool Closures::refused_whole(const std::string& region, const std::string& service) const {
  return service_closed(region, service);
}

bool Closures::one_refusal_only(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  if (it == state_->regions.end()) return false;
  const auto s = it->second.services.find(service);
  return s != it->second.services.end() && s->second.answered == 0 && s->second.other_failures == 0 &&
         s->second.refused.size() == 1;
}

std::optional<std::string> Closures::refusal_for(const std::string& region, const std::string& service,
                                                 const std::string& operation) const {
  std::string refusal;
  bool whole_region = false;
  {
    std::lock_guard lock(state_->mu);
    const auto it = state_->regions.find(region);
    if (it == state_->regions.end()) return std::nullopt;
    const Region& r = it->second;
    const auto s = r.services.find(service);
    if (r.judged == Judged::CLOSED) {
      // A service that answered there is open there, whatever the region: its reads are sent.
      if (s != r.services.end() && s->second.answered > 0) return std::nullopt;
      whole_region = true;
      refusal = r.refusal;
    } else if (s != r.services.end() && s->second.judged == Judged::CLOSED && s->second.answered == 0) {
      refusal = s->second.refusal;
    } else {
      return std::nullopt;
    }
  }
  // What the guardrails are known to leave open is asked all the same (IAM's name of the action, looked up
  // only here).
  if (whole_region && exempt_from_region_guardrails(service, operation)) return std::nullopt;
  // Appended, not concatenated: g++ 12 with precompiled headers warns (array-bounds) on the operator+ chain.
  std::string told(failure::CLOSED_BY_ORGANIZATION);
  told.append(": ").append(failure::split_name(refusal).second);
  return told;
}

std::vector<std::string> Closures::refused_whole_services(const std::string& region) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  const auto it = state_->regions.find(region);
  if (it == state_->regions.end()) return out;
  for (const auto& [service, s] : it->second.services)
    if (service_closed_locked(it->second, service)) out.push_back(service);
  return out;
}

std::string Closures::refusal_reason(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  if (it == state_->regions.end()) return "";
  if (!service.empty())
    if (const auto s = it->second.services.find(service); s != it->second.services.end() && !s->second.refusal.empty())
      return failure::split_name(s->second.refusal).second;
  if (!it->second.refusal.empty()) return failure::split_name(it->second.refusal).second;
  for (const auto& [name, s] : it->second.services)
    if (!s.refusal.empty()) return failure::split_name(s.refusal).second;
  return "";
}

std::vector<std::string> Closures::closed_regions() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [region, r] : state_->regions)
    if (r.judged == Judged::CLOSED) out.push_back(region);
  return out;
}

std::vector<std::pair<std::string, std::string>> Closures::closed_services() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [region, r] : state_->regions) {
    if (r.judged == Judged::CLOSED) continue;
    for (const auto& [service, s] : r.services)
      if (service_closed_locked(r, service)) out.emplace_back(region, service);
  }
  return out;
}

void Closures::not_sent(const std::string& region) const {
  std::lock_guard lock(state_->mu);
  ++state_->regions[region].not_sent;
}

std::map<std::string, std::size_t> Closures::not_sent_counts() const {
  std::lock_guard lock(state_->mu);
  std::map<std::string, std::size_t> out;
  for (const auto& [region, r] : state_->regions)
    if (r.not_sent > 0) out[region] = r.not_sent;
  return out;
}

std::shared_ptr<const Closures> closures_of(core::SharedReads& reads) {
  return reads.get_account_wide<Closures>("closures-by-the-organization", [] { return Closures{}; });
}

}  // namespace drossmark::references
