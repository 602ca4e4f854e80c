// Compute Optimizer recommendations (EC2, EBS, Lambda listings) through the feed's own client:
// never a crash or an escaping error, only findings with sound money, and a page it cannot read is
// reported as a failure of its kind.
#include "drossmark/ingestion/rightsizing_feed.hpp"

#include "feed_common.hpp"

namespace feed = drossmark::ingestion::rightsizing_feed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool ok = false;
  auto pages = fuzz::pages_of(data, size, &ok);
  if (!ok) return 0;
  auto aws = std::make_shared<FakeAws>();
  for (const char* op :
       {"GetEC2InstanceRecommendations", "GetEBSVolumeRecommendations", "GetLambdaFunctionRecommendations"})
    aws->handle("compute-optimizer", op, fuzz::serve(pages));
  std::vector<feed::ImportFailure> failures;
  const auto findings = feed::ComputeOptimizerClient(aws->session())
                            .ingest("t1", std::vector<std::string>{"us-east-1"}, &failures);
  fuzz::check_findings(findings);
  for (const auto& failure : failures) fuzz::require(!failure.error.empty(), "failure without a text");
  return 0;
}
