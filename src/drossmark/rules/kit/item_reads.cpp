#include "drossmark/rules/kit/item_reads.hpp"

namespace drossmark::rules::kit {

ItemReads::ItemReads(const Scan& s, const std::vector<ItemRead>& reads, std::size_t items) {
  expected_.reserve(reads.size());
  for (const auto& r : reads)
    expected_.push_back({.reads = std::make_unique<::aws::pacing::ExpectedReads>(r.service, r.operation, s.region(),
                                                                                 items * r.per_item),
                         .per_item = r.per_item});
}

ItemReads::ItemReads(const Scan& s, const std::vector<ItemRead>& reads, const std::vector<Json>& pages,
                     const char* member, const char* nested)
    : ItemReads(s, reads, items_of(pages, member, nested).size()) {}

void ItemReads::done() {
  for (auto& e : expected_)
    for (std::size_t i = 0; i < e.per_item; ++i) e.reads->done();
}

providers::aws::cloudwatch::CloudWatchMetricsCollector& metrics_ahead(const Scan& s, MetricsAhead& ahead) {
  if (!ahead)
    ahead = std::make_unique<providers::aws::cloudwatch::CloudWatchMetricsCollector>(s.session(), s.region());
  return *ahead;
}

providers::aws::cloudwatch::CloudWatchMetricsCollector& item_metrics(
    MetricsAhead& ahead, providers::aws::cloudwatch::CloudWatchMetricsCollector& rules) {
  return ahead ? *ahead : rules;
}

const Json* CallAhead::make(const std::function<Json()>& call) {
  made_ = true;
  try {
    answer_ = call();
    return &answer_;
  } catch (...) {
    error_ = std::current_exception();
    return nullptr;
  }
}

Json CallAhead::take(const std::function<Json()>& call) const {
  if (!made_) return call();
  if (error_) std::rethrow_exception(error_);
  return answer_;
}

void PagesAhead::make(const Paginate& paginate) {
  made_ = true;
  try {
    paginate([&](const Json& page) {
      pages_.push_back(page);
      return true;
    });
  } catch (...) {
    error_ = std::current_exception();
  }
}

void PagesAhead::take(const Paginate& paginate, const OnPage& on_page) const {
  if (!made_) return paginate(on_page);
  for (const Json& page : pages_)
    if (!on_page(page)) return;
  if (error_) std::rethrow_exception(error_);
}

std::size_t reads_at_once(const std::vector<ItemRead>& reads, std::size_t most) {
  std::size_t width = std::max<std::size_t>(most, 1);
  for (const auto& r : reads)
    width = std::min(width, ::aws::pacing::useful_width(r.service, r.operation, most));
  return width;
}

std::size_t metric_reads_at_once() {
  return ::aws::pacing::useful_width("cloudwatch", "GetMetricStatistics", METRIC_READS_AT_ONCE);
}

}  // namespace drossmark::rules::kit
