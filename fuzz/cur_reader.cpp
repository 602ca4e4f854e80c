// CUR answers read through Athena (GetQueryResults pages): costs per resource and total spend come
// back as numbers or as nothing (a failed query), never a crash, an escaping error or a number that
// is not finite.
#include <cmath>
#include <stdexcept>
#include <string>

#include "drossmark/pricing/cur/cur_querier.hpp"
#include "feed_common.hpp"

namespace cur = drossmark::pricing::cur::cur_querier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool ok = false;
  auto pages = fuzz::pages_of(data, size, &ok);
  if (!ok) return 0;
  // One fake account per query, so each reader sees the pages from the first one.
  auto account = [&pages] {
    auto aws = std::make_shared<FakeAws>();
    aws->on("athena", "StartQueryExecution", {{"QueryExecutionId", "q-1"}});
    aws->on("athena", "GetQueryExecution", {{"QueryExecution", {{"Status", {{"State", "SUCCEEDED"}}}}}});
    aws->handle("athena", "GetQueryResults", fuzz::serve(pages));
    return aws;
  };
  auto costs_aws = account();
  cur::AthenaClient costs(*costs_aws->session(), "cur", "cur_table", "s3://results/prefix");
  try {
    for (const auto& [id, cost] : costs.get_resource_costs({"i-0abc", "vol-1", "arn:aws:s3:::b"})) {
      fuzz::require(id == cost.resource_id, "cost filed under another id");
      fuzz::require(std::isfinite(cost.blended_cost_monthly) && std::isfinite(cost.amortized_cost_monthly),
                    "cost not finite for " + id);
    }
  } catch (const std::invalid_argument& e) {
    // A cost cell that is not a (finite) number is refused by name; the scan turns it into a failed CUR
    // import and keeps its estimates.
    const std::string what = e.what();
    fuzz::require(what.rfind("could not convert string to float: ", 0) == 0 ||
                      what.rfind("cost out of range: ", 0) == 0,
                  "unexpected refusal: " + what);
  }
  auto spend_aws = account();
  cur::AthenaClient spend(*spend_aws->session(), "cur", "cur_table", "s3://results/prefix");
  fuzz::require(std::isfinite(spend.get_total_spend()), "total spend not finite");
  return 0;
}
