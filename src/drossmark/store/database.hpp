#pragma once
// The findings store: scans and their findings for many tenants in one SQLite database.
//
// Every row carries its tenant_id and every read, summary and delete names the tenant it serves.
// The store owns one connection; each operation holds the store's lock for its whole run, so
// operations from several threads run one after another and a write never mixes with another
// operation's statements. Writes are explicit transactions: a failed store_scan leaves nothing.
//
//   FindingsStore store("/var/lib/drossmark/findings.db");   // default ":memory:"
//   store.init_db();
//   std::string scan_id = store.store_scan(envelope);
//   auto page = store.list_findings("acme", FindingFilter{.category = "idle", .limit = 50});
//   Json summary = store.summarize_waste("acme");
//   store.close();
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/util/json.hpp"

struct sqlite3;

namespace drossmark::store::database {

// Any operation that needs the connection before init_db() or after close().
class NotInitialisedError : public std::runtime_error {
 public:
  NotInitialisedError() : std::runtime_error("FindingsStore not initialised. Call init_db() first.") {}
};

// An error reported by SQLite (its message, prefixed by what the store was doing).
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One account's region as one scan read it, for the rules whose findings it gives: a scan that ran a
// few rules again replaces only those rules' findings of an earlier scan.
struct ScanScope {
  std::string scan_id;
  std::string account_id;
  std::string region;
  // Only these rules' findings when any are named; else every rule's but except_rule_ids.
  std::vector<std::string> rule_ids = {};
  std::vector<std::string> except_rule_ids = {};

  bool operator==(const ScanScope&) const = default;
};

// Optional filters for finding queries. A text filter applies when present and non-empty.
struct FindingFilter {
  std::optional<std::string> category;
  std::optional<std::string> confidence;
  std::optional<std::string> region;
  std::optional<std::string> rule_id;
  std::optional<std::string> drift_status;
  std::optional<std::string> impact_reach;
  std::optional<std::string> resource_type;
  std::optional<std::string> scan_id;
  long long limit = 100;
  long long offset = 0;
  // account_id is read by the finding listings and the waste summary; priority_label by the listings
  // only (the summary's other filters are its own five).
  std::optional<std::string> account_id;
  std::optional<std::string> priority_label;
  // Read by the listings and the waste summary: only the findings of these (scan, account, region)
  // scopes (the latest scan of each account and region); none: no such limit; empty: nothing matches.
  std::optional<std::vector<ScanScope>> scan_scopes;
  // Read by the listings and the waste summary: rows left out by (scan_id, finding_id), those a listing
  // could not read back (take_unreadable_rows), so a summary counts what the listings show.
  std::vector<std::pair<std::string, std::string>> left_out;
};

// One account's share of the findings (FindingsStore::waste_by_account).
struct AccountWaste {
  std::string account_id;
  long long finding_count = 0;
  double monthly_waste_usd = 0.0;  // rounded to cents

  bool operator==(const AccountWaste&) const = default;
};

// What failed in a stored scan: a rule run ("rule": rule_id, region and, in organization scans,
// account_id), an account that could not be scanned ("account": account_id, account_name), an
// import of outside findings or costs ("import": rule_id names the source, region where it ran) or a
// look-up a rule run absorbed and went on from ("lookup": rule_id, region, account_id, the operation,
// its error code and how many resources it left unjudged when known) or a region where nothing could
// be read ("region": region, account_id in organization scans, error holds the reason).
// A scan with failures is partial: its totals leave out what could not be read.
struct ScanFailure {
  std::string kind;
  std::string rule_id;
  std::string region;
  std::string account_id;
  std::string account_name;
  std::string error;
  std::string operation = "";   // "lookup": the call that failed ("ec2:DescribeReservedInstances")
  std::string error_code = "";  // "lookup": "AccessDenied", "TransportError", ...
  std::optional<long long> unjudged = std::nullopt;  // "lookup": resources left unjudged, when known

  bool operator==(const ScanFailure&) const = default;
};

// Failures of one stored scan by kind.
struct FailureCounts {
  long long rules = 0;
  long long accounts = 0;
  long long imports = 0;
  long long lookups = 0;
  long long regions = 0;
  long long total() const { return rules + accounts + imports + lookups + regions; }
};

// What the scan knows beyond its envelope, stored with it.
struct ScanRecord {
  std::vector<std::string> accounts;              // the accounts scanned
  std::optional<core::SkippedResources> skipped;  // resources left out as exempt or parked
};

// What a database file holds, judged without writing to it.
enum class StoreFileKind {
  Missing,      // no file at the path
  Empty,        // an empty file, or a SQLite database without tables: a store may be made there
  Ours,         // a findings store (possibly of an older schema, which init_db migrates)
  Foreign,      // a SQLite database of something else
  NotDatabase,  // not a SQLite database at all
};
// Opens the file read-only (nothing is created or changed) and looks at its tables. A path that is
// not a regular file (a FIFO, a device, a directory) is a DatabaseError: it is never opened.
StoreFileKind inspect_store_file(const std::filesystem::path& db_path);
// "a FIFO", "a character device", "a directory", ... for messages about a path that is not a file.
std::string file_kind_text(const std::filesystem::path& path);

extern const char* const SCHEMA_SQL;
extern const char* const PRICING_CAVEAT;

class FindingsStore {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 30000;

  explicit FindingsStore(const std::filesystem::path& db_path = ":memory:");
  ~FindingsStore();
  FindingsStore(const FindingsStore&) = delete;
  FindingsStore& operator=(const FindingsStore&) = delete;

  const std::string& db_path() const { return db_path_; }

  // Opens the connection, creates the schema, runs the migrations, commits. On an open store it
  // runs the (idempotent) schema and migrations again on the same connection. Another process
  // writing the same file is waited for (up to BUSY_TIMEOUT_MS) rather than failed.
  void init_db();
  // Closes the connection when one is open; otherwise does nothing.
  void close();
  // The open connection; NotInitialisedError when none is open.
  sqlite3* db() const;

  // Stores the scan row and one row per finding in one transaction; returns the new scan id
  // (UUID v4). Refuses (std::invalid_argument) a finding whose tenant_id is not the envelope's.
  // The scan's failures are stored with it, in the same transaction.
  // The record's accounts and skipped resources are stored with the scan; without accounts, those of
  // the envelope's account summaries and findings (a scan of one account without findings then records
  // none, so the caller names the account it scanned).
  std::string store_scan(const output::manifest::ScanEnvelope& envelope,
                         const std::vector<ScanFailure>& failures = {}, const ScanRecord& record = {});
  // The accounts of each of the tenant's scans, by scan id: those recorded with the scan, else (a scan
  // stored by an older version) the distinct accounts of its findings, in ascending order.
  std::map<std::string, std::vector<std::string>> scan_accounts(const std::string& tenant_id);
  // The distinct (scan, account, region, rule) of the tenant's stored findings, ordered by those four,
  // each scope naming its one rule in rule_ids.
  std::vector<ScanScope> finding_scopes(const std::string& tenant_id);
  // The one scan id, or finding id, of the tenant that begins with `prefix` (an id typed whole is its
  // own prefix): every match, at most `most`, in ascending order. An empty prefix matches nothing.
  std::vector<std::string> scan_ids_starting(const std::string& tenant_id, const std::string& prefix,
                                             std::size_t most = 6);
  std::vector<std::string> finding_ids_starting(const std::string& tenant_id, const std::string& prefix,
                                                std::size_t most = 6);
  // The failures stored with the tenant's scan, in the order given to store_scan.
  std::vector<ScanFailure> list_failures(const std::string& tenant_id, const std::string& scan_id);
  // The rule ids the envelope said ran in the tenant's scan; none for a scan stored without them (an
  // older store) or for an unknown scan.
  std::optional<std::vector<std::string>> rules_run(const std::string& tenant_id, const std::string& scan_id);
  // The account summaries of the tenant's scan as its envelope carried them; none for a scan stored
  // without them (a single-account scan of an older version, an older store) or for an unknown scan.
  std::optional<std::vector<Json>> account_summaries(const std::string& tenant_id,
                                                     const std::string& scan_id);
  // The narrative map the scan's envelope carried; none when it carried none or for an unknown scan.
  std::optional<Json> narrative(const std::string& tenant_id, const std::string& scan_id);
  // Every finding of the tenant's scan in the envelope's order (findings stored before positions were
  // kept come in finding-id order).
  std::vector<core::schemas::Finding> scan_findings(const std::string& tenant_id, const std::string& scan_id);
  // The resources the tenant's scan left out as exempt or parked; none for a scan stored without the
  // count (an older store, a scan stored from an envelope alone) or for an unknown scan.
  std::optional<core::SkippedResources> skipped_resources(const std::string& tenant_id,
                                                          const std::string& scan_id);
  // What the organization closed to each of the tenant's scans (the envelope's "closed_by_organization"
  // maps), by scan id; scans that recorded none (or were stored before it was kept) are absent.
  std::map<std::string, std::vector<Json>> closed_by_organization(const std::string& tenant_id);
  // Failure counts per scan id of the tenant (scans without failures are absent).
  std::map<std::string, FailureCounts> failure_counts(const std::string& tenant_id);

  // Newest scanned_at first (ties in finding_id order), paged by the filter's limit and offset.
  std::vector<core::schemas::Finding> list_findings(
      const std::string& tenant_id, const std::optional<FindingFilter>& filters = std::nullopt);
  // The same findings ranked as a reader acts on them, before paging, so a page of N is the top N:
  // priority label first (P1 before P2, unlabelled last), then the most monthly waste (unpriced
  // last), then as list_findings orders them.
  std::vector<core::schemas::Finding> list_findings_by_rank(
      const std::string& tenant_id, const std::optional<FindingFilter>& filters = std::nullopt);
  // How many findings list_findings would return without its limit and offset.
  long long count_findings(const std::string& tenant_id,
                           const std::optional<FindingFilter>& filters = std::nullopt);
  // The distinct rule ids of the tenant's stored findings, in ascending order.
  std::vector<std::string> rule_ids(const std::string& tenant_id);
  // The distinct regions and resource types of the tenant's stored findings, in ascending order.
  std::vector<std::string> finding_regions(const std::string& tenant_id);
  std::vector<std::string> resource_types(const std::string& tenant_id);
  // The distinct drift statuses the tenant's stored findings carry (none: findings without one), ascending.
  std::vector<std::string> drift_statuses(const std::string& tenant_id);
  // Findings and monthly waste per account, under the filters of list_findings (limit and offset aside),
  // largest waste first, then by account id.
  std::vector<AccountWaste> waste_by_account(const std::string& tenant_id,
                                             const std::optional<FindingFilter>& filters = std::nullopt);
  std::optional<core::schemas::Finding> get_finding(const std::string& tenant_id,
                                                    const std::string& finding_id);
  // One map per scan, newest first: scan_id, tenant_id, provider, regions (list), scan_profile,
  // scanned_at, manifest_hash, finding_count, total_monthly_waste_usd, pricing_basis and
  // discount_factor (left out when NULL).
  std::vector<Json> list_scans(const std::string& tenant_id);
  // Deletes the tenant's findings of the scan and the scan row; true when a scan row was deleted.
  bool delete_scan(const std::string& tenant_id, const std::string& scan_id);
  // The waste summary of the tenant's findings (filters: category, confidence, region, rule_id,
  // scan_id, account_id and scan_scopes): the 13 keys, with "total_adjusted_annual_waste_usd" after
  // the adjusted monthly total. Each finding's money is rounded to cents before it is summed
  // (core::overlap::in_cents); yearly totals are twelve times the monthly ones; the adjusted ones take
  // each finding after its own scan's discount (core::overlap::counted_after_discount_sql).
  Json summarize_waste(const std::string& tenant_id,
                       const std::optional<FindingFilter>& filters = std::nullopt);
  // "on-demand" with no stored basis, the one basis when all agree, else "mixed".
  std::string derive_pricing_basis(const std::string& tenant_id);

  // A stored findings row (column name -> value, NULL as null) back to a Finding.
  static core::schemas::Finding row_to_finding(const Json& row);

  // A row a listing left out because it could not be read back (its identity digest does not match
  // what it names, a column that is not JSON...): the store is a file others may write, and one such
  // row must neither pass for the finding it claims to be nor hide the rest.
  struct UnreadableRow {
    std::string finding_id;  // as the row names it ("" when it names none)
    std::string scan_id;
    std::string reason;
  };
  // The rows the listings since the last call left out, each once, in the order met.
  std::vector<UnreadableRow> take_unreadable_rows();

 private:
  sqlite3* db_locked() const;
  void run_migrations_locked();
  // The scan's metadata map, or null (no scan, no metadata, or text that is not a map).
  Json scan_metadata_locked(const std::string& tenant_id, const std::string& scan_id);
  std::string derive_pricing_basis_locked(const std::string& tenant_id);
  // One page of the tenant's findings matching the filter, in `order_by` (an ORDER BY list).
  std::vector<core::schemas::Finding> page_of_findings(const std::string& tenant_id,
                                                       const std::optional<FindingFilter>& filters,
                                                       const char* order_by);
  std::vector<std::string> distinct_finding_texts(const std::string& tenant_id, const char* column);

  // row_to_finding of a listed row; a row it refuses is kept in unreadable_ (under mu_) and left out.
  void add_readable_locked(const Json& row, std::vector<core::schemas::Finding>& out);

  std::string db_path_;
  sqlite3* db_ = nullptr;
  mutable std::mutex mu_;
  std::vector<UnreadableRow> unreadable_;
};

}  // namespace drossmark::store::database
