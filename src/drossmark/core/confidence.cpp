#include "drossmark/core/confidence.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

namespace drossmark::core::confidence {

namespace {

using schemas::Confidence;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Scores come from min(1.0, x) and similar; allow for the last bit of rounding.
constexpr double FULL_SCORE = 1.0 - 1e-9;

// Read access to one matched signal list, by signal name. Absent signals and values that are
// not numbers read as NaN, which fails every comparison and so never earns a higher level.
class Signals {
 public:
  explicit Signals(const std::vector<ConfidenceSignal>& list) : list_(list) {}

  const ConfidenceSignal* find(std::string_view name) const {
    for (const auto& s : list_)
      if (s.name == name) return &s;
    return nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  double score(std::string_view name) const {
    const auto* s = find(name);
    return s ? s->score : NaN;
  }
  double number(std::string_view name) const {
    const auto* s = find(name);
    if (!s || !s->value.is_number()) return NaN;
    return s->value.get<double>();
  }
  // The signal's value is the boolean true (the condition it names holds).
  bool holds(std::string_view name) const {
    const auto* s = find(name);
    return s && s->value.is_boolean() && s->value.get<bool>();
  }

 private:
  const std::vector<ConfidenceSignal>& list_;
};

// One position of a rule's signal list: the names the rule may put there, and whether the
// rule always adds a signal there.
struct Slot {
  std::vector<std::string_view> names;
  bool optional = false;
};

// A rule's documented band over its own signal list.
struct Band {
  std::string_view rule;
  std::vector<Slot> slots;
  std::function<Confidence(const Signals&)> level;
};

Confidence high_if(bool high) {
  return high ? Confidence::HIGH : Confidence::MEDIUM;
}

const std::vector<Band>& bands() {
  static const std::vector<Band> table = {
      // HIGH: stopped > 14 days (twice the idle threshold, where the days score is full)
      // AND untagged owner. MEDIUM: stopped > 7 days (every reported instance).
      {"AWS-EC2-001",
       {{{"days_stopped"}}, {{"untagged_owner", "has_owner"}}},
       [](const Signals& s) {
         return high_if(s.has("untagged_owner") && s.score("days_stopped") >= FULL_SCORE);
       }},
      // HIGH: < 1 MB outbound AND 0 active connections over 14 days. MEDIUM: < 1 MB outbound.
      // The bytes score is the distance below the 1 MiB mark, so any positive score is "under".
      {"AWS-NGW-001",
       {{{"low_bytes_out"}}, {{"no_active_connections"}}, {{"observation_days"}}},
       [](const Signals& s) {
         if (!(s.score("low_bytes_out") > 0.0)) return Confidence::LOW;
         return high_if(s.holds("no_active_connections"));
       }},
      // HIGH: zero invocations AND untagged owner. MEDIUM: zero invocations AND tagged owner.
      {"AWS-LAMBDA-001, AWS-SM-002",
       {{{"no_invocations"}}, {{"ownership"}}},
       [](const Signals& s) { return high_if(s.holds("ownership")); }},
      // HIGH: zero activity AND untagged owner. MEDIUM: zero activity AND tagged owner.
      {"AWS-DDB-001",
       {{{"no_activity"}}, {{"ownership"}}},
       [](const Signals& s) { return high_if(s.holds("ownership")); }},
      // HIGH: no log streams + no retention policy + untagged. MEDIUM: no log streams OR no
      // events > 30 days. A group whose tags could not be read is not known to be untagged.
      {"AWS-CWL-001",
       {{{"no_streams", "last_event_age"}},
        {{"no_retention", "has_retention"}},
        {{"tag_fetch_failed", "untagged", "tagged"}}},
       [](const Signals& s) {
         return high_if(s.has("no_streams") && s.has("no_retention") && s.has("untagged"));
       }},
      // HIGH: avg CPU < 2% AND avg connections < 0.5. MEDIUM: avg CPU < 5% AND avg
      // connections < 1 (every reported cluster). Ownership does not enter the band.
      {"AWS-RS-002",
       {{{"low_cpu"}}, {{"low_connections"}}, {{"ownership"}}},
       [](const Signals& s) {
         return high_if(s.number("low_cpu") < 2.0 && s.number("low_connections") < 0.5);
       }},
      // HIGH: unused image older than 90 days. MEDIUM: older than 30 days.
      {"AWS-AMI-001",
       {{{"no_instances"}}, {{"age_days"}}, {{"snapshot_count"}}},
       [](const Signals& s) { return high_if(s.number("age_days") > 90.0); }},
      // HIGH: source volume deleted and over 30 days old. MEDIUM: over 14 days old.
      {"AWS-SNAP-001",
       {{{"volume_deleted"}}, {{"age_days"}}, {{"has_description"}}},
       [](const Signals& s) { return high_if(s.number("age_days") > 30.0); }},
      // HIGH: no lifecycle policy and a total size above 1 GB. MEDIUM: no lifecycle policy.
      {"AWS-ECR-001",
       {{{"no_lifecycle_policy"}}, {{"total_size_gb"}}, {{"image_count"}}},
       [](const Signals& s) { return high_if(s.number("total_size_gb") > 1.0); }},
      // HIGH: more than 5 stale uploads older than 30 days. MEDIUM: any stale upload > 7 days.
      {"AWS-S3-003",
       {{{"stale_upload_count"}}, {{"max_age_days"}}, {{"no_abort_rule"}}},
       [](const Signals& s) {
         return high_if(s.number("stale_upload_count") > 5.0 && s.number("max_age_days") > 30.0);
       }},
      // HIGH: all signals present (the untagged one included) and created more than 60 days
      // ago. MEDIUM: all signals present and more than 30 days. Otherwise LOW.
      {"AWS-S3-001",
       {{{"is_empty"}}, {{"no_lifecycle"}}, {{"untagged"}, true}, {{"age_days"}}},
       [](const Signals& s) {
         if (!s.has("untagged")) return Confidence::LOW;
         double age = s.number("age_days");
         if (age > 60.0) return Confidence::HIGH;
         return age > 30.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: maximum CPU < 10% over 14 days. MEDIUM: average CPU < 5% and maximum < 30%.
      {"AWS-EC2-002",
       {{{"cpu_max_utilization"}}, {{"cpu_avg_utilization"}}, {{"observation_completeness"}}},
       [](const Signals& s) {
         double max = s.number("cpu_max_utilization");
         if (max < 10.0) return Confidence::HIGH;
         return s.number("cpu_avg_utilization") < 5.0 && max < 30.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: no autoscaling AND desiredCount > 2. MEDIUM: no autoscaling AND desiredCount <= 2.
      {"AWS-ECS-001",
       {{{"no_autoscaling"}}, {{"task_count"}}, {{"ownership"}}},
       [](const Signals& s) { return high_if(s.number("task_count") > 2.0); }},
      // HIGH: avg CPU < 5% AND max connections < 5 (unknown connections are not < 5).
      // MEDIUM: avg CPU < 10%.
      {"AWS-RDS-001",
       {{{"cpu_avg_utilization"}}, {{"cpu_max_utilization"}, true}, {{"low_connections"}, true}},
       [](const Signals& s) {
         double avg = s.number("cpu_avg_utilization");
         if (avg < 5.0 && s.number("low_connections") < 5.0) return Confidence::HIGH;
         return avg < 10.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: gp2 volume (gp3 is always cheaper at the same size).
      {"AWS-EBS-002 (gp2)", {{{"gp2_to_gp3_savings"}}}, [](const Signals&) { return Confidence::HIGH; }},
      // MEDIUM: io1/io2 with average IOPS under the threshold, however far under.
      {"AWS-EBS-002 (io1/io2)",
       {{{"low_iops"}}, {{"provisioned_type"}}},
       [](const Signals& s) { return s.score("low_iops") > 0.0 ? Confidence::MEDIUM : Confidence::LOW; }},
      // HIGH: > 500 GB, no lifecycle, no Intelligent-Tiering. MEDIUM: > 100 GB, no lifecycle
      // or no Intelligent-Tiering.
      {"AWS-S3-002",
       {{{"no_lifecycle"}}, {{"large_bucket"}}, {{"no_intelligent_tiering"}}},
       [](const Signals& s) {
         bool no_lifecycle = s.holds("no_lifecycle"), no_tiering = s.holds("no_intelligent_tiering");
         double gb = s.number("large_bucket");
         if (no_lifecycle && no_tiering && gb > 500.0) return Confidence::HIGH;
         return (no_lifecycle || no_tiering) && gb > 100.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: versioned, no expiration, > 100 GB. MEDIUM: versioned, no expiration, > 10 GB.
      {"AWS-S3-004",
       {{{"versioning_enabled"}}, {{"no_noncurrent_expiration"}}, {{"large_bucket"}}},
       [](const Signals& s) {
         double gb = s.number("large_bucket");
         if (gb > 100.0) return Confidence::HIGH;
         return gb > 10.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: more than 1 GB stored. MEDIUM: more than 0.
      {"AWS-CWL-002",
       {{{"no_retention"}}, {{"stored_bytes"}}},
       [](const Signals& s) {
         double gb = s.number("stored_bytes");
         if (gb > 1.0) return Confidence::HIGH;
         return gb > 0.0 ? Confidence::MEDIUM : Confidence::LOW;
       }},
      // HIGH: 3+ trails detected. MEDIUM: 2 trails detected.
      {"AWS-CT-001",
       {{{"trail_count"}}, {{"redundancy_type"}}},
       [](const Signals& s) { return high_if(s.number("trail_count") >= 3.0); }},
      // HIGH: expiry within 30 days. MEDIUM: within the warning window (60 days by default).
      {"AWS-RI-002",
       {{{"days_until_expiry"}}, {{"instance_count"}}},
       [](const Signals& s) { return high_if(s.number("days_until_expiry") <= 30.0); }},
      // HIGH: generation gap of at least 2 without an owner tag. MEDIUM: a gap of at least 1.
      // AWS-RDS-002 sends the same two signals with the same meaning.
      {"AWS-EC2-004, AWS-RDS-002",
       {{{"generation_gap"}}, {{"untagged_owner", "has_owner"}}},
       [](const Signals& s) {
         return high_if(s.has("untagged_owner") && s.number("generation_gap") >= 2.0);
       }},
  };
  return table;
}

// Whether the list is exactly one signal for each slot the band requires, at most one for
// each optional slot, and nothing else.
bool matches(const Band& band, const std::vector<ConfidenceSignal>& signals) {
  std::vector<bool> used(band.slots.size(), false);
  for (const auto& signal : signals) {
    bool placed = false;
    for (std::size_t i = 0; i < band.slots.size() && !placed; ++i) {
      for (auto name : band.slots[i].names) {
        if (signal.name != name) continue;
        if (used[i]) return false;
        used[i] = placed = true;
        break;
      }
    }
    if (!placed) return false;
  }
  for (std::size_t i = 0; i < band.slots.size(); ++i)
    if (!used[i] && !band.slots[i].optional) return false;
  return true;
}

}  // namespace

Confidence ConfidenceEngine::general_rule(const std::vector<ConfidenceSignal>& signals) {
  double total_weight = 0.0;
  double weighted = 0.0;
  bool all_decisive_full = true;
  for (const auto& s : signals) {
    total_weight += s.weight;
    weighted += s.weight * s.score;
    if (s.weight > CORROBORATING_WEIGHT + 1e-9 && !(s.score >= FULL_SCORE)) all_decisive_full = false;
  }
  if (!(total_weight > 0.0)) return Confidence::LOW;
  double mean = weighted / total_weight;
  if (mean >= HIGH_THRESHOLD && all_decisive_full) return Confidence::HIGH;
  if (mean >= MEDIUM_THRESHOLD) return Confidence::MEDIUM;
  return Confidence::LOW;
}

Confidence ConfidenceEngine::evaluate(const std::vector<ConfidenceSignal>& signals) const {
  for (const auto& band : bands())
    if (matches(band, signals)) return band.level(Signals(signals));
  return general_rule(signals);
}

}  // namespace drossmark::core::confidence
