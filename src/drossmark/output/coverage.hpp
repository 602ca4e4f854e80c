#pragma once
// What a scan covered: the rule-coverage table of the executive report (the rules the scan ran, in
// catalogue order, those that failed marked) and what the scan could not see (regions where nothing
// could be read, failed rule runs, look-ups, accounts and imports), which makes it partial.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/output/manifest.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::output::coverage {

// Maps with "rule_id", "category_label" (the report's category label) and "description" (what the
// rule detects), all texts: one per rule of this build's registry, in catalogue order.
std::vector<Json> get_rule_coverage_data();

// The rows of the rules the scan ran (the envelope's rules_run; every rule of this build for an
// envelope that does not record them), each with two more texts: "status" ("ran"; "failed": a run of
// the rule failed, in some region or account; "partial": its runs finished but look-ups of it failed)
// and "note" (where it failed and how many of its look-ups failed: "in eu-west-1; 1 look-up failed.",
// "2 look-ups failed."; "" when it ran whole). Rules of this build come in catalogue order, others
// after them as recorded.
std::vector<Json> get_rule_coverage_data(const manifest::ScanEnvelope& envelope);

// What a rule detects, by rule id; nullptr for a rule without a written description.
const std::string* rule_description(const std::string& rule_id);

// What a scan could not see, counted from its envelope. Rule runs and look-ups that failed in a region
// where nothing could be read are that region's failure: they are not counted again.
struct ScanGaps {
  std::size_t failed_rule_runs = 0;
  std::size_t failed_lookups = 0;  // distinct reads (distinct_reads)
  std::size_t failed_accounts = 0;
  std::size_t failed_imports = 0;
  // Regions where nothing could be read: "eu-west-1", or "eu-west-1 of account 111122223333" in an
  // organization scan, in the envelope's order.
  std::vector<std::string> unscanned_regions;
  // The AWS services of the failed rule runs and look-ups ("ec2", "rds", "cloudwatch"), sorted, each once.
  std::vector<std::string> services;

  // The sources of the failed imports ("compute-optimizer", "cur"), each once, in order.
  std::vector<std::string> import_sources;

  bool partial() const {
    return failed_rule_runs + failed_lookups + failed_accounts + failed_imports + unscanned_regions.size() > 0;
  }
  // Only what failed, joined by ", " (", and " before the last): "1 region was not scanned
  // (eu-west-1)", "2 rule runs and 3 look-ups failed" (or only the rule runs, or only the look-ups; the
  // services are not listed: a refused account would name a hundred), "1 account could not be scanned",
  // "1 import failed (cur)". "" for a complete scan.
  std::string counts_text() const;
  // "This scan is partial: <counts_text>. Its findings and totals leave out what those checks would
  // have found." "" for a complete scan.
  std::string partial_sentence() const;
};

ScanGaps scan_gaps(const manifest::ScanEnvelopeFields& envelope);

// The regions the scan read and those it could not, for the report's cover: scanned are the
// envelope's regions less those where nothing could be read (in an organization scan a region stays
// scanned when other accounts were read there); not scanned as in ScanGaps, each with its reason:
// "eu-west-1 (no answer from its endpoints (Empty reply from server))".
// Regions the organization closed whole and the user did not name (the envelope's
// "closed_by_organization" entries for every service) are neither: they are listed as closed,
// "eu-west-1" ("eu-west-1 of account ID" in an organization scan, where the region stays scanned when
// other accounts were read there).
struct RegionLists {
  std::vector<std::string> scanned;
  std::vector<std::string> not_scanned;
  std::vector<std::string> closed = {};
};
RegionLists region_lists(const manifest::ScanEnvelopeFields& envelope);

// The AWS service a rule reads (the prefix of its resource type, "ec2" for "ec2:volume"); for a rule
// this build does not know, the service part of its id in lower case ("AWS-FOO-001" -> "foo").
std::string rule_service(const std::string& rule_id);

// One failed look-up for people: "AWS-RDS-003 in us-east-1: rds:ListTagsForResource (AccessDenied),
// 2 resources unjudged", with " of account ID" after the region when account_id is not empty; a read
// a resource's own policy refused: "AWS-S3-001 in us-east-1: s3:GetBucketPolicy locked-bucket (refused
// by that resource's own policy), 1 resource unjudged".
std::string lookup_failure_text(const std::string& rule_id, const std::string& region,
                                const std::string& account_id, const std::string& operation,
                                const std::string& error_code, std::optional<long long> unjudged);

// The failures of the envelope for people, one entry per cause: failures of one cause (account,
// region and error; for look-ups the operation and its error code) are folded into one entry with
// their count, and the rule runs and look-ups of a region where nothing could be read into that
// region's entry. In an organization scan (accounts named) entries say " of account ID" after the
// region.
struct FoldedGaps {
  // "eu-west-1: <reason> (27 rule runs and 6 look-ups failed there)", each read that failed there
  // counted once however many rule runs met it
  std::vector<std::string> regions;
  // "222233334444 (Dev): <error>"
  std::vector<std::string> accounts;
  // One cause and how many failures it stands for.
  struct Folded {
    std::string text;
    std::size_t count = 1;
  };
  // "AWS-EC2-001 in us-east-1: <error>"; folded: "AWS-EC2-001, AWS-EC2-002, AWS-RDS-001 in us-east-1:
  // <error> (3 rule runs)" (five ids at most, then "and N more").
  std::vector<Folded> rule_runs;
  // lookup_failure_text; folded per account, region and error: the rule ids and the operations as
  // above, the unjudged resources summed, then " (3 look-ups)". A service the identity was refused (an
  // access-denied code) is one entry however many regions and operations: "kafka refused in 2 regions
  // (an SCP or a policy denies it): kafka:ListClusters, kafka:ListClustersV2 for AWS-EC2-001,
  // AWS-SG-001; us-east-1, eu-west-1 (12 look-ups)", the reason being what AWS said when every refusal said the same ("explicit deny in a
  // service control policy", "no identity-based policy allows it"). A read that names its item (a
  // metric, a resource whose own policy refused the read: references::REFUSED_BY_RESOURCE, told so
  // instead of its code) keeps an entry of its own.
  std::vector<Folded> lookups;
  // "cur: <error>", " in <region>" after the source when it has one.
  std::vector<std::string> imports;
};
// `every_id`: every rule and operation named (the list of every failure), not the first five of each.
FoldedGaps folded_gaps(const manifest::ScanEnvelopeFields& envelope, bool every_id = false);

// The failures of the scan told once per cause, at most a screen of short lines: a region or a service
// that a service control policy closes, the IAM actions the identity was not granted, those AWS refused
// without saying why, an explicit deny, resources whose own policy refused the scan, a region that did
// not answer, other errors of reads, failed rule runs, accounts and imports. Each line says where (its
// regions), how many reads failed (a read counted once however many rule runs asked it), what it cost
// (findings without a command because of it, resources left unjudged) and what to do. Names are listed
// a few at a time ("athena, glue and 3 more"); the whole list is folded_gaps / gap_lines. Texts are
// plain (no markup); "" entries never.
std::vector<std::string> cause_lines(const manifest::ScanEnvelopeFields& envelope);

// The number of distinct reads among failed look-ups (account, region, operation and error code): one
// refused listing that ten rules asked for is one failed read.
std::size_t distinct_reads(const std::vector<Json>& failed_lookups);

// Whether a finding carries no command only because a source that could name its resource was not read:
// it is not in use, its evidence names unread sources, and its rule would propose a command once they
// were read (a rule that only advises loses none). A rule this build does not know is taken to propose one.
bool withheld_for_unread(const core::schemas::Finding& finding);

// One unread source as a finding's evidence names it: "<operation>[ in <region>] (<code>[: <reason>])[: <detail>]".
struct UnreadEntry {
  std::string operation, region, code, refusal;
};
std::optional<UnreadEntry> parse_unread(const std::string& text);

// One line per entry of folded_gaps, regions first, then accounts, rule runs, look-ups and imports:
// "Region not scanned: ...", "Account not scanned: ...", "Rule run failed: ..." ("Rule runs failed: "
// for a folded entry), "Look-up failed: ..." ("Look-ups failed: "), "Import failed: ...".
std::vector<std::string> gap_lines(const manifest::ScanEnvelopeFields& envelope);

}  // namespace drossmark::output::coverage
