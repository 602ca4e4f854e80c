#pragma once
// The pricing snapshot of a rule built with one (tests give their own), else the process's shared one.
// A rule takes it as a private base next to BaseRule and reads it through prices().
#include <memory>
#include <utility>

#include "drossmark/pricing/snapshot.hpp"

namespace drossmark::rules::kit {

class SnapshotPrices {
 public:
  // prices: none means the process's shared loader of the default snapshot.
  explicit SnapshotPrices(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
      : prices_(std::move(prices)) {}

  const pricing::snapshot::SnapshotLoader& prices() const {
    return prices_ ? *prices_ : pricing::snapshot::shared_loader();
  }

 private:
  std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices_;
};

}  // namespace drossmark::rules::kit
