#pragma once
// What the rules proposing a move from an older-generation family to its current successor share: the
// price decision on the successor of the same size, the confidence of the move, the hourly prices as
// evidence and the typed confirmation of the proposed script. Texts of a rule stay with the rule.
#include <optional>
#include <string>
#include <string_view>

#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

// The successor as the region's snapshot prices it against the current type or class.
struct SuccessorPricing {
  std::optional<std::string> target;     // what is proposed; none: advice only, no command
  std::optional<double> current_hourly;  // none: the snapshot has no price for it in the region
  std::optional<double> target_hourly;
  std::string advisory_reason;  // why only advice is given ("db.m6i offers no medium size"); empty otherwise
};

// Decides whether the successor of the same size may be proposed. price_kind: the snapshot's kind
// ("ec2_instance", "rds_instance"); target: the successor family's type of the current size, none when
// the family lacks the size (advice). Answers none when the successor costs more here: a dearer move
// is never proposed, so there is no finding. A successor the region does not sell (the current one
// priced, the successor not) becomes advice; with the current one unpriced the comparison could not
// be made, which the trail records as unpriced.
std::optional<SuccessorPricing> price_successor(const pricing::snapshot::SnapshotLoader& prices,
                                                const std::string& price_kind, const std::string& region,
                                                const std::string& current,
                                                const std::string& successor_family, const std::string& size,
                                                std::optional<std::string> target, PriceTrail& trail);

// An hourly price as evidence: null when the snapshot has none.
Json hourly_price_json(const std::optional<double>& price);

// The confidence of a move across `gap` generations (weight 0.6, full at 3), raised when nobody owns
// the resource by tag (weight 0.4).
Confidence generation_move_confidence(int gap, bool owned);

// The typed confirmation of these scripts: anything but YES stops it (exit 0). Unlike confirm_or_stop,
// "read -r" keeps a backslash in the answer as typed.
std::string confirm_or_stop_raw(const std::string& question);

}  // namespace drossmark::rules::kit
