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

void Closures::answered(const std::string& region, const std::string& service, const std::string& operation) const {
  const bool exempt = exempt_from_region_guardrails(service, operation);
  std::lock_guard lock(state_->mu);
  Region& r = state_->regions[region];
  Service& s = r.services[service];
  // What the guardrails leave open answers in a closed region: it shows neither the region nor its
  // service open.
  if (exempt) return;
  ++s.answered;
  ++r.answered;
}

void Closures::failed(const std::string& region, const std::string& service, const std::string& operation,
                      const std::string& failure_name) const {
  const failure::Verdict verdict = failure::of_name(failure_name);
  // A slowed or lost read says nothing of what a policy allows.
  if (verdict.transient() || verdict.kind == failure::Kind::OUT_OF_TIME || verdict.kind == failure::Kind::BUDGET)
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

bool Closures::service_closed_locked(const Region& r, const std::string& region, const std::string& service) const {
  const auto it = r.services.find(service);
  if (it == r.services.end()) return false;
  const Service& s = it->second;
  (void)region;
  return s.answered == 0 && s.other_failures == 0 && s.refused.size() >= 2;
}

bool Closures::region_closed_locked(const Region& r) const {
  if (r.answered > 0) return false;
  // Services the organization refused here that answered in another region: a guardrail on the region,
  // not an allow-list that refuses a service everywhere.
  std::size_t refused_here_open_elsewhere = 0;
  for (const auto& [service, s] : r.services) {
    if (s.refused.empty()) continue;
    if (s.answered > 0) continue;
    bool open_elsewhere = false;
    for (const auto& [other_region, other] : state_->regions) {
      if (&other == &r) continue;
      const auto it = other.services.find(service);
      if (it != other.services.end() && it->second.answered > 0) open_elsewhere = true;
    }
    if (open_elsewhere) ++refused_here_open_elsewhere;
  }
  // Three services, so that two denies aimed at single actions, met before the region answered anything
  // else, do not pass for a guardrail.
  return refused_here_open_elsewhere >= 3;
}

bool Closures::service_closed(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  return it != state_->regions.end() &&
         (region_closed_locked(it->second) || service_closed_locked(it->second, region, service));
}

bool Closures::region_closed(const std::string& region) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  return it != state_->regions.end() && region_closed_locked(it->second);
}

bool Closures::refused_whole(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  if (it == state_->regions.end()) return false;
  if (region_closed_locked(it->second)) return true;
  const auto s = it->second.services.find(service);
  return s != it->second.services.end() && s->second.answered == 0 && s->second.other_failures == 0 &&
         !s->second.refused.empty();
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
  {
    std::lock_guard lock(state_->mu);
    const auto it = state_->regions.find(region);
    if (it == state_->regions.end() ||
        !(region_closed_locked(it->second) || service_closed_locked(it->second, region, service)))
      return std::nullopt;
  }
  // What the guardrails leave open is asked all the same (IAM's name of the action, looked up only here).
  if (exempt_from_region_guardrails(service, operation)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  const Region& r = state_->regions[region];
  if (const auto s = r.services.find(service); s != r.services.end() && !s->second.refusal.empty())
    return s->second.refusal;
  for (const auto& [name, s] : r.services)
    if (!s.refusal.empty()) return s.refusal;
  return std::nullopt;
}

std::vector<std::string> Closures::refused_whole_services(const std::string& region) const {
  std::vector<std::string> out;
  std::vector<std::string> tried;
  {
    std::lock_guard lock(state_->mu);
    const auto it = state_->regions.find(region);
    if (it == state_->regions.end()) return out;
    for (const auto& [service, s] : it->second.services) tried.push_back(service);
  }
  for (const auto& service : tried)
    if (refused_whole(region, service)) out.push_back(service);
  return out;
}

std::string Closures::refusal_reason(const std::string& region, const std::string& service) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->regions.find(region);
  if (it == state_->regions.end()) return "";
  if (!service.empty())
    if (const auto s = it->second.services.find(service); s != it->second.services.end() && !s->second.refusal.empty())
      return failure::split_name(s->second.refusal).second;
  for (const auto& [name, s] : it->second.services)
    if (!s.refusal.empty()) return failure::split_name(s.refusal).second;
  return "";
}

std::vector<std::string> Closures::closed_regions() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [region, r] : state_->regions)
    if (region_closed_locked(r)) out.push_back(region);
  return out;
}

std::vector<std::pair<std::string, std::string>> Closures::closed_services() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [region, r] : state_->regions) {
    if (region_closed_locked(r)) continue;
    for (const auto& [service, s] : r.services)
      if (service_closed_locked(r, region, service)) out.emplace_back(region, service);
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
