/*
 * Has a language model write the executive narrative of a scan. generate_llm_digest drives the
 * work: build_prompt wraps the figures from build_payload in fixed instructions, a client from the
 * caller's factory sends them, and parse_response turns the JSON answer into an
 * ExecutiveNarrative. Findings and accounts are sent under numbered labels instead of their ids. A
 * rate-limited request is repeated once, and failures of the client or of the answer reach the
 * caller as AINarrativeError. The functions share no mutable state; the prompt texts and the
 * payload keys have to be kept in step by hand.
 */
#include "drossmark/output/llm_digest.hpp"

#include <algorithm>

#include "drossmark/core/overlap.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::output::llm_digest {

using core::schemas::Finding;

const char* const DEFAULT_MODEL = "claude-sonnet-4-20250514";

// The maturity level is worked out by the model from these rules; the code here supplies the
// inputs under "maturity_signals" in build_payload. Signals 5 and 6 are "skipped if absent", which
// corresponds to the null that build_payload sends when there is nothing to measure. A signal
// added or redefined here needs a matching key there. The request for bare JSON is not relied on
// alone, as parse_response also accepts a fenced answer.
const std::string SYSTEM_PROMPT =
    R"prompt(You are a senior cloud FinOps consultant writing an executive audit summary for Quellory's DrossMark product. Write in a professional, authoritative, yet approachable tone. Be direct and specific -- avoid vague qualifiers. Use data from the provided findings summary to support every claim.

## FinOps Domain Knowledge

### The 6 FinOps Principles (FinOps Foundation)
1. Teams need to collaborate -- FinOps requires cross-functional cooperation across engineering, finance, and leadership.
2. Business value drives decisions -- maximize value, not just minimize cost.
3. Everyone takes ownership for their cloud usage -- distributed accountability over centralized policing.
4. FinOps data should be accessible, timely, and accurate -- visibility is the foundation.
5. A centralized team drives FinOps -- sets standards and enables teams, but does not own all decisions.
6. Take advantage of the variable cost model of the cloud -- commit to baseline, keep growth variable.

### Crawl/Walk/Run Maturity Model
- **Crawl:** >50% spend allocated, basic dashboards, obvious waste eliminated, basic rightsizing started.
- **Walk:** >80% spend allocated, 70% commitment discount coverage, documented optimization process, showback reports.
- **Run:** >90% spend allocated, 80%+ commitment coverage, continuous rightsizing, automated policies, chargeback implemented.

### Maturity Scoring Model (6 Signals)
Each signal scores 0 (Crawl) / 1 (Walk) / 2 (Run). The average determines the level:
1. Waste Concentration: top 3 findings as % of total waste (>80%=0, 50-80%=1, <50%=2)
2. Orphaned Ratio: orphaned findings / total (>40%=0, 15-40%=1, <15%=2)
3. P1 Ratio: P1 findings / total (>30%=0, 10-30%=1, <10%=2)
4. Category Breadth: categories with findings (6=0, 3-5=1, 1-2=2)
5. Ownership Coverage: OWNED / known-ownership total (<30%=0, 30-70%=1, >70%=2) -- skipped if absent
6. Recurring Drift: RECURRING / drift total (>30%=0, 10-30%=1, <10%=2) -- skipped if absent
Thresholds: avg < 0.8 = Crawl, 0.8-1.4 = Walk, > 1.4 = Run.

### Category-to-FinOps Capability Mapping
- orphaned findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- idle findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- overprovisioned findings -> Rightsizing & Architecture (Domain 3: Optimize Usage and Cost)
- commitment_mismatch findings -> Rate Optimization / Commitment Discounts (Domain 3: Optimize Usage and Cost)
- schedule_blindness findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- modernization findings -> Rightsizing & Optimization — Generation Upgrades (Domain 3: Optimize Usage and Cost)

### Quellory Methodology
- Diagnose before prescribing: understand the environment before recommending changes.
- Visibility before optimization: cost allocation and attribution must precede savings actions.
- Right-size before committing: eliminate waste and right-size workloads before purchasing reservations or savings plans.

Your output must be valid JSON matching the specified schema. Do not include markdown formatting, code fences, or any text outside the JSON object.)prompt";

namespace {
constexpr const char* LOGGER = "drossmark.output.llm_digest";

// The finding's own estimate, with a missing amount as zero; the comparison also turns negative
// zero into plain zero so it does not show as "-0.0". It ranks and describes single findings,
// while sums use counted_waste_of.
double waste_of(const Finding& f) {
  const double w = f.estimated_monthly_waste_usd.value_or(0.0);
  return w != 0.0 ? w : 0.0;
}

// What the finding adds to the scan's figures, in cents as every total counts it: nothing when another
// finding counts its dollars. Sums of these are sums of cents (core::overlap::sum_of_cents), so a
// category or the top-three share is never a cent from the headline the model is also given.
double counted_waste_of(const Finding& f) {
  return core::overlap::counted_monthly_waste(f);
}

// A tally keyed by text, keys in order of first occurrence.
template <class V>
V& slot(std::vector<std::pair<std::string, V>>& tally, const std::string& key) {
  // A missing key is appended with a value-initialised entry, so counters start at zero and lists
  // start empty. The returned reference points into the vector and may dangle after the next
  // insertion, so use it at once, as the callers do.
  for (auto& [k, v] : tally)
    if (k == key) return v;
  tally.emplace_back(key, V{});
  return tally.back().second;
}

// Unlike slot, a look-up here adds nothing: an absent key gives zero or an empty list and leaves
// the tally unchanged, so asking for "P1" or "UNKNOWN" cannot create a category or label with no
// findings.
template <class V>
V value_of(const std::vector<std::pair<std::string, V>>& tally, const std::string& key) {
  for (const auto& [k, v] : tally)
    if (k == key) return v;
  return V{};
}

// Percentage to one decimal, so 1 of 3 gives 33.3. The base must not be zero; callers see to that
// with a positive-value test or, for the number of findings, with a substitute of 1.
double pct(double part, double base) {
  return round_half_even(part / base * 100, 1);
}

// The request text is cut into pieces so that BLOCK_B can be slipped between the other two when
// there are several accounts. BLOCK_A and BLOCK_B therefore end in a comma and a newline, and
// BLOCK_C closes the brace. The key names must match those parse_response looks up.
const char* const PROMPT_HEAD =
    "Generate an executive audit narrative for the following DrossMark scan results.\n\n";
const char* const BLOCK_A =
    "Return valid JSON with exactly these keys:\n"
    "{\n"
    "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
    "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n";
const char* const BLOCK_B =
    "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N labels)\",\n";
const char* const BLOCK_C =
    "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
    "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
    "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n"
    "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
    "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n"
    "}";

const char* const INSTALL_HINT =
    "--ai-narrative needs the Anthropic model client, which this build of drossmark does not include. "
    "Install drossmark with its language-model client (scripts/setup builds it in).";

// Text of an answer value: strings unchanged, anything else in its plain text form.
std::string field_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : value_text(v);
}

// Decides whether an optional answer field counts as given: null, false, zero, an empty string and
// an empty container do not. It is applied to "account_breakdown", where a model may return a
// placeholder instead of leaving the key out.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}
}  // namespace

// Labels follow the order of the given list and carry no link to the resource id, which is left
// out. build_payload passes its findings sorted by waste, so "Resource-1" is the most expensive
// one, and the same label can mean another resource in the next scan.
Json anonymize_findings(const std::vector<const Finding*>& findings) {
  Json anonymized = Json::array();
  int i = 1;
  for (const Finding* f : findings) {
    anonymized.push_back({{"label", "Resource-" + std::to_string(i)},
                          {"rule_id", f->rule_id},
                          {"category", core::schemas::to_text(f->category)},
                          {"monthly_waste_usd", round_half_even(waste_of(*f), 2)},
                          {"confidence", core::schemas::to_text(f->confidence)}});
    ++i;
  }
  return anonymized;
}

Json build_payload(const manifest::ScanEnvelope& envelope) {
  const auto& findings = envelope.findings;
  std::vector<std::pair<std::string, long long>> cat_counter;
  // Amounts are collected as lists, not added up on the way, because sum_of_cents needs the single
  // amounts to total them in cents.
  std::vector<std::pair<std::string, std::vector<double>>> cat_waste;
  for (const auto& f : findings) {
    const std::string cat = core::schemas::to_text(f.category);
    slot(cat_counter, cat) += 1;
    slot(cat_waste, cat).push_back(counted_waste_of(f));
  }
  Json categories = Json::object();
  for (const auto& [cat, count] : cat_counter)
    categories[cat] = {{"count", count},
                       {"monthly_waste_usd", core::overlap::sum_of_cents(value_of(cat_waste, cat))}};

  // A finding with a missing or empty label is counted as "P4", so the counts in the distribution
  // add up to the number of findings.
  std::vector<std::pair<std::string, long long>> priority_dist;
  for (const auto& f : findings)
    slot(priority_dist,
         f.priority_label && !f.priority_label->empty() ? *f.priority_label : std::string("P4")) += 1;
  Json priority_distribution = Json::object();
  for (const auto& [label, count] : priority_dist) priority_distribution[label] = count;

  // Sorts pointers into the envelope, which stays untouched, and keeps the envelope's order
  // between equal amounts. The ranking uses a finding's own estimate, so one whose dollars are
  // counted under another finding can still appear among the top five while adding nothing to the
  // totals.
  std::vector<const Finding*> sorted;
  for (const auto& f : findings) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Finding* a, const Finding* b) { return waste_of(*a) > waste_of(*b); });
  const Json top_findings = anonymize_findings(
      std::vector<const Finding*>(sorted.begin(), sorted.begin() + std::min<std::size_t>(5, sorted.size())));

  // With no findings the divisor becomes 1, so the orphaned and P1 ratios come out as 0 instead of
  // a division by zero.
  const double total = findings.empty() ? 1.0 : static_cast<double>(findings.size());
  std::vector<double> wastes;
  for (const auto& f : findings) wastes.push_back(counted_waste_of(f));
  // The total has to be taken before the list is cut to its three largest entries. Counted amounts
  // of 50, 30, 10 and 10 give a total of 100 and a top three of 90, hence 90.0. If the total is
  // not positive, the share stays 0.
  const double total_waste = core::overlap::sum_of_cents(wastes);
  double top_3_waste_pct = 0.0;
  if (total_waste > 0) {
    std::stable_sort(wastes.begin(), wastes.end(), std::greater<>());
    wastes.resize(std::min<std::size_t>(3, wastes.size()));
    top_3_waste_pct = pct(core::overlap::sum_of_cents(wastes), total_waste);
  }
  const double orphaned_ratio_pct = pct(static_cast<double>(value_of(cat_counter, "orphaned")), total);
  const double p1_ratio_pct = pct(static_cast<double>(value_of(priority_dist, "P1")), total);

  std::vector<std::pair<std::string, long long>> ownership;
  for (const auto& f : findings) slot(ownership, core::schemas::to_text(f.ownership_signal)) += 1;
  // Findings of unknown ownership leave the base: with 10 findings, 4 of them UNKNOWN and 3 OWNED,
  // the coverage is 3 of 6, or 50.0. If every finding is UNKNOWN the value is null, because a 0
  // would be scored as the lowest level instead of being skipped.
  const double known = total - static_cast<double>(value_of(ownership, "UNKNOWN"));
  const Json ownership_pct =
      known > 0 ? Json(pct(static_cast<double>(value_of(ownership, "OWNED")), known)) : Json(nullptr);

  // Findings without a drift status stay out of the base as well. With 8 findings that have one, 2
  // of them RECURRING, the value is 25.0; with none it is null and the signal drops out.
  std::vector<std::pair<std::string, long long>> drift;
  for (const auto& f : findings)
    if (f.drift_status && !f.drift_status->empty()) slot(drift, *f.drift_status) += 1;
  long long drift_total = 0;
  for (const auto& [k, v] : drift) drift_total += v;
  const Json recurring_drift_pct =
      drift_total > 0
          ? Json(pct(static_cast<double>(value_of(drift, "RECURRING")), static_cast<double>(drift_total)))
          : Json(nullptr);

  auto has = [&](const char* cat) {
    return std::any_of(cat_counter.begin(), cat_counter.end(), [&](const auto& e) { return e.first == cat; });
  };
  const Json maturity_signals = {
      {"categories_affected", cat_counter.size()},
      {"has_orphaned_resources", has("orphaned")},
      {"has_commitment_issues", has("commitment_mismatch")},
      {"has_scheduling_gaps", has("schedule_blindness")},
      {"top_3_waste_concentration_pct", top_3_waste_pct},
      {"orphaned_ratio_pct", orphaned_ratio_pct},
      {"p1_ratio_pct", p1_ratio_pct},
      {"ownership_coverage_pct", ownership_pct},
      {"recurring_drift_pct", recurring_drift_pct},
  };

  Json payload = Json::object();
  // The headline count and amounts come from the envelope's own fields and are not recomputed from
  // the tallies above, so the model is given the same figures the envelope states.
  payload["total_findings"] = envelope.finding_count;
  payload["total_monthly_waste_usd"] = round_half_even(envelope.total_monthly_waste_usd, 2);
  payload["total_annual_waste_usd"] = round_half_even(envelope.total_annual_waste_usd, 2);
  payload["spend_context_pct"] =
      envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr);
  payload["provider"] = envelope.provider;
  payload["regions"] = envelope.regions;
  payload["scan_profile"] = envelope.scan_profile;
  payload["categories"] = std::move(categories);
  payload["priority_distribution"] = std::move(priority_distribution);
  payload["top_findings"] = top_findings;
  payload["maturity_signals"] = maturity_signals;
  const auto& summaries = envelope.account_summaries;
  // The same limit of two accounts decides in build_prompt whether an "account_breakdown" is
  // requested. Change both together, or the model is asked for a breakdown without data or given
  // data it is not asked about.
  if (summaries.size() >= 2) {
    // Accounts are known to the model by position only: their ids and names stay here.
    Json accounts = Json::array();
    int i = 1;
    for (const Json& s : summaries) {
      if (!s.is_object()) throw std::invalid_argument("account summary is not a map");
      // A missing count or a missing or null amount is sent as 0. A count that is present is
      // passed on as it stands, whereas an amount has to be a number because it is converted and
      // rounded.
      const auto count = s.find("finding_count");
      double waste = 0.0;
      if (const auto w = s.find("monthly_waste_usd"); w != s.end() && !w->is_null()) {
        if (!w->is_number()) throw std::invalid_argument("account summary monthly_waste_usd is not a number");
        waste = w->get<double>();
      }
      accounts.push_back({{"label", "Account-" + std::to_string(i)},
                          {"finding_count", count == s.end() ? Json(0) : *count},
                          {"monthly_waste_usd", round_half_even(waste, 2)}});
      ++i;
    }
    payload["account_count"] = summaries.size();
    payload["accounts"] = std::move(accounts);
  }
  // What a partial scan could not read, as counts and service names only.
  if (const auto gaps = coverage::scan_gaps(envelope); gaps.partial()) {
    // This key is left out altogether for a complete scan. Regions that were not scanned are given
    // as a number, while the affected services are named.
    payload["scan_coverage"] = {{"partial", true},
                                {"failed_rule_runs", gaps.failed_rule_runs},
                                {"failed_lookups", gaps.failed_lookups},
                                {"failed_accounts", gaps.failed_accounts},
                                {"failed_imports", gaps.failed_imports},
                                {"unscanned_regions", gaps.unscanned_regions.size()},
                                {"services", gaps.services}};
  }
  return payload;
}

// Returns the system text and the user text as a pair, in that order. The payload is put before
// the answer format, as indented JSON, and the system text does not depend on the scan.
std::pair<std::string, std::string> build_prompt(const manifest::ScanEnvelope& envelope) {
  const Json payload = build_payload(envelope);
  std::string user = PROMPT_HEAD;
  user += json_text(payload, JsonStyle::Indent2);
  user += "\n\n";
  user += BLOCK_A;
  if (envelope.account_summaries.size() >= 2) user += BLOCK_B;
  user += BLOCK_C;
  return {SYSTEM_PROMPT, user};
}

ExecutiveNarrative parse_response(const std::string& response_text) {
  const auto first = response_text.find_first_not_of(" \t\n\r\f\v");
  const auto last = response_text.find_last_not_of(" \t\n\r\f\v");
  // Blank input has no first character to cut from and becomes an empty string, which the JSON
  // parser then rejects with a parse error.
  std::string text = first == std::string::npos ? "" : response_text.substr(first, last - first + 1);
  // Fences are removed when the answer opens with one: "```json", "{...}" and "```" on three lines
  // leave "{...}". Dropping whole lines cannot damage valid JSON, since its strings hold no raw
  // line breaks and backticks do not occur outside them. An answer that starts with prose is left
  // as it is and fails in the parser.
  if (text.rfind("```", 0) == 0) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (true) {
      const auto nl = text.find('\n', start);
      const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      const auto b = line.find_first_not_of(" \t\r\f\v");
      if (b == std::string::npos || line.compare(b, 3, "```") != 0) kept.push_back(line);
      // The test comes after the line has been handled, so a last line without a line break is
      // kept or dropped like the others.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    text.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
  }
  const Json data = Json::parse(text);  // a syntax error propagates (json::parse_error)
  if (!data.is_object())
    throw std::invalid_argument("the answer is a JSON " + std::string(data.type_name()) + ", not an object");

  // "account_breakdown" is not listed because it is requested for scans of several accounts alone.
  // Missing names are gathered before throwing, so one message reports them together, for example
  // {'opening', 'top_finding'}. Keys that are not known here are ignored.
  static const char* const required[] = {
      "headline",        "opening",       "category_breakdown", "top_finding", "maturity_assessment",
      "recommendations", "pricing_caveat"};
  std::string missing;
  for (const char* key : required)
    if (!data.contains(key)) missing += (missing.empty() ? "'" : ", '") + std::string(key) + "'";
  if (!missing.empty()) throw AINarrativeError("AI response missing required fields: {" + missing + "}");
  // The loop below expects list entries. Their number is not checked, so an empty list or more
  // than five recommendations is accepted, and entries that are not strings are converted to text.
  if (!data.at("recommendations").is_array()) throw AINarrativeError("'recommendations' must be a list");

  ExecutiveNarrative n;
  n.headline = field_text(data.at("headline"));
  n.opening = field_text(data.at("opening"));
  if (const auto it = data.find("account_breakdown"); it != data.end() && !is_empty_value(*it))
    n.account_breakdown = field_text(*it);
  n.category_breakdown = field_text(data.at("category_breakdown"));
  n.top_finding = field_text(data.at("top_finding"));
  n.maturity_assessment = field_text(data.at("maturity_assessment"));
  for (const Json& rec : data.at("recommendations")) n.recommendations.push_back(field_text(rec));
  n.pricing_caveat = field_text(data.at("pricing_caveat"));
  n.written_by_model = true;
  return n;
}

// The factory keeps no key or connection of its own: key and timeout arrive with each call, and
// the caller owns the client it gets back.
ClientFactory default_client_factory() {
  return [](const std::string& api_key, double timeout) -> std::unique_ptr<llm::MessagesClient> {
    return std::make_unique<llm::HttpMessagesClient>(
        llm::ClientOptions{.api_key = api_key, .timeout_seconds = timeout});
  };
}

// Tells whether a client factory was supplied. No request is sent and the key is not tested, so a
// true result does not mean that a call will succeed.
bool check_anthropic_available(const LlmDigestOptions& options) {
  return static_cast<bool>(options.client);
}

ExecutiveNarrative generate_llm_digest(const manifest::ScanEnvelope& envelope, const std::string& api_key,
                                       const LlmDigestOptions& options) {
  if (!check_anthropic_available(options)) throw AINarrativeError(INSTALL_HINT);
  // Built before the try block below, so an error from a malformed account summary reaches the
  // caller as std::invalid_argument and is not reported as a failure of the API.
  const auto [system_prompt, user_prompt] = build_prompt(envelope);
  const llm::MessageRequest request{.model = options.model,
                                    .max_tokens = MAX_TOKENS,
                                    .temperature = TEMPERATURE,
                                    .system = system_prompt,
                                    .messages = {{"user", user_prompt}}};
  // Both are declared outside the try block: the rate-limit handler sends the request again
  // through the same client, and the reply is read after the block ends.
  llm::MessageReply reply;
  std::unique_ptr<llm::MessagesClient> client;
  try {
    client = options.client(api_key, options.timeout);
    if (!client) throw AINarrativeError("The Anthropic model client package is not available");
    reply = client->create(request);
  } catch (const AINarrativeError&) {
    // Handlers are tried from top to bottom, so this one passes the message about a missing client
    // on unchanged, and the specific ones have to stay above the one for std::exception.
    throw;
  } catch (const llm::AuthenticationError&) {
    throw AINarrativeError("Invalid Anthropic API key");
  } catch (const llm::RateLimitError&) {
    log::get(LOGGER)->warn("Rate limited by Anthropic API, retrying in 2s...");
    // Blocks the calling thread before the single second attempt. The log text above says "2s"
    // literally, so it has to be edited along with RETRY_WAIT_SECONDS. The inner try is needed
    // because the sibling handlers do not catch what is thrown inside a handler; a second rate
    // limit or a timeout here ends as "Rate limit retry failed".
    default_clock().sleep(RETRY_WAIT_SECONDS);
    try {
      reply = client->create(request);
    } catch (const std::exception& e) {
      throw AINarrativeError(std::string("Rate limit retry failed: ") + e.what());
    }
  } catch (const llm::ApiTimeoutError&) {
    throw AINarrativeError("Anthropic API request timed out");
  } catch (const llm::ApiConnectionError&) {
    throw AINarrativeError("Network unreachable \u2014 cannot connect to Anthropic API");
  } catch (const std::exception& e) {
    throw AINarrativeError(std::string("Anthropic API error: ") + e.what());
  }

  // A first block without text is an empty answer.
  const std::string text = reply.content.empty() ? "" : reply.content.front().text.value_or("");
  // Catches an answer with no content blocks, no text or empty text. Text made of blanks alone
  // gets past this test and is reported below as malformed JSON.
  if (text.empty()) throw AINarrativeError("Empty response from Anthropic API");
  try {
    ExecutiveNarrative narrative = parse_response(text);
    // Whatever the model wrote, a partial scan says so and claims no maturity level.
    narrative::mark_partial_scan(narrative, coverage::scan_gaps(envelope).partial_sentence());
    return narrative;
  } catch (const AINarrativeError&) {
    throw;
  } catch (const Json::parse_error& e) {
    // Syntax errors get their own message and must be caught before the general handler, which
    // covers the remaining cases, such as an answer that is valid JSON but not an object.
    throw AINarrativeError(std::string("Malformed JSON in API response: ") + e.what());
  } catch (const std::exception& e) {
    throw AINarrativeError(std::string("Failed to parse API response: ") + e.what());
  }
}

}  // namespace drossmark::output::llm_digest
