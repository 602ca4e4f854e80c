/*
 * Turns a snapshot price and a quantity into a monthly list amount, and separately scales an
 * amount by the discount. The two steps are independent: estimate_monthly_waste returns the
 * undiscounted figure, so a caller who wants the net one passes it through apply_discount.
 */
#include "drossmark/pricing/cost_estimator.hpp"

#include <cmath>
#include <stdexcept>

#include "drossmark/util/numbers.hpp"

namespace drossmark::pricing::cost_estimator {

CostEstimator::CostEstimator(double discount_percent, std::shared_ptr<const snapshot::SnapshotLoader> prices)
    : discount_percent_(discount_percent), factor_(1.0), prices_(std::move(prices)) {
  // NaN compares false with both bounds, so the isfinite test is what stops it.
  if (!std::isfinite(discount_percent) || discount_percent < 0.0 || discount_percent >= 100.0)
    throw std::invalid_argument("discount must be a percentage from 0 up to (not including) 100, got " +
                                float_text(discount_percent));
  factor_ = (100.0 - discount_percent) / 100.0;
  if (!prices_) prices_ = std::make_shared<const snapshot::SnapshotLoader>();
}

double CostEstimator::apply_discount(double monthly) const {
  if (discount_percent_ == 0.0) return monthly;
  return monthly * factor_;
}

std::optional<double> CostEstimator::estimate_monthly_waste(const std::string& price_key, const std::string& region,
                                                            const std::string& variant, double quantity) const {
  if (!std::isfinite(quantity) || quantity < 0.0) return std::nullopt;
  auto price = prices_->get_price(price_key, region, variant);
  // A negative or non-finite price counts as no price, which keeps the estimate from going
  // negative.
  if (!price || !std::isfinite(*price) || *price < 0.0) return std::nullopt;
  return *price * quantity;
}

}  // namespace drossmark::pricing::cost_estimator
