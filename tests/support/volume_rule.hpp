#pragma once
// A rule for tests of the scan's road: it lists "volumes" through the session it is given and reports
// each as waste (the listing's "Waste" field, in USD a month), fails where the fake AWS says so, and
// can try a write in one region to prove the session it gets is guarded.
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::testing {

class VolumeRule : public core::detector_core::BaseRule {
 public:
  explicit VolumeRule(std::string id = "AWS-TEST-001", bool global = false, std::string write_in = "")
      : BaseRule({.rule_id = std::move(id),
                  .resource_type = "ec2:volume",
                  .category = core::schemas::Category::ORPHANED,
                  .required_permissions = {"ec2:DescribeVolumes"},
                  .api_calls = {core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes")},
                  .is_global = global}),
        write_in_(std::move(write_in)) {}

  std::vector<core::schemas::Finding> scan(aws::Session& session, const std::string& region,
                                           const std::string& tenant_id,
                                           core::ScanOptions options) const override {
    auto ec2 = session.client("ec2", region);
    if (region == write_in_) ec2->call("DeleteVolume", {{"VolumeId", "vol-1"}});
    std::vector<core::schemas::Finding> out;
    const Json listed = ec2->call("DescribeVolumes");
    for (const auto& v : listed["Volumes"])
      out.push_back({.tenant_id = tenant_id,
                     .account_id = options.account_id_or_unknown(),
                     .region = region,
                     .resource_id = v["VolumeId"].get<std::string>(),
                     .resource_type = "ec2:volume",
                     .rule_id = rule_id(),
                     .category = core::schemas::Category::ORPHANED,
                     .confidence = core::schemas::Confidence::HIGH,
                     .evidence = {{"impact_reach_reason", "Unattached volume"}, {"days_unattached", 40}},
                     .estimated_monthly_waste_usd = v["Waste"].get<double>()});
    return out;
  }
  core::schemas::Remediation generate_remediation(const core::schemas::Finding& f) const override {
    return {.cli_script = "#!/bin/bash\naws ec2 delete-volume --volume-id " + f.resource_id + "\n",
            .estimated_effort_minutes = 5};
  }
  core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                      const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }

 private:
  std::string write_in_;  // the region where the rule tries a write
};

}  // namespace drossmark::testing
