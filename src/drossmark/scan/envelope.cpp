// The envelope over the scored findings, the narrative that tells it, and the failures the store keeps
// (envelope.hpp).
#include "drossmark/scan/envelope.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

#include "drossmark/core/overlap.hpp"
#include "drossmark/output/llm_digest.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::scan::envelope {
namespace {
using core::schemas::Finding;

std::string pricing_basis_of(const std::vector<Finding>& findings) {
  std::set<std::string> bases;
  for (const auto& f : findings)
    if (!f.pricing_basis.empty()) bases.insert(f.pricing_basis);
  if (bases.empty()) return "on-demand";
  if (bases.size() == 1) return *bases.begin();
  return "mixed";
}

bool has_control_characters(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

void add_failures(output::manifest::ScanEnvelopeFields& fields, const RunOutcome& outcome,
                  const std::vector<FailedImport>& failed_imports) {
  for (const auto& f : outcome.failed_rules) fields.add_failed_rule(f.rule_id, f.region, f.error, f.account_id);
  for (const auto& l : outcome.failed_lookups) fields.add_failed_lookup(l);
  for (const auto& a : outcome.failed_accounts)
    fields.add_failed_account(a.account_id, a.account_name, a.error);
  for (const auto& i : failed_imports) fields.add_failed_import(i.source, i.region, i.error);
  for (const auto& r : outcome.unscanned_regions) fields.add_unscanned_region(r.region, r.account_id, r.reason);
  for (const auto& c : outcome.closed_by_organization)
    fields.add_closed_by_organization(c.account_id, c.region, c.service, c.denied_by);
}
}  // namespace

output::manifest::ScanEnvelope build_envelope(const ScanRequest& req, RunOutcome& outcome,
                                              const std::vector<FailedImport>& failed_imports,
                                              const std::vector<std::string>& regions,
                                              const std::string& account_id, const Timestamp& scan_time) {
  const std::string pricing_basis = pricing_basis_of(outcome.findings);
  output::manifest::ScanEnvelopeFields fields{
      .tenant_id = req.tenant_id,
      .provider = "aws",
      .regions = regions,
      .scan_profile = SCAN_PROFILE,
      .findings = std::move(outcome.findings),
  };
  fields.scanned_at = scan_time.isoformat();
  fields.pricing_basis = pricing_basis;
  if (req.discount_percent > 0) {
    fields.discount_factor = (100.0 - req.discount_percent) / 100.0;
    // Each finding carries the amount the totals after the discount take for it, in cents: a rule that
    // leaves its adjusted amount out (or prices it another way) would otherwise show none, or another
    // figure, beside a total that counts it.
    for (auto& f : fields.findings)
      if (f.estimated_monthly_waste_usd)
        f.adjusted_monthly_waste_usd =
            core::overlap::in_cents(core::overlap::after_discount_monthly_waste(f, fields.discount_factor));
  }
  add_failures(fields, outcome, failed_imports);
  fields.rules_run.emplace();
  for (const auto& rule : req.rules) fields.rules_run->push_back(rule->rule_id());
  fields.account_summaries = outcome.account_summaries;
  if (req.org) fields.org_management_account_id = account_id;
  return output::manifest::ScanEnvelope(std::move(fields));
}

output::narrative::ExecutiveNarrative narrate(const output::manifest::ScanEnvelope& envelope, bool ai,
                                              const std::function<void(const std::string& line)>& warn) {
  if (ai) {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    std::string reason;
    if (!key || !*key) {
      reason = "ANTHROPIC_API_KEY is not set";
    } else if (has_control_characters(key)) {
      reason = "ANTHROPIC_API_KEY holds control characters";
    } else {
      try {
        return output::llm_digest::generate_llm_digest(envelope, key);
      } catch (const output::llm_digest::AINarrativeError& e) {
        reason = e.what();
      }
    }
    warn("warning: the language-model narrative is not available (" + screen_line(reason) +
         "); using the deterministic narrative.");
  }
  return output::narrative::generate_narrative(envelope);
}

output::manifest::ScanEnvelope read_envelope(const Json& data) {
  using output::manifest::IntegrityError;
  // A report is drawn from the file: one without its checksum could hold any findings at all.
  auto stored_text = [&data](const char* key) -> std::string {
    const auto it = data.is_object() ? data.find(key) : data.end();
    return it != data.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (data.is_object() && stored_text("integrity_checksum").empty() && stored_text("manifest_hash").empty())
    throw IntegrityError("Integrity checksum missing: the envelope has no integrity_checksum, so its findings "
                         "cannot be verified");
  auto envelope = output::manifest::ScanEnvelope::from_dict(data);

  for (auto& f : envelope.findings) {
    if (const auto fault = core::schemas::amount_fault(f.resource_id, f.estimated_monthly_waste_usd,
                                                      f.cumulative_waste_usd, f.adjusted_monthly_waste_usd))
      throw std::invalid_argument("finding " + f.finding_id + ": " + *fault);
    try {
      f.remediation = rules::registry::current_proposal(f);
    } catch (const std::exception&) {
      f.remediation.reset();  // as a scan leaves a finding whose rule could not propose one
    }
  }
  auto check = [](const char* what, std::optional<double> v) {
    if (v && (!std::isfinite(*v) || *v < 0.0))
      throw std::invalid_argument(std::string(what) + " is " + float_text(*v) + ", not an amount");
  };
  check("adjusted_total_monthly_waste_usd", envelope.adjusted_total_monthly_waste_usd);
  check("adjusted_total_annual_waste_usd", envelope.adjusted_total_annual_waste_usd);
  check("spend_context_pct", envelope.spend_context_pct);
  for (const auto& summary : envelope.account_summaries)
    if (const auto it = summary.find("monthly_waste_usd"); it != summary.end() && it->is_number())
      check("an account summary's monthly_waste_usd", it->get<double>());
  // A scan's discount leaves a share of the price: more than nothing, at most all of it.
  if (const auto d = envelope.discount_factor; d && !(std::isfinite(*d) && *d > 0.0 && *d <= 1.0))
    throw std::invalid_argument("discount_factor is " + float_text(*d) + ", not a share of the price");
  if (!std::isfinite(envelope.total_monthly_waste_usd) || !std::isfinite(envelope.total_annual_waste_usd))
    throw std::invalid_argument("its amounts add up to more than can be counted");
  // The totals a scan stored must be what its findings add up to, as its writer summed them: an amount
  // changed on its own does not pass (in a file of version 1 the checksum covers which findings there
  // are, not their amounts).
  if (const auto it = data.find("finding_count"); it != data.end() && it->is_number_integer() &&
                                                   it->get<long long>() != envelope.finding_count)
    throw IntegrityError("Integrity check failed: finding_count is " + std::to_string(it->get<long long>()) +
                         " but the envelope holds " + std::to_string(envelope.finding_count) + " findings");
  // A total that is missing or not a number cannot be checked, so it is no total: refused as a changed one.
  auto stored_total = [&data](const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number())
      throw IntegrityError(std::string("Integrity check failed: ") + key +
                           (it == data.end() ? " is missing" : " is not a number") +
                           ", so the findings' amounts cannot be checked against it");
    return it->get<double>();
  };
  const double monthly = stored_total("total_monthly_waste_usd");
  const double annual = stored_total("total_annual_waste_usd");
  // Each writer's sum: whole cents now; a version-1 file may also hold the unrounded sum rounded once,
  // as earlier versions wrote it (two $16.425 findings: 32.85, against 32.86 in cents).
  struct Sum {
    double monthly, annual;
  };
  std::vector<Sum> sums = {{envelope.total_monthly_waste_usd, envelope.total_annual_waste_usd}};
  if (envelope.integrity_checksum_version == output::manifest::INTEGRITY_V1_HASHES) {
    double plain = 0.0;
    for (const auto& f : envelope.findings)
      if (core::overlap::counts_toward_totals(f)) plain += f.estimated_monthly_waste_usd.value_or(0.0);
    sums.push_back({round_half_even(plain, 2), round_half_even(plain * 12, 2)});
  }
  // Within half a cent: a total written rounded to the cent still matches.
  auto near = [](double a, double b) { return std::fabs(a - b) < 0.005; };
  bool monthly_holds = false;
  for (const auto& sum : sums) {
    if (!near(monthly, sum.monthly)) continue;
    monthly_holds = true;
    if (near(annual, sum.annual)) return envelope;
  }
  if (!monthly_holds)
    throw IntegrityError("Integrity check failed: total_monthly_waste_usd is " + float_text(monthly) +
                         " but its findings add up to " + float_text(envelope.total_monthly_waste_usd) +
                         ": an amount was changed after the scan");
  throw IntegrityError("Integrity check failed: total_annual_waste_usd is " + float_text(annual) +
                       " but its findings add up to " + float_text(envelope.total_annual_waste_usd) +
                       " a year: an amount was changed after the scan");
}

}  // namespace drossmark::scan::envelope
