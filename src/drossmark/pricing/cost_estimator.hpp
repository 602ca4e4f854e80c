#pragma once
// Prices resources for the rules from the pricing snapshot and applies the account's discount.
//
// Discount: a percentage off list prices (an enterprise discount, private pricing, credits):
// CostEstimator(12.5) makes every adjusted amount 87.5 % of the list amount. 0 (the default) means
// list prices. The factor applied is (100 - percent) / 100.
//
// Price keys are resource-type tables of the pricing snapshot whose prices are per unit and month:
//   "ec2_volume"            variant: the EBS volume type ("gp2", "gp3", "io1", "io2", "st1", "sc1",
//                           "standard"); quantity: GiB; price: USD per GB-month of storage
//   "cloudwatch_log_group"  variant: "storage_per_gb_month"; quantity: GiB stored
// The estimate is price x quantity, not rounded (the rules round).
//
// One estimator is shared by every worker thread of a scan: all operations are const and the
// snapshot loader is thread-safe.
#include <memory>
#include <optional>
#include <string>

#include "drossmark/pricing/snapshot.hpp"

namespace drossmark::pricing::cost_estimator {

class CostEstimator {
 public:
  // discount_percent in [0, 100); anything else throws std::invalid_argument.
  // prices: the snapshot to price from; none means a loader of the default snapshot.
  explicit CostEstimator(double discount_percent = 0.0,
                         std::shared_ptr<const snapshot::SnapshotLoader> prices = nullptr);

  double discount_percent() const { return discount_percent_; }

  // The monthly amount after the discount: monthly x (100 - percent) / 100. With no discount the
  // amount is returned unchanged (bit for bit).
  double apply_discount(double monthly) const;

  // Monthly USD for quantity units of price_key/variant in region, or none when the snapshot has no
  // price there (or the quantity is negative or not a number). Never negative. A PricingError of an
  // unreadable snapshot propagates.
  std::optional<double> estimate_monthly_waste(const std::string& price_key, const std::string& region,
                                               const std::string& variant = "_default",
                                               double quantity = 1.0) const;

 private:
  double discount_percent_;
  double factor_;
  std::shared_ptr<const snapshot::SnapshotLoader> prices_;
};

}  // namespace drossmark::pricing::cost_estimator
