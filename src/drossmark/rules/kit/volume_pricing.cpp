/*
 * Turns a volume's type, size and provisioned performance into dollars a month by asking the
 * scan's cost estimator for each part and adding them. The whole-volume methods price storage
 * first and stop with nullopt when it has no price; otherwise they add the performance charges.
 * Gaps met on the way are noted in the price trail the caller passed in.
 */
#include "drossmark/rules/kit/volume_pricing.hpp"

#include <algorithm>

#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

std::optional<double> VolumePricer::storage(const std::string& type, long long size_gb) {
  auto price =
      s_.cost_estimator()->estimate_monthly_waste("ec2_volume", s_.region(), type, static_cast<double>(size_gb));
  if (!price) trail_.unpriced(pricing::price_source::missing_price("ec2_volume", type, s_.region()));
  return price;
}

double VolumePricer::performance(const std::string& key, long long quantity, double fallback_price,
                                 const char* unit) {
  // At or below zero nothing is billed. Returning before the lookup keeps a price that is not
  // needed from leaving a fallback note. gp3 figures under the baseline arrive here negative.
  if (quantity <= 0) return 0.0;
  if (auto price = s_.cost_estimator()->estimate_monthly_waste("ebs_performance", s_.region(), key,
                                                               static_cast<double>(quantity)))
    return *price;
  trail_.fallback(pricing::price_source::missing_price("ebs_performance", key, s_.region()) +
                  ": priced at the built-in us-east-1 price of $" + float_text(fallback_price) + "/" + unit);
  return fallback_price * static_cast<double>(quantity);
}

double VolumePricer::provisioned_performance(const std::string& type, long long iops, long long throughput_mibps) {
  if (type == "io1") return performance("io1_iops_month", iops, IO1_IOPS_MONTH_FALLBACK, "IOPS-month");
  if (type == "io2") {
    // 70,000 IOPS split into 32,000 + 32,000 + 6,000; at the built-in prices that is $2,080 +
    // $1,456 + $191.10 = $3,727.10. 20,000 stay wholly in the first tier.
    const long long tier1 = std::min(iops, 32000LL);
    const long long tier2 = std::clamp(iops - 32000, 0LL, 32000LL);
    const long long tier3 = std::max(iops - 64000, 0LL);
    return performance("io2_iops_month", tier1, IO2_IOPS_MONTH_FALLBACK, "IOPS-month") +
           performance("io2_iops_month_tier2", tier2, IO2_IOPS_MONTH_TIER2_FALLBACK, "IOPS-month") +
           performance("io2_iops_month_tier3", tier3, IO2_IOPS_MONTH_TIER3_FALLBACK, "IOPS-month");
  }
  if (type == "gp3")
    return performance("gp3_iops_month", iops - GP3_BASELINE_IOPS, GP3_IOPS_MONTH_FALLBACK, "IOPS-month") +
           performance("gp3_throughput_mibps_month", throughput_mibps - GP3_BASELINE_THROUGHPUT_MIBPS,
                       GP3_THROUGHPUT_MIBPS_MONTH_FALLBACK, "MiB/s-month");
  return 0.0;
}

std::optional<double> VolumePricer::provisioned_iops_volume(const std::string& type, long long size_gb,
                                                            long long iops) {
  auto total = storage(type, size_gb);
  if (!total) return std::nullopt;
  // The io1 and io2 branches do not read the throughput, so 0 is passed.
  return *total + provisioned_performance(type, iops, 0);
}

std::optional<double> VolumePricer::gp3_volume(long long size_gb, long long iops, long long throughput_mibps) {
  auto total = storage("gp3", size_gb);
  if (!total) return std::nullopt;
  return *total + provisioned_performance("gp3", iops, throughput_mibps);
}

}  // namespace drossmark::rules::kit
