#pragma once
// The deterministic executive narrative: a scan envelope turned into a headline, an opening, account
// and category breakdowns, the top finding, a Crawl/Walk/Run maturity assessment after the FinOps
// Foundation framework, recommendations and a pricing caveat. Every sentence comes from fixed texts,
// counts and amounts; no language model is called, so it is also the fallback when the model-written
// narrative fails.
//
//   ExecutiveNarrative n = generate_narrative(envelope);
//   std::cout << n.full_text();
//   Json map = n.to_dict();  // what the scan envelope carries under "narrative"
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::output::narrative {

// Structured executive narrative sections.
struct ExecutiveNarrative {
  std::string headline;
  std::string opening;
  std::optional<std::string> account_breakdown;  // none: the narrative has no account section
  std::string category_breakdown;
  std::string top_finding;
  std::string maturity_assessment;
  std::vector<std::string> recommendations;
  std::string pricing_caveat;
  // A language model wrote the texts: every view that shows them says so (MODEL_WRITTEN_LABEL), since
  // a reader takes a report's sentences, and any command in them, for the scan's own.
  bool written_by_model = false;

  // The whole narrative as one text under its fixed section headings; a model's starts with
  // MODEL_WRITTEN_LABEL.
  std::string full_text() const;
  // The eight fields by name, in field order (account_breakdown null when absent); a model's adds
  // "written_by": "language model" (a map without the key is the deterministic narrative's).
  Json to_dict() const;
  // A map of to_dict's form back (as a scan envelope or the store carries it); std::invalid_argument
  // when a field is missing or not of its type.
  static ExecutiveNarrative from_dict(const Json& data);

  bool operator==(const ExecutiveNarrative&) const = default;
};

// What every view of a model-written narrative says about it.
inline constexpr const char* MODEL_WRITTEN_LABEL =
    "Written by a language model from the scan's anonymised totals: check its figures and any command in it "
    "against the tables of this report.";
// The value of the "written_by" key of a model-written narrative's map.
inline constexpr const char* WRITTEN_BY_MODEL = "language model";

// ---------------------------------------------------------------------------------------------------
// Category tables, keyed by the category value texts ("orphaned", ..., "modernization") in that order.

using CategoryTable = std::vector<std::pair<std::string, std::string>>;
extern const CategoryTable CATEGORY_LABELS;
extern const CategoryTable CATEGORY_TO_FINOPS_CAPABILITY;
extern const CategoryTable CATEGORY_CONTEXT;
// The entry for key, or nullptr.
const std::string* lookup(const CategoryTable& table, std::string_view key);

// "$1,234.56": two decimals (ties to even on the exact double), thousands grouped, "$" before the sign
// ("$-5.00").
std::string fmt_usd(double amount);
// A finding's category as its value text ("idle").
std::string category_val(const core::schemas::Finding& finding);

// ---------------------------------------------------------------------------------------------------
// Aggregates: maps from text that keep their keys in order of first insertion.

template <class V>
class OrderedMap {
 public:
  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<std::string, V>> entries) {
    for (const auto& [k, v] : entries) slot(k) = v;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under key, or fallback when the key is missing.
  V get(std::string_view key, V fallback = V{}) const {
    const V* v = find(key);
    return v ? *v : fallback;
  }
  // The value under key, inserted (value-initialised) at the end when missing.
  V& slot(const std::string& key) {
    for (auto& e : entries_)
      if (e.first == key) return e.second;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }

  bool operator==(const OrderedMap&) const = default;

 private:
  const V* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  std::vector<std::pair<std::string, V>> entries_;
};

using Counts = OrderedMap<long long>;
using Amounts = OrderedMap<double>;

// ---------------------------------------------------------------------------------------------------
// Maturity assessment: up to six signals scored 0 (Crawl) to 2 (Run); the average decides the level,
// and the three weakest signals are named as its key indicators.

struct MaturityInputs {
  Counts category_counts;
  long long total_findings = 0;
  double annual_waste = 0.0;               // accepted, not used
  Counts priority_counts;                  // only "P1" is read
  Counts confidence_counts;                // accepted, not used
  bool has_commitment_findings = false;    // accepted, not used
  bool has_schedule_findings = false;      // accepted, not used
  std::optional<Counts> ownership_counts;  // none: ownership coverage is not measured
  std::optional<Counts> drift_counts;      // none: recurring drift is not measured
  std::optional<double> top_3_waste_pct;   // a fraction from 0 to 1
};

struct Maturity {
  std::string level;  // "Crawl", "Walk" or "Run"
  std::string text;
};

Maturity assess_maturity(const MaturityInputs& in);

// At most five recommendations: one per category present whose amount shows at least a cent
// (modernization included), most money first (ties in category order), then advice for the maturity
// level; a standing one when nothing else applies.
std::vector<std::string> build_recommendations(const Counts& category_counts, const Amounts& category_waste,
                                               const std::string& maturity_level,
                                               const std::vector<core::schemas::Finding>& findings,
                                               double annual_waste);

// The maturity text of a partial scan: no level is claimed, since the findings leave out what could
// not be read. Starts "Maturity Level: Not assessed (the scan is partial)".
std::string partial_scan_assessment(const std::string& partial_sentence);

// Makes a narrative tell that its scan was partial (partial_sentence non-empty, from
// coverage::ScanGaps): the sentence ends the opening and starts the pricing caveat, and the maturity
// assessment becomes partial_scan_assessment. With an empty sentence the narrative is left as it is.
void mark_partial_scan(ExecutiveNarrative& narrative, const std::string& partial_sentence);

// Generate a findings-driven executive narrative from scan results (a completed envelope with
// findings and totals). A partial scan (failed rule runs, look-ups or accounts) claims no maturity
// level, gets no level-based recommendation and says what failed (mark_partial_scan); a complete scan
// gets the texts above. Reads only; an account summary without "account_id" or "finding_count" (when
// there are two or more summaries) throws std::out_of_range, a value of the wrong type
// std::invalid_argument.
ExecutiveNarrative generate_narrative(const manifest::ScanEnvelope& envelope);

}  // namespace drossmark::output::narrative
