#pragma once
// A finding of each rule as its scan makes it, for the tests that run every rule's proposal.
#include <map>
#include <string>

#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::rules::proposal_samples {

// A finding of each rule as its scan makes it: the resource id and the evidence its proposal reads.
struct Sample {
  std::string resource_id;
  drossmark::Json evidence;
};

// Every rule's sample, by rule id.
const std::map<std::string, Sample>& samples();

// The sample as a finding of the test account in eu-west-1.
core::schemas::Finding finding_of(const std::string& rule_id, const Sample& sample);

}  // namespace drossmark::rules::proposal_samples
