#pragma once
// What the proposals that add one lifecycle rule to an S3 bucket share in their Terraform snippet; the
// rule's id, its body and the resource label stay with each rule.
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::rules::kit {

// The snippet declaring the bucket's lifecycle configuration with the one rule: the header of the
// rule's proposals, the bucket, the warning that the resource replaces every lifecycle rule the bucket
// has now, then resource "aws_s3_bucket_lifecycle_configuration" "<resource_label>" holding the rule
// (lifecycle_rule_id, enabled) with rule_body: its blocks, as they stand inside the rule.
std::string lifecycle_configuration_terraform(std::string_view rule_id, const std::string& bucket,
                                              const std::string& resource_label,
                                              const std::string& lifecycle_rule_id,
                                              const std::vector<std::string>& rule_body);

}  // namespace drossmark::rules::kit
