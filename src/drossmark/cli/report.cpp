#include "drossmark/cli/report.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "drossmark/cli/theme.hpp"
#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/output/explanation.hpp"
#include "drossmark/pricing/price_source.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"
#include "term/term.hpp"

namespace drossmark::cli::report {
namespace {

// "20% discount" for the factor 0.8.
std::string discount_words(std::optional<double> factor) {
  return factor ? core::overlap::discount_percent_text(*factor) + "% discount" : "discount";
}
using core::schemas::to_text;

// Columns are measured in characters, not bytes, so a name with accents keeps the table straight.
std::size_t display_width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad(const std::string& s, std::size_t width, bool right) {
  const std::size_t w = display_width(s);
  if (w >= width) return s;
  return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

// Interpolated text, always shown within one line: markup-escaped, its line breaks and other control
// characters written out and its bidi marks dropped (outside text: resource names, tags, AWS error
// bodies, model text), so that it can never print a line of its own.
std::string esc(const std::string& s) {
  return term::escape(screen_line(s));
}

// A field of a plain-text line (not markup): see esc.
std::string line_field(const std::string& s) {
  return screen_line(s);
}

// The text in lines of at most `width` characters, each broken after the last space that falls within
// it, else at the width (on a character boundary): wrapped, nothing cut.
std::vector<std::string> wrapped(const std::string& text, std::size_t width) {
  std::vector<std::string> out;
  std::string rest = text;
  while (display_width(rest) > width) {
    std::size_t at = 0, n = 0, space = std::string::npos;
    for (; at < rest.size(); ++at) {
      if ((static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80) continue;
      if (n == width) break;
      if (rest[at] == ' ') space = at;
      ++n;
    }
    const std::size_t cut = space != std::string::npos && space > 0 ? space + 1 : at;
    std::string head = rest.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    out.push_back(std::move(head));
    rest = rest.substr(cut);
  }
  out.push_back(rest);
  return out;
}

// What uses an in-use finding's resource, as lines of at most `width` characters: "named by " and each
// name whole (its key and value included), one after another, a name's own continuation indented.
std::vector<std::string> in_use_lines(const Finding& f, std::size_t width) {
  const auto names = output::explanation::in_use_names(f);
  if (names.empty()) return {output::explanation::in_use_note(f)};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string text = (i == 0 ? "named by " : "") + screen_line(names[i]) + (i + 1 < names.size() ? "," : "");
    const auto pieces = wrapped(text, width);
    for (std::size_t p = 0; p < pieces.size(); ++p) out.push_back((p == 0 ? "" : "  ") + pieces[p]);
  }
  return out;
}

// What a finding adds to a total: nothing when another finding counts the same dollars.
double waste_of(const Finding& f) {
  return core::overlap::counted_monthly_waste(f);
}

struct Bucket {
  std::size_t count = 0;
  double waste = 0.0;
};

std::string json_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return value_text(v);
}

std::optional<double> json_amount(const Json& obj, const std::string& key) {
  return json_number(obj, key);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The findings whose amounts do not rest on the snapshot's list price for their region and type: a
// stand-in price, or none at all, must not hide behind the totals.
std::string pricing_gaps(const std::vector<Finding>& findings) {
  const auto t = pricing::price_source::tally(findings);
  if (t.empty()) return "";
  std::string parts;
  if (t.fallback > 0)
    parts += counted_text(t.fallback, "finding", "findings") + " priced at built-in fallback prices (" +
             esc(joined(t.fallback_regions)) + ")";
  if (t.unpriced > 0)
    parts += (parts.empty() ? "" : "; ") + counted_text(t.unpriced, "finding", "findings") +
             " not priced, in whole or in part (" + esc(joined(t.unpriced_regions)) +
             "): the totals leave out what has no price";
  return "  [warning]Pricing gaps:[/warning] " + parts +
         ". The evidence key \"price_note\" of each names the missing price.\n";
}
// The findings that carry no command only because a source that could name their resource was not
// read (nothing found uses them), grouped by the sources' service: how many findings each service's
// sources left without one, and what gives them back (the IAM actions to grant, a deny to lift, or a
// read to try again). "" when there are none.
std::string unread_sources_text(const std::vector<Finding>& findings) {
  struct Service {
    std::string name;
    std::set<std::string> findings;
    std::vector<std::string> grant, lift, open, other, out_of_time;  // first seen first
  };
  auto add_once = [](std::vector<std::string>& v, const std::string& x) {
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
  };
  std::size_t withheld = 0;
  std::vector<Service> services;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (!output::coverage::withheld_for_unread(f)) continue;
    ++withheld;
    for (const auto& entry : f.evidence["dependency_checks_unread"]) {
      if (!entry.is_string()) continue;
      const auto e = output::coverage::parse_unread(entry.get<std::string>());
      if (!e) continue;
      const std::string action = references::iam_action_of(e->operation);
      const auto colon = e->operation.find(':');
      const std::string name =
          colon == std::string::npos ? e->operation : references::iam_prefix(e->operation.substr(0, colon));
      auto it = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.name == name; });
      if (it == services.end()) it = services.insert(services.end(), Service{.name = name});
      it->findings.insert(std::to_string(i));
      const auto verdict = core::failure_verdict::of(e->code, e->refusal);
      const std::string what = action.empty() ? e->operation : action;
      if (verdict.refused() && verdict.by == core::failure_verdict::Refuser::RESOURCE)
        add_once(it->open, what);
      else if (verdict.refused() && (verdict.grant_ends_it() || verdict.unexplained()))
        add_once(it->grant, what);
      else if (verdict.refused())
        add_once(it->lift, what);
      else if (verdict.kind == core::failure_verdict::Kind::OUT_OF_TIME)
        add_once(it->out_of_time, what);  // scanning again as before stops them again
      else
        add_once(it->other, what + " (" + (e->code.empty() ? std::string("an error") : e->code) + ")");
    }
  }
  if (withheld == 0) return "";
  std::stable_sort(services.begin(), services.end(),
                   [](const auto& a, const auto& b) { return a.findings.size() > b.findings.size(); });
  // A name from a stored finding is cut to what a line holds, never inside a character.
  auto clipped = [](std::string name, std::size_t most) {
    if (name.size() <= most) return name;
    std::size_t cut = most - 3;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "...";
  };
  // A few names of a list, then how many more: a service's line stays short whatever it holds.
  auto some = [&](const std::vector<std::string>& names) {
    constexpr std::size_t NAMED = 3;
    std::vector<std::string> shown(names.begin(), names.begin() + std::min(NAMED, names.size()));
    for (auto& n : shown) n = clipped(n, 64);
    std::string text = joined_text(shown, ", ");
    if (names.size() > NAMED) text += " and " + std::to_string(names.size() - NAMED) + " more";
    return text;
  };
  constexpr std::size_t SHOWN = 10;
  std::ostringstream out;
  out << "\n[warning]" << counted_text(withheld, "finding", "findings")
      << " without a command because sources that could name the resources were not read[/warning] (nothing "
         "read uses them; the evidence key \"dependency_checks_unread\" of each names its sources):\n";
  for (std::size_t i = 0; i < services.size() && i < SHOWN; ++i) {
    const Service& s = services[i];
    std::vector<std::string> todo;
    if (!s.grant.empty()) todo.push_back("grant " + some(s.grant) + " (drossmark permissions)");
    if (!s.lift.empty()) todo.push_back("lift the deny on " + some(s.lift));
    if (!s.open.empty()) todo.push_back("open the resources' own policies to " + some(s.open));
    if (!s.out_of_time.empty()) todo.push_back("raise --time-limit for " + some(s.out_of_time));
    if (!s.other.empty()) todo.push_back("scan again for " + some(s.other));
    // Within a cause line's 300 characters, its indent included; every source is in `findings --failures`.
    const std::string line = clipped(s.name, 64) + ": " + counted_text(s.findings.size(), "finding", "findings") +
                             "; " + joined_text(todo, "; ");
    out << "  " << esc(clipped(line, 298)) << "\n";
  }
  if (services.size() > SHOWN)
    out << "  " << counted_text(services.size() - SHOWN, "more service", "more services")
        << " (drossmark findings --failures)\n";
  return out.str();
}
}  // namespace

std::string usd(std::optional<double> amount) {
  if (!amount) return "n/a";
  return (*amount < 0 ? "-$" : "$") + money_text(*amount < 0 ? -*amount : *amount);
}

std::string per_month(std::optional<double> amount) {
  return amount ? usd(amount) + "/mo" : "n/a";
}

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right_aligned) {
  // Cleaned before measuring, so the columns line up as shown.
  std::vector<std::vector<std::string>> shown_rows;
  shown_rows.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // One row is one line: a name holding a line break must not print a forged row.
    for (const auto& cell : row) cells.push_back(screen_line(cell));
    shown_rows.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths(headers.size(), 0);
  for (std::size_t i = 0; i < headers.size(); ++i) widths[i] = display_width(headers[i]);
  for (const auto& row : shown_rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string cell = i < cells.size() ? cells[i] : "";
      const bool right = i < right_aligned.size() && right_aligned[i];
      // The last column is not padded: no trailing blanks.
      out += (i + 1 == headers.size() && !right) ? cell : pad(cell, widths[i], right);
      if (i + 1 < headers.size()) out += "  ";
    }
    return out + "\n";
  };
  std::string out = line(headers);
  for (const auto& row : shown_rows) out += line(row);
  return out;
}

std::string skipped_text(const core::SkippedResources& skipped) {
  if (skipped.total() == 0) return "";
  std::string parts;
  if (skipped.exempt > 0)
    parts = counted_text(static_cast<std::size_t>(skipped.exempt), "exempt resource", "exempt resources");
  if (skipped.parked > 0)
    parts += (parts.empty() ? "" : ", ") +
             counted_text(static_cast<std::size_t>(skipped.parked), "parked resource", "parked resources");
  return "Skipped by their tags: " + parts;
}

std::string scan_summary(const ScanSummary& s) {
  static const std::vector<Finding> none;
  const auto& findings = s.findings ? *s.findings : none;
  std::ostringstream out;

  // A scan that could not read everything never reads as complete.
  // What the organization closed whole is told, and leaves the scan complete.
  const bool partial = s.failures && output::coverage::scan_gaps(*s.failures).partial();
  // Regions where nothing could be read are not counted as scanned.
  const auto lists = s.failures ? output::coverage::region_lists(*s.failures) : output::coverage::RegionLists{};
  out << "\n"
      << (partial ? "[warning]Scan partial:[/warning] " : "[accent.bold]Scan complete:[/accent.bold] ")
      << counted_text(findings.size(), "finding", "findings") << " in "
      << counted_text(s.accounts.size(), "account", "accounts") << ", ";
  if ((!lists.not_scanned.empty() || !lists.closed.empty()) && lists.scanned.size() < s.regions.size())
    out << lists.scanned.size() << " of ";
  out << counted_text(s.regions.size(), "region", "regions");
  // Regions the organization closed whole and the user did not name: apart, the scan complete without them.
  if (!lists.closed.empty()) out << " (" << lists.closed.size() << " closed by the organization)";
  out << " (tenant " << esc(s.tenant_id) << ")\n";
  out << "  Monthly waste: [value.money]" << usd(s.total_monthly_waste_usd) << "[/value.money]"
      << "   Annual waste: [value.money]" << usd(s.total_annual_waste_usd) << "[/value.money]";
  if (s.adjusted_total_monthly_waste_usd)
    out << "   After " << discount_words(s.discount_factor) << ": [value]" << usd(s.adjusted_total_monthly_waste_usd)
        << "/mo, " << usd(s.adjusted_total_annual_waste_usd) << "/yr[/value]";
  out << "\n";
  if (const std::string skipped = skipped_text(s.skipped); !skipped.empty()) out << "  " << skipped << "\n";
  out << pricing_gaps(findings);

  if (!findings.empty()) {
    std::map<std::string, Bucket> by_priority, by_category;
    for (const auto& f : findings) {
      auto& p = by_priority[f.priority_label.value_or("unscored")];
      ++p.count;
      p.waste += waste_of(f);
      auto& c = by_category[to_text(f.category)];
      ++c.count;
      c.waste += waste_of(f);
    }
    auto line = [&](const char* title, const std::map<std::string, Bucket>& buckets) {
      out << "  " << title;
      bool first = true;
      for (const auto& [key, b] : buckets) {
        out << (first ? " " : ", ") << "[heading]" << esc(key) << "[/heading] " << b.count << " ("
            << usd(b.waste) << ")";
        first = false;
      }
      out << "\n";
    };
    line("By priority:", by_priority);
    line("By category:", by_category);

    // The top findings are waste to act on: what is in use is counted apart.
    std::vector<const Finding*> order;
    std::size_t in_use = 0;
    for (const auto& f : findings) {
      if (!output::explanation::in_use_note(f).empty()) {
        ++in_use;
        continue;
      }
      order.push_back(&f);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Finding* a, const Finding* b) { return ranks_before(*a, *b); });
    const std::size_t shown = std::min(s.top, order.size());
    out << "\n[heading]Top findings[/heading]\n";
    // An organization scan names the account of each.
    const bool with_account = s.accounts.size() > 1;
    std::vector<std::string> headers = {"PRIORITY", "WASTE", "RULE", "REGION"};
    if (with_account) headers.push_back("ACCOUNT");
    headers.push_back("RESOURCE");
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < shown; ++i) {
      const Finding& f = *order[i];
      // An unpriced finding has no amount a month: "n/a", not "n/a/mo".
      std::vector<std::string> row = {f.priority_label.value_or("-"),
                                      per_month(f.estimated_monthly_waste_usd), f.rule_id, f.region};
      if (with_account) row.push_back(f.account_id);
      row.push_back(f.resource_id);
      rows.push_back(std::move(row));
    }
    std::istringstream lines(table(headers, rows, {false, true}));
    for (std::string l; std::getline(lines, l);) out << "  " << esc(l) << "\n";
    if (order.size() > shown)
      out << "  [muted]... and " << (order.size() - shown) << " more: " << esc(s.program) << " findings"
          << esc(s.store_options) << "[/muted]\n";
    if (in_use > 0)
      out << "  " << counted_text(in_use, "finding is", "findings are")
          << " in use (no command, $0 counted): " << esc(s.program) << " findings" << esc(s.store_options)
          << " names what uses each\n";
  }

  out << unread_sources_text(findings);
  if (s.failures)
    out << cause_section(*s.failures, s.scan_id
                                          ? esc(s.program) + " findings --failures" + esc(s.store_options)
                                          : std::string("the envelope's failure lists"));

  if (s.warnings > 0)
    out << "\n[warning]" << counted_text(s.warnings, "warning", "warnings")
        << "[/warning] on standard error during the scan (a repeated one printed once, with its count)\n";

  out << "\n";
  if (s.scan_id)
    out << "[muted]Stored as scan " << esc(*s.scan_id) << (s.db_path ? " in " + esc(*s.db_path) : "")
        << "[/muted]\n";
  if (s.output_path) out << "[muted]Envelope written to " << esc(*s.output_path) << "[/muted]\n";
  if (s.s3_key) out << "[muted]Saved to the S3 scan store as " << esc(*s.s3_key) << "[/muted]\n";
  if (!findings.empty())
    out << "[cta]Next:[/cta] " << esc(s.program) << " findings" << esc(s.store_options) << ", "
        << esc(s.program) << " remediate FINDING_ID" << esc(s.store_options) << "\n";
  return out.str();
}

bool ranks_before(const Finding& a, const Finding& b) {
  // "P1" < "P2" < ... as text; a finding without a label comes after every labelled one.
  const std::string la = a.priority_label.value_or(""), lb = b.priority_label.value_or("");
  if (la != lb) {
    if (la.empty() || lb.empty()) return lb.empty();
    return la < lb;
  }
  const auto wa = a.estimated_monthly_waste_usd, wb = b.estimated_monthly_waste_usd;
  if (wa.has_value() != wb.has_value()) return wa.has_value();
  return wa && *wa > *wb;
}

std::string findings_table(const std::vector<Finding>& findings, bool with_account,
                           const std::vector<std::string>* scan_ids) {
  std::vector<std::string> headers = {"FINDING ID", "PRIORITY", "RULE", "MONTHLY", "CONFIDENCE", "REGION"};
  if (with_account) headers.push_back("ACCOUNT");
  if (scan_ids) headers.push_back("SCAN");
  headers.push_back("RESOURCE");
  std::vector<std::vector<std::string>> rows, in_use_rows;
  std::size_t counted_elsewhere = 0, in_use_count = 0;
  constexpr std::size_t IN_USE_WIDTH = 72;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    // What is in use is not waste to act on: it is listed apart, with what names it.
    if (const std::string note = output::explanation::in_use_note(f); !note.empty()) {
      std::vector<std::string> row = {f.finding_id, f.rule_id, f.region};
      if (with_account) row.push_back(f.account_id);
      if (scan_ids) row.push_back(i < scan_ids->size() ? (*scan_ids)[i].substr(0, 8) : "");
      row.push_back(f.resource_id);
      // What uses it, whole: further lines of the column carry on under it.
      const auto uses = in_use_lines(f, IN_USE_WIDTH);
      const std::size_t blank = row.size();
      row.push_back(uses.front());
      in_use_rows.push_back(std::move(row));
      for (std::size_t u = 1; u < uses.size(); ++u) {
        std::vector<std::string> more(blank, "");
        more.push_back(uses[u]);
        in_use_rows.push_back(std::move(more));
      }
      ++in_use_count;
      continue;
    }
    // The same dollars as another finding (core::overlap): shown, and added to totals once, there.
    const bool elsewhere = !core::overlap::counts_toward_totals(f);
    counted_elsewhere += elsewhere ? 1 : 0;
    std::vector<std::string> row = {f.finding_id,
                                    f.priority_label.value_or("-"),
                                    f.rule_id,
                                    usd(f.estimated_monthly_waste_usd) + (elsewhere ? "*" : ""),
                                    to_text(f.confidence),
                                    f.region};
    if (with_account) row.push_back(f.account_id);
    if (scan_ids) row.push_back(i < scan_ids->size() ? (*scan_ids)[i].substr(0, 8) : "");
    row.push_back(f.resource_id);
    rows.push_back(std::move(row));
  }
  std::string out =
      rows.empty() && !in_use_rows.empty() ? "" : table(headers, rows, {false, false, false, true});
  if (counted_elsewhere > 0)
    out +=
        "* the same dollars as another finding (its evidence's \"counted_in\" names which): totals add them "
        "once, so this column adds up to more than the total\n";
  if (!in_use_rows.empty()) {
    std::vector<std::string> in_use_headers = {"FINDING ID", "RULE", "REGION"};
    if (with_account) in_use_headers.push_back("ACCOUNT");
    if (scan_ids) in_use_headers.push_back("SCAN");
    in_use_headers.push_back("RESOURCE");
    in_use_headers.push_back("IN USE");
    out += (out.empty() ? "" : "\n") + counted_text(in_use_count, "finding is", "findings are") +
           " in use, not waste to act on (no command; $0 counted):\n" + table(in_use_headers, in_use_rows);
  }
  return out;
}

void add_stored_failures(output::manifest::ScanEnvelopeFields& fields,
                         const std::vector<store::database::ScanFailure>& failures) {
  for (const auto& f : failures) {
    if (f.kind == "rule")
      fields.add_failed_rule(f.rule_id, f.region, f.error, f.account_id);
    else if (f.kind == "lookup")
      fields.add_failed_lookup({f.rule_id, f.account_id, f.region, f.operation, f.error_code, f.unjudged, f.error});
    else if (f.kind == "account")
      fields.add_failed_account(f.account_id, f.account_name, f.error);
    else if (f.kind == "region")
      fields.add_unscanned_region(f.region, f.account_id, f.error);
    else  // "import": rule_id names the source
      fields.add_failed_import(f.rule_id, f.region, f.error);
  }
}

std::string failure_sections(const output::manifest::ScanEnvelopeFields& failures, bool spaced) {
  const auto gaps = output::coverage::scan_gaps(failures);
  const auto folded = output::coverage::folded_gaps(failures, true);
  std::ostringstream out;
  auto section = [&](const std::string& heading, const auto& entries, auto text_of) {
    if (entries.empty()) return;
    out << (spaced ? "\n" : "") << "[warning]" << heading << ":[/warning]\n";
    for (const auto& e : entries) out << "  " << esc(line_field(text_of(e))) << "\n";
  };
  const auto plain = [](const std::string& e) { return e; };
  const auto text = [](const output::coverage::FoldedGaps::Folded& e) { return e.text; };
  section(counted_text(folded.regions.size(), "region was not scanned", "regions were not scanned"), folded.regions,
          plain);
  section(counted_text(gaps.failed_rule_runs, "rule run", "rule runs") + " failed", folded.rule_runs, text);
  section(counted_text(folded.accounts.size(), "account", "accounts") + " could not be scanned", folded.accounts,
          plain);
  section(counted_text(gaps.failed_lookups, "look-up", "look-ups") + " failed; these checks did not run",
          folded.lookups, text);
  section(counted_text(folded.imports.size(), "import", "imports") + " failed", folded.imports, plain);
  // The rights the identity was refused, as IAM actions, one line per service: what AWS said no
  // identity-based policy allows (what a role made from an older policy lacks), and apart from them what
  // AWS refused without saying why (S3's "Access Denied", an older "is not authorized to perform"): the
  // policy may lack those, or a deny it cannot end may refuse them. Not what AWS said an explicit deny, a
  // service control policy, a boundary or a resource's policy refused: no grant in the role's policy ends
  // those (the look-up line says why).
  std::vector<std::string> not_granted, unexplained;
  for (const auto& l : failures.failed_lookups) {
    const auto kind = references::refusal_kind(l.value("error_code", ""), l.value("denied_by", ""));
    if (kind == references::RefusalKind::NOT_GRANTED) not_granted.push_back(l.value("operation", ""));
    if (kind == references::RefusalKind::UNEXPLAINED) unexplained.push_back(l.value("operation", ""));
  }
  const auto lacking = references::iam_actions_of(not_granted);
  std::vector<std::string> unsaid;
  for (auto& action : references::iam_actions_of(unexplained))
    if (!std::binary_search(lacking.begin(), lacking.end(), action)) unsaid.push_back(std::move(action));
  const auto by_service = [](const std::vector<std::string>& actions) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < actions.size();) {
      const std::string service = actions[i].substr(0, actions[i].find(':'));
      std::string line;
      for (bool first = true; i < actions.size() && actions[i].substr(0, actions[i].find(':')) == service; ++i) {
        line += (first ? "" : ", ") + actions[i];
        first = false;
      }
      lines.push_back(std::move(line));
    }
    return lines;
  };
  section(counted_text(lacking.size(), "IAM action was", "IAM actions were") +
              " refused (`drossmark permissions` prints the policy that grants them)",
          by_service(lacking), plain);
  section(counted_text(unsaid.size(), "IAM action was", "IAM actions were") +
              " refused and AWS did not say why (the identity's policy may lack " +
              (unsaid.size() == 1 ? "it" : "them") + ", or a service control policy or the resource's own policy "
              "may deny " + (unsaid.size() == 1 ? "it" : "them") +
              "; `drossmark permissions` prints the policy the scan needs)",
          by_service(unsaid), plain);
  // Reads a resource's own policy refused: the role lacks nothing, the resource keeps the scanner out.
  // One line per resource, its refused reads after it.
  std::vector<std::pair<std::string, std::vector<std::string>>> refusing;
  for (const auto& l : failures.failed_lookups) {
    if (l.value("error_code", "") != references::REFUSED_BY_RESOURCE) continue;
    const std::string operation = l.value("operation", "");
    const auto space = operation.find(' ');
    if (space == std::string::npos) continue;
    const std::string resource = operation.substr(space + 1), read = operation.substr(0, space);
    auto it = std::find_if(refusing.begin(), refusing.end(), [&](const auto& r) { return r.first == resource; });
    if (it == refusing.end()) it = refusing.insert(refusing.end(), {resource, {}});
    if (std::find(it->second.begin(), it->second.end(), read) == it->second.end()) it->second.push_back(read);
  }
  std::vector<std::string> resources;
  for (const auto& [resource, reads] : refusing) resources.push_back(resource + " refused " + joined_text(reads, ", "));
  section(counted_text(resources.size(), "resource's own policy", "resources' own policies") +
              " refused the scan's read (no IAM action of the scan's identity is missing; what they could "
              "name is unknown)",
          resources, plain);
  return out.str();
}

std::string cause_section(const output::manifest::ScanEnvelopeFields& failures,
                          const std::string& every_failure) {
  const auto lines = output::coverage::cause_lines(failures);
  if (lines.empty()) return "";
  std::ostringstream out;
  out << "\n[warning]Not read, by cause[/warning] (every failure: " << every_failure << "):\n";
  for (const auto& l : lines) out << "  " << esc(l) << "\n";
  return out.str();
}

namespace {
std::string unreadable_row_line(const std::string& finding_id, const std::string& scan_id, const std::string& reason) {
  return "warning: stored finding " + (finding_id.empty() ? std::string("without an id") : screen_line(finding_id)) +
         " of scan " + screen_line(scan_id) + " is left out, as it cannot be read: " + screen_line(reason) + "\n";
}
}  // namespace

std::string unreadable_rows_text(store::database::FindingsStore& store) {
  std::string out;
  for (const auto& row : store.take_unreadable_rows()) out += unreadable_row_line(row.finding_id, row.scan_id, row.reason);
  return out;
}

std::string unreadable_rows_text(const Json& left_out) {
  std::string out;
  for (const auto& row : left_out)
    out += unreadable_row_line(json_string(row, "finding_id").value_or(""), json_string(row, "scan_id").value_or(""),
                               json_string(row, "reason").value_or(""));
  return out;
}

std::string stored_failures_text(const std::vector<store::database::ScanFailure>& failures,
                                 const std::vector<Finding>& findings, bool every_failure,
                                 const std::string& failures_command) {
  if (failures.empty()) return "";
  output::manifest::ScanEnvelopeFields fields;
  add_stored_failures(fields, failures);
  fields.findings = findings;
  // The store keeps no account list with the failures: an organization scan shows in them.
  for (const auto& f : failures)
    if (f.kind == "account" || (f.kind == "rule" && !f.account_id.empty()) ||
        (f.kind == "region" && !f.account_id.empty())) {
      fields.org_management_account_id = "";
      break;
    }
  std::set<std::string> lookup_accounts;
  for (const auto& f : failures)
    if (f.kind == "lookup") lookup_accounts.insert(f.account_id);
  if (lookup_accounts.size() > 1) fields.org_management_account_id = "";
  // What the organization closed whole alone leaves the scan complete: told as such.
  const std::string text = std::string(fields.is_partial()
                                           ? "This scan is partial: its totals leave out what could not be read.\n"
                                           : "This scan is complete for what the organization lets it read.\n") +
                           (every_failure ? failure_sections(fields, false)
                                          : cause_section(fields, term::escape(failures_command)).substr(1));
  return screen_text(term::render(text, theme::DROSSMARK_THEME, false));
}

std::string scan_status_text(const store::database::FailureCounts& counts,
                             const std::vector<std::string>& unscanned_regions) {
  if (counts.total() == 0) return "complete";
  std::string parts;
  auto add = [&](long long n, const char* one, const char* many) {
    if (n == 0) return;
    parts += (parts.empty() ? "" : ", ") + counted_text(static_cast<std::size_t>(n), one, many);
  };
  if (unscanned_regions.empty()) add(counts.regions, "region", "regions");
  add(counts.rules, "rule run", "rule runs");
  add(counts.accounts, "account", "accounts");
  add(counts.imports, "import", "imports");
  add(counts.lookups, "look-up", "look-ups");
  if (unscanned_regions.empty()) return "partial (" + parts + " failed)";
  return "partial (" + joined_text(unscanned_regions, ", ") + " not scanned" +
         (parts.empty() ? "" : "; " + parts + " failed") + ")";
}

std::string closed_status_text(const std::vector<Json>& closed_by_organization) {
  // Each count says what it counts: regions closed whole, then the services closed in regions read
  // (distinct services, and the regions they were closed in), never (service, region) pairs as services.
  std::set<std::string> regions, services, service_regions;
  for (const auto& c : closed_by_organization) {
    const std::string place = json_string(c, "account_id").value_or("") + "/" + json_string(c, "region").value_or("");
    const std::string service = json_string(c, "service").value_or("");
    if (service.empty()) {
      regions.insert(place);
    } else {
      services.insert(service);
      service_regions.insert(json_string(c, "region").value_or(""));
    }
  }
  std::vector<std::string> parts;
  if (!regions.empty()) parts.push_back(counted_text(regions.size(), "region", "regions"));
  if (!services.empty())
    parts.push_back(counted_text(services.size(), "service", "services") + " in " +
                    counted_text(service_regions.size(), "region", "regions"));
  return parts.empty() ? "" : "closed by the organization: " + joined_text(parts, ", ");
}

std::string scans_table(const std::vector<Json>& scans) {
  // Scans of several accounts share the store: each row names its account.
  const bool with_account =
      std::any_of(scans.begin(), scans.end(), [](const Json& s) { return json_array(s, "accounts"); });
  std::vector<std::vector<std::string>> rows;
  for (const auto& scan : scans) {
    std::string regions;
    // The regions read: one that could not be read is named in the status instead.
    const Json* list = json_array(scan, "scanned_regions");
    if (!list) list = json_array(scan, "regions");
    if (list)
      for (const auto& r : *list) regions += (regions.empty() ? "" : ",") + json_scalar_text(r);
    std::vector<std::string> row = {json_string(scan, "scan_id").value_or(""),
                                    json_string(scan, "scanned_at").value_or("")};
    if (with_account) {
      const Json* accounts = json_array(scan, "accounts");
      const std::size_t n = accounts ? accounts->size() : 0;
      row.push_back(n == 0   ? "-"
                    : n == 1 ? json_scalar_text(accounts->front())
                             : std::to_string(n) + " accounts");
    }
    for (std::string cell :
         {scan.contains("finding_count") ? json_scalar_text(scan["finding_count"]) : "",
          usd(json_amount(scan, "total_monthly_waste_usd")), json_string(scan, "pricing_basis").value_or(""),
          regions, json_string(scan, "status").value_or("complete")})
      row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  if (with_account)
    return table({"SCAN ID", "SCANNED AT", "ACCOUNT", "FINDINGS", "MONTHLY", "PRICING", "REGIONS", "STATUS"},
                 rows, {false, false, false, true, true});
  return table({"SCAN ID", "SCANNED AT", "FINDINGS", "MONTHLY", "PRICING", "REGIONS", "STATUS"}, rows,
               {false, false, true, true});
}

std::string waste_summary(const Json& summary) {
  std::ostringstream out;
  out << "Tenant " << line_field(json_string(summary, "tenant_id").value_or("")) << ": "
      << (summary.contains("total_findings") ? json_scalar_text(summary["total_findings"]) : "0")
      << " findings\n";
  out << "Monthly waste:  " << usd(json_amount(summary, "total_monthly_waste_usd")) << "\n";
  out << "Annual waste:   " << usd(json_amount(summary, "total_annual_waste_usd")) << "\n";
  // Only a summary of discounted scans has a figure after discount; without a discount it is the total.
  if (const auto it = summary.find("discount_factor"); it != summary.end() && !it->is_null())
    out << "After discount: " << usd(json_amount(summary, "total_adjusted_monthly_waste_usd")) << "/mo, "
        << usd(json_amount(summary, "total_adjusted_annual_waste_usd")) << "/yr ("
        << (it->is_number() ? core::overlap::discount_percent_text(it->get<double>()) + "% off list prices"
                            : std::string("each scan's own discount off list prices"))
        << "; billed amounts as they are)\n";
  if (auto cumulative = json_amount(summary, "total_cumulative_waste_usd"); cumulative && *cumulative != 0.0)
    out << "Accumulated:    " << usd(cumulative) << " since the resources went idle\n";
  out << "Pricing basis:  " << line_field(json_string(summary, "pricing_basis").value_or("")) << "\n";
  if (const Json* skipped = json_object(summary, "skipped_resources"))
    out << skipped_text({.exempt = skipped->value("exempt", 0LL), .parked = skipped->value("parked", 0LL)})
        << "\n";
  auto breakdown = [&](const char* title, const char* key) {
    const Json* group = json_object(summary, key);
    if (!group || group->empty()) return;
    std::vector<std::vector<std::string>> rows;
    for (auto it = group->begin(); it != group->end(); ++it) {
      if (it->is_object())
        rows.push_back({it.key(), json_scalar_text(it->value("count", Json(0))),
                        usd(json_amount(*it, "monthly_waste_usd"))});
      else
        rows.push_back({it.key(), json_scalar_text(*it), ""});
    }
    out << "\n" << table({title, "FINDINGS", "MONTHLY"}, rows, {false, true, true});
  };
  breakdown("PRIORITY", "by_priority");
  breakdown("CATEGORY", "by_category");
  breakdown("CONFIDENCE", "by_confidence");
  breakdown("IMPACT REACH", "by_impact_reach");
  breakdown("ACCOUNT", "by_account");
  if (auto caveat = json_string(summary, "pricing_caveat")) out << "\n" << *caveat << "\n";
  return screen_text(out.str());
}

std::string remediation_text(const Finding& f, const Remediation& r, const std::string& explanation) {
  // The lines up to the blocks are one line per field or item: what a field holds stays in its line.
  std::ostringstream out;
  out << "Finding " << line_field(f.finding_id) << "\n";
  out << "  Rule:       " << line_field(f.rule_id) << " (" << to_text(f.category) << ")\n";
  out << "  Resource:   " << line_field(f.resource_id) << " in " << line_field(f.region) << ", account "
      << line_field(f.account_id) << "\n";
  // What the explanation's "IN USE" points at: what still uses the resource, whole, and that nothing is
  // proposed for it: no money, no checklist, no rollback for a change nobody is asked to make.
  if (const std::string note = output::explanation::in_use_note(f); !note.empty()) {
    const auto uses = in_use_lines(f, 90);
    for (std::size_t u = 0; u < uses.size(); ++u) out << (u == 0 ? "  In use:     " : "              ") << uses[u] << "\n";
    out << "\nNothing is proposed: what uses the resource would break. No command; $0 counted.\n";
    if (!explanation.empty()) out << "\n" << line_field(explanation) << "\n";
    if (r.openops && !r.openops->empty()) {
      out << "\n----- OpenOps -----\n" << *r.openops;
      if (r.openops->back() != '\n') out << "\n";
    }
    return screen_text(out.str());
  }
  out << "  Waste:      " << per_month(f.estimated_monthly_waste_usd);
  if (f.priority_label) out << ", priority " << line_field(*f.priority_label);
  out << ", confidence " << to_text(f.confidence) << "\n";
  // The explanation is one paragraph: a resource name or reason holding a line break stays in it.
  if (!explanation.empty()) out << "\n" << line_field(explanation) << "\n";
  out << "\nEffort: about " << r.estimated_effort_minutes
      << " minutes. Reversible: " << (r.reversible ? "yes" : "no")
      << ". Needs approval: " << (r.requires_approval ? "yes" : "no") << ".\n";
  if (!r.risk_summary.empty()) out << "Risk: " << line_field(r.risk_summary) << "\n";
  if (!r.preconditions.empty()) {
    out << "\nBefore you act:\n";
    for (const auto& p : r.preconditions) out << "  - " << line_field(p) << "\n";
  }
  if (!r.rollback_steps.empty()) {
    out << "\nTo roll back:\n";
    for (const auto& p : r.rollback_steps) out << "  - " << line_field(p) << "\n";
  }
  auto block = [&](const char* title, const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    out << "\n----- " << title << " -----\n" << *text;
    if (text->back() != '\n') out << "\n";
  };
  block("CLI script (proposed, not executed)", r.cli_script);
  block("Terraform (proposed, not applied)", r.terraform);
  block("OpenOps", r.openops);
  return screen_text(out.str());
}

}  // namespace drossmark::cli::report
