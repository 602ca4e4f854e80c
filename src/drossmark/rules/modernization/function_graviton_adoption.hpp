#pragma once
// AWS-LAMBDA-003: Lambda functions that could move to Graviton (arm64).
//
// Reports ZIP-packaged functions on x86_64 whose runtime AWS also offers on arm64.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::function_graviton_adoption {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Runtime prefixes with an arm64 build, in the order they are tried.
extern const std::vector<std::string> GRAVITON_COMPATIBLE_PREFIXES;
// Runtimes a prefix matches for which Lambda offers no arm64 build (python3.6, python3.7).
extern const std::vector<std::string> X86_ONLY_RUNTIMES;
// Whether the runtime begins with one of the prefixes (exact, case-sensitive; "" matches none) and
// is not one of the x86_64-only runtimes.
bool is_graviton_compatible(const std::string& runtime);

// Detect Lambda functions on x86_64 that could migrate to Graviton (arm64).
//
// Graviton functions cost about 20% less per millisecond of compute. Advisory: the rule establishes
// that a function runs on x86_64 with a runtime that has an arm64 build, not that its code, layers
// and native dependencies work on ARM, so every finding has a waste of 0.0 and says the compatibility
// is unknown. Container-image functions are excluded: their architecture is fixed in the image.
// Confidence reflects detection certainty, not workload compatibility.
class LambdaGravitonAdoption : public core::detector_core::BaseRule {
 public:
  LambdaGravitonAdoption();

  // Reads the scan options exemption_checker and scan_time only; the account id comes from STS. A
  // function whose tags cannot be read is not reported; the failure is recorded with the scan.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Test on arm64 and switch; the rollback redeploys the previous x86_64 package with
  // update-function-code --architectures x86_64 (the architecture belongs to the code, not to the
  // function's configuration).
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: native dependencies may not run on ARM.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::function_graviton_adoption
