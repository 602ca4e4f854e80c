#pragma once
// The recommendation feeds read answers of the recording fake: the fuzz input is one listing page
// (a JSON object) or a list of pages served in turn; after them the listing ends, so a page that
// keeps its next token cannot loop the harness forever.
#include <cmath>
#include <memory>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "support.hpp"
#include "support/fake_aws.hpp"

using drossmark::testing::FakeAws;

namespace fuzz {

inline std::vector<drossmark::Json> pages_of(const std::uint8_t* data, std::size_t size, bool* ok) {
  *ok = false;
  drossmark::Json doc;
  try {
    doc = drossmark::Json::parse(text(data, size));
  } catch (const drossmark::Json::exception&) {
    return {};
  }
  *ok = true;
  if (doc.is_array() && !doc.empty()) return std::vector<drossmark::Json>(doc.begin(), doc.end());
  return {doc};
}

inline FakeAws::Handler serve(std::vector<drossmark::Json> pages) {
  auto shared = std::make_shared<std::vector<drossmark::Json>>(std::move(pages));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next](const drossmark::Json&, const std::string&) {
    if (*next >= shared->size()) return drossmark::Json::object();
    return (*shared)[(*next)++];
  };
}

// Money is monthly and never negative or unknown-as-number; every finding names its resource.
inline void check_findings(const std::vector<drossmark::core::schemas::Finding>& findings) {
  for (const auto& f : findings) {
    require(!f.resource_id.empty(), "finding without a resource id (" + f.rule_id + ")");
    if (f.estimated_monthly_waste_usd) {
      const double w = *f.estimated_monthly_waste_usd;
      require(std::isfinite(w) && w >= 0, "waste negative or not finite for " + f.resource_id);
    }
  }
}

}  // namespace fuzz

// The feed harnesses read quietly: a reader's warnings about a bad page are expected, not news.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}
