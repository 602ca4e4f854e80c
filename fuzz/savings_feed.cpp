// Cost Optimization Hub recommendations through the feed's own client: never a crash or an escaping
// error, only findings with sound money.
#include "drossmark/ingestion/savings_feed.hpp"

#include "feed_common.hpp"

namespace feed = drossmark::ingestion::savings_feed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool ok = false;
  auto pages = fuzz::pages_of(data, size, &ok);
  if (!ok) return 0;
  auto aws = std::make_shared<FakeAws>();
  aws->handle("cost-optimization-hub", "ListRecommendations", fuzz::serve(pages));
  std::optional<std::string> failure;
  fuzz::check_findings(feed::CostOptimizationHubClient(aws->session()).ingest("t1", 1000, &failure));
  return 0;
}
