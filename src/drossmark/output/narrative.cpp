/*
 * Writes the executive summary of a finished scan from fixed sentence templates and the envelope's
 * figures, and converts that summary to plain text, to a JSON map and back. generate_narrative
 * drives the work: one pass over the findings fills the tallies, assess_maturity turns them into a
 * level, and build_recommendations takes that level together with the money per category. Money
 * summed from findings goes through waste_of, so dollars that another finding counts are not added
 * twice. The category text is the shared key that joins the tallies, the label and context tables
 * and the recommendations. For a scan with gaps, mark_partial_scan must run last, because it edits
 * sections that are already filled in.
 */
#include "drossmark/output/narrative.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "drossmark/core/overlap.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::output::narrative {

using core::schemas::Finding;

// ---------------------------------------------------------------------------------------------------
// Record

std::string ExecutiveNarrative::full_text() const {
  // The label comes before the headline, so a reader learns that a model wrote the text before
  // reading any of it. A template-written narrative starts directly with its headline.
  std::string out = written_by_model ? std::string(MODEL_WRITTEN_LABEL) + "\n\n" : std::string();
  out += headline + "\n\n" + opening + "\n\n";
  // The section is dropped with its heading when there is no breakdown, and also when a stored one
  // is empty text, so no bare heading appears.
  if (account_breakdown && !account_breakdown->empty())
    out += "Account Breakdown\n" + *account_breakdown + "\n\n";
  out += "Category Breakdown\n" + category_breakdown;
  out += "\n\nTop Finding\n" + top_finding;
  out += "\n\nMaturity Assessment\n" + maturity_assessment;
  out += "\n\nRecommendations\n";
  // The break goes before each item except the first, so the list leaves no trailing newline and
  // the "\n\n" of the next section makes exactly one blank line. Numbers start at 1.
  for (std::size_t i = 0; i < recommendations.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  " + std::to_string(i + 1) + ". " + recommendations[i];
  }
  out += "\n\nNote\n" + pricing_caveat;
  return out;
}

// Absent values are written in two ways: a missing account breakdown keeps its key with null,
// while "written_by" is left out unless a model wrote the text. from_dict accepts both forms, so a
// narrative survives the round trip.
Json ExecutiveNarrative::to_dict() const {
  Json recs = Json::array();
  for (const auto& r : recommendations) recs.push_back(r);
  Json out{{"headline", headline},
           {"opening", opening},
           {"account_breakdown", account_breakdown ? Json(*account_breakdown) : Json(nullptr)},
           {"category_breakdown", category_breakdown},
           {"top_finding", top_finding},
           {"maturity_assessment", maturity_assessment},
           {"recommendations", std::move(recs)},
           {"pricing_caveat", pricing_caveat}};
  // The key appears only for model-written text, so its absence means the templates wrote the
  // narrative.
  if (written_by_model) out["written_by"] = WRITTEN_BY_MODEL;
  return out;
}

// Strict reader for the map to_dict writes: a missing or mistyped section throws
// std::invalid_argument instead of yielding a half-filled narrative. Only "account_breakdown" and
// "written_by" may be missing or null. Unknown keys are ignored.
ExecutiveNarrative ExecutiveNarrative::from_dict(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("the narrative is not a map");
  // Reads one required text member. The key goes into the message, so a caller can tell which
  // section of a stored narrative is damaged.
  auto text = [&](const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string())
      throw std::invalid_argument(std::string("the narrative's \"") + key + "\" is missing or not text");
    return it->get<std::string>();
  };
  ExecutiveNarrative n;
  n.headline = text("headline");
  n.opening = text("opening");
  // Null and missing both leave the field unset. Any other value must be text, so a number here
  // still throws through text().
  if (const auto it = data.find("account_breakdown"); it != data.end() && !it->is_null())
    n.account_breakdown = text("account_breakdown");
  n.category_breakdown = text("category_breakdown");
  n.top_finding = text("top_finding");
  n.maturity_assessment = text("maturity_assessment");
  const auto recs = data.find("recommendations");
  if (recs == data.end() || !recs->is_array())
    throw std::invalid_argument("the narrative's \"recommendations\" is missing or not a list");
  // One entry that is not text rejects the whole narrative; skipping it would renumber the
  // remaining recommendations unnoticed. An empty list is accepted.
  for (const Json& r : *recs) {
    if (!r.is_string()) throw std::invalid_argument("the narrative's \"recommendations\" holds a non-text");
    n.recommendations.push_back(r.get<std::string>());
  }
  n.pricing_caveat = text("pricing_caveat");
  // The type is tested before get_ref, which throws on a value that is not a string. Text other
  // than the marker, or a value of another type, leaves the flag false and is no error.
  if (const auto it = data.find("written_by"); it != data.end() && !it->is_null())
    n.written_by_model = it->is_string() && it->get_ref<const std::string&>() == WRITTEN_BY_MODEL;
  return n;
}

// ---------------------------------------------------------------------------------------------------
// Category tables

const CategoryTable CATEGORY_LABELS = {
    {"orphaned", "Orphaned Resources"},
    {"idle", "Idle Resources"},
    {"overprovisioned", "Overprovisioned Resources"},
    {"commitment_mismatch", "Commitment Mismatches"},
    {"schedule_blindness", "Schedule-Blind Resources"},
    {"modernization", "Modernization Opportunities"},
};

// Shown in square brackets after the label in the category breakdown. A category without an entry
// here is still listed, only without the brackets.
const CategoryTable CATEGORY_TO_FINOPS_CAPABILITY = {
    {"orphaned", "Workload Optimization — Resource Lifecycle Management"},
    {"idle", "Workload Optimization — Utilization Management"},
    {"overprovisioned", "Rightsizing & Optimization"},
    {"commitment_mismatch", "Rate Optimization — Commitment Discounts"},
    {"schedule_blindness", "Workload Optimization — Scheduling & Automation"},
    {"modernization", "Rightsizing & Optimization — Generation Upgrades"},
};

// Explanatory paragraphs that category_breakdown puts under a category's line once the category is
// large enough. Keys must equal the text category_val gives, or the paragraph silently never
// appears.
const CategoryTable CATEGORY_CONTEXT = {
    {"orphaned",
     "Orphaned resources — stale snapshots and uploads, abandoned AMIs, unused security groups, buckets, "
     "secrets and custom models — "
     "represent pure waste with zero business value. These are the lowest-risk, highest-certainty savings: "
     "deleting them carries no performance impact. In FinOps maturity terms, persistent orphaned resources "
     "indicate a gap in Resource Lifecycle Management, typically a Crawl-stage indicator."},
    {"idle",
     "Idle resources are provisioned but delivering no meaningful work — stopped instances still incurring "
     "storage charges, log groups with no ingestion, or load balancers with zero traffic. These signal a gap "
     "between provisioning and demand management. Addressing idle resources is a Walk-stage FinOps activity "
     "that requires monitoring integration and clear ownership accountability."},
    {"overprovisioned",
     "Overprovisioned resources are running larger than their workload demands — instances with single-digit "
     "CPU utilisation, volumes on expensive storage tiers with low IOPS, or databases far exceeding their "
     "throughput needs. Right-sizing is a core FinOps optimisation capability. Effective right-sizing "
     "requires "
     "CloudWatch metrics analysis over a representative period (typically 14-30 days) and should always "
     "precede commitment purchases."},
    {"commitment_mismatch",
     "Commitment mismatches occur when Savings Plans or Reserved Instances are either underutilised (paying "
     "for unused capacity) or have insufficient coverage (leaving on-demand spend unprotected). The FinOps "
     "Foundation recommends targeting >80% utilisation on existing commitments and 70-80% coverage of "
     "steady-state workloads. Important: always right-size first, then commit — committing to oversized "
     "resources locks in waste for 1-3 years."},
    {"schedule_blindness",
     "Schedule-blind resources run 24/7 when their workload is only active during business hours. This is "
     "common in development, staging, and analytics environments where no one has implemented start/stop "
     "automation. Scheduling is one of the highest-ROI FinOps quick wins: shutting down a non-production "
     "instance outside business hours (12h/day, weekdays only) saves approximately 65% of its compute cost."},
    {"modernization",
     "Modernization opportunities arise when resources use older-generation instance families or node types "
     "that offer worse price-performance than current alternatives. AWS regularly releases new instance "
     "generations (e.g., m4 to m6i, r5 to r7g) that deliver 20-40% better price-performance. Graviton (ARM) "
     "instances offer an additional ~20% savings for compatible workloads. Upgrading is a Walk/Run-stage "
     "FinOps activity: the resource is correctly sized but the wrong vintage."},
};

// Linear search that returns a pointer into the table, or null for an unknown key, so callers must
// test before dereferencing. The pointer stays valid as long as the table does. With a repeated
// key the first entry wins.
const std::string* lookup(const CategoryTable& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

std::string fmt_usd(double amount) {
  return "$" + money_text(amount);
}

// The text form of the category is what the tallies, the tables and the comparisons with literals
// such as "orphaned" all use, so every one of them depends on this spelling.
std::string category_val(const Finding& finding) {
  return core::schemas::to_text(finding.category);
}

namespace {

// What a finding adds to the scan's figures: its monthly waste (none counts as 0.0), or nothing when
// another finding counts the same dollars.
double waste_of(const Finding& f) {
  return core::overlap::counted_monthly_waste(f);
}

// A ratio as a whole percentage, ties to even ("84.5" -> "84").
std::string percent_text(double ratio) {
  return fixed_text(ratio * 100.0, 0);
}

// Each run of letters with its first letter in upper case and the rest in lower case.
std::string title_case(std::string text) {
  // Tracks whether the previous character was a letter. Whatever is not a letter ends the word, so
  // "data-transfer" becomes "Data-Transfer" and "ec2volume" becomes "Ec2Volume".
  bool in_word = false;
  for (char& ch : text) {
    // The character functions are defined only for unsigned char values and EOF, so a plain
    // negative char, such as a byte of UTF-8 text, must be converted first.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      ch = static_cast<char>(in_word ? std::tolower(c) : std::toupper(c));
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return text;
}

// Lets a table label stand in the middle of a sentence: "Idle Resources" becomes "idle resources".
// It works byte by byte, with the same conversion to unsigned char as title_case.
std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// ---------------------------------------------------------------------------------------------------
// Maturity

struct Signal {
  // One measured sign of cost maturity. The score runs from 0 (immature) to 2 (mature), and the
  // detail is a clause without a final period, since several are joined with "; " into one
  // sentence.
  int score = 0;
  std::string detail;
};

// Score 0 above `high`, 1 within [low, high], 2 below `low`: a high share is the immature side.
int score_high_is_bad(double x, double low, double high) {
  // Both bounds belong to the middle score. With low 0.5 and high 0.8, 0.81 scores 0, 0.8 and 0.5
  // score 1, and 0.49 scores 2.
  if (x > high) return 0;
  if (x >= low) return 1;
  return 2;
}

// Each level has an opening that ends in "Key indicators: " and a closing that begins with a
// period. The joined signal details go between them, so neither half reads correctly alone.
constexpr const char* CRAWL_OPENING =
    "Maturity Level: Crawl (Reactive)\n\nYour cloud environment shows a reactive cost management posture. "
    "Key indicators: ";
constexpr const char* CRAWL_CLOSING =
    ".\n\nAt the Crawl stage, the priority is establishing visibility and accountability. The FinOps "
    "Foundation "
    "recommends focusing on cost allocation (target >50% of spend allocated to teams/projects), basic "
    "anomaly "
    "detection, and regular cost review cadences before pursuing optimization. Quick wins — orphaned "
    "resource "
    "cleanup and obvious right-sizing — can fund the governance investment.";
constexpr const char* WALK_OPENING =
    "Maturity Level: Walk (Informed)\n\nYour organisation has foundational cost awareness but inconsistent "
    "execution. Key indicators: ";
constexpr const char* WALK_CLOSING =
    ".\n\nAt the Walk stage, the priority is moving from ad-hoc optimization to repeatable processes. "
    "Implement "
    "tagging governance (target >80% of spend tagged), establish regular cost review cadences with "
    "engineering "
    "teams, and begin systematic commitment discount planning. Right-size first, then commit — purchasing "
    "Savings Plans or Reserved Instances on oversized workloads locks in waste.";
constexpr const char* RUN_OPENING =
    "Maturity Level: Run (Optimised)\n\nYour cloud operations show mature cost practices. Key indicators: ";
constexpr const char* RUN_CLOSING =
    ".\n\nAt the Run stage, findings represent refinement opportunities rather than fundamental gaps. Focus "
    "on "
    "automation — policy-driven guardrails, automated scheduling, and continuous right-sizing — to sustain "
    "efficiency as your environment evolves. Consider advancing to unit economics (cost per transaction, per "
    "user, per pipeline run) to connect cloud spend to business value.";
// Returned whole, with no indicators inserted, because a scan without findings has no shares to
// report.
constexpr const char* EMPTY_SCAN_ASSESSMENT =
    "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows strong "
    "governance and cost management practices.";

}  // namespace

// Scores four signals that are there for any scan with findings, adds ownership and drift when
// they have usable data, and averages the scores. The average picks the level, and the
// lowest-scoring signals become the key indicators in the text. A new signal changes the average
// for every scan, so the level thresholds have to be considered with it.
Maturity assess_maturity(const MaturityInputs& in) {
  // Returning here also protects the divisions by the finding count below.
  if (in.total_findings == 0) return {"Run", EMPTY_SCAN_ASSESSMENT};
  const auto total = static_cast<double>(in.total_findings);

  std::vector<Signal> signals;
  // A missing share counts as 0.0 and therefore scores 2, the mature side.
  const double concentration = in.top_3_waste_pct.value_or(0.0);
  signals.push_back({score_high_is_bad(concentration, 0.5, 0.8),
                     "top 3 findings account for " + percent_text(concentration) + "% of total waste"});

  const double orphaned = static_cast<double>(in.category_counts.get("orphaned")) / total;
  signals.push_back({score_high_is_bad(orphaned, 0.15, 0.4),
                     "orphaned resources are " + percent_text(orphaned) + "% of findings"});

  // The divisor is the count of all findings, including those without a priority label, so
  // unlabelled findings lower this share.
  const double p1 = static_cast<double>(in.priority_counts.get("P1")) / total;
  signals.push_back(
      {score_high_is_bad(p1, 0.1, 0.3), "P1-priority findings are " + percent_text(p1) + "% of total"});

  // Counts the distinct categories that occur, however few findings each has: six or more score 0,
  // three to five score 1, one or two score 2.
  const auto breadth = static_cast<long long>(in.category_counts.size());
  signals.push_back({breadth >= 6   ? 0
                     : breadth >= 3 ? 1
                                    : 2,
                     "waste detected across " + std::to_string(breadth) + " of 6 categories"});

  if (in.ownership_counts) {
    // Findings with unknown ownership leave the divisor, so missing tags do not count as unowned.
    // With 10 findings, 4 of them UNKNOWN and 3 OWNED, the share is 3 / 6, told as 50% and scored
    // 1. When every finding is UNKNOWN the signal is left out, which also avoids dividing by zero.
    const long long known = in.total_findings - in.ownership_counts->get("UNKNOWN");
    if (known > 0) {
      const double owned =
          static_cast<double>(in.ownership_counts->get("OWNED")) / static_cast<double>(known);
      // Here a high share is the mature side.
      const int score = owned < 0.3 ? 0 : owned <= 0.7 ? 1 : 2;
      signals.push_back(
          {score, percent_text(owned) + "% of resources with known ownership are tagged as OWNED"});
    }
  }

  if (in.drift_counts) {
    // The divisor is the number of findings that carry a drift status, not the number of all
    // findings, so findings without one do not dilute the recurring share.
    long long drift_total = 0;
    for (const auto& [status, count] : in.drift_counts->entries()) drift_total += count;
    if (drift_total > 0) {
      const double recurring =
          static_cast<double>(in.drift_counts->get("RECURRING")) / static_cast<double>(drift_total);
      signals.push_back({score_high_is_bad(recurring, 0.1, 0.3),
                         percent_text(recurring) + "% of drift findings are recurring"});
    }
  }

  int sum = 0;
  for (const auto& s : signals) sum += s.score;
  // At least four signals exist at this point, so the divisor is never zero. Averaging keeps scans
  // with and without the optional signals comparable: scores 0, 1, 1, 1 give 0.75 and Crawl, four
  // ones give 1.0 and Walk, and 2, 2, 1, 1 give 1.5 and Run. Averages of exactly 0.8 or 1.4 would
  // be Walk.
  const double avg = static_cast<double>(sum) / static_cast<double>(signals.size());
  const std::string level = avg < 0.8 ? "Crawl" : avg > 1.4 ? "Run" : "Walk";

  // The three lowest scores are quoted, even at the Run level. The stable sort keeps signals of
  // equal score in the order they were added, so the same scan gives the same text each time.
  std::vector<Signal> weakest = signals;
  std::stable_sort(weakest.begin(), weakest.end(),
                   [](const Signal& a, const Signal& b) { return a.score < b.score; });
  std::vector<std::string> indicators;
  for (std::size_t i = 0; i < weakest.size() && i < 3; ++i) indicators.push_back(weakest[i].detail);
  const std::string joined = joined_text(indicators, "; ");

  if (level == "Crawl") return {level, CRAWL_OPENING + joined + CRAWL_CLOSING};
  if (level == "Walk") return {level, WALK_OPENING + joined + WALK_CLOSING};
  return {level, RUN_OPENING + joined + RUN_CLOSING};
}

// Replaces the level's text for a partial scan. The heading keeps the "Maturity Level:" form of
// the other assessments but names no level.
std::string partial_scan_assessment(const std::string& partial_sentence) {
  return "Maturity Level: Not assessed (the scan is partial)\n\n" + partial_sentence +
         " A maturity level judged from what a scan could not read would mislead, so none is claimed here. "
         "Give the scanning identity the access it lacked (or wait out the throttling or outage the "
         "failures name) and scan again for an assessment.";
}

// An empty sentence means the scan has no gaps and leaves the narrative untouched. Otherwise the
// sentence is appended to the opening, replaces the assessment and leads the caveat. Call it once
// per narrative, since a second call would add the sentence to the opening and the caveat again.
void mark_partial_scan(ExecutiveNarrative& narrative, const std::string& partial_sentence) {
  if (partial_sentence.empty()) return;
  narrative.opening += (narrative.opening.empty() ? "" : " ") + partial_sentence;
  narrative.maturity_assessment = partial_scan_assessment(partial_sentence);
  // The caveat is empty when every finding is priced from billing data, so the joining space is
  // added only when text follows.
  narrative.pricing_caveat =
      partial_sentence + (narrative.pricing_caveat.empty() ? "" : " " + narrative.pricing_caveat);
}

// ---------------------------------------------------------------------------------------------------
// Recommendations

namespace {

// "3 ec2:volume, 1 ec2:snapshot": the three most frequent resource types of a category, most frequent
// first, ties in order of first occurrence.
std::string type_list(const std::vector<Finding>& findings, const std::string& category) {
  // Counts the types of one category only. The stable sort on the count alone is what keeps equal
  // counts in first-seen order; a type beyond the third is dropped without a mark.
  Counts types;
  for (const auto& f : findings)
    if (category_val(f) == category) ++types.slot(f.resource_type);
  std::vector<std::pair<std::string, long long>> ranked = types.entries();
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < ranked.size() && i < 3; ++i)
    parts.push_back(std::to_string(ranked[i].second) + " " + ranked[i].first);
  return joined_text(parts, ", ");
}

}  // namespace

// Builds at most five recommendations: one per category that recovers money, ordered by amount,
// then advice for the maturity level. An empty level, which generate_narrative passes for a
// partial scan, matches neither Crawl nor Walk and so adds no such advice. The counts and amounts
// must come from the same findings as the vector, because the sentences mix figures from both.
std::vector<std::string> build_recommendations(const Counts& category_counts, const Amounts& category_waste,
                                               const std::string& maturity_level,
                                               const std::vector<Finding>& findings, double annual_waste) {
  // Each category's recommendation with the money it recovers. One that recovers nothing shown in
  // cents ("Right-size 1 overprovisioned resource to save $0.00/mo") gives the reader no reason to
  // act and is left out; the others come most money first, so the list leads with what matters most.
  struct Entry {
    double money;
    std::string text;
  };
  std::vector<Entry> entries;
  auto add = [&](double money, std::string text) {
    // The test uses the amount as it would be printed, while the entry keeps the unrounded amount
    // for sorting. A saving of 0.004 rounds to 0.00 and is dropped; 0.01 stays.
    if (round_half_even(money, 2) > 0.0) entries.push_back({money, std::move(text)});
  };
  auto count = [&](const char* c) { return std::to_string(category_counts.get(c)); };
  // "1 idle resource", "2 idle resources".
  auto counted = [&](const char* c, const std::string& noun) {
    return count(c) + " " + noun + (category_counts.get(c) == 1 ? "" : "s");
  };

  // Only orphaned findings that are quick wins (is_quick_win: HIGH confidence, LOW blast radius...) are
  // promised zero risk: a shared, template-referenced or policy-managed resource is orphaned too.
  std::vector<Finding> quick_wins;
  std::size_t all_quick_wins = 0;  // of every category, as the report's cards count them
  for (const auto& f : findings) {
    if (!core::schemas::is_quick_win(f)) continue;
    ++all_quick_wins;
    if (category_val(f) == "orphaned") quick_wins.push_back(f);
  }
  if (category_counts.contains("orphaned") && !quick_wins.empty()) {
    // Summed over the quick wins alone, not taken from category_waste, so the amount belongs to
    // the same resources as the count beside it. With 3 orphaned quick wins among 5 in the scan,
    // the text adds "3 of the scan's 5 quick wins"; when all are orphaned that clause would repeat
    // the count and is left out.
    double w = 0.0;
    for (const auto& f : quick_wins) w += waste_of(f);
    // The reports count every quick win: a share of them is told as that, not as another count.
    const std::string share = all_quick_wins == quick_wins.size()
                                  ? ""
                                  : ", " + std::to_string(quick_wins.size()) + " of the scan's " +
                                        std::to_string(all_quick_wins) + " quick wins,";
    add(w, "Quick Win — Clean up " + std::to_string(quick_wins.size()) + " orphaned resource" +
               (quick_wins.size() == 1 ? "" : "s") + " (" + type_list(quick_wins, "orphaned") + ")" + share +
               " to recover " +
               fmt_usd(w) + "/mo (" + fmt_usd(w * 12) +
               "/yr). These carry zero performance risk and can be executed immediately.");
  }
  if (category_counts.contains("idle")) {
    // The category's amount already leaves out money counted under another finding, while the
    // count includes those findings. A category made up only of such findings has an amount of
    // zero and gets no recommendation.
    const double w = category_waste.get("idle", 0.0);
    add(w, "Terminate or repurpose " + counted("idle", "idle resource") + " (" + type_list(findings, "idle") +
               ") wasting " + fmt_usd(w) +
               "/mo. Validate with resource owners before action — idle does not always mean unused (disaster "
               "recovery, seasonal workloads).");
  }
  if (category_counts.contains("overprovisioned")) {
    const double w = category_waste.get("overprovisioned", 0.0);
    // Counted from the findings because the category tallies hold no confidence. It is a subset of
    // the count at the start of the sentence.
    long long high = 0;
    for (const auto& f : findings)
      if (category_val(f) == "overprovisioned" && core::schemas::to_text(f.confidence) == "HIGH") ++high;
    add(w, "Right-size " + counted("overprovisioned", "overprovisioned resource") + " to save " + fmt_usd(w) +
               "/mo. " + std::to_string(high) +
               " of these are HIGH-confidence findings based on CloudWatch metrics analysis. Important: complete "
               "right-sizing before purchasing or modifying commitment discounts to avoid locking in oversized "
               "capacity.");
  }
  if (category_counts.contains("commitment_mismatch")) {
    const double w = category_waste.get("commitment_mismatch", 0.0);
    // Splits the category by rule id, because an unused commitment and uncovered on-demand spend
    // call for opposite actions. Findings of other rules join neither number; if neither number is
    // above zero, the sentence falls back to the plain category count. The amount is that of the
    // whole category in each case.
    long long underused = 0, gaps = 0;
    for (const auto& f : findings) {
      if (category_val(f) != "commitment_mismatch") continue;
      if (f.rule_id == "AWS-SP-001" || f.rule_id == "AWS-RI-001") ++underused;
      if (f.rule_id == "AWS-SP-002") ++gaps;
    }
    std::vector<std::string> parts;
    if (underused > 0)
      parts.push_back(std::to_string(underused) + " underutilised commitment" + (underused > 1 ? "s" : "") +
                      " (Savings Plans or Reserved Instances not fully consumed)");
    if (gaps > 0)
      parts.push_back(std::to_string(gaps) + " coverage gap" + (gaps > 1 ? "s" : "") +
                      " (on-demand spend that could be covered by commitments)");
    const std::string detail =
        parts.empty() ? counted("commitment_mismatch", "commitment issue") : joined_text(parts, " and ");
    add(w, "Address " + detail + ", representing " + fmt_usd(w) +
               "/mo in commitment-related waste. Target >80% utilisation on existing commitments and 70-80% "
               "coverage of steady-state workloads. Review commitment portfolios quarterly.");
  }
  if (category_counts.contains("schedule_blindness")) {
    const long long n = category_counts.get("schedule_blindness");
    const double w = category_waste.get("schedule_blindness", 0.0);
    add(w, "Implement scheduling for " + std::to_string(n) + " always-on resource" + (n > 1 ? "s" : "") +
               " to save " + fmt_usd(w) +
               "/mo. Apply start/stop automation for non-production workloads (dev, staging, analytics) — "
               "shutting down outside business hours saves ~65% of compute cost. Use tags (e.g., "
               "Schedule=business-hours) to manage at scale.");
  }
  // Modernization can hold most of a scan's money (older generations, Extended Support fees): left
  // out, the list would send the reader to smaller sums first.
  if (category_counts.contains("modernization")) {
    const double w = category_waste.get("modernization", 0.0);
    add(w, "Modernize " + counted("modernization", "resource") + " on an older generation or platform (" +
               type_list(findings, "modernization") + ") to save " + fmt_usd(w) +
               "/mo. Each finding names its current-generation, Graviton, Spot or supported-version "
               "alternative: test the workload on it before switching, and right-size first so the upgrade "
               "does not carry oversized capacity forward.");
  }
  // Equal amounts keep the order in which the categories were added above, so the list does not
  // change between runs on the same findings.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.money > b.money; });
  std::vector<std::string> recs;
  for (auto& e : entries) recs.push_back(std::move(e.text));

  // Advice for the level names no amount, so it is added after the sort and stands behind every
  // recommendation that recovers money. At Walk it needs more than 10000 dollars of yearly waste;
  // exactly 10000 adds nothing, and Run adds nothing at any amount.
  if (maturity_level == "Crawl") {
    recs.push_back(
        "Governance — Establish foundational FinOps practices: implement a tagging policy (minimum: team, "
        "environment, cost-centre), set up weekly cost review cadences, and configure anomaly alerts. These "
        "do not "
        "reduce cost directly but are prerequisites for sustainable optimization.");
  } else if (maturity_level == "Walk" && annual_waste > 10000) {
    recs.push_back(
        "Process — Move from ad-hoc to systematic: automate tagging compliance checks, implement showback "
        "dashboards per team, and schedule quarterly commitment reviews. Consider FinOps team formation or a "
        "designated FinOps practitioner.");
  }

  // Reached with an empty list when no category recovers a visible amount and the level adds no
  // advice. The section therefore always has at least one item.
  if (recs.empty())
    recs.push_back(
        "Continue monitoring cloud resources with regular DrossMark scans to maintain visibility and catch "
        "waste "
        "early.");
  // The cut removes the end of the list: the smallest amounts, or the level's advice when five
  // categories already fill it.
  if (recs.size() > 5) recs.resize(5);
  return recs;
}

// ---------------------------------------------------------------------------------------------------
// Generation

namespace {

constexpr const char* NO_CUR_CAVEAT =
    "Cost estimates use public on-demand pricing and do not reflect commitment discounts, negotiated rates, "
    "or "
    "Enterprise Discount Programs. Actual savings may be lower. We recommend validating the top findings "
    "against "
    "your billing data before acting.";

// A required member of an account summary, as text.
std::string summary_text(const Json& summary, const char* key) {
  // Throws std::out_of_range for a missing key. account_breakdown has already passed over
  // summaries without an id or a count, so its calls always find the key.
  auto it = summary.find(key);
  if (it == summary.end()) throw std::out_of_range(std::string("account summary has no \"") + key + "\"");
  return value_text(*it);
}

// "monthly_waste_usd": 0.0 when missing or null. A null waste is what a summary of an account whose
// pricing failed carries; the narrative is the fallback of last resort, so it must not fail on it.
double summary_waste(const Json& summary) {
  auto it = summary.find("monthly_waste_usd");
  if (it == summary.end() || it->is_null()) return 0.0;
  // Only null and a missing key stand for zero; a waste given as text or another type is bad data
  // and throws.
  if (!it->is_number()) throw std::invalid_argument("account summary \"monthly_waste_usd\" is not a number");
  return it->get<double>();
}

std::optional<std::string> account_breakdown(const std::vector<Json>& all_summaries) {
  // A summary without an id or a finding count names no account to show: it is passed over, as the
  // report's account table passes it over.
  std::vector<const Json*> summaries;
  // Keeps pointers to the accepted summaries instead of copies, so they are valid only while the
  // caller's vector is unchanged. An entry that is not a map throws, unlike one that merely lacks
  // an id or a count.
  for (const Json& s : all_summaries) {
    if (!s.is_object()) throw std::invalid_argument("account summary is not a map");
    const auto id = s.find("account_id");
    const auto count = s.find("finding_count");
    if (id == s.end() || id->is_null() || count == s.end() || count->is_null()) continue;
    summaries.push_back(&s);
  }
  // One account needs no comparison. The empty result makes full_text leave the section out and
  // to_dict write null. The count is taken after filtering, so two summaries of which one has no
  // id also give none.
  if (summaries.size() < 2) return std::nullopt;
  struct Row {
    double waste;
    std::string line;
  };
  std::vector<Row> rows;
  for (const Json* summary : summaries) {
    const Json& s = *summary;
    const double waste = summary_waste(s);
    const std::string id = summary_text(s, "account_id");
    // The count is handled as text, which is why the singular is chosen by comparing with "1".
    const std::string count = summary_text(s, "finding_count");
    auto name = s.find("account_name");
    const std::string name_text = name == s.end() ? "" : value_text(*name);
    rows.push_back({waste, "  - Account " + id + " (" + name_text + "): " + count +
                               (count == "1" ? " finding (" : " findings (") +
                               fmt_usd(waste) + "/mo)"});
  }
  // The waste is kept as a number beside each finished line because the formatted text would not
  // sort by amount. Accounts with equal waste stay in the envelope's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.waste > b.waste; });
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r.line);
  return "Findings span " + std::to_string(summaries.size()) + " AWS accounts:\n" + joined_text(lines, "\n");
}

std::string category_breakdown(const Counts& counts, const Amounts& waste) {
  // Lines are ranked by number of findings, not by money, unlike the recommendations. Equal counts
  // keep the order of the tally.
  std::vector<std::pair<std::string, long long>> ranked = counts.entries();
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> lines;
  for (const auto& [c, k] : ranked) {
    const double w = waste.get(c, 0.0);
    const std::string* label = lookup(CATEGORY_LABELS, c);
    std::string label_text = label ? *label : c;
    // A category missing from the label table is still shown, under a name made from its key:
    // "data_transfer" becomes "Data Transfer".
    if (!label) {
      std::replace(label_text.begin(), label_text.end(), '_', ' ');
      label_text = title_case(label_text);
    }
    const std::string* capability = lookup(CATEGORY_TO_FINOPS_CAPABILITY, c);
    const std::string suffix = capability && !capability->empty() ? " [" + *capability + "]" : "";
    lines.push_back("  - " + label_text + suffix + ": " + std::to_string(k) + " finding" +
                    (k == 1 ? "" : "s") + " (" + fmt_usd(w) + "/mo)");
    const std::string* context = lookup(CATEGORY_CONTEXT, c);
    // A lone small finding does not earn the paragraph: one finding at $30 a month gets only its
    // line, while one at $51, or two at any amount, gets the explanation too.
    if (context && !context->empty() && (w > 50 || k >= 2)) lines.push_back("    " + *context);
  }
  return joined_text(lines, "\n");
}

// Null stands for a scan without findings. The yearly figure is the monthly one times 12, and the
// priority is mentioned only when the finding carries one.
std::string top_finding_text(const Finding* top) {
  if (!top) return "No findings detected in this scan.";
  const std::string c = category_val(*top);
  const double w = waste_of(*top);
  const std::string* label = lookup(CATEGORY_LABELS, c);
  const std::string suffix =
      top->priority_label && !top->priority_label->empty() ? ", " + *top->priority_label : std::string();
  return "The highest-impact finding is a " + lower(label ? *label : c) + " issue (" + top->rule_id +
         "), contributing " + fmt_usd(w) + "/month (" + fmt_usd(w * 12) +
         "/year) in estimated waste. Confidence: " + core::schemas::to_text(top->confidence) + suffix + ".";
}

// `discount`: the scan's discount off list prices ("20"), when one was given.
std::string pricing_caveat(long long n, long long cur, const std::optional<std::string>& discount) {
  // The cases run from most to least specific, and their order matters. Every finding priced from
  // billing data needs no caveat; the n > 0 test keeps a scan without findings out of that case. A
  // mix tells the two groups apart: with 10 findings and 4 from billing data, it says 6 of 10 use
  // on-demand prices and the remaining 4 reflect actual costs. The discount wording must be tested
  // before the plain mix, or a given discount would go unmentioned.
  if (cur == n && n > 0) return "";
  // The discount the user gave stands for the negotiated rates: the caveat says it was applied.
  if (discount && cur > 0)
    return "Cost estimates for " + std::to_string(n - cur) + " of " + std::to_string(n) +
           " findings use public on-demand pricing less the " + *discount +
           "% discount given for this scan. The remaining " + std::to_string(cur) +
           " findings reflect actual amortized costs from your Cost and Usage Report, counted as they are. "
           "On-demand estimates do not reflect commitment discounts — actual savings may differ.";
  if (discount)
    return "Cost estimates use public on-demand pricing less the " + *discount +
           "% discount given for this scan; amounts taken from billing data (commitments, imported "
           "recommendations) are counted as they are. They do not reflect commitment discounts. Actual savings "
           "may be lower. We recommend validating the top findings against your billing data before acting.";
  if (cur > 0)
    return "Cost estimates for " + std::to_string(n - cur) + " of " + std::to_string(n) +
           " findings use public on-demand pricing. The remaining " + std::to_string(cur) +
           " findings reflect actual amortized costs from your Cost and Usage Report. On-demand estimates do "
           "not "
           "reflect commitment discounts, negotiated rates, or Enterprise Discount Programs — actual savings "
           "may "
           "differ.";
  return NO_CUR_CAVEAT;
}

}  // namespace

// Reads the envelope without changing it. The monthly and yearly totals come from the envelope,
// which derives them when it is built, so the narrative quotes the envelope's own totals. Errors
// from malformed account summaries pass through to the caller.
ExecutiveNarrative generate_narrative(const manifest::ScanEnvelope& envelope) {
  const std::vector<Finding>& findings = envelope.findings;
  const auto n = static_cast<long long>(findings.size());
  const double monthly = envelope.total_monthly_waste_usd;
  const double annual = envelope.total_annual_waste_usd;

  Counts category_counts, priority_counts, confidence_counts, ownership_counts, drift_counts;
  Amounts category_waste;
  // Points into the envelope's findings, so it is valid while the envelope lives. It stays null
  // only when there are no findings.
  const Finding* top = nullptr;
  double total_waste = 0.0;
  long long cur_count = 0;
  std::vector<double> wastes;
  for (const Finding& f : findings) {
    const std::string c = category_val(f);
    const double w = waste_of(f);
    // A finding whose money is counted elsewhere still counts here as a finding; only its amount
    // is zero. The number of findings and the money can therefore differ in what they cover.
    ++category_counts.slot(c);
    category_waste.slot(c) += w;
    if (f.priority_label && !f.priority_label->empty()) ++priority_counts.slot(*f.priority_label);
    ++confidence_counts.slot(core::schemas::to_text(f.confidence));
    ++ownership_counts.slot(core::schemas::to_text(f.ownership_signal));
    if (f.drift_status && !f.drift_status->empty()) ++drift_counts.slot(*f.drift_status);
    // The strict comparison keeps the first of several findings with equal waste. The first
    // finding is taken whatever its amount, so a scan in which all amounts are zero still names
    // one.
    if (!top || w > waste_of(*top)) top = &f;
    total_waste += w;
    wastes.push_back(w);
    if (f.pricing_basis == "cur-amortized") ++cur_count;
  }

  double top_3_share = 0.0;
  // Without money there is no share to compute and it stays 0.0, which avoids a division by zero.
  // Wastes of 50, 30, 10 and 10 give 90 / 100 = 0.9, which assess_maturity scores 0.
  if (total_waste > 0 && n > 0) {
    // Sorting in place loses the link between an amount and its finding, which is harmless because
    // the list is used for this share only.
    std::sort(wastes.begin(), wastes.end(), std::greater<>());
    double top_3 = 0.0;
    for (std::size_t i = 0; i < wastes.size() && i < 3; ++i) top_3 += wastes[i];
    top_3_share = top_3 / total_waste;
  }

  const std::string headline =
      fmt_usd(annual) + " Annual Savings Opportunity Identified Across " + std::to_string(n) + " Findings";

  // With a discount, what the findings come to after it (the envelope's totals after discount).
  std::optional<std::string> discount;
  // This and the other optional sentences start with their own space and are empty when they do
  // not apply, so the opening joins them without doubled spaces.
  std::string discount_sentence;
  if (envelope.discount_factor) {
    discount = core::overlap::discount_percent_text(*envelope.discount_factor);
    discount_sentence = " After the " + *discount + "% discount off list prices, that is " +
                        fmt_usd(envelope.adjusted_total_monthly_waste_usd.value_or(0.0)) + "/month (" +
                        fmt_usd(envelope.adjusted_total_annual_waste_usd.value_or(0.0)) + "/year).";
  }

  const std::string spend_sentence =
      envelope.spend_context_pct ? " This represents approximately " +
                                       fixed_text(*envelope.spend_context_pct, 1) + "% of total cloud spend."
                                 : "";

  const long long p1 = priority_counts.get("P1"), p2 = priority_counts.get("P2");
  std::string priority_sentence;
  // A part with a count of zero is left out: no P1 and three P2 findings give "Of these, 3
  // high-priority (P2) require near-term action."
  if (p1 + p2 > 0) {
    std::vector<std::string> parts;
    if (p1 != 0) parts.push_back(std::to_string(p1) + " critical (P1)");
    if (p2 != 0) parts.push_back(std::to_string(p2) + " high-priority (P2)");
    priority_sentence = " Of these, " + joined_text(parts, " and ") + " require near-term action.";
  }

  std::string provider = envelope.provider;
  for (char& ch : provider) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string opening = "DrossMark identified " + std::to_string(n) + " cloud waste findings across " +
                              std::to_string(category_counts.size()) + " categories in " +
                              joined_text(envelope.regions, ", ") + ", representing " + fmt_usd(monthly) +
                              "/month (" + fmt_usd(annual) + "/year) in recoverable spend." + discount_sentence +
                              spend_sentence +
                              priority_sentence + " The scan covered " + provider + " resources using the '" +
                              envelope.scan_profile + "' profile.";

  // Computed for partial scans too, but then neither the level nor the text reaches the reader:
  // the level is withheld from the recommendations and mark_partial_scan replaces the text. Empty
  // ownership or drift tallies are passed as absent, so their signals are skipped.
  const Maturity maturity = assess_maturity({
      .category_counts = category_counts,
      .total_findings = n,
      .annual_waste = annual,
      .priority_counts = priority_counts,
      .confidence_counts = confidence_counts,
      .has_commitment_findings = category_counts.contains("commitment_mismatch"),
      .has_schedule_findings = category_counts.contains("schedule_blindness"),
      .ownership_counts = ownership_counts.empty() ? std::nullopt : std::optional<Counts>(ownership_counts),
      .drift_counts = drift_counts.empty() ? std::nullopt : std::optional<Counts>(drift_counts),
      .top_3_waste_pct = top_3_share,
  });

  // A partial scan's findings leave out what could not be read: no level is claimed, nor advised on.
  const std::string partial = coverage::scan_gaps(envelope).partial_sentence();
  // Designated initializers must follow the order in which the struct declares its members, so a
  // reordering there has to be repeated here.
  ExecutiveNarrative narrative{
      .headline = headline,
      .opening = opening,
      .account_breakdown = account_breakdown(envelope.account_summaries),
      .category_breakdown = category_breakdown(category_counts, category_waste),
      .top_finding = top_finding_text(top),
      .maturity_assessment = maturity.text,
      .recommendations = build_recommendations(category_counts, category_waste,
                                               partial.empty() ? maturity.level : "", findings, annual),
      .pricing_caveat = pricing_caveat(n, cur_count, discount),
  };
  // Has to follow the construction above, since it appends to the finished opening and puts the
  // sentence before the finished caveat.
  mark_partial_scan(narrative, partial);
  return narrative;
}

}  // namespace drossmark::output::narrative
